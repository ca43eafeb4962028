#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each for a bounded time.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
targets=(fuzz_extract_settings)
bash scripts/build.sh fuzz "${targets[@]}" >/dev/null
for t in "${targets[@]}"; do
  corpus="build/fuzz/corpus-$t"
  mkdir -p "$corpus"
  seeds="fuzz/seeds"
  echo "fuzzing $t for ${seconds}s"
  log="build/fuzz/$t.log"
  status=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1 \
    "build/fuzz/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=4096 \
      -print_final_stats=1 "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)|ERROR|SUMMARY" "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -40 "$log"
    echo "fuzzer $t failed (exit $status)"
    exit 1
  fi
done
