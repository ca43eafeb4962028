#!/usr/bin/env bash
# Speed of `kadrillo --batch` against the ffmpeg command line, in one run, as ratios of wall
# time: Kadrillo's time over ffmpeg's (below 1 means Kadrillo is faster).
#   1. every frame of a 720p H.264 clip as BMP, and as PNG;
#   2. the same PNG run with verification (DOUBLECHECKSAVED 1), also as a ratio to our own
#      unverified run;
#   3. the same PNG job split in two (`kadrillo --split 2`) and run under GNU parallel;
#   4. a range of 100 frames starting at frame 5000 of a long clip, against ffmpeg with an
#      accurate -ss.
# Each figure is the best of ROUNDS runs (default 3), ours and ffmpeg's taken in turn.
# Usage: bench/bench_batch.sh [KADRILLO_EXE] [WORK_DIR] [ROUNDS]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
exe="${1:-$here/build/release/app/kadrillo}"
work="${2:-$here/build/release/bench-media}"
mkdir -p "$work"
frames=750
rounds="${3:-3}"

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
best() {  # best A B: the smaller of two times
  if [ "$(echo "$1 < $2" | bc -l)" -eq 1 ]; then echo "$1"; else echo "$2"; fi
}

# write_job VIDEO FORMAT FIRST LAST OUTDIR VERIFY: the job file's path.
write_job() {
  local job="$5/job.txt"
  printf 'FILE_IN %s\nOUT_FILENAME %s/k\nOUT_FORMAT %s\nFIRST_FRAME %s\nLAST_FRAME %s\n' \
    "$1" "$5" "$2" "$3" "$4" > "$job"
  printf 'DOUBLECHECKSAVED %s\nMODE 1\n' "$6" >> "$job"
  echo "$job"
}

# run_ours HOW VIDEO FORMAT FIRST LAST OUTDIR; HOW: plain, verified or split.
run_ours() {
  local how="$1"; shift
  local verify=0
  [ "$how" = verified ] && verify=1
  local job
  job="$(write_job "$@" "$verify")"
  if [ "$how" = split ]; then
    "$exe" --split 2 "$job" "$5/parts" > /dev/null
    parallel --will-cite "$exe" --batch --quiet ::: "$5"/parts/*.txt > /dev/null
  else
    "$exe" --batch --quiet "$job" > /dev/null
  fi
}

run_ffmpeg() {  # run_ffmpeg VIDEO FORMAT FIRST LAST OUTDIR
  local seek=()
  [ "$3" -gt 0 ] && seek=(-ss "$(echo "$3 / 25" | bc -l)")
  ffmpeg -nostdin -hide_banner -loglevel error -y "${seek[@]}" -i "$1" \
    -frames:v "$(( $4 - $3 + 1 ))" -fps_mode passthrough -pix_fmt bgr24 "$5/f_%06d.$2"
}

count_files() {  # count_files DIR FORMAT EXPECTED WHO
  local n
  n=$(find "$1" -maxdepth 1 -name "*.$2" | wc -l)
  [ "$n" -eq "$3" ] || echo "warning: $4 wrote $n files of $3"
}

declare -A ours_best theirs_best

# measure NAME HOW VIDEO FORMAT FIRST LAST: times both programs ROUNDS times; prints the best
# of each and their ratio; keeps the figures under NAME.
measure() {
  local name="$1" how="$2" video="$3" fmt="$4" first="$5" last="$6" out="$work/out"
  local ours=999999 theirs=999999 count=$(( $6 - $5 + 1 )) t0 t1
  for _ in $(seq "$rounds"); do
    rm -rf "$out" && mkdir -p "$out"
    t0=$(now); run_ours "$how" "$video" "$fmt" "$first" "$last" "$out"; t1=$(now)
    count_files "$out" "$fmt" "$count" kadrillo
    ours=$(best "$ours" "$(seconds "$t0" "$t1")")
    rm -rf "$out" && mkdir -p "$out"
    t0=$(now); run_ffmpeg "$video" "$fmt" "$first" "$last" "$out"; t1=$(now)
    count_files "$out" "$fmt" "$count" ffmpeg
    theirs=$(best "$theirs" "$(seconds "$t0" "$t1")")
  done
  rm -rf "$out"
  ours_best[$name]=$ours
  theirs_best[$name]=$theirs
  printf '%-36s %8.2f s %8.2f s   %5.2f\n' "$name" "$ours" "$theirs" \
    "$(echo "$ours / $theirs" | bc -l)"
}

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-36s %10s %10s   %s\n' "case (best of $rounds)" "kadrillo" "ffmpeg" "ours/ffmpeg"
measure "720p, every frame as bmp" plain "$clip" bmp 0 $((frames - 1))
measure "720p, every frame as png" plain "$clip" png 0 $((frames - 1))
measure "720p, every frame as png, verified" verified "$clip" png 0 $((frames - 1))
measure "720p, png, --split 2 under parallel" split "$clip" png 0 $((frames - 1))
measure "360p, frames 5000..5099 as bmp" plain "$long" bmp 5000 5099
printf '%-36s %10s %10s   %5.2f\n' "verified png over unverified png" "" "" \
  "$(echo "${ours_best["720p, every frame as png, verified"]} / \
          ${ours_best["720p, every frame as png"]}" | bc -l)"
