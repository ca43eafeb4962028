/*
 * Writes one job's settings to a stream as "name: value" lines in a fixed order, with a word in
 * place of a value that was not given.
 */
#include "app/dry_run.h"

#include <cstdio>
#include <ostream>
#include <string>

namespace kadrillo::app {

void printJobRecord(const ExtractSettings& job, std::ostream& out) {
    char rate[64];
    // Nine significant digits, trailing zeros dropped: 25 prints as "25", while 29.97 held in a
    // float prints as "29.9699993". The longest such text is far below 64 bytes, so snprintf cuts
    // nothing.
    std::snprintf(rate, sizeof rate, "%.9g", static_cast<double>(job.frameRate));
    out << "fileIn: " << job.fileIn.value_or("(unset)") << '\n'
        << "firstFrame: " << job.firstFrame << '\n'
        << "numSkip: " << job.numSkip << '\n'
        << "lastFrame: "
        << (job.lastFrame ? std::to_string(*job.lastFrame) : std::string("(unset)")) << '\n'
        << "outFormat: " << job.outFormat << '\n'
        << "frameRate: " << rate << '\n'
        << "noScrub: " << job.noScrub << '\n'
        << "outFilename: " << job.outFilename << '\n'
        << "doubleCheckSaved: " << job.doubleCheckSaved << '\n'
        << "mode: " << job.mode << '\n'
        << "outDepth: " << (job.outDepth != 0 ? std::to_string(job.outDepth) : "automatic") << '\n';
    // The keys that pick frames are shown only when the job gives them.
    if (job.frameList) {
        out << "frameList: " << *job.frameList << '\n';
    }
    if (job.timeList) {
        out << "timeList: " << *job.timeList << '\n';
    }
    if (job.keyFrames != 0) {
        out << "keyFrames: " << job.keyFrames << '\n';
    }
}

}  // namespace kadrillo::app
