#pragma once
// The pure pieces of an audit, which proves on a user's file that the frame a jump or a step
// delivers is the frame of that number: the frames' hash and the plan of jumps and steps drawn
// from a seed. The headless `--audit` (app/audit_run.h) runs them through the media graph, the
// Python module's audit through the synchronous frame reader; both plan the same moves from the
// same seed.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kadrillo::processing {

// A 64-bit hash of a frame's pixels as a graph delivers them (24-bit BGR rows, each padded to a
// multiple of 4 bytes): the padding is left out, every pixel byte counts. Pure.
std::uint64_t FrameHash(const std::uint8_t* buffer, int width, int height);
// The same hash over `rows` rows of `rowBytes` bytes each, `stride` bytes apart: FrameHash is
// FrameHashRows(buffer, width * 3, width * 3 rounded up to 4, height). A frame without padding
// (the frame reader's) is hashed as one row of all its bytes. Pure.
std::uint64_t FrameHashRows(const std::uint8_t* buffer, std::size_t rowBytes, std::size_t stride,
                            int rows);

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

// How an audit's report names a move's command: "step back", "step forward", "ten back", "ten
// forward"; "" for a jump.
const char* AuditMoveName(int command);

}  // namespace kadrillo::processing
