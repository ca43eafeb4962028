#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build, the Debian packages
# (built, installed and removed again), the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the thread-using tests under ThreadSanitizer,
# the fuzzers for a bounded time, and the formatting check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs="$(nproc)"
start=$(date +%s)
step() { echo; echo "== $* ($(( $(date +%s) - start )) s)"; }

step "format check"
bash scripts/check-format.sh

step "release build and tests"
bash scripts/build.sh release
ctest --preset release -j"$jobs"

step "Debian packages: built, checked, installed, the sample job run, removed"
bash scripts/package-test.sh

step "AddressSanitizer + UndefinedBehaviorSanitizer build and tests (long runs excepted)"
bash scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j"$jobs" -LE long

step "ThreadSanitizer build and the threaded tests (decoding, the document, the encoder pool)"
bash scripts/build.sh tsan processing_tests processing_real_graph_tests decode_tests \
  outputs_encoder_pool_test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset tsan -j"$jobs" -L threads

step "fuzzing"
KADRILLO_FUZZ_SEED="${KADRILLO_FUZZ_SEED:-1}" bash scripts/fuzz.sh 30 60 30

step "all tests passed"
