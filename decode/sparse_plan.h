#pragma once
// How a run that delivers only some frames (a batch job's targets) reaches each of them: by
// decoding on from where the decoder stands, or by starting again from the key frame at or before
// the target, whichever decodes fewer frames. Pure functions over the frame index, so the decoder
// and the job's dry run count the same plan. Any thread.

#include <cstdint>
#include <vector>

#include "decode/frame_index.h"

namespace kadrillo::decode {

// What a jump costs beyond the frames it decodes, in frames.
struct SparseCosts {
    // The seek and the decoder's flush.
    std::int64_t restart = FrameIndex::kRestartFrames;
    // The frames the decoder holds back for reordering: fed past the frame delivered last, they
    // are decoded and thrown away when it starts again elsewhere.
    std::int64_t reorder = 0;
};
// The costs for `index`'s stream: its reorder depth is the farthest a packet lies after its frame's
// place in presentation order (0 for a stream without B-frames; FedSlot naming: 0, its timestamps
// say nothing).
SparseCosts sparseCosts(const FrameIndex& index);

enum class SparseStep {
    DecodeOn,  // decode on from the frame delivered last to the target
    Jump,      // start again from the key frame at or before the target and decode on to it
    KeyOnly,   // the target is that key frame and the next target needs a jump too: feed its
               // packet alone and drain the decoder, decoding no other frame
};

struct SparseDecision {
    std::int64_t target = 0;
    SparseStep step = SparseStep::Jump;
    std::size_t keyPos = 0;  // Jump and KeyOnly: the key frame's position in keySlots()
    // Frames out of the decoder on the way, the target included: for a jump, from its key frame
    // (and the frames an open GOP shows before it, which come out of the decoder too) to the
    // target; for decoding on, those after the frame delivered last.
    std::int64_t decodes = 0;
};

// How to reach `target` from a decoder that has delivered frame `standing` and can decode on from
// it (-1: it cannot, it must start again), when the target after it is `next` (-1: none). Decoding
// on wins ties. A frame is never decoded twice: a jump is chosen only when its key frame lies past
// `standing`.
SparseDecision decideStep(const FrameIndex& index, std::int64_t standing, std::int64_t target,
                          std::int64_t next, const SparseCosts& costs);

// Every decision for `targets` (ascending, without repeats, each below frameCount()), for a run
// that starts with no frame decoded.
std::vector<SparseDecision> planSparse(const FrameIndex& index,
                                       const std::vector<std::int64_t>& targets,
                                       const SparseCosts& costs);

// Frames the plan for `targets` decodes (with sparseCosts(index)).
std::int64_t PlannedDecodes(const FrameIndex& index, const std::vector<std::int64_t>& targets);
// The least any decode could do: for each target the frames from the key frame at or before it (or
// from the previous target, when nearer) up to it, summed.
std::int64_t ChainLimit(const FrameIndex& index, const std::vector<std::int64_t>& targets);

}  // namespace kadrillo::decode
