#pragma once
// The Python module's audit: proves on a user's file that the frame the reader gives for a number
// is the frame of that number, wherever it is asked from. The same proof as `kadrillo --audit`
// (app/audit_run.h), through the synchronous frame reader instead of the media graph: one pass
// in order (start(0) and next()) keeps a 64-bit hash of every frame by its number; then the jumps
// and steps that processing's PlanAuditMoves draws from the seed, each a read(k), are hashed and
// compared with the pass's frame of the number asked. Its cost is the pass plus the reads.
//
// No Python here: the binding runs it with the GIL released. Threads: one call on the calling
// thread; `interrupted` is called on it between frames.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "decode/frame_reader.h"

namespace kadrillo::python {

struct ReaderAuditOptions {
    std::string path;
    int seeks = 200;
    std::uint32_t seed = 0;
    decode::ReaderOptions reader;  // depth 8, RGB, HWC by default
    // Asked after every frame; true ends the audit at once (the binding's Ctrl+C). May be empty.
    std::function<bool()> interrupted;
};

struct ReaderAuditReport {
    std::int64_t positions = 0;  // checked
    std::int64_t exact = 0;      // of them, exact
    // Each position that was not: the frame it concerns and a line saying what happened, in the
    // headless audit's words ("jump 3, step back: frame 12 asked, got frame 13").
    std::vector<std::pair<std::int64_t, std::string>> notExact;
    bool interrupted = false;  // ended by `interrupted`; the counts are those reached
};

// Opens the video and audits it; `error` is set (Kind::Open, or Argument for bad options) when it
// cannot be opened, and the report is then empty. A stream that fails while reading is no error
// of the call: it is a position not exact, and the audit goes on with the rest.
ReaderAuditReport RunReaderAudit(const ReaderAuditOptions& options, decode::ReaderError& error);

}  // namespace kadrillo::python
