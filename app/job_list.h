#pragma once
// The list file a batch job names (FRAME_LIST or TIME_LIST), read as the run and the split both
// read it: under the job file's rules, its words by processing::ReadBatchList.

#include <string>
#include <vector>

#include "processing/batch_list.h"
#include "settings/extract_settings.h"

namespace kadrillo::app {

// Reads the job's FRAME_LIST or TIME_LIST into `list` (its bytes into `bytes`, for the journal's
// identity); true at once for a job without a list. False with `failure` set to one line naming
// the file when it cannot be read (a regular file of at most 4 MiB, refused at once otherwise), or
// naming its line and word when a word is neither a frame index nor a time: the job cannot run.
bool ReadJobList(const ExtractSettings& job, processing::BatchList& list, std::string& bytes,
                 std::string& failure);

// The one line that ends a job whose reader refused a value of a key that names a file
// (RefusedValue): the job file (`jobName`, printable), the first such key and why it was
// refused, and how many were refused where there were more. `refused` is not empty.
std::string RefusedValueLine(const std::string& jobName, const std::vector<RefusedValue>& refused);

}  // namespace kadrillo::app
