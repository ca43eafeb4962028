#!/usr/bin/env bash
# Speed of `kadrillo --batch` against the ffmpeg command line, in one run, as ratios of wall
# time (ffmpeg's time / ours: above 1 means Kadrillo is faster).
#   1. every frame of a 720p H.264 clip as BMP, and as PNG;
#   2. a range of 100 frames starting at frame 5000 of a long clip, against ffmpeg with an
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

run_kadrillo() {  # run_kadrillo VIDEO FORMAT FIRST LAST OUTDIR
  local job="$5/job.txt"
  printf 'FILE_IN %s\nOUT_FILENAME %s/k\nOUT_FORMAT %s\nFIRST_FRAME %s\nLAST_FRAME %s\nMODE 1\n' \
    "$1" "$5" "$2" "$3" "$4" > "$job"
  "$exe" --batch --quiet "$job" > /dev/null
}

row() {  # row NAME OURS FFMPEG
  printf '%-34s %8.2f s %8.2f s   %5.2f\n' "$1" "$2" "$3" "$(echo "$3 / $2" | bc -l)"
}

best() {  # best A B: the smaller of two times
  if [ "$(echo "$1 < $2" | bc -l)" -eq 1 ]; then echo "$1"; else echo "$2"; fi
}

# measure NAME VIDEO FORMAT FIRST LAST: times both programs ROUNDS times, prints the best of each.
measure() {
  local name="$1" video="$2" fmt="$3" first="$4" last="$5" out="$work/out"
  local ours=999999 theirs=999999 count=$(( $5 - $4 + 1 )) t0 t1 n
  for _ in $(seq "$rounds"); do
    rm -rf "$out" && mkdir -p "$out"
    t0=$(now); run_kadrillo "$video" "$fmt" "$first" "$last" "$out"; t1=$(now)
    n=$(ls "$out" | grep -c "\.$fmt$" || true)
    [ "$n" -eq "$count" ] || echo "warning: kadrillo wrote $n files of $count"
    ours=$(best "$ours" "$(seconds "$t0" "$t1")")
    rm -rf "$out" && mkdir -p "$out"
    local seek=()
    [ "$first" -gt 0 ] && seek=(-ss "$(echo "$first / 25" | bc -l)")
    t0=$(now)
    ffmpeg -nostdin -hide_banner -loglevel error -y "${seek[@]}" -i "$video" -frames:v "$count" \
      -fps_mode passthrough -pix_fmt bgr24 "$out/f_%06d.$fmt"
    t1=$(now)
    n=$(ls "$out" | grep -c "\.$fmt$" || true)
    [ "$n" -eq "$count" ] || echo "warning: ffmpeg wrote $n files of $count"
    theirs=$(best "$theirs" "$(seconds "$t0" "$t1")")
  done
  rm -rf "$out"
  row "$name" "$ours" "$theirs"
}

printf '%-34s %10s %10s   %s\n' "case (best of $rounds)" "kadrillo" "ffmpeg" "ratio"
measure "720p, every frame as bmp" "$clip" bmp 0 $((frames - 1))
measure "720p, every frame as png" "$clip" png 0 $((frames - 1))
measure "360p, frames 5000..5099 as bmp" "$long" bmp 5000 5099
