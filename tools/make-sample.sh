#!/usr/bin/env bash
# Makes Kadrillo's own sample: a short MPEG-4 AVI with a visible frame counter, and a job file
# that writes every fifth frame from 10 to 60 as PNG images into OUTDIR/frames/.
# Usage: tools/make-sample.sh OUTDIR
set -euo pipefail
out="${1:?usage: make-sample.sh OUTDIR}"
mkdir -p "$out/frames"
out="$(cd "$out" && pwd)"
video="$out/sample.avi"
if [ ! -s "$video" ]; then
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=320x240:rate=25:duration=4" \
    -c:v mpeg4 -q:v 3 -bf 2 -g 25 "$video.tmp.avi"
  mv "$video.tmp.avi" "$video"
fi
cat > "$out/job.txt" <<JOB
// Kadrillo sample job: every fifth frame from 10 to 60, as PNG images
FILE_IN $video
OUT_FILENAME $out/frames/sample
OUT_FORMAT png
FIRST_FRAME 10
LAST_FRAME 60
NUM_SKIP 5
DOUBLECHECKSAVED 1
MODE 1
JOB
echo "$out/job.txt"
