#!/usr/bin/env bash
# Installs what is missing, builds Kadrillo, makes a sample video with a job file, and runs it:
# with a display the window opens on the sample; without one the sample job runs headless.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh release kadrillo >/dev/null
job="$(bash tools/make-sample.sh sample)"
exe=build/release/app/kadrillo
echo "Sample video and job: $(dirname "$job")"
if [ -n "${DISPLAY:-}" ] && "$exe" --has-window 2>/dev/null; then
  exec "$exe" "$job"
fi
if "$exe" --batch "$job"; then
  echo "Frames written to $(dirname "$job")/frames/"
  ls "$(dirname "$job")/frames" | head -20
else
  status=$?
  if [ "$status" -eq 70 ]; then
    echo "Headless runs are not built yet; this is what the job file says:"
    "$exe" --batch --dry-run "$job"
  else
    exit "$status"
  fi
fi
