// The frame cache's eviction rule and budget, as tables, and the cache itself on made-up frames:
// never above its budget, and a hit gives back the very pixels offered.

#include "decode/frame_cache.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decode/frame_index.h"

namespace kadrillo::decode {
namespace {

struct EvictionCase {
    const char* name;
    std::vector<CacheSlot> held;
    CacheSlot offered;
    std::int64_t centre;
    std::int64_t budget;
    bool admit;
    std::vector<std::int64_t> evict;
};

class Eviction : public testing::TestWithParam<EvictionCase> {};

TEST_P(Eviction, FollowsTheRule) {
    const EvictionCase& c = GetParam();
    const EvictionPlan plan = planEviction(c.held, c.offered, c.centre, c.budget);
    EXPECT_EQ(plan.admit, c.admit);
    EXPECT_EQ(plan.evict, c.evict);
}

std::vector<CacheSlot> run(std::int64_t from, std::int64_t to, std::int64_t bytes = 10) {
    std::vector<CacheSlot> out;
    for (std::int64_t f = from; f <= to; ++f) {
        out.push_back({f, bytes});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Eviction,
    testing::Values(
        EvictionCase{"room_left", run(10, 12), {13, 10}, 13, 50, true, {}},
        EvictionCase{"exactly_full_after", run(10, 12), {13, 10}, 13, 40, true, {}},
        EvictionCase{"evicts_the_farthest", run(10, 13), {14, 10}, 14, 40, true, {10}},
        // A GOP decoded towards 20: the key frame's end goes first.
        EvictionCase{"backward_fill", run(12, 19), {20, 10}, 20, 80, true, {12}},
        // Frames nearer than the one offered all stay; the offered one is not kept.
        EvictionCase{"offered_is_farthest", run(18, 21), {12, 10}, 20, 40, false, {}},
        // As far on both sides: the frame after the centre goes.
        EvictionCase{"tie_evicts_the_later", {{8, 10}, {12, 10}}, {10, 10}, 10, 20, true, {12}},
        EvictionCase{
            "tie_with_offered_not_evicted", {{8, 10}, {9, 10}}, {12, 10}, 10, 20, false, {}},
        EvictionCase{"several_for_a_big_frame", run(0, 3), {5, 25}, 5, 40, true, {0, 1, 2}},
        EvictionCase{"larger_than_budget", {}, {5, 50}, 5, 40, false, {}},
        EvictionCase{"cannot_make_room", run(4, 6), {3, 25}, 5, 40, false, {}},
        EvictionCase{"already_held", run(4, 7), {5, 10}, 5, 40, true, {}},
        EvictionCase{"zero_budget", {}, {0, 1}, 0, 0, false, {}}),
    [](const testing::TestParamInfo<EvictionCase>& p) { return std::string(p.param.name); });

constexpr std::int64_t kMiB = 1024 * 1024;

struct BudgetCase {
    const char* name;
    std::int64_t frameBytes;
    std::int64_t memory;
    std::int64_t budget;
};

class Budget : public testing::TestWithParam<BudgetCase> {};

TEST_P(Budget, SizedByFrameBytes) {
    const BudgetCase& c = GetParam();
    EXPECT_EQ(defaultCacheBudget(c.frameBytes, c.memory), c.budget);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Budget,
    testing::Values(
        // 1920x1080 4:2:0 (3,110,400 bytes): 160 frames, just under the ceiling; 4K passes it
        BudgetCase{"hd_1080p", 3110400, 16384 * kMiB, 160 * 3110400},
        BudgetCase{"uhd_4k", 12441600, 16384 * kMiB, 512 * kMiB},
        BudgetCase{"sd_480p", 460800, 16384 * kMiB, 160 * 460800},
        BudgetCase{"tiny_frames_get_the_floor", 38016, 16384 * kMiB, 32 * kMiB},
        BudgetCase{"small_machine", 3110400, 1024 * kMiB, 128 * kMiB},
        BudgetCase{"tiny_machine", 460800, 128 * kMiB, 16 * kMiB},
        BudgetCase{"memory_unknown", 12441600, 0, 512 * kMiB}),
    [](const testing::TestParamInfo<BudgetCase>& p) { return std::string(p.param.name); });

// A 64x32 4:2:0 frame whose every byte is `seed` + its offset in its plane.
FramePtr madeFrame(int seed) {
    FramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_YUV420P;
    f->width = 64;
    f->height = 32;
    if (av_frame_get_buffer(f.get(), 0) < 0) {
        return nullptr;
    }
    for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? 32 : 16;
        for (int i = 0; i < f->linesize[p] * rows; ++i) {
            f->data[p][i] = static_cast<std::uint8_t>(seed + i);
        }
    }
    f->pts = seed;
    return f;
}

TEST(FrameCache, NeverAboveBudgetAndHitsAreTheFramesOffered) {
    const FramePtr sample = madeFrame(0);
    ASSERT_TRUE(sample);
    const std::int64_t each = FrameCache::bytesFor(sample.get());
    ASSERT_GT(each, 64 * 32 * 3 / 2 - 1);
    FrameCache cache(4 * each + each / 2);

    // A GOP decoded from 10 up to 20, around 20: the four nearest stay.
    for (int f = 10; f <= 20; ++f) {
        const FramePtr frame = madeFrame(f);
        cache.offer(f, frame.get(), 20);
        EXPECT_LE(cache.bytes() + cache.spareBytes(), cache.budget()) << "after offering " << f;
    }
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_EQ(cache.bytes(), 4 * each);
    for (int f = 10; f <= 20; ++f) {
        EXPECT_EQ(cache.find(f) != nullptr, f >= 17) << f;
    }
    const AVFrame* hit = cache.find(18);
    ASSERT_TRUE(hit);
    // What the cache counts for a frame covers the memory its copy really takes.
    EXPECT_LT(static_cast<std::int64_t>(hit->buf[0]->size), each);
    EXPECT_EQ(hit->buf[0]->size % static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), 0u);
    const FramePtr expected = madeFrame(18);
    EXPECT_EQ(hit->pts, 18);
    for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? 32 : 16;
        const int width = p == 0 ? 64 : 32;
        for (int y = 0; y < rows; ++y) {
            ASSERT_EQ(std::memcmp(hit->data[p] + y * hit->linesize[p],
                                  expected->data[p] + y * expected->linesize[p],
                                  static_cast<std::size_t>(width)),
                      0)
                << "plane " << p << " row " << y;
        }
    }

