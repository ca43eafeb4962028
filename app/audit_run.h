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

namespace kadrillo::app {

// A 64-bit hash of a frame's pixels as a graph delivers them (24-bit BGR rows, each padded to a
// multiple of 4 bytes): the padding is left out, every pixel byte counts. Pure.
std::uint64_t FrameHash(const std::uint8_t* buffer, int width, int height);

// One delivery the audit asks for.
struct AuditMove {
    int jump = 0;            // 1-based number of the jump it belongs to
    int command = 0;         // 0 for the jump itself, else the step's command (ID_FRAME_PREV, ...)
    std::int64_t frame = 0;  // the frame asked for, within 0..frameCount-1
};

// The jumps and steps of an audit of a video of `frameCount` frames: `jumps` jumps to frames
// drawn from `seed`, each followed by one to four steps back, as many plus one to four forward,
// and for one jump in four a ten-frame step back and one forward. A step is taken from the frame
// the move before asked for, as the window counts it (StepTarget); a step that goes nowhere (at
// either end) is left out, as the window does nothing then. The same arguments give the same
// moves on any machine. Pure; empty when `frameCount` is not positive.
std::vector<AuditMove> PlanAuditMoves(std::int64_t frameCount, int jumps, std::uint32_t seed);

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
// exact, kExitNotExact when one is not, kExitVideoUnusable when the video cannot be opened,
// kExitOutputFailed when it changed while it was read (one line on `err` names the change).
// `out` gets the seed line, a line per position that is not exact, and last
// "VIDEO: E of P positions exact"; `err` the progress and the open's failure.
int runAudit(const AuditOptions& options, std::ostream& out, std::ostream& err);

}  // namespace kadrillo::app
