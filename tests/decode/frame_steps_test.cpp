// Stepping and scrubbing through the FFmpeg media graph: frames reached by decoding on, from the
// frame cache and from key frames are the command line's frames with the graph's sample times, on
// every kind of test file, with frame threads and without; and what each step costs (frames
// decoded, fresh starts, cache hits) is what the graph promises.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "decode/graph_options.h"
#include "tests/decode/graph_fixtures.h"

namespace kadrillo::test {
namespace {

using decode::GraphCounters;
using decode::GraphOptions;
using decode::MediaGraph;
using decode::TimeFormat;

struct StepCase {
    Media media;
    bool frameThreads;
};

class Steps : public testing::TestWithParam<StepCase> {
  protected:
    void SetUp() override {
        if (!canMake(GetParam().media)) {
            GTEST_SKIP() << "this ffmpeg cannot encode " << spec(GetParam().media).encoder;
        }
    }
};

// A walk a user might take while paused (deep into the file, steps back and forth, the ends and
// past them), then a run from a frame reached by steps back: every frame delivered is the
// reference's, with the sample time and position a straight run gives it.
TEST_P(Steps, EveryFrameAsDecodedDirectly) {
    const Media media = GetParam().media;
    const RawVideo& ref = reference(media);
    const int n = static_cast<int>(ref.frames.size());
    GraphOptions options;
    options.frameThreads = GetParam().frameThreads;

    // Sample times of a straight run.
    std::vector<double> times;
    {
        Opened o = openWithSink(media, options);
        ASSERT_TRUE(o.graph);
        o.graph->run();
        o.graph->waitForCompletion();
        for (const DeliveredFrame& f : o.sink->frames()) {
            times.push_back(f.sampleTime);
        }
        ASSERT_EQ(static_cast<int>(times.size()), n);
    }

    Opened o = openWithSink(media, options);
    ASSERT_TRUE(o.graph);
    MediaGraph& graph = *o.graph;
    graph.setTimeFormat(TimeFormat::Frame);
    graph.pause();

    std::vector<int> walk;
    const int deep = n * 2 / 3;
    walk.push_back(deep);
    for (int k = deep - 1; k >= std::max(0, deep - 7); --k) {
        walk.push_back(k);  // back through the GOP, and into the one before
    }
    for (int k = std::max(0, deep - 6); k <= std::min(n - 1, deep + 3); ++k) {
        walk.push_back(k);  // forward again: from the cache, then decoding on
    }
    walk.insert(walk.end(), {n / 3, n / 3 - 1, n / 3 + 1, 0, -1, 1, n - 1, n, n - 2, n - 1});

    std::size_t seen = 0;
    for (const int asked : walk) {
        graph.setPosition(asked);
        if (asked >= n) {
            continue;  // past the end: nothing; the next seek's frame must come next
        }
        const int k = std::clamp(asked, 0, n - 1);
        ASSERT_TRUE(o.sink->waitForFrames(seen + 1)) << "no frame after seeking to " << asked;
        const DeliveredFrame f = o.sink->frame(seen++);
        EXPECT_EQ(f.position, k);
        EXPECT_EQ(f.number, k);
        EXPECT_EQ(f.sampleTime, times[static_cast<std::size_t>(k)]) << "frame " << k;
        EXPECT_TRUE(f.pixels == ref.frames[static_cast<std::size_t>(k)])
            << "step to " << asked << " showed reference frame " << whichFrame(ref, f.pixels);
    }
    EXPECT_EQ(o.sink->count(), seen) << "a frame more than the steps asked for";

    // Steps back (from the cache), then a run: on from the frame shown, none skipped or doubled.
    const int from = std::max(0, deep - 2);
    for (const int k : {deep, std::max(0, deep - 1), from}) {
        graph.setPosition(k);
        ASSERT_TRUE(o.sink->waitForFrames(++seen));
        ASSERT_EQ(o.sink->frame(seen - 1).position, k);
    }
    graph.run();
    graph.waitForCompletion();
    const auto frames = o.sink->frames();
    ASSERT_EQ(frames.size(), seen + static_cast<std::size_t>(n - 1 - from));
    for (int k = from + 1; k < n; ++k) {
        const DeliveredFrame& f = frames[seen + static_cast<std::size_t>(k - from - 1)];
        EXPECT_EQ(f.position, k);
        EXPECT_EQ(f.number, k);
        EXPECT_EQ(f.sampleTime, times[static_cast<std::size_t>(k)]) << "frame " << k;
        EXPECT_TRUE(f.pixels == ref.frames[static_cast<std::size_t>(k)])
            << "run after steps: frame " << k << " showed " << whichFrame(ref, f.pixels);
    }
}

// Every kind with frame threads (the graph's default); without them, the kinds whose decoders use
// frame threads at all (the others decode with slice threads either way).
std::vector<StepCase> stepCases() {
    std::vector<StepCase> cases;
    for (const Media m : videoMedia()) {
        cases.push_back({m, true});
    }
    for (const Media m : {Media::AviMpeg4, Media::MpegPs, Media::MpgSmallFrames, Media::H264Avi,
                          Media::Mp4H264, Media::MkvH264OpenGop, Media::VariableRate,
                          Media::Rotate90, Media::Hevc, Media::Vp9, Media::Av1, Media::OddSize}) {
        cases.push_back({m, false});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Media, Steps, testing::ValuesIn(stepCases()),
                         [](const testing::TestParamInfo<StepCase>& p) {
                             return printableName(p.param.media) +
                                    (p.param.frameThreads ? "_frame_threads" : "_one_thread");
                         });

// What steps cost, on H.264 with B-frames and a key frame every 12 frames (0, 12, 24, 36).
class StepCost : public testing::Test {
  protected:
    void open(GraphOptions options = {}) {
        counters_ = std::make_shared<GraphCounters>();
        options.counters = counters_;
        options.onDecoded = [this](std::int64_t frame) {
            std::function<void(std::int64_t)> hook;
            {
                std::lock_guard lock(mutex_);
                decoded_.push_back(frame);
                hook = hook_;
            }
            if (hook) {
                hook(frame);
            }
        };
        o_ = openWithSink(Media::Mp4H264, options);
        ASSERT_TRUE(o_.graph);
        o_.graph->setTimeFormat(TimeFormat::Frame);
        o_.graph->pause();
        ref_ = &reference(Media::Mp4H264);
    }
    void TearDown() override {
        if (o_.sink) {
            o_.sink->open();
        }
    }
    // Seeks to `k` and waits for its frame, which must be the reference's.
    void step(int k) {
        const std::size_t before = o_.sink->count();
        o_.graph->setPosition(k);
        ASSERT_TRUE(o_.sink->waitForFrames(before + 1)) << "no frame after seeking to " << k;
        const DeliveredFrame f = o_.sink->frame(before);
        ASSERT_EQ(f.position, k);
        ASSERT_EQ(f.number, k);
        ASSERT_TRUE(f.pixels == ref_->frames[static_cast<std::size_t>(k)])
            << "step to " << k << " showed " << whichFrame(*ref_, f.pixels);
    }
    struct Cost {
        std::int64_t decoded, restarts, hits;
    };
    Cost now() const { return {counters_->decoded, counters_->restarts, counters_->cacheHits}; }
    // The cost of a step to `k`.
    Cost costOf(int k) {
        const Cost before = now();
        step(k);
        const Cost after = now();
        return {after.decoded - before.decoded, after.restarts - before.restarts,
                after.hits - before.hits};
    }
    std::vector<std::int64_t> decodedSince(std::size_t from) {
        std::lock_guard lock(mutex_);
        return {decoded_.begin() + static_cast<std::ptrdiff_t>(from), decoded_.end()};
    }
    std::size_t decodedCount() {
        std::lock_guard lock(mutex_);
        return decoded_.size();
    }

    std::shared_ptr<GraphCounters> counters_;
    Opened o_;
    const RawVideo* ref_ = nullptr;
    std::mutex mutex_;
    std::vector<std::int64_t> decoded_;       // guarded by mutex_
    std::function<void(std::int64_t)> hook_;  // guarded by mutex_
};

#define EXPECT_COST(cost, decodedFrames, restartCount, hitCount)                \
    do {                                                                        \
        const auto c = (cost);                                                  \
        EXPECT_EQ(c.decoded, decodedFrames) << "frames decoded";                \
        EXPECT_EQ(c.restarts, restartCount) << "fresh starts from a key frame"; \
        EXPECT_EQ(c.hits, hitCount) << "cache hits";                            \
    } while (false)

// A jump decodes from its key frame and keeps its own frame and the few before it (here 3);
// one frame forward then decodes one frame; a step back into frames not kept decodes their GOP
// once, and the steps back after it decode nothing.
TEST_F(StepCost, ForwardDecodesOnBackwardFromTheCache) {
    GraphOptions options;
    options.jumpKeeps = 3;
    open(options);
    step(0);
    EXPECT_COST(costOf(30), 7, 1, 0);  // from the key frame at 24: 24..30
    EXPECT_COST(costOf(31), 1, 0, 0);  // decoding on
    EXPECT_COST(costOf(32), 1, 0, 0);
    EXPECT_COST(costOf(31), 0, 0, 1);  // steps are kept
    EXPECT_COST(costOf(30), 0, 0, 1);  // and so is a jump's own frame
    for (int k = 29; k >= 27; --k) {
        EXPECT_COST(costOf(k), 0, 0, 1);  // and the three before it
    }
    EXPECT_COST(costOf(26), 3, 1, 0);  // the jump passed 24..26 without keeping them: once
    for (int k = 25; k >= 24; --k) {
        EXPECT_COST(costOf(k), 0, 0, 1);
    }
    EXPECT_COST(costOf(23), 12, 1, 0);  // the GOP before, once: 12..23
    for (int k = 22; k >= 12; --k) {
        EXPECT_COST(costOf(k), 0, 0, 1);
    }
    // 33 was never decoded, and the decoder stands at 23: decoding on through 24..33 costs no more
    // than a fresh start from 24 would.
    EXPECT_COST(costOf(33), 10, 0, 0);
    EXPECT_GT(counters_->cacheFrames, 20);
}

// A run streams without filling the cache.
TEST_F(StepCost, RunLeavesTheCacheAlone) {
    open();
    step(20);
    const std::int64_t held = counters_->cacheFrames;
    o_.graph->run();
    o_.graph->waitForCompletion();
    EXPECT_EQ(o_.sink->count(), 1u + 27u);
    EXPECT_EQ(counters_->cacheFrames, held);
}

// With a budget of five frames the cache holds the five nearest, and with its spare buffers never
// passes the budget. (Jumps keep only their own frame here.)
TEST_F(StepCost, EvictsAtTheBudget) {
    GraphOptions one;
    one.jumpKeeps = 0;
    open(one);
    step(30);
    ASSERT_EQ(counters_->cacheFrames, 1);
    const std::int64_t each = counters_->cacheBytes;
    o_.sink->open();
    o_ = {};

    GraphOptions small;
    small.jumpKeeps = 0;
    small.cacheBudget = 5 * each + each / 2;
    open(small);
    step(30);
    EXPECT_COST(costOf(29), 6, 1, 0);  // decodes 24..29; keeps 26..30
    EXPECT_EQ(counters_->cacheFrames, 5);
    for (int k = 28; k >= 26; --k) {
        EXPECT_COST(costOf(k), 0, 0, 1);
    }
    EXPECT_COST(costOf(25), 2, 1, 0);  // evicted: 24, 25 again
    EXPECT_COST(costOf(24), 0, 0, 1);
    EXPECT_EQ(counters_->cacheFrames, 5);
    EXPECT_LE(counters_->cacheMemoryPeak, small.cacheBudget);
    EXPECT_EQ(counters_->cacheBudget, small.cacheBudget);
}

// A seek that comes while a GOP is being decoded for an older one: the older decode stops at the
// next frame, and only the newer target is shown.
TEST_F(StepCost, SeekDuringAGopDecodeAbandonsIt) {
    open();
    step(0);
    const std::size_t mark = decodedCount();
    {
        std::lock_guard lock(mutex_);
        hook_ = [this](std::int64_t frame) {
            if (frame == 26) {
                o_.graph->setPosition(5);
            }
        };
    }
    const std::size_t before = o_.sink->count();
    o_.graph->setPosition(34);  // from the key frame at 24
    ASSERT_TRUE(o_.sink->waitForFrames(before + 1));
    {
        std::lock_guard lock(mutex_);
        hook_ = nullptr;
    }
    const DeliveredFrame f = o_.sink->frame(before);
    EXPECT_EQ(f.position, 5);
    EXPECT_TRUE(f.pixels == ref_->frames[5]) << "showed " << whichFrame(*ref_, f.pixels);
    EXPECT_EQ(counters_->abandoned, 1);
    // 24, 25, 26, then from the key frame at 0 up to 5; nothing after 26 on the way to 34.
    EXPECT_EQ(decodedSince(mark), (std::vector<std::int64_t>{24, 25, 26, 0, 1, 2, 3, 4, 5}));
    step(4);
}

// A burst of slider seeks while the streaming thread is busy: only the newest is decoded.
TEST_F(StepCost, BurstOfSeeksDecodesOnlyTheNewest) {
    open();
    o_.sink->gate();
    o_.graph->setPosition(3);
    ASSERT_TRUE(o_.sink->waitForFrames(1));  // held inside the sink
    const std::size_t mark = decodedCount();
    for (const int k : {10, 20, 30, 40}) {
        o_.graph->setPosition(k);
    }
    o_.sink->open();
    ASSERT_TRUE(o_.sink->waitForFrames(2));
    EXPECT_EQ(o_.sink->frame(1).position, 40);
    EXPECT_EQ(decodedSince(mark), (std::vector<std::int64_t>{36, 37, 38, 39, 40}));
}

}  // namespace
}  // namespace kadrillo::test
