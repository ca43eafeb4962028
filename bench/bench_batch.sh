#!/usr/bin/env bash
# Speed of `kadrillo --batch` against the ffmpeg command line, in one run, as ratios of wall
# time (ffmpeg's time / ours: above 1 means Kadrillo is faster).
#   1. every frame of a 720p H.264 clip as BMP, and as PNG;
#   2. a range of 100 frames starting at frame 5000 of a long clip, against ffmpeg with an
#      accurate -ss.
# Usage: bench/bench_batch.sh [KADRILLO_EXE] [WORK_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
exe="${1:-$here/build/release/app/kadrillo}"
work="${2:-$here/build/release/bench-media}"
mkdir -p "$work"
frames=750

make() {  # make FILE ffmpeg-arguments...
  local file="$1"; shift
  [ -s "$file" ] && return 0
  echo "making $(basename "$file") ..."
  ffmpeg -nostdin -hide_banner -loglevel error -y "$@" "$file.part.${file##*.}"
  mv "$file.part.${file##*.}" "$file"
}

clip="$work/batch-720p.mp4"
long="$work/batch-long.mp4"
make "$clip" -f lavfi -i "testsrc2=size=1280x720:rate=25" -frames:v "$frames" \
  -c:v libx264 -preset veryfast -bf 3 -g 50 -pix_fmt yuv420p
make "$long" -f lavfi -i "testsrc2=size=640x360:rate=25" -frames:v 6000 \
  -c:v libx264 -preset ultrafast -bf 3 -g 250 -pix_fmt yuv420p

now() { date +%s.%N; }
seconds() { echo "$2 - $1" | bc -l; }

run_kadrillo() {  # run_kadrillo VIDEO FORMAT FIRST LAST OUTDIR
  local job="$5/job.txt"
  printf 'FILE_IN %s\nOUT_FILENAME %s/k\nOUT_FORMAT %s\nFIRST_FRAME %s\nLAST_FRAME %s\nMODE 1\n' \
    "$1" "$5" "$2" "$3" "$4" > "$job"
  "$exe" --batch --quiet "$job" > /dev/null
}

row() {  # row NAME OURS FFMPEG
  printf '%-34s %8.2f s %8.2f s   %5.2f\n' "$1" "$2" "$3" "$(echo "$3 / $2" | bc -l)"
}

printf '%-34s %10s %10s   %s\n' "case" "kadrillo" "ffmpeg" "ratio"
for fmt in bmp png; do
  out="$work/out-$fmt"
  rm -rf "$out" && mkdir -p "$out"
  t0=$(now); run_kadrillo "$clip" "$fmt" 0 $((frames - 1)) "$out"; t1=$(now)
  n=$(ls "$out" | grep -c "\.$fmt$")
  rm -rf "$out" && mkdir -p "$out"
  t2=$(now)
  ffmpeg -nostdin -hide_banner -loglevel error -y -i "$clip" -fps_mode passthrough \
    -pix_fmt bgr24 "$out/f_%06d.$fmt"
  t3=$(now)
  m=$(ls "$out" | grep -c "\.$fmt$")
  [ "$n" -eq "$frames" ] && [ "$m" -eq "$frames" ] || echo "warning: $n and $m files of $frames"
  row "720p, every frame as $fmt" "$(seconds "$t0" "$t1")" "$(seconds "$t2" "$t3")"
  rm -rf "$out"
done

out="$work/out-range"
rm -rf "$out" && mkdir -p "$out"
t0=$(now); run_kadrillo "$long" bmp 5000 5099 "$out"; t1=$(now)
n=$(ls "$out" | grep -c "\.bmp$")
rm -rf "$out" && mkdir -p "$out"
t2=$(now)
ffmpeg -nostdin -hide_banner -loglevel error -y -ss 200 -i "$long" -frames:v 100 \
  -fps_mode passthrough -pix_fmt bgr24 "$out/f_%06d.bmp"
t3=$(now)
[ "$n" -eq 100 ] || echo "warning: $n files of 100"
row "360p, frames 5000..5099 as bmp" "$(seconds "$t0" "$t1")" "$(seconds "$t2" "$t3")"
rm -rf "$out"
