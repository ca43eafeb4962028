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

}  // namespace
}  // namespace kadrillo::decode
