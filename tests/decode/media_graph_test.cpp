// The FFmpeg media graph against the ffmpeg command line's own decode of the same files.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "decode/media_graph.h"
#include "tests/decode/graph_fixtures.h"
#include "tests/support/test_media.h"

namespace kadrillo::test {
namespace {

using decode::MediaGraph;
using decode::OpenFailure;
using decode::TimeFormat;
using namespace std::chrono_literals;

// The frame number a sink would give a sample time: trunc(N * t * 1e7 / D + 0.5).
std::int64_t indexOf(double seconds, std::int64_t frames, std::int64_t duration) {
    return static_cast<std::int64_t>(
        static_cast<double>(frames) * seconds * 1e7 / static_cast<double>(duration) + 0.5);
}

std::string printable(const testing::TestParamInfo<Media>& info) {
    return printableName(info.param);
}

class EveryKind : public testing::TestWithParam<Media> {
  protected:
    void SetUp() override {
        if (!canMake(GetParam())) {
            GTEST_SKIP() << "this ffmpeg cannot encode " << spec(GetParam()).encoder;
        }
    }
};

// Every frame, in order, none missing or doubled, each equal to the command line's frame k (turned
// upright as it turns it), numbered k by the graph, with a sample time that the index formula
// turns back into k unless the rate varies.
TEST_P(EveryKind, PlaysEveryFrameEqualToReference) {
    const RawVideo& ref = reference(GetParam());
    Opened o = openWithSink(GetParam());
    ASSERT_TRUE(o.graph);
    MediaGraph& graph = *o.graph;
    EXPECT_EQ(graph.width(), ref.width);
    EXPECT_EQ(graph.height(), ref.height);
    EXPECT_EQ(graph.width(), spec(GetParam()).width);
    EXPECT_EQ(graph.height(), spec(GetParam()).height);
    EXPECT_EQ(static_cast<int>(ref.frames.size()), spec(GetParam()).frames);
    const bool variableRate = graph.streamFacts().variableRate;
    EXPECT_EQ(variableRate, GetParam() == Media::VariableRate);
    EXPECT_EQ(graph.timeFormat(), TimeFormat::MediaTime);
    ASSERT_TRUE(graph.isFrameFormatSupported());
    const std::int64_t mediaDuration = graph.duration();
    graph.setTimeFormat(TimeFormat::Frame);
    ASSERT_EQ(graph.timeFormat(), TimeFormat::Frame);
    const std::int64_t n = graph.duration();
    ASSERT_EQ(n, static_cast<std::int64_t>(ref.frames.size()));
    ASSERT_GT(mediaDuration, 0);
    EXPECT_EQ(graph.currentPosition(), 0);

    graph.run();
    graph.waitForCompletion();
    const auto frames = o.sink->frames();
    ASSERT_EQ(frames.size(), ref.frames.size());
    const int padded = ((ref.width * 3 + 3) & ~3) * ref.height;
    int wrongPixels = 0;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const DeliveredFrame& f = frames[k];
        EXPECT_EQ(f.length, padded) << "frame " << k;
        EXPECT_EQ(f.position, static_cast<std::int64_t>(k));
        EXPECT_EQ(f.number, static_cast<std::int64_t>(k));
        if (!variableRate) {
            EXPECT_EQ(indexOf(f.sampleTime, n, mediaDuration), static_cast<std::int64_t>(k))
                << "sample time " << f.sampleTime << " of frame " << k;
        }
        if (f.pixels != ref.frames[k] && ++wrongPixels <= 3) {
            ADD_FAILURE() << "frame " << k << " differs from the reference; it equals reference "
                          << whichFrame(ref, f.pixels);
        }
    }
    EXPECT_EQ(wrongPixels, 0);
    EXPECT_DOUBLE_EQ(frames.front().sampleTime, 0.0);
    EXPECT_EQ(graph.currentPosition(), n - 1);
}

// Frames chosen with a fixed seed (and 0, the last, either side of a key frame, mid-GOP), sought
// while paused and while running, arrive exactly.
TEST_P(EveryKind, SeeksLandExactly) {
    const RawVideo& ref = reference(GetParam());
    const int n = static_cast<int>(ref.frames.size());
    std::set<int> targets = {0, n - 1};
    const std::vector<int> keys = referenceKeyFrames(mediaPath(GetParam()));
    if (keys.size() > 1) {
        const int key = keys[keys.size() / 2];
        targets.insert({key - 1, key, key + 1, std::min(key + 6, n - 1)});
    }
    std::mt19937 random(1234);
    while (static_cast<int>(targets.size()) < std::min(n, 8)) {
        targets.insert(static_cast<int>(random() % static_cast<unsigned>(n)));
    }
    std::vector<int> order(targets.begin(), targets.end());
    std::shuffle(order.begin(), order.end(), random);  // forwards and backwards

    Opened o = openWithSink(GetParam());
    ASSERT_TRUE(o.graph);
    MediaGraph& graph = *o.graph;
    graph.setTimeFormat(TimeFormat::Frame);

    // Paused: each seek shows its frame and only it. Every other seek goes by media time, at the
    // time a constant rate gives the frame (so not on a variable-rate stream).
    graph.pause();
    const bool evenTimes = !graph.streamFacts().variableRate;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const int k = order[i];
        const bool byTime = i % 2 == 1 && evenTimes;
        std::int64_t position = k;
        if (byTime) {
            graph.setTimeFormat(TimeFormat::MediaTime);
            position = std::llround(static_cast<double>(graph.duration()) * k / n);
        }
        graph.setPosition(position);
        ASSERT_TRUE(o.sink->waitForFrames(seen + 1)) << "no frame after seeking to " << k;
        graph.setTimeFormat(TimeFormat::Frame);
        const DeliveredFrame f = o.sink->frame(seen++);
        EXPECT_EQ(f.position, position) << (byTime ? "media time" : "frame");
        EXPECT_EQ(f.number, k);
        EXPECT_TRUE(f.pixels == ref.frames[k])
            << "paused seek to " << k << " showed reference frame " << whichFrame(ref, f.pixels);
    }
    EXPECT_EQ(o.sink->count(), seen);

