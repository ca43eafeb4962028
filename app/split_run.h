#pragma once
// `kadrillo --split N JOB.txt DIR`: a batch job cut into N part jobs, which GNU parallel or a
// Slurm job array runs (README). Running every part writes exactly the files of the job.

#include <iosfwd>

#include "app/startup.h"

namespace kadrillo::app {

// Writes the N part job files into the folder (made when missing), named after the job with
// ".part-K-of-N.txt" so that their names sort in order, and prints their paths on `out`, one a
// line, in that order. Without LAST_FRAME the video is opened for its frame count, and for a
// sparse job (NUM_SKIP other than 1, KEY_FRAMES, FRAME_LIST, TIME_LIST) for its key frames too,
// so that the parts end between GOPs. A list job's parts each get their share of the list in a
// file beside the part job ("<part>.frames" or "<part>.times"), which the part names by its
// absolute path. Returns an exit code of the batch command line (batch_run.h); messages go to
// `err`.
int runSplit(const SplitCommand& command, std::ostream& out, std::ostream& err);

}  // namespace kadrillo::app
