#include "decode/sparse_plan.h"

#include <algorithm>

namespace kadrillo::decode {
namespace {

// Frames a decode from the key packet at keySlots()[keyPos] puts out before its key frame: the
// leading frames of an open GOP, decoded after the key packet but shown before it (Pts naming).
std::int64_t leadingFrames(const FrameIndex& index, std::size_t keyPos) {
    if (index.naming() != FrameNaming::Pts) {
        return 0;
    }
    const auto& slots = index.keySlots();
    const std::int64_t key = index.keyFrames()[keyPos];
    const std::int64_t end = keyPos + 1 < slots.size() ? slots[keyPos + 1] : index.packetCount();
    std::int64_t leading = 0;
    for (std::int64_t s = slots[keyPos] + 1; s < end; ++s) {
        const std::int64_t k = index.frameOfPts(index.packet(s).pts);
        if (k >= 0 && k < key) {
            ++leading;
        }
    }
    return leading;
}

struct Choice {
    bool jump = true;
    std::size_t keyPos = 0;
    std::int64_t decodes = 0;
};

Choice choose(const FrameIndex& index, std::int64_t standing, std::int64_t target,
              const SparseCosts& costs) {
    Choice c;
    c.keyPos = index.startKeyFor(target);
    const std::int64_t key = index.keyFrames().empty() ? 0 : index.keyFrames()[c.keyPos];
    const bool ahead = standing >= 0 && target > standing;
    // A jump to a key frame at or before `standing` would decode frames again.
    if (ahead && key <= standing) {
        c.jump = false;
        c.decodes = target - standing;
        return c;
    }
    const std::int64_t fromKey = target - key + 1 + leadingFrames(index, c.keyPos);
    if (ahead && target - standing <= fromKey + costs.restart + costs.reorder) {
        c.jump = false;
        c.decodes = target - standing;
        return c;
    }
    c.decodes = fromKey;
    return c;
}

}  // namespace

SparseCosts sparseCosts(const FrameIndex& index) {
    SparseCosts costs;
    if (index.naming() != FrameNaming::Pts) {
        return costs;
    }
    for (std::int64_t s = 0; s < index.packetCount(); ++s) {
        const std::int64_t k = index.frameOfPts(index.packet(s).pts);
        if (k >= 0) {
            costs.reorder = std::max(costs.reorder, s - k);
        }
    }
    return costs;
}

SparseDecision decideStep(const FrameIndex& index, std::int64_t standing, std::int64_t target,
                          std::int64_t next, const SparseCosts& costs) {
    const Choice c = choose(index, standing, target, costs);
    SparseDecision d;
    d.target = target;
    d.keyPos = c.keyPos;
    d.decodes = c.decodes;
    d.step = c.jump ? SparseStep::Jump : SparseStep::DecodeOn;
    // A key frame reached by a jump is read alone when the frames after it are not wanted: the
    // next target, if any, is reached by a jump too. Only where frames are named by their pts: a
    // frame drained out of the decoder has no slot to be named by.
    if (c.jump && index.naming() == FrameNaming::Pts && !index.keyFrames().empty() &&
        index.keyFrames()[c.keyPos] == target &&
        (next < 0 || choose(index, target, next, costs).jump)) {
        d.step = SparseStep::KeyOnly;
        d.decodes = 1;
    }
    return d;
}

std::vector<SparseDecision> planSparse(const FrameIndex& index,
                                       const std::vector<std::int64_t>& targets,
                                       const SparseCosts& costs) {
    std::vector<SparseDecision> plan;
    plan.reserve(targets.size());
    std::int64_t standing = -1;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::int64_t next = i + 1 < targets.size() ? targets[i + 1] : -1;
        plan.push_back(decideStep(index, standing, targets[i], next, costs));
        // After a key frame read alone the decoder has been drained: it cannot decode on.
        standing = plan.back().step == SparseStep::KeyOnly ? -1 : targets[i];
    }
    return plan;
}

std::int64_t PlannedDecodes(const FrameIndex& index, const std::vector<std::int64_t>& targets) {
    std::int64_t decodes = 0;
    for (const SparseDecision& d : planSparse(index, targets, sparseCosts(index))) {
        decodes += d.decodes;
    }
    return decodes;
}

std::int64_t ChainLimit(const FrameIndex& index, const std::vector<std::int64_t>& targets) {
    std::int64_t frames = 0;
    std::int64_t previous = -1;
    for (const std::int64_t t : targets) {
        const std::int64_t key =
            index.keyFrames().empty() ? 0 : index.keyFrames()[index.startKeyFor(t)];
        frames += previous >= key && previous < t ? t - previous : t - key + 1;
        previous = t;
    }
    return frames;
}

}  // namespace kadrillo::decode