    // Running: the sink holds the streaming thread inside a frame while the seek is made; the
    // next frame out must be the one sought, and the one after it follows.
    o.sink->gate();
    graph.setPosition(0);
    graph.run();
    ASSERT_TRUE(o.sink->waitForFrames(++seen));
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return (a == n - 1) < (b == n - 1);  // the last frame last: it ends the stream
    });
    for (const int k : order) {
        graph.setPosition(k);
        o.sink->release();
        ASSERT_TRUE(o.sink->waitForFrames(seen + 1)) << "no frame after seeking to " << k;
        DeliveredFrame f = o.sink->frame(seen++);
        EXPECT_EQ(f.position, k);
        EXPECT_TRUE(f.pixels == ref.frames[k])
            << "running seek to " << k << " showed reference frame " << whichFrame(ref, f.pixels);
        if (k + 1 < n) {
            o.sink->release();
            ASSERT_TRUE(o.sink->waitForFrames(seen + 1));
            f = o.sink->frame(seen++);
            EXPECT_EQ(f.position, k + 1);
            EXPECT_TRUE(f.pixels == ref.frames[k + 1]) << "frame after a seek to " << k;
        }
    }
    o.sink->open();
    graph.waitForCompletion();
}

INSTANTIATE_TEST_SUITE_P(Media, EveryKind, testing::ValuesIn(videoMedia()), printable);

// What the graph tells of a stream beyond its frames. (That the frames are turned as said is
// checked against the command line above.)
struct FactsCase {
    Media media;
    const char* codec;
    int rotation;
    bool mirrored;
    decode::PixelAspect aspect;
    bool variableRate;
};

class StreamFacts : public testing::TestWithParam<FactsCase> {};

TEST_P(StreamFacts, AreTheStreams) {
    const FactsCase c = GetParam();
    if (!canMake(c.media)) {
        GTEST_SKIP() << "this ffmpeg cannot encode " << spec(c.media).encoder;
    }
    const auto opened = decode::openMediaGraph(mediaPath(c.media));
    ASSERT_TRUE(opened.graph) << opened.message;
    const decode::StreamFacts facts = opened.graph->streamFacts();
    EXPECT_EQ(facts.codec, c.codec);
    EXPECT_EQ(facts.rotation, c.rotation);
    EXPECT_EQ(facts.mirrored, c.mirrored);
    EXPECT_EQ(facts.pixelAspect, c.aspect);
    EXPECT_EQ(facts.variableRate, c.variableRate);
}

