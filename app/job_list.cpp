/*
 * Loads the list file a job names, and words the one-line failures for that file and for refused
 * values. The text passes from ReadJobFileText through `bytes` to the list parser, and an empty
 * `failure` at the end marks success.
 */
#include "app/job_list.h"

#include "settings/printable_text.h"

namespace kadrillo::app {

bool ReadJobList(const ExtractSettings& job, processing::BatchList& list, std::string& bytes,
                 std::string& failure) {
    if (!job.frameList && !job.timeList) {
        return true;
    }
    // FRAME_LIST wins when a job gives both. The file, the key name and the kind handed to the
    // parser hang on the same test, so they change together.
    const std::string& file = job.frameList ? *job.frameList : *job.timeList;
    const char* key = job.frameList ? "FRAME_LIST" : "TIME_LIST";
    const std::string name = PrintableText(file);
    // The job file's rules: a regular file of at most 4 MiB, refused at once otherwise.
    const JobFileRead read = ReadJobFileText(file, bytes);
    if (read == JobFileRead::CannotOpen) {
        failure = std::string("the ") + key + " file " + name + " cannot be opened";
        return false;
    }
    if (read == JobFileRead::TooLarge) {
        failure = std::string("the ") + key + " file " + name + " is larger than " +
                  std::to_string(kMaxJobFileBytes >> 20) + " MiB and was not read";
        return false;
    }
    if (read != JobFileRead::Ok) {
        failure = std::string("the ") + key + " file " + name + " is " + JobFileReadText(read) +
                  ", not a regular file, and was not read";
        return false;
    }
    list = processing::ReadBatchList(
        bytes, job.frameList ? processing::BatchListKind::Frames : processing::BatchListKind::Times,
        file);
    failure = list.error;
    return failure.empty();
}

std::string RefusedValueLine(const std::string& jobName, const std::vector<RefusedValue>& refused) {
    std::string line = jobName + ": the value of " + refused.front().key + " " +
                       refused.front().reason + ", and the job cannot run without it";
    // Only the first refusal is named; with three of them the line ends in "(3 values refused)".
    if (refused.size() > 1) {
        line += " (" + std::to_string(refused.size()) + " values refused)";
    }
    return line;
}

}  // namespace kadrillo::app
