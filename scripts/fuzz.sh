#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each for a bounded time.
#
# Usage: scripts/fuzz.sh [SECONDS_JOB_READER] [SECONDS_MEDIA_GRAPH] [SECONDS_BATCH]
#   (defaults 60, 120 and 60; scripts/test.sh and CI run 30, 60 and 30)
# Long runs: KADRILLO_FUZZ_MINUTES=30 scripts/fuzz.sh runs each target for 30 minutes instead;
# KADRILLO_FUZZ_TARGETS="fuzz_media_graph fuzz_batch" picks targets (default: all three, one
# after another). For each target it prints libFuzzer's last status line (cov: edges covered,
# ft: features, corp: corpus entries and bytes), the executions, executions a second and peak
# resident memory (stat::peak_rss_mb), and the resident memory sampled every 30 s while it ran
# (a steady climb there is a leak; libFuzzer's own "rss:" is only the peak so far). The full
# logs are build/fuzz/TARGET.log, the corpora build/fuzz/corpus-TARGET (kept between runs).
set -euo pipefail
cd "$(dirname "$0")/.."
settings_seconds="${1:-60}"
media_seconds="${2:-120}"
batch_seconds="${3:-60}"
if [ -n "${KADRILLO_FUZZ_MINUTES:-}" ]; then
  settings_seconds=$((KADRILLO_FUZZ_MINUTES * 60))
  media_seconds=$settings_seconds
  batch_seconds=$settings_seconds
fi
targets="${KADRILLO_FUZZ_TARGETS:-fuzz_extract_settings fuzz_media_graph fuzz_batch}"
# KADRILLO_FUZZ_SEED=N starts libFuzzer's mutations from seed N (scripts/test.sh sets one, so that
# what a short run finds can be found again with the same command); unset, each run picks its own.
seed_option=()
if [ -n "${KADRILLO_FUZZ_SEED:-}" ]; then
  seed_option=(-seed="$KADRILLO_FUZZ_SEED")
fi
bash scripts/build.sh fuzz fuzz_extract_settings fuzz_media_graph fuzz_batch >/dev/null

# Seeds for the media graph and the batch run's videos: tiny videos of several kinds, made now
# (none is committed), long enough for seeks across a few key frames.
media_seeds="build/fuzz/seeds-media"
mkdir -p "$media_seeds"
seed() {  # seed NAME ffmpeg-output-arguments...
  local name="$1"; shift
  [ -s "$media_seeds/$name" ] && return 0
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=32x24:rate=25" \
    -frames:v 18 "$@" "$media_seeds/$name"
}
seed a.avi -c:v mpeg4 -bf 1 -g 5
seed b.mp4 -c:v libx264 -preset ultrafast -bf 2 -g 5 -pix_fmt yuv420p
seed c.mpg -c:v mpeg2video -bf 1 -g 5
seed d.mkv -c:v ffv1
seed e.avi -c:v mjpeg
seed f.wmv -c:v wmv2 -g 5

# Seeds for the batch target (fuzz_batch.cpp gives the layout): byte 0 picks the video and the
# number of parts, byte 1 is the length of the job's name, then the name and the job text.
batch_seeds="build/fuzz/seeds-batch"
mkdir -p "$batch_seeds"
batch_seed() {  # batch_seed FILE PICK NAME JOB-TEXT
  local name_length
  name_length=$(printf '%s' "$3" | wc -c)
  { printf "\\$(printf '%03o' "$2")\\$(printf '%03o' "$name_length")"; printf '%s%s' "$3" "$4"; } \
    >"$batch_seeds/$1"
}
batch_seed 1 $((0x10)) job.txt $'FILE_IN clip\nMODE 1\nLAST_FRAME 5\nOUT_FORMAT png\n'
batch_seed 2 $((0x21)) run.txt $'FILE_IN clip MODE 1 FIRST_FRAME 2 NUM_SKIP 3 OUT_FILENAME out\n'
batch_seed 3 $((0x32)) 'a b.txt' $'# a comment\nFILE_IN clip\nMODE 1\nOUT_FORMAT jpg\nNUM_SKIP 2\n'
batch_seed 4 $((0x03)) job.txt $'FILE_IN clip\nMODE 1\nNO_SCRUB 1\nLAST_FRAME 2\nFRAME_RATE 25\n'
batch_seed 5 $((0x14)) job.txt $'FILE_IN clip\nMODE 1\nFIRST_FRAME 4\nLAST_FRAME 9\nOUT_FORMAT tif\n'
batch_seed 6 $((0x25)) job.txt $'FILE_IN clip\nMODE 0\nOUT_FORMAT bmp\n'
# Bit 3 of byte 0: two bytes give the job text's length, and the video's bytes follow it.
job=$'FILE_IN clip\nMODE 1\nLAST_FRAME 4\n'
{ printf '\010\007job.txt'; printf "\\$(printf '%03o' ${#job})\\000"; printf '%s' "$job"
  cat "$media_seeds/a.avi"; } >"$batch_seeds/7"

