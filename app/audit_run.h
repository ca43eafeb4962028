#pragma once
// `kadrillo --audit VIDEO [--seeks N] [--seed S] [--quiet]`: proves on the user's own file that
// the frame a jump or a step delivers is the frame of that number.
//
// One pass in order through the media graph keeps a 64-bit hash of every frame's pixels by its
// number. Then N random jumps, each as the window's slider makes it (a seek to a frame), each
// followed by steps back and forward as the arrow keys make them (the window's step targets,
// ID_FRAME_PREV, ID_FRAME_NEXT and the ten-frame steps), all through the same graph and frame
// cache; every frame they deliver is hashed and compared with the pass's frame of the number
// asked. The graph is opened as the batch run and the window open it, so the cache is the one
// the window steps through. Its cost is the pass plus the seeks: nothing else is decoded.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "decode/media_graph.h"
#include "processing/audit_plan.h"

namespace kadrillo::app {

// The frame hash and the plan of jumps and steps (processing/audit_plan.h), by the names the
// audit has always given them.
using processing::AuditMove;
using processing::FrameHash;
using processing::PlanAuditMoves;

struct AuditOptions {
    std::string video;  // as the user gave it; the final line names it so
    int seeks = 200;
    std::uint32_t seed = 0;
    bool quiet = false;  // no progress
    // How long one jump or step may take to deliver its frame before the audit gives up on the
    // rest of the seeks.
    int deliveryTimeoutSeconds = 60;
    // Opens the graph; null: decode::openMediaGraph(path) as the batch run opens it. Tests give
    // a graph of their own making.
    std::function<decode::OpenResult(const std::string& path)> opener;
};

// Runs the audit on the calling thread and returns the exit code: kExitOk when every position is
// exact, kExitNotExact when one is not, kExitVideoUnusable when the video cannot be opened.
// `out` gets the seed line, a line per position that is not exact, and last
// "VIDEO: E of P positions exact"; `err` the progress and the open's failure.
int runAudit(const AuditOptions& options, std::ostream& out, std::ostream& err);

}  // namespace kadrillo::app
