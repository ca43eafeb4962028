#!/bin/bash
# One part of a split Kadrillo job per task of a Slurm job array.
#
#   kadrillo --split N JOB.txt DIR
#   sbatch --array=0-$((N-1)) tools/slurm/extract-array.sbatch DIR
#
# Task i runs the i-th part job of DIR (the *.txt files in sorted order) with `kadrillo --batch
# --quiet`, and writes that part's manifest beside it (DIR/PART.csv). The program is the one that
# the environment variable KADRILLO names, or else `kadrillo` on the PATH, both as they were when
# the array was submitted (sbatch passes the submitter's environment on). Paths in the part jobs
# are read on the node that runs them: give absolute paths that every node sees.
#
# The task's exit code is kadrillo's (0: the part is done; see README for the others).
#SBATCH --job-name=kadrillo-extract
#SBATCH --ntasks=1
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
echo "extract-array: task $task runs $part on $(hostname)"
exec "$kadrillo" --batch --quiet --manifest "${part%.txt}.csv" "$part"