INSTANTIATE_TEST_SUITE_P(
    Files, StreamFacts,
    testing::Values(FactsCase{Media::Mp4H264, "h264", 0, false, {1, 1}, false},
                    FactsCase{Media::AviMpeg4, "mpeg4", 0, false, {1, 1}, false},
                    FactsCase{Media::VariableRate, "h264", 0, false, {1, 1}, true},
                    FactsCase{Media::Rotate90, "h264", 270, false, {1, 1}, false},
                    FactsCase{Media::Rotate270, "h264", 90, false, {1, 1}, false},
                    FactsCase{Media::TurnHflip, "h264", 0, true, {1, 1}, false},
                    FactsCase{Media::TurnVflip, "h264", 180, true, {1, 1}, false},
                    FactsCase{Media::Turn180, "h264", 180, false, {1, 1}, false},
                    FactsCase{Media::TurnTranspose, "h264", 270, true, {1, 1}, false},
                    FactsCase{Media::Anamorphic, "h264", 0, false, {16, 11}, false}),
    [](const testing::TestParamInfo<FactsCase>& p) {
        std::string name = spec(p.param.media).name;
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

// Run, pause, stop and waitForCompletion on one file with B-frames.
class GraphControl : public testing::Test {
  protected:
    void SetUp() override {
        ref_ = &reference(Media::MpegPs);
        o_ = openWithSink(Media::MpegPs);
        ASSERT_TRUE(o_.graph);
        o_.graph->setTimeFormat(TimeFormat::Frame);
        n_ = static_cast<int>(ref_->frames.size());
    }
    void TearDown() override {
        if (o_.sink) {
            o_.sink->open();
        }
    }
    // The frames delivered, by their pixels.
    std::vector<int> numbers() const {
        std::vector<int> out;
        for (const DeliveredFrame& f : o_.sink->frames()) {
            out.push_back(whichFrame(*ref_, f.pixels));
        }
        return out;
    }
    static std::vector<int> range(int from, int to) {
        std::vector<int> v;
        for (int k = from; k < to; ++k) {
            v.push_back(k);
        }
        return v;
    }
    // Calls `call` on another thread; false if it has not returned after 10 s.
    template <class F>
    static bool returnsPromptly(F call) {
        auto done = std::async(std::launch::async, call);
        return done.wait_for(10s) == std::future_status::ready;
    }

    const RawVideo* ref_ = nullptr;
    Opened o_;
    int n_ = 0;
};

TEST_F(GraphControl, WaitForCompletionReturnsAtOnceWhenNotRunning) {
    EXPECT_TRUE(returnsPromptly([&] { o_.graph->waitForCompletion(); }));
    o_.graph->pause();
    EXPECT_TRUE(returnsPromptly([&] { o_.graph->waitForCompletion(); }));
    EXPECT_EQ(o_.sink->count(), 0u);
}

// Pause and stop while the sink is blocked return at once, as does the waiter; the graph holds
// after the frame in flight, and run() goes on with the next frame: nothing skipped or doubled.
TEST_F(GraphControl, PauseAndStopNeitherWaitForTheSinkNorLoseFrames) {
    MediaGraph& graph = *o_.graph;
    o_.sink->gate();
    graph.run();
    ASSERT_TRUE(o_.sink->waitForFrames(1));
    o_.sink->release(3);
    ASSERT_TRUE(o_.sink->waitForFrames(4));  // frame 3 is in the sink now
    EXPECT_TRUE(returnsPromptly([&] { graph.pause(); }));
    EXPECT_TRUE(returnsPromptly([&] { graph.waitForCompletion(); }));
    o_.sink->open();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(o_.sink->count(), 4u) << "frames kept coming after pause()";

    o_.sink->gate();
    graph.run();
    ASSERT_TRUE(o_.sink->waitForFrames(5));
    EXPECT_TRUE(returnsPromptly([&] { graph.stop(); }));
    EXPECT_TRUE(returnsPromptly([&] { graph.waitForCompletion(); }));
    o_.sink->open();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(o_.sink->count(), 5u) << "frames kept coming after stop()";

    graph.run();
    graph.waitForCompletion();
    EXPECT_EQ(numbers(), range(0, n_));
}

// At the end of the stream the graph stops running; a seek then run() plays on from there.
TEST_F(GraphControl, EndOfStreamThenSeekPlaysOn) {
    MediaGraph& graph = *o_.graph;
    graph.run();
    graph.waitForCompletion();
    ASSERT_EQ(o_.sink->count(), static_cast<std::size_t>(n_));
    EXPECT_TRUE(returnsPromptly([&] { graph.waitForCompletion(); }));
    graph.run();  // nothing left: returns at once, delivers nothing
    EXPECT_TRUE(returnsPromptly([&] { graph.waitForCompletion(); }));
    EXPECT_EQ(o_.sink->count(), static_cast<std::size_t>(n_));

    const int from = n_ - 7;
    graph.setPosition(from);
    graph.run();
    graph.waitForCompletion();
    std::vector<int> expected = range(0, n_);
    const std::vector<int> tail = range(from, n_);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(numbers(), expected);
}

// A seek while stopped delivers nothing until run(), which starts at the frame sought.
TEST_F(GraphControl, SeekWhileStoppedStartsThere) {
    MediaGraph& graph = *o_.graph;
    graph.setPosition(17);
    EXPECT_EQ(graph.currentPosition(), 17);
    graph.run();
    graph.waitForCompletion();
    EXPECT_EQ(numbers(), range(17, n_));
}

// Negative positions land on frame 0; past the end nothing is delivered until another seek.
TEST_F(GraphControl, OutOfRangePositions) {
    MediaGraph& graph = *o_.graph;
    graph.pause();
    graph.setPosition(-5);
    ASSERT_TRUE(o_.sink->waitForFrames(1));
    graph.setPosition(n_ + 3);
    graph.run();
    EXPECT_TRUE(returnsPromptly([&] { graph.waitForCompletion(); }));
    graph.pause();
    graph.setPosition(9);
    ASSERT_TRUE(o_.sink->waitForFrames(2));
    EXPECT_EQ(numbers(), (std::vector<int>{0, 9}));
}

// Destroying a running graph joins its thread, also while the sink is busy (and then returns).
TEST_F(GraphControl, DestroyWhileRunning) {
    o_.sink->gate();
    o_.graph->run();
    ASSERT_TRUE(o_.sink->waitForFrames(1));
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        o_.sink->open();
    });
    EXPECT_TRUE(returnsPromptly([&] { o_.graph.reset(); }));
    releaser.join();

    // And while frames flow freely.
    Opened other = openWithSink(Media::Mp4H264);
    ASSERT_TRUE(other.graph);
    other.graph->run();
    ASSERT_TRUE(other.sink->waitForFrames(2));
    EXPECT_TRUE(returnsPromptly([&] { other.graph.reset(); }));
}

