#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each for a bounded time.
# Usage: scripts/fuzz.sh [SECONDS_FOR_THE_JOB_READER] [SECONDS_FOR_THE_MEDIA_GRAPH]
set -euo pipefail
cd "$(dirname "$0")/.."
settings_seconds="${1:-60}"
media_seconds="${2:-120}"
bash scripts/build.sh fuzz fuzz_extract_settings fuzz_media_graph >/dev/null

# Seeds for the media graph: tiny videos of several kinds, made now (none is committed).
media_seeds="build/fuzz/seeds-media"
mkdir -p "$media_seeds"
seed() {  # seed NAME ffmpeg-output-arguments...
  local name="$1"; shift
  [ -s "$media_seeds/$name" ] && return 0
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=32x24:rate=25" \
    -frames:v 6 "$@" "$media_seeds/$name"
}
seed a.avi -c:v mpeg4 -bf 1 -g 3
seed b.mp4 -c:v libx264 -preset ultrafast -bf 2 -g 3 -pix_fmt yuv420p
seed c.mpg -c:v mpeg2video -bf 1 -g 3
seed d.mkv -c:v ffv1
seed e.avi -c:v mjpeg
seed f.wmv -c:v wmv2

fuzz() {  # fuzz TARGET SECONDS SEEDS extra-arguments...
  local t="$1" seconds="$2" seeds="$3"; shift 3
  local corpus="build/fuzz/corpus-$t" log="build/fuzz/$t.log" status=0
  mkdir -p "$corpus"
  echo "fuzzing $t for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build/fuzz/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      "$@" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)|ERROR|SUMMARY" "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -60 "$log"
    echo "fuzzer $t failed (exit $status)"
    exit 1
  fi
}
fuzz fuzz_extract_settings "$settings_seconds" fuzz/seeds/settings -max_len=4096
fuzz fuzz_media_graph "$media_seconds" "$media_seeds" -max_len=65536 -timeout=30
