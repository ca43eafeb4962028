#!/usr/bin/env bash
# Installs what is missing, builds Kadrillo, makes a sample video with a job file, and runs it:
# with a display the window opens on the sample with the job in force (press Start); without one
# the sample job runs headless and the images it wrote are listed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh release kadrillo >/dev/null
job="$(bash tools/make-sample.sh sample)"
exe=build/release/app/kadrillo
echo "Sample video and job: $(dirname "$job")"
if [ -n "${DISPLAY:-}" ]; then
  status=0
  "$exe" "$job" || status=$?
  [ "$status" -ne 70 ] && exit "$status"   # 70: this build has no window
fi
rm -f "$(dirname "$job")"/frames/*
"$exe" --batch "$job"
echo "Images written to $(dirname "$job")/frames/:"
ls "$(dirname "$job")/frames"
