#!/bin/bash
# One part of a split Kadrillo job per task of a Slurm job array.
#
#   kadrillo --split N JOB.txt DIR
#   sbatch --array=0-$((N-1)) [--time=LIMIT] tools/slurm/extract-array.sbatch DIR
#
# Task i runs the i-th part job of DIR (the *.txt files in sorted order) with `kadrillo --batch
# --quiet --resume`, and writes that part's manifest beside it (DIR/PART.csv). The program is the
# one that the environment variable KADRILLO names, or else `kadrillo` on the PATH, both as they
# were when the array was submitted (sbatch passes the submitter's environment on). Paths in the
# part jobs are read on the node that runs them: give absolute paths that every node sees.
#
# A task that is preempted, or that reaches its time limit, comes back where it stopped: Slurm
# may requeue it (--requeue), and two minutes before the time limit it signals this script
# (--signal), which stops kadrillo cleanly (SIGTERM: the files in flight are finished, the
# journal is on the disk) and requeues the task itself. The requeued task runs the part with
# --resume, so it writes only what is left. A preemption or `scontrol requeue` signals kadrillo
# directly, with the same effect.
#
# The task's exit code is kadrillo's (0: the part is done; see README for the others).
#SBATCH --job-name=kadrillo-extract
#SBATCH --ntasks=1
#SBATCH --requeue
#SBATCH --signal=B:USR1@120
#SBATCH --open-mode=append
set -euo pipefail

dir="${1:?usage: sbatch --array=0-(N-1) extract-array.sbatch DIR}"
task="${SLURM_ARRAY_TASK_ID:?this script runs as a task of a job array (sbatch --array=...)}"
kadrillo="${KADRILLO:-kadrillo}"

LC_COLLATE=C
shopt -s nullglob
parts=("$dir"/*.txt)
if [ "$task" -ge "${#parts[@]}" ]; then
  echo "extract-array: task $task has no part: $dir holds ${#parts[@]} part jobs" >&2
  exit 64
fi
part="${parts[$task]}"
echo "extract-array: task $task runs $part on $(hostname) (restart ${SLURM_RESTART_COUNT:-0})"

"$kadrillo" --batch --quiet --resume --manifest "${part%.txt}.csv" "$part" &
pid=$!
near_limit=0
trap 'near_limit=1; kill -TERM "$pid" 2>/dev/null || true' USR1
# `wait` returns early when a trapped signal arrives: wait again until kadrillo has ended.
status=0
while true; do
  set +e
  wait "$pid"
  status=$?
  set -e
  kill -0 "$pid" 2>/dev/null || break
done
if [ "$near_limit" -eq 1 ] && [ "$status" -eq 143 ]; then
  echo "extract-array: task $task stopped before its time limit; requeued to go on"
  scontrol requeue "${SLURM_JOB_ID}"
fi
exit "$status"