    // Stepping back: around 16 the frame 20 is the farthest and goes.
    const FramePtr f16 = madeFrame(16);
    EXPECT_TRUE(cache.offer(16, f16.get(), 16));
    EXPECT_EQ(cache.find(20), nullptr);
    EXPECT_LE(cache.bytes(), cache.budget());

    // Spares warmed ahead count against the budget: none fits beside four frames here.
    EXPECT_FALSE(cache.warm(2));
    // A smaller budget keeps the nearest and lets spares beyond it go.
    cache.setBudget(3 * each, 17);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.spareBytes(), 0);
    cache.setBudget(6 * each, 17);
    EXPECT_TRUE(cache.warm(2));
    EXPECT_TRUE(cache.warm(2));
    EXPECT_FALSE(cache.warm(2)) << "more spares than asked for";
    EXPECT_EQ(cache.bytes() + cache.spareBytes(), 5 * each);
    // Frames kept take the spares first; memory stays within the budget.
    for (int f = 21; f <= 24; ++f) {
        const FramePtr frame = madeFrame(f);
        EXPECT_TRUE(cache.offer(f, frame.get(), 24));
        EXPECT_LE(cache.bytes() + cache.spareBytes(), cache.budget()) << "after offering " << f;
    }
    EXPECT_EQ(cache.size(), 6u);
    EXPECT_EQ(cache.spareBytes(), 0);
    cache.setBudget(2 * each, 17);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.find(17) && (cache.find(16) || cache.find(18)));
    cache.clear();
    EXPECT_EQ(cache.bytes(), 0);
    EXPECT_EQ(cache.find(17), nullptr);
}

// Frames offered without fresh memory go only into memory at hand: the buffer of a frame farther
// from the position, or a spare.
TEST(FrameCache, FramesWithoutFreshMemoryTakeOnlyMemoryAtHand) {
    const FramePtr frame = madeFrame(0);
    ASSERT_TRUE(frame);
    const std::int64_t each = FrameCache::bytesFor(frame.get());
    FrameCache cache(10 * each);
    for (int f = 0; f <= 3; ++f) {
        ASSERT_TRUE(cache.offer(f, frame.get(), 3));
    }
    // Far under the budget, but every frame held is nearer: not kept.
    EXPECT_FALSE(cache.offer(10, frame.get(), 3, false));
    EXPECT_EQ(cache.size(), 4u);
    // Around 10, frame 0 is the farthest: its buffer takes frame 6.
    EXPECT_TRUE(cache.offer(6, frame.get(), 10, false));
    EXPECT_EQ(cache.find(0), nullptr);
    EXPECT_TRUE(cache.find(6));
    EXPECT_EQ(cache.bytes(), 4 * each);
    EXPECT_EQ(cache.spareBytes(), 0);
    // A spare readied is memory at hand too.
    while (cache.warm(1)) {
    }
    EXPECT_TRUE(cache.offer(7, frame.get(), 10, false));
    EXPECT_EQ(cache.size(), 5u);
    EXPECT_TRUE(cache.find(1));
    EXPECT_EQ(cache.spareBytes(), 0);
    // With fresh memory allowed the budget is the limit.
    EXPECT_TRUE(cache.offer(8, frame.get(), 10));
    EXPECT_EQ(cache.size(), 6u);
}

