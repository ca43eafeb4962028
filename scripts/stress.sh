#!/usr/bin/env bash
# Runs the thread-using tests over and over while the machine is kept busy, to shake out races that
# an idle machine hides. Use it before submitting any change to threads, the document or the graph.
#
# Usage: scripts/stress.sh [RUNS] [PRESET]
#   RUNS    how often the tests labelled "threads" run (default 20); the long runs (label "long")
#           run RUNS/20 times, at least once (in the release build only, as in CI)
#   PRESET  the build to test: release (default), tsan, asan
# Environment:
#   KADRILLO_STRESS_SPINNERS   busy processes kept spinning meanwhile (default: one per core)
#   KADRILLO_STRESS_LONG_RUNS  how often the long runs run (overrides RUNS/20; 0 skips them)
#   KADRILLO_STRESS_LABEL      the label of the tests to repeat (default: threads); "all" repeats
#                              the whole suite, long runs included, as CI runs it
#   KADRILLO_STRESS_NO_BUILD=1 test the build as it is, without building first
#   KADRILLO_STRESS_GROUPED=1  each run starts every test program once for its share of the tests
#                              (in pieces of at most 40 tests, so that the cores share the work)
#                              instead of once per test as ctest does: the same tests, about
#                              twice as fast, without repeating each test's process start
#
# Prints one line per test that failed, with how often, then a summary line. The output of every
# failing run is kept under build/PRESET/stress-logs/. Exit status 1 when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${1:-20}"
preset="${2:-release}"
label="${KADRILLO_STRESS_LABEL:-threads}"
spinners="${KADRILLO_STRESS_SPINNERS:-$(nproc)}"
if [ "$label" = all ]; then
  long_runs=0  # the whole suite holds them already
elif [ -n "${KADRILLO_STRESS_LONG_RUNS:-}" ]; then
  long_runs="$KADRILLO_STRESS_LONG_RUNS"
elif [ "$preset" = release ]; then
  long_runs=$(( (runs + 19) / 20 ))
else
  long_runs=0
fi
case "$preset" in
  tsan) export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}" ;;
  asan)
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    ;;
esac
case "$runs$long_runs$spinners" in
  *[!0-9]*) echo "usage: scripts/stress.sh [RUNS] [PRESET] (RUNS a whole number)" >&2; exit 64 ;;
esac

if [ "${KADRILLO_STRESS_NO_BUILD:-0}" != 1 ]; then
  bash scripts/build.sh "$preset" >/dev/null
fi
build_dir="build/$preset"
logs="$build_dir/stress-logs"
rm -rf "$logs"
mkdir -p "$logs"

# The busy machine: spinning processes, stopped whatever way this script ends, with the pieces of
# tests still running in grouped mode (each a subshell whose child is `timeout`, which passes the
# signal on to its test program).
spinner_pids=()
pieces=()
stop_spinners() {
  local pid
  for pid in "${pieces[@]}"; do
    pkill -TERM -P "$pid" 2>/dev/null || true
  done
  for pid in "${pieces[@]}" "${spinner_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pieces[@]}" "${spinner_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  pieces=()
  spinner_pids=()
}
trap stop_spinners EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for _ in $(seq 1 "$spinners"); do
  bash -c 'while :; do :; done' &
  spinner_pids+=("$!")
done

# grouped_lines: "PROGRAM FILTER" per piece of the selected tests (grouped mode).
grouped_lines() {
  ctest --preset "$preset" -N -V -L "$label" -LE long |
    sed -n 's/^[0-9]*: Test command: \([^ ]*\) "--gtest_filter=\([^"]*\)".*/\1 \2/p' |
    awk '{ n[$1]++; k = $1 " " int((n[$1] - 1) / 40); f[k] = f[k] (f[k] ? ":" : "") $2 }
         END { for (k in f) { split(k, p, " "); print p[1], f[k] } }'
}

declare -A failures=()
failed_runs=0
ctest_broken=0
runs_done=0
long_done=0
jobs="$(nproc)"
start=$(date +%s)

# run_once NAME N CTEST-SELECTION...: runs the selection once and counts what failed.
run_once() {
  local name="$1" n="$2"
  shift 2
  local log="$logs/$name-$n.log"
  local failed_list="$build_dir/Testing/Temporary/LastTestsFailed.log"
  rm -f "$failed_list"
  local rc=0
  ctest --preset "$preset" -j"$jobs" --no-tests=error --output-on-failure "$@" >"$log" 2>&1 ||
    rc=$?
  if [ "$rc" -eq 0 ]; then
    rm -f "$log"
    echo "$name run $n: passed ($(( $(date +%s) - start )) s)"
    return
  fi
  failed_runs=$((failed_runs + 1))
  if [ -s "$failed_list" ]; then
    local line test
    while IFS= read -r line; do
      test="${line#*:}"
      failures["$test"]=$(( ${failures["$test"]:-0} + 1 ))
    done <"$failed_list"
  else
    ctest_broken=$((ctest_broken + 1))
  fi
  echo "$name run $n: FAILED, output kept in $log ($(( $(date +%s) - start )) s)"
}