# Memory: the media target's resident memory is mostly ASan's. Its quarantine keeps freed blocks
# up to 256 MB by default and a decoder frees megabytes an input, so the default took the target
# to 450-600 MB within minutes; the allocation stacks it records grow with every new path through
# FFmpeg. Replaying the same inputs again and again, the target stays flat (62 MB built without
# ASan, about 150 MB with a 16 MB quarantine): the decoding itself keeps nothing. Both are
# bounded here; what is left grows with the paths found, and an input that declares frames of
# hundreds of MB raises the peak while it runs.
asan_options="detect_leaks=1:quarantine_size_mb=64:malloc_context_size=10"

fuzz() {  # fuzz TARGET SECONDS SEEDS extra-arguments...
  local t="$1" seconds="$2" seeds="$3"; shift 3
  case " $targets " in *" $t "*) ;; *) return 0 ;; esac
  local corpus="build/fuzz/corpus-$t" log="build/fuzz/$t.log" rss="build/fuzz/$t.rss" status=0
  mkdir -p "$corpus"
  echo "fuzzing $t for ${seconds}s"
  ASAN_OPTIONS="$asan_options" UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    KADRILLO_FUZZ_VIDEOS="$media_seeds" \
    "build/fuzz/fuzz/$t" "${seed_option[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -print_final_stats=1 \
      -artifact_prefix="$PWD/build/fuzz/" \
      "$@" "$corpus" "$seeds" >"$log" 2>&1 &
  local pid=$!
  local tick=0
  : >"$rss"
  while kill -0 "$pid" 2>/dev/null; do
    if [ $((tick % 30)) -eq 0 ]; then
      awk '/^VmRSS/ { printf "%d\n", $2 / 1024 }' "/proc/$pid/status" >>"$rss" 2>/dev/null || true
    fi
    tick=$((tick + 1))
    sleep 1
  done
  wait "$pid" || status=$?
  grep -E "cov: " "$log" | tail -1 || true
  grep -E "^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|ERROR|SUMMARY" \
    "$log" || true
  echo "resident memory every 30 s (MB): $(tr '\n' ' ' <"$rss")"
  if [ "$status" -ne 0 ]; then
    tail -60 "$log"
    # The input that failed, packed, so that a run on another machine (CI's) can be replayed here:
    # base64 -d | xz -d >input, then build/fuzz/fuzz/TARGET input.
    local artifact
    artifact="$(grep -o "Test unit written to .*" "$log" | tail -1 | sed 's/^Test unit written to //')"
    if [ -n "$artifact" ] && [ -f "$artifact" ]; then
      echo "the input that failed ($(stat -c %s "$artifact") bytes), xz then base64:"
      xz -9 -c "$artifact" | base64 -w 0
      echo
    fi
    echo "fuzzer $t failed (exit $status)"
    exit 1
  fi
}
fuzz fuzz_extract_settings "$settings_seconds" fuzz/seeds/settings -max_len=4096 \
  -dict=fuzz/job.dict
fuzz fuzz_media_graph "$media_seconds" "$media_seeds" -max_len=65536 -timeout=60
fuzz fuzz_batch "$batch_seconds" "$batch_seeds" -max_len=16384 -timeout=30 -dict=fuzz/job.dict