// Readying spares of a frame larger than a warming step takes several calls, each touching no more
// than a step; the spare being readied counts against the budget and is taken like a ready one.
TEST(FrameCache, SparesAreReadiedAPieceAtATime) {
    FramePtr big(av_frame_alloc());
    big->format = AV_PIX_FMT_YUV420P;
    big->width = 640;
    big->height = 480;
    ASSERT_GE(av_frame_get_buffer(big.get(), 0), 0);
    ASSERT_GE(av_frame_make_writable(big.get()), 0);
    const std::int64_t each = FrameCache::bytesFor(big.get());
    ASSERT_GT(each, 3 * FrameCache::kWarmStep);
    FrameCache cache(3 * each);
    ASSERT_TRUE(cache.offer(0, big.get(), 0));

    ASSERT_TRUE(cache.warm(2));
    EXPECT_EQ(cache.spareBytes(), each) << "a spare half ready is the cache's memory too";
    // Kept now, the frame takes the spare being readied; nothing is above the budget.
    ASSERT_TRUE(cache.offer(1, big.get(), 1));
    EXPECT_EQ(cache.spareBytes(), 0);
    EXPECT_EQ(cache.bytes(), 2 * each);

    int calls = 0;
    while (cache.warm(2)) {
        ++calls;
        EXPECT_LE(cache.bytes() + cache.spareBytes(), cache.budget());
        ASSERT_LT(calls, 1000);
    }
    // One spare fits beside two frames, readied in steps.
    EXPECT_EQ(cache.spareBytes(), each);
    EXPECT_GE(calls, 3);
    EXPECT_LE(static_cast<std::int64_t>(calls), each / FrameCache::kWarmStep + 1);
}

// Anonymous resident memory of this process in bytes (RssAnon: not the pages of code and files
// mapped, which grow as code runs for the first time), or -1.
std::int64_t anonymousResidentBytes() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) {
        return -1;
    }
    char line[256];
    std::int64_t bytes = -1;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "RssAnon:", 8) == 0) {
            bytes = std::atoll(line + 8) * 1024;
        }
    }
    std::fclose(status);
    return bytes;
}

// What the cache counts is the memory it takes: filled to its budget, spares readied, frames
// kept and evicted as the position moves, the process grows by no more than the budget.
TEST(FrameCache, ResidentMemoryStaysWithinTheBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine grow with what the test touches";
#endif
    FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 640;
    frame->height = 480;
    ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    for (int p = 0; p < 3; ++p) {  // its pages resident before the count starts
        std::memset(frame->data[p], p,
                    static_cast<std::size_t>(frame->linesize[p]) * (p ? 240 : 480));
    }
    const std::int64_t each = FrameCache::bytesFor(frame.get());
    const std::int64_t before = anonymousResidentBytes();
    ASSERT_GT(before, 0);
    {
        FrameCache cache(40 * each);
        for (int f = 0; f < 120; ++f) {
            cache.offer(f, frame.get(), f);
            while (f % 30 == 0 && cache.warm(8)) {
            }
        }
        for (int f = 119; f >= 60; --f) {
            cache.offer(f, frame.get(), 60);
        }
        while (cache.warm(8)) {
        }
        EXPECT_EQ(cache.bytes() + cache.spareBytes(), cache.budget());
        const std::int64_t grown = anonymousResidentBytes() - before;
        EXPECT_LE(grown, cache.budget()) << "the cache takes more than it counts";
        EXPECT_GE(grown, cache.bytes() * 9 / 10) << "the measure missed the cache's frames";
    }
}

// When decoding on reaches a frame at no more cost than starting again from its key frame.
TEST(FrameIndexDecodingOn, Table) {
    // 30 frames in decode order I P P ..., key frames at 0, 10 and 20, every pts its own.
    std::vector<PacketInfo> packets;
    for (int k = 0; k < 30; ++k) {
        packets.push_back({k, k, -1, k % 10 == 0});
    }
    const FrameIndex index = FrameIndex::build(packets, {1, 25}, {25, 1});
    ASSERT_EQ(index.naming(), FrameNaming::Pts);
    struct Case {
        std::int64_t last, target;
        bool on;
    };
    // A fresh start to frame t decodes t - key + 1 frames and costs two more for its seek.
    const Case cases[] = {// inside the GOP the decoder is in
                          {4, 5, true},
                          {4, 9, true},
                          {10, 11, true},
                          {12, 19, true},
                          {25, 29, true},
                          // the next key frame: decoding on when it is at most 3 frames away
                          {9, 10, true},
                          {7, 10, true},
                          {6, 10, false},
                          {4, 10, false},
                          // past it: 4 frames on against 3 + 2; 6 against 3 + 2
                          {8, 12, true},
                          {6, 12, false},
                          {9, 13, true},
                          {5, 13, false},
                          // not ahead, no frame out yet, past the end
                          {5, 5, false},
                          {5, 4, false},
                          {-1, 0, false},
                          {-2, 3, false},
                          {25, 30, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(index.reachedByDecodingOn(c.last, c.target), c.on)
            << "from " << c.last << " to " << c.target;
    }
}

}  // namespace
}  // namespace kadrillo::decode