# run_grouped NAME N: runs every piece of grouped_lines once, `jobs` at a time, with the test
# environment that tests/CMakeLists.txt gives each test, and counts what failed.
run_grouped() {
  local name="$1" n="$2" dir="$PWD/$logs/$1-$2" i=0 program filter pid root
  root="$(cd "$build_dir" && pwd)"
  pieces=()
  mkdir -p "$dir"
  while read -r program filter; do
    i=$((i + 1))
    (
      cd "$(dirname "$program")"
      rc=0
      QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$root/test-config" HOME="$root/test-home" \
        timeout 1800 "$program" --gtest_filter="$filter" >"$dir/piece-$i.log" 2>&1 || rc=$?
      echo "$rc $program" >"$dir/piece-$i.rc"
    ) &
    pieces+=("$!")
    # At most `jobs` pieces at once (the spinners are jobs too, so they are not counted by jobs).
    while :; do
      local running=0
      for pid in "${pieces[@]}"; do
        kill -0 "$pid" 2>/dev/null && running=$((running + 1))
      done
      [ "$running" -lt "$jobs" ] && break
      sleep 0.2
    done
  done <"$logs/groups.txt"
  for pid in "${pieces[@]}"; do
    wait "$pid" || true
  done
  local failed=0 rc piece test named
  for piece in "$dir"/piece-*.rc; do
    [ -e "$piece" ] || { failed=1; break; }
    read -r rc program <"$piece" || { rc=1; program=unknown; }
    [ "$rc" -eq 0 ] && continue
    failed=1
    named=0
    while IFS= read -r test; do
      failures["$test"]=$(( ${failures["$test"]:-0} + 1 ))
      named=1
    done < <(sed -n 's/^\[  FAILED  \] \([^ ,]*\).*/\1/p' "${piece%.rc}.log" |
               grep -v '^[0-9]*$' | sort -u)
    [ "$named" -eq 1 ] || failures["(exit $rc) $(basename "$program")"]=$((
      ${failures["(exit $rc) $(basename "$program")"]:-0} + 1))
  done
  if [ "$failed" -eq 0 ]; then
    rm -rf "$dir"
    echo "$name run $n: passed ($(( $(date +%s) - start )) s)"
    return
  fi
  failed_runs=$((failed_runs + 1))
  echo "$name run $n: FAILED, output kept in $dir ($(( $(date +%s) - start )) s)"
}

# The summary, also when the script is interrupted: what ran, and what failed how often.
summary() {
  stop_spinners
  local total=0 test
  for test in "${!failures[@]}"; do
    total=$((total + failures["$test"]))
  done
  if [ "${#failures[@]}" -gt 0 ]; then
    for test in "${!failures[@]}"; do
      printf '%6d  %s\n' "${failures["$test"]}" "$test"
    done | sort -k1,1nr -k2
  fi
  if [ "$ctest_broken" -gt 0 ]; then
    echo "$ctest_broken runs failed without naming a test (see $logs)"
  fi
  local seconds=$(( $(date +%s) - start ))
  if [ "$failed_runs" -eq 0 ]; then
    if [ "$label" = all ]; then
      echo "stress: no failure in $runs_done runs of the whole suite under load ($seconds s)"
    else
      echo "stress: no failure in $runs_done runs of the '$label' tests and $long_done of the long" \
        "runs under load ($seconds s)"
    fi
  else
    echo "stress: $total failures of ${#failures[@]} tests in $failed_runs of" \
      "$((runs_done + long_done)) runs under load ($seconds s)"
  fi
}
trap 'summary; trap - EXIT' EXIT

grouped="${KADRILLO_STRESS_GROUPED:-0}"
[ "$label" = all ] && grouped=0
if [ "$grouped" = 1 ]; then
  grouped_lines >"$logs/groups.txt"
  [ -s "$logs/groups.txt" ] || { echo "stress: no '$label' tests found" >&2; exit 1; }
fi
echo "stress: $runs runs of $([ "$label" = all ] && echo "the whole suite" ||
  echo "the '$label' tests and $long_runs of the long runs") ($preset build)," \
  "$spinners spinning processes$([ "$grouped" = 1 ] && echo ", one process per piece of tests")"
# The long runs are spread over the whole (the first with run 1), so that a stress run cut short
# has had some.
every=$(( long_runs > 0 ? (runs + long_runs - 1) / long_runs : 0 ))
for n in $(seq 1 "$runs"); do
  if [ "$every" -gt 0 ] && [ "$long_done" -lt "$long_runs" ] && [ $(( (n - 1) % every )) -eq 0 ]; then
    run_once long $((long_done + 1)) -L long
    long_done=$((long_done + 1))
  fi
  if [ "$label" = all ]; then
    run_once suite "$n"
  elif [ "$grouped" = 1 ]; then
    run_grouped "$label" "$n"
  else
    run_once "$label" "$n" -L "$label" -LE long
  fi
  runs_done=$n
done
while [ "$long_done" -lt "$long_runs" ]; do
  run_once long $((long_done + 1)) -L long
  long_done=$((long_done + 1))
done
[ "$failed_runs" -eq 0 ]