struct FailureCase {
    Media media;
    bool missing;  // open a file that does not exist (named after `media`)
    OpenFailure expected;
};

class OpenFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(OpenFailures, ReportWhyWithTheFileName) {
    const FailureCase c = GetParam();
    if (!canMake(c.media)) {
        GTEST_SKIP() << "this ffmpeg cannot encode " << spec(c.media).encoder;
    }
    std::string path = mediaPath(c.media);
    if (c.missing) {
        path += ".missing";
    }
    const auto result = decode::openMediaGraph(path);
    EXPECT_FALSE(result.graph);
    EXPECT_EQ(result.failure, c.expected) << result.message;
    const std::string file = path.substr(path.find_last_of('/') + 1);
    EXPECT_NE(result.message.find(file), std::string::npos) << result.message;
}

INSTANTIATE_TEST_SUITE_P(
    Files, OpenFailures,
    testing::Values(FailureCase{Media::Empty, false, OpenFailure::NoSource},
                    FailureCase{Media::RandomBytes, false, OpenFailure::NoSource},
                    FailureCase{Media::Truncated, false, OpenFailure::NoSource},
                    FailureCase{Media::AviMjpeg, true, OpenFailure::NoSource},
                    FailureCase{Media::AudioOnly, false, OpenFailure::NoVideo},
                    FailureCase{Media::UnknownCodec, false, OpenFailure::Unsupported}),
    [](const testing::TestParamInfo<FailureCase>& p) {
        std::string name = spec(p.param.media).name;
        std::replace(name.begin(), name.end(), '.', '_');
        return p.param.missing ? "missing_" + name : name;
    });

}  // namespace
}  // namespace kadrillo::test
