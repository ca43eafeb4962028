// The sparse plan over made-up frame indexes: which targets are reached by decoding on, which by
// a jump, which key frames are read alone, and what each costs.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decode/frame_index.h"
#include "decode/sparse_plan.h"

namespace kadrillo::decode {
namespace {

constexpr int kFrames = 48;
constexpr int kGop = 12;

// Closed GOPs of 12: the key frame, then P/B/B triplets (frame k+3 before k+1 and k+2), then the
// last two frames of the GOP swapped. Every packet has its own pts (Pts naming), reorder depth 1.
std::vector<PacketInfo> closedGops() {
    std::vector<PacketInfo> packets;
    const auto add = [&](int k) { packets.push_back({k, kNoTimestamp, -1, k % kGop == 0}); };
    for (int g = 0; g < kFrames; g += kGop) {
        for (const int j : {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 11, 10}) {
            add(g + j);
        }
    }
    return packets;
}

// Open GOPs: each key packet (frames 2, 14, 26, 38) is followed by two frames shown before it.
std::vector<PacketInfo> openGops() {
    std::vector<PacketInfo> packets;
    for (int k = 0; k < kFrames; k += 3) {
        for (const int j : {k + 2, k, k + 1}) {
            packets.push_back({j, kNoTimestamp, -1, j % kGop == 2});
        }
    }
    return packets;
}

// No timestamps (FedSlot naming): key packets every 12 slots.
std::vector<PacketInfo> untimed() {
    std::vector<PacketInfo> packets;
    for (int s = 0; s < kFrames; ++s) {
        packets.push_back({kNoTimestamp, kNoTimestamp, -1, s % kGop == 0});
    }
    return packets;
}

enum class Stream { Closed, Open, Untimed };

FrameIndex indexOf(Stream stream) {
    const std::vector<PacketInfo> packets = stream == Stream::Closed ? closedGops()
                                            : stream == Stream::Open ? openGops()
                                                                     : untimed();
    return FrameIndex::build(packets, {1, 25}, {25, 1});
}

struct PlanCase {
    const char* name;
    Stream stream;
    std::vector<std::int64_t> targets;
    std::string steps;  // one letter a target: O decode on, J jump, K key frame alone
    std::int64_t planned;
    std::int64_t chain;
};

char letter(SparseStep step) {
    switch (step) {
        case SparseStep::DecodeOn:
            return 'O';
        case SparseStep::Jump:
            return 'J';
        case SparseStep::KeyOnly:
            return 'K';
    }
    return '?';
}

class SparsePlan : public testing::TestWithParam<PlanCase> {};

TEST_P(SparsePlan, ChoosesTheCheaperWayToEachTarget) {
    const PlanCase& c = GetParam();
    const FrameIndex index = indexOf(c.stream);
    ASSERT_EQ(index.frameCount(), kFrames);
    const auto plan = planSparse(index, c.targets, sparseCosts(index));
    ASSERT_EQ(plan.size(), c.targets.size());
    std::string steps;
    std::int64_t decodes = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        EXPECT_EQ(plan[i].target, c.targets[i]);
        steps += letter(plan[i].step);
        decodes += plan[i].decodes;
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(decodes, c.planned);
    EXPECT_EQ(PlannedDecodes(index, c.targets), c.planned);
    EXPECT_EQ(ChainLimit(index, c.targets), c.chain);
}

// Closed GOPs cost a jump 2 (restart) + 1 (reorder depth) frames besides the frames it decodes.
INSTANTIATE_TEST_SUITE_P(
    Decode, SparsePlan,
    testing::Values(
        PlanCase{"neighbours_decode_on", Stream::Closed, {0, 1, 2}, "JOO", 3, 3},
        PlanCase{"every_key_frame_alone", Stream::Closed, {0, 12, 24, 36}, "KKKK", 4, 4},
        // 20 from 5: 15 on, or 9 from key 12 + 3: the jump.
        PlanCase{"far_target_jumps", Stream::Closed, {5, 20}, "JJ", 15, 15},
        // 14 from 10: 4 on, or 3 from key 12 + 3: decoding on, across the key frame.
        PlanCase{"near_target_across_a_key_decodes_on", Stream::Closed, {10, 14}, "JO", 15, 14},
        // 18 from 8: 10 on, or 7 + 3 by a jump: a tie decodes on.
        PlanCase{"tie_decodes_on", Stream::Closed, {8, 18}, "JO", 19, 16},
        // Key frame 12 whose next target is decoded on from it: not read alone.
        PlanCase{"key_with_a_near_next_target_is_decoded", Stream::Closed, {12, 13}, "JO", 2, 2},
        PlanCase{"last_target_a_key_frame_alone", Stream::Closed, {3, 24}, "JK", 5, 5},
        PlanCase{"same_gop_never_jumps_back", Stream::Closed, {1, 11}, "JO", 12, 12},
        // A jump to 16 decodes its key frame 14, the two frames shown before it, then 15 and 16.
        PlanCase{"open_gop_counts_leading_frames", Stream::Open, {16}, "J", 5, 3},
        PlanCase{"open_gop_key_frame_alone", Stream::Open, {14, 38}, "KK", 2, 2},
        // Frames counted out of the decoder cannot be drained alone: no key frame read alone.
        PlanCase{"untimed_keys_are_decoded", Stream::Untimed, {0, 12, 24}, "JJJ", 3, 3},
        PlanCase{"untimed_far_target", Stream::Untimed, {3, 30}, "JJ", 11, 11}),
    [](const testing::TestParamInfo<PlanCase>& param) { return std::string(param.param.name); });

// Costs follow the stream: no B-frames, no reorder depth; FedSlot naming says nothing of it.
TEST(SparsePlanCosts, ReorderDepthComesFromTheTimestamps) {
    EXPECT_EQ(sparseCosts(indexOf(Stream::Closed)).reorder, 1);
    EXPECT_EQ(sparseCosts(indexOf(Stream::Untimed)).reorder, 0);
    std::vector<PacketInfo> inOrder;
    for (int k = 0; k < kFrames; ++k) {
        inOrder.push_back({k, kNoTimestamp, -1, k % kGop == 0});
    }
    EXPECT_EQ(sparseCosts(FrameIndex::build(inOrder, {1, 25}, {25, 1})).reorder, 0);
}

// Decided one step at a time from where the decoder stands, as the decoder does.
TEST(SparsePlanSteps, ADecoderThatCannotDecodeOnJumps) {
    const FrameIndex index = indexOf(Stream::Closed);
    const SparseCosts costs = sparseCosts(index);
    EXPECT_EQ(decideStep(index, 9, 10, -1, costs).step, SparseStep::DecodeOn);
    EXPECT_EQ(decideStep(index, -1, 10, -1, costs).step, SparseStep::Jump);
    EXPECT_EQ(decideStep(index, -1, 10, -1, costs).decodes, 11);
    // Standing past the target (a seek went beyond it) is no place to decode on from.
    EXPECT_EQ(decideStep(index, 11, 10, -1, costs).step, SparseStep::Jump);
}

}  // namespace
}  // namespace kadrillo::decode
