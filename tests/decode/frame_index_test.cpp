// Durations and media-time lookups for rates whose frame duration is not a whole number of
// 100-ns units (the test files are all 25 fps).

#include <gtest/gtest.h>

#include <cmath>

#include "decode/frame_index.h"

namespace kadrillo::decode {
namespace {

struct RateCase {
    const char* name;
    Rational timeBase;
    Rational rate;
    int frames;
};

class IndexRates : public testing::TestWithParam<RateCase> {};

// Presentation timestamps of frame k rounded to the time base, packets in an IPBB decode order.
std::vector<PacketInfo> packetsFor(const RateCase& c) {
    std::vector<std::int64_t> pts(static_cast<std::size_t>(c.frames));
    for (int k = 0; k < c.frames; ++k) {
        pts[static_cast<std::size_t>(k)] =
            std::llround(static_cast<long double>(k) * c.rate.den * c.timeBase.den /
                         (static_cast<long double>(c.rate.num) * c.timeBase.num));
    }
    std::vector<PacketInfo> packets;
    for (int k = 0; k < c.frames; k += 3) {  // I/P at k+2 first, then B at k, k+1
        for (const int j : {k + 2, k, k + 1}) {
            if (j < c.frames) {
                packets.push_back(
                    {pts[static_cast<std::size_t>(j)], kNoTimestamp, -1, j % 30 == 2});
            }
        }
    }
    return packets;
}

// Every frame's sample time maps back to its number through trunc(N * t / D + 0.5), and a seek to
// that media time finds it.
TEST_P(IndexRates, EverySampleTimeNamesItsFrame) {
    const RateCase c = GetParam();
    const FrameIndex index = FrameIndex::build(packetsFor(c), c.timeBase, c.rate);
    ASSERT_EQ(index.naming(), FrameNaming::Pts);
    ASSERT_EQ(index.frameCount(), c.frames);
    const long double n = c.frames;
    const long double d = static_cast<long double>(index.duration());
    EXPECT_NEAR(static_cast<double>(d), static_cast<double>(n * 1e7L * c.rate.den / c.rate.num),
                1.0);
    int wrong = 0;
    for (std::int64_t k = 0; k < index.frameCount(); ++k) {
        const std::int64_t t = index.time(k);
        const auto named = static_cast<std::int64_t>(n * static_cast<long double>(t) / d + 0.5L);
        if ((named != k || index.frameAtTime(t) != k) && ++wrong < 5) {
            ADD_FAILURE() << "frame " << k << " at " << t << " named " << named << ", found "
                          << index.frameAtTime(t);
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(index.frameAtTime(index.duration()), index.frameCount());  // past the end
    EXPECT_EQ(index.frameAtTime(-1), 0);
    // Timestamps rounded to the time base are still an even rate.
    EXPECT_FALSE(index.variableRate());
}

INSTANTIATE_TEST_SUITE_P(
    Rates, IndexRates,
    testing::Values(RateCase{"ntsc_in_milliseconds", {1, 1000}, {30000, 1001}, 108000},
                    RateCase{"ntsc_in_90kHz", {1, 90000}, {30000, 1001}, 108000},
                    RateCase{"film_in_milliseconds", {1, 1000}, {24000, 1001}, 20000},
                    RateCase{"pal_in_frames", {1, 25}, {25, 1}, 3000}),
    [](const testing::TestParamInfo<RateCase>& p) { return std::string(p.param.name); });

// A rate that changes, a frame dropped, and a duplicate-free but jittery millisecond stream.
TEST(IndexRates, VariableRateIsToldFromRoundedTimestamps) {
    auto indexOf = [](const std::vector<std::int64_t>& pts, Rational timeBase) {
        std::vector<PacketInfo> packets;
        for (const std::int64_t t : pts) {
            packets.push_back({t, kNoTimestamp, -1, packets.empty()});
        }
        return FrameIndex::build(packets, timeBase, {30, 1});
    };
    std::vector<std::int64_t> changing;  // 30 fps for 2 s, then 10 fps, in a 1/30 time base
    for (int k = 0; k < 60; ++k) {
        changing.push_back(k);
    }
    for (int k = 0; k < 20; ++k) {
        changing.push_back(60 + 3 * k);
    }
    EXPECT_TRUE(indexOf(changing, {1, 30}).variableRate());

    std::vector<std::int64_t> dropped = {0, 1, 2, 3, 5, 6, 7};  // frame 4 missing
    EXPECT_TRUE(indexOf(dropped, {1, 30}).variableRate());

    std::vector<std::int64_t> ntscMs;  // 33 or 34 ms apart: the rounding of 1001/30 ms
    for (int k = 0; k < 100; ++k) {
        ntscMs.push_back(std::llround(k * 1001.0 / 30.0));
    }
    EXPECT_FALSE(indexOf(ntscMs, {1, 1000}).variableRate());
}

// Leaving out the frames before the first that decodes: by timestamps, the frames shown first go
// (wherever their packets lie in decode order); by decode slot, the first packets. The first frame
// kept is frame 0 at time 0, and its packet is the first key slot.
TEST(IndexWithoutLeading, TheFirstFrameThatDecodesIsFrameZero) {
    const auto at = [](std::int64_t pts, std::int64_t dts, bool key) {
        return PacketInfo{pts, dts, pts * 10, key, 100};
    };
    // Cut mid-GOP: P(6) B(4) B(5), then an open GOP's key frame I(9) with its B(7) B(8), P(12).
    const std::vector<PacketInfo> cut = {at(6, 3, false),  at(4, 4, false),   at(5, 5, false),
                                         at(9, 6, true),   at(7, 7, false),   at(8, 8, false),
                                         at(12, 9, false), at(10, 10, false), at(11, 11, false)};
    const FrameIndex byPts = FrameIndex::build(cut, {1, 25}, {25, 1});
    ASSERT_EQ(byPts.naming(), FrameNaming::Pts);
    const FrameIndex kept = byPts.withoutLeading(5);  // 4..8: the I is frame 5
    EXPECT_EQ(kept.frameCount(), 4);
    EXPECT_EQ(kept.frameOfPts(9), 0);
    EXPECT_EQ(kept.frameOfPts(12), 3);
    EXPECT_EQ(kept.frameOfPts(8), -1);
    EXPECT_TRUE(kept.leftOut(8));
    EXPECT_TRUE(kept.leftOut(4));
    EXPECT_FALSE(kept.leftOut(10));
    EXPECT_EQ(kept.time(0), 0);
    EXPECT_EQ(kept.time(3), 3 * 400'000);
    ASSERT_FALSE(kept.keySlots().empty());
    EXPECT_EQ(kept.keySlots().front(), 0);
    EXPECT_EQ(kept.packet(0).pts, 9);
    EXPECT_EQ(kept.duration(), 4 * 400'000);
    EXPECT_EQ(byPts.withoutLeading(0).frameCount(), byPts.frameCount());
    EXPECT_EQ(byPts.withoutLeading(99).frameCount(), 0);

    // Timestamps missing: frames go by decode slot, so the first packets go.
    std::vector<PacketInfo> noPts = cut;
    for (PacketInfo& p : noPts) {
        p.pts = kNoTimestamp;
        p.dts = kNoTimestamp;
    }
    const FrameIndex bySlot = FrameIndex::build(noPts, {1, 25}, {25, 1});
    ASSERT_EQ(bySlot.naming(), FrameNaming::FedSlot);
    const FrameIndex slotsKept = bySlot.withoutLeading(3);
    EXPECT_EQ(slotsKept.frameCount(), 6);
    EXPECT_EQ(slotsKept.packet(0).pos, 90);  // the key frame's packet
    EXPECT_EQ(slotsKept.keySlots().front(), 0);
    EXPECT_FALSE(slotsKept.leftOut(0));
}

// Leaving out frames a cut file's last packets cannot give: by timestamps, exactly those frames
// (the frames after them keep their order, one number lower each), and their timestamps are known
// as left out; by decode slot, the last packets.
TEST(IndexWithoutFrames, TheFramesLeftOutAreNamedNoMore) {
    std::vector<PacketInfo> packets;
    for (const std::int64_t pts : {0, 3, 1, 2, 6, 4, 5, 9, 7, 8}) {  // I P B B P B B P B B
        packets.push_back({pts, kNoTimestamp, pts * 10, pts == 0, 100});
    }
    const FrameIndex byPts = FrameIndex::build(packets, {1, 25}, {25, 1});
    ASSERT_EQ(byPts.naming(), FrameNaming::Pts);
    const FrameIndex cut = byPts.withoutFrames({8, 9});
    EXPECT_EQ(cut.frameCount(), 8);
    EXPECT_EQ(cut.frameOfPts(7), 7);
    EXPECT_EQ(cut.frameOfPts(8), -1);
    EXPECT_TRUE(cut.leftOut(8));
    EXPECT_TRUE(cut.leftOut(9));
    EXPECT_FALSE(cut.leftOut(7));
    const FrameIndex inside = cut.withoutFrames({5});  // a B-frame among them
    EXPECT_EQ(inside.frameCount(), 7);
    EXPECT_EQ(inside.frameOfPts(6), 5);
    EXPECT_TRUE(inside.leftOut(5));
    EXPECT_TRUE(inside.leftOut(9)) << "what was left out before stays left out";
    EXPECT_EQ(byPts.withoutFrames({}).frameCount(), 10);

    for (PacketInfo& p : packets) {
        p.pts = kNoTimestamp;
    }
    const FrameIndex bySlot = FrameIndex::build(packets, {1, 25}, {25, 1});
    ASSERT_EQ(bySlot.naming(), FrameNaming::FedSlot);
    const FrameIndex slotsCut = bySlot.withoutFrames({8, 9});
    EXPECT_EQ(slotsCut.frameCount(), 8);
    EXPECT_EQ(slotsCut.packet(7).pos, 90);  // the last packet kept: decode slot 7
}

// AVI timestamps count slots, empty chunks included: every slot from the first picture to the
// last is a frame, one without a packet shows the picture before it, and the sample times are
// evenly spaced. Without the flag (or where the gaps are far too wide to be slots) frames are the
// packets, as before; leaving leading frames out starts the slots at the first one kept.
TEST(IndexSlots, EmptySlotsAreFramesThatShowThePictureBefore) {
    std::vector<PacketInfo> packets;
    for (const std::int64_t pts : {0, 1, 2, 4, 5, 8, 9}) {  // slots 3, 6 and 7 are empty
        packets.push_back({pts, pts, pts * 100, pts % 4 == 0, 500});
    }
    const FrameIndex slots = FrameIndex::build(packets, {1, 15}, {15, 1}, 0, true);
    ASSERT_EQ(slots.naming(), FrameNaming::Pts);
    EXPECT_EQ(slots.frameCount(), 10);
    EXPECT_TRUE(slots.repeatsPictures());
    EXPECT_FALSE(slots.variableRate());
    const std::int64_t shown[] = {0, 1, 2, 2, 4, 5, 5, 5, 8, 9};
    for (std::int64_t k = 0; k < 10; ++k) {
        EXPECT_EQ(slots.shownPicture(k), shown[k]) << "slot " << k;
        EXPECT_EQ(slots.frameAtTime(slots.time(k)), k);
    }
    EXPECT_EQ(slots.frameOfPts(8), 8);
    EXPECT_EQ(slots.frameOfPts(7), -1);
    EXPECT_EQ(slots.keyFrames(), (std::vector<std::int64_t>{0, 4, 8}));
    EXPECT_EQ(slots.duration(), std::llround(10 * 1e7 / 15));

    const FrameIndex later = slots.withoutLeading(4);
    EXPECT_EQ(later.frameCount(), 6);
    EXPECT_EQ(later.shownPicture(3), 1) << "slot 7 shows slot 5's picture";
    EXPECT_TRUE(later.leftOut(2));
    const FrameIndex cut = slots.withoutFrames({9});
    EXPECT_EQ(cut.frameCount(), 9);

    const FrameIndex packetsOnly = FrameIndex::build(packets, {1, 15}, {15, 1});
    EXPECT_EQ(packetsOnly.frameCount(), 7);
    EXPECT_FALSE(packetsOnly.repeatsPictures());
    EXPECT_EQ(packetsOnly.shownPicture(3), 3);
    // Without presentation timestamps (H.264 in AVI) the decode timestamps count the slots, where
    // the decoder reorders nothing: packet i is shown at the slot its timestamp names.
    for (PacketInfo& p : packets) {
        p.pts = kNoTimestamp;
    }
    const FrameIndex bySlot = FrameIndex::build(packets, {1, 15}, {15, 1}, 0, true, 0);
    ASSERT_EQ(bySlot.naming(), FrameNaming::FedSlot);
    EXPECT_EQ(bySlot.frameCount(), 10);
    for (std::int64_t k = 0; k < 10; ++k) {
        EXPECT_EQ(bySlot.shownPicture(k), shown[k]) << "slot " << k;
    }
    EXPECT_EQ(bySlot.frameOfSlot(3), 4);
    EXPECT_EQ(bySlot.slotOfFrame(6), 5);
    EXPECT_EQ(bySlot.pictureAfter(5), 8);
    EXPECT_EQ(bySlot.keyFrames(), (std::vector<std::int64_t>{0, 4, 8}));
    EXPECT_EQ(bySlot.withoutLeading(4).frameCount(), 6);
    EXPECT_EQ(bySlot.withoutFrames({9}).frameCount(), 9);
    EXPECT_EQ(FrameIndex::build(packets, {1, 15}, {15, 1}, 0, true).frameCount(), 7)
        << "without the decoder's reorder delay the decode timestamps do not say where a frame is "
           "shown";
    // With B-frames the decoder holds frames back: the frame that leaves it as it decodes packet
    // j is stamped with packet j's timestamp, those drained at the end with the slots after the
    // last; the first frame out is slot 0. One frame held back: stamps 1 2 4 5 8 9, drained 10.
    const FrameIndex reordered = FrameIndex::build(packets, {1, 15}, {15, 1}, 0, true, 1);
    ASSERT_EQ(reordered.naming(), FrameNaming::FedSlot);
    EXPECT_EQ(reordered.frameCount(), 10);
    const std::int64_t reorderedShown[] = {0, 1, 1, 3, 4, 4, 4, 7, 8, 9};
    for (std::int64_t k = 0; k < 10; ++k) {
        EXPECT_EQ(reordered.shownPicture(k), reorderedShown[k]) << "slot " << k;
    }
    EXPECT_EQ(reordered.frameOfSlot(2), 3);
    EXPECT_EQ(reordered.frameOfSlot(6), 9) << "the frame drained last";
    EXPECT_EQ(reordered.slotOfFrame(5), 4);
    EXPECT_EQ(reordered.keyFrames(), (std::vector<std::int64_t>{0, 4, 8}));
    // Two held back: stamps 2 4 5 8 9, drained 10 11.
    EXPECT_EQ(FrameIndex::build(packets, {1, 15}, {15, 1}, 0, true, 2).frameCount(), 10);
    // Timestamps whose gaps lie only before the first frame out leave every frame its packet.
    std::vector<PacketInfo> gapFirst;
    for (const std::int64_t dts : {0, 2, 3, 4, 5, 6}) {
        gapFirst.push_back({kNoTimestamp, dts, dts * 100, dts == 0, 500});
    }
    const FrameIndex noGap = FrameIndex::build(gapFirst, {1, 15}, {15, 1}, 0, true, 1);
    EXPECT_EQ(noGap.frameCount(), 6);
    EXPECT_FALSE(noGap.repeatsPictures());
    EXPECT_EQ(noGap.frameOfSlot(3), 3);

    packets.back().pts = packets.back().dts = 1000;
    EXPECT_EQ(FrameIndex::build(packets, {1, 15}, {15, 1}, 0, true).frameCount(), 7);
}

// A packet of no bytes (a "no change" sample) is a frame of its own that shows the picture before
// it, in any container where frames are named by their pts; it is no key frame.
TEST(IndexSlots, APacketOfNoBytesShowsThePictureBefore) {
    std::vector<PacketInfo> packets;
    for (const std::int64_t pts : {0, 1, 2, 3, 4, 5}) {
        packets.push_back({pts * 512, pts * 512, pts * 100, true, pts == 2 || pts == 3 ? 0 : 900});
    }
    const FrameIndex index = FrameIndex::build(packets, {1, 12800}, {25, 1});
    ASSERT_EQ(index.naming(), FrameNaming::Pts);
    EXPECT_EQ(index.frameCount(), 6);
    EXPECT_TRUE(index.repeatsPictures());
    const std::int64_t shown[] = {0, 1, 1, 1, 4, 5};
    for (std::int64_t k = 0; k < 6; ++k) {
        EXPECT_EQ(index.shownPicture(k), shown[k]) << "frame " << k;
    }
    EXPECT_EQ(index.keyFrames(), (std::vector<std::int64_t>{0, 1, 4, 5}));
}

}  // namespace
}  // namespace kadrillo::decode
