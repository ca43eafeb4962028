// Runs given their targets (MediaGraph::setRunTargets): exactly the targets come, each the command
// line's frame of its number, in order, once; the frames on the way are decoded only as far as the
// targets need them; seeks, pauses and stops keep their contract meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "decode/frame_index.h"
#include "decode/graph_options.h"
#include "decode/media_graph.h"
#include "decode/sparse_plan.h"
#include "tests/decode/graph_fixtures.h"
#include "tests/support/test_media.h"

namespace kadrillo::test {
namespace {

using decode::FrameIndex;
using decode::FrameNaming;
using decode::GraphCounters;
using decode::GraphOptions;
using decode::MediaGraph;
using decode::TimeFormat;
using Targets = std::vector<std::int64_t>;

enum class Pick { Random, KeyFrames, Every5, Every13 };

const char* pickName(Pick pick) {
    switch (pick) {
        case Pick::Random:
            return "random";
        case Pick::KeyFrames:
            return "key_frames";
        case Pick::Every5:
            return "every_5th";
        case Pick::Every13:
            return "every_13th";
    }
    return "?";
}

Targets targetsFor(Pick pick, const FrameIndex& index) {
    Targets t;
    const std::int64_t n = index.frameCount();
    switch (pick) {
        case Pick::Random: {
            std::mt19937 random(20261218);
            std::bernoulli_distribution take(0.2);
            for (std::int64_t k = 0; k < n; ++k) {
                if (take(random)) {
                    t.push_back(k);
                }
            }
            break;
        }
        case Pick::KeyFrames:
            t = index.keyFrames();
            break;
        case Pick::Every5:
        case Pick::Every13:
            for (std::int64_t k = 0; k < n; k += pick == Pick::Every5 ? 5 : 13) {
                t.push_back(k);
            }
            break;
    }
    return t;
}

// Streams whose B-frames no other frame refers to (x264's outer B-frames, every MPEG-2 B-frame).
bool hasNonReferenceFrames(Media media) {
    switch (media) {
        case Media::Mp4H264:
        case Media::MkvH264OpenGop:
        case Media::MpegPs:
        case Media::MpgVob:
        case Media::MpegTs:
        case Media::VariableRate:
        case Media::H264Avi:
        case Media::AviMpeg4:
            return true;
        default:
            return false;
    }
}

struct Work {
    std::int64_t decoded, converted, skipped, keyAlone;
};

Work workOf(const GraphCounters& c) {
    return {c.decoded, c.converted, c.skippedUndecoded, c.keyAlone};
}

class SparseRun : public testing::TestWithParam<std::tuple<Media, Pick>> {
  protected:
    void SetUp() override {
        if (!canMake(media())) {
            GTEST_SKIP() << "this ffmpeg cannot encode " << spec(media()).encoder;
        }
    }
    Media media() const { return std::get<0>(GetParam()); }
    Pick pick() const { return std::get<1>(GetParam()); }
};

// Only the targets, each the command line's frame of its number, in order and once; no frame but
// the targets converted; no more decoded than the plan says; non-reference frames skipped where
// frames are named by their timestamps; a key frame target with no near neighbour read alone.
TEST_P(SparseRun, DeliversExactlyTheTargets) {
    const RawVideo& ref = reference(media());
    GraphOptions options;
    options.counters = std::make_shared<GraphCounters>();
    Opened o = openWithSink(media(), options);
    ASSERT_TRUE(o.graph);
    MediaGraph& graph = *o.graph;
    graph.setTimeFormat(TimeFormat::Frame);
    const FrameIndex* index = graph.frameIndex();
    ASSERT_NE(index, nullptr);
    ASSERT_EQ(index->frameCount(), static_cast<std::int64_t>(ref.frames.size()));
    const Targets targets = targetsFor(pick(), *index);
    ASSERT_FALSE(targets.empty());

    ASSERT_TRUE(graph.setRunTargets(std::make_shared<const Targets>(targets)));
    const Work before = workOf(*options.counters);
    graph.run();
    graph.waitForCompletion();
    const Work after = workOf(*options.counters);

    const auto frames = o.sink->frames();
    ASSERT_EQ(frames.size(), targets.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].number, targets[i]) << "delivery " << i;
        EXPECT_TRUE(frames[i].pixels == ref.frames[static_cast<std::size_t>(targets[i])])
            << "target " << targets[i] << " is reference frame "
            << whichFrame(ref, frames[i].pixels);
    }
    EXPECT_TRUE(graph.streamError().empty()) << graph.streamError();

    // Frame 0 was converted by the open when it is the first target.
    const std::int64_t openedOnTarget = targets.front() == 0 ? 1 : 0;
    EXPECT_EQ(after.converted - before.converted,
              static_cast<std::int64_t>(targets.size()) - openedOnTarget);
    const bool byPts = index->naming() == FrameNaming::Pts;
    // Where frames are named by their slot, a key packet's slot only estimates its frame (packed
    // B-frames show it a frame or two later; the last GOP drains without slots), and a restart
    // that lands past its target is tried again from an earlier key frame, beyond the plan.
    if (byPts) {
        EXPECT_LE(after.decoded - before.decoded, decode::PlannedDecodes(*index, targets));
    }
    if (!byPts) {
        EXPECT_EQ(after.skipped, before.skipped) << "frames counted out of the decoder: no skips";
    } else if (pick() != Pick::KeyFrames && hasNonReferenceFrames(media())) {
        EXPECT_GT(after.skipped, before.skipped) << "non-reference frames should be skipped";
    }
    // Key frames read alone where the plan says so (frame 0 comes from the open); a key frame
    // target decodes one frame each, unless every frame is one (decoded on).
    std::int64_t alone = 0;
    const auto plan = decode::planSparse(*index, targets, decode::sparseCosts(*index));
    for (std::size_t i = openedOnTarget; i < plan.size(); ++i) {
        alone += plan[i].step == decode::SparseStep::KeyOnly ? 1 : 0;
    }
    EXPECT_EQ(after.keyAlone - before.keyAlone, alone);
    if (pick() == Pick::KeyFrames && byPts) {
        EXPECT_EQ(after.decoded - before.decoded,
                  static_cast<std::int64_t>(targets.size()) - openedOnTarget);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Decode, SparseRun,
    testing::Combine(testing::Values(Media::Mp4H264, Media::MkvH264OpenGop, Media::MpegPs,
                                     Media::MpegTs, Media::MpgVob, Media::AviMpeg4, Media::H264Avi,
                                     Media::AviMjpeg, Media::Rotate90, Media::VariableRate),
                     testing::Values(Pick::Random, Pick::KeyFrames, Pick::Every5, Pick::Every13)),
    [](const testing::TestParamInfo<std::tuple<Media, Pick>>& param) {
        return printableName(std::get<0>(param.param)) + "_" + pickName(std::get<1>(param.param));
    });

class SparseControls : public testing::Test {
  protected:
    void SetUp() override {
        if (!canMake(Media::Mp4H264)) {
            GTEST_SKIP() << "this ffmpeg cannot encode " << spec(Media::Mp4H264).encoder;
        }
        ref_ = &reference(Media::Mp4H264);
        o_ = openWithSink(Media::Mp4H264);
        ASSERT_TRUE(o_.graph);
        o_.graph->setTimeFormat(TimeFormat::Frame);
    }

    void expectFrame(const DeliveredFrame& f, std::int64_t k) {
        EXPECT_EQ(f.number, k);
        EXPECT_TRUE(f.pixels == ref_->frames[static_cast<std::size_t>(k)])
            << "frame " << k << " is reference frame " << whichFrame(*ref_, f.pixels);
    }
    // The frame numbers delivered from delivery `from` on.
    Targets numbersFrom(std::size_t from) const {
        Targets numbers;
        const auto frames = o_.sink->frames();
        for (std::size_t i = from; i < frames.size(); ++i) {
            numbers.push_back(frames[i].number);
        }
        return numbers;
    }

    const RawVideo* ref_ = nullptr;
    Opened o_;
};

// Paused after the first target, a seek gives the frame sought though it is no target; run()
// then goes on with the targets after it. Stopped mid-run, run() goes on without a target
// skipped or repeated. Without targets again, every frame plays.
TEST_F(SparseControls, SeekPauseAndStopKeepTheirContract) {
    MediaGraph& graph = *o_.graph;
    RecordingSink& sink = *o_.sink;
    const Targets every5 = {0, 5, 10, 15, 20, 25, 30, 35, 40, 45};
    ASSERT_TRUE(graph.setRunTargets(std::make_shared<const Targets>(every5)));

    sink.gate();
    graph.run();
    ASSERT_TRUE(sink.waitForFrames(1));
    graph.pause();
    sink.open();
    graph.waitForCompletion();
    const std::size_t paused = sink.count();
    ASSERT_LE(paused, 2u) << "pause holds after at most the frame being decoded";
    expectFrame(sink.frame(0), 0);

    graph.setPosition(7);
    ASSERT_TRUE(sink.waitForFrames(paused + 1));
    expectFrame(sink.frame(paused), 7);

    // Stopped inside the delivery of the target after 7, the run goes on from there.
    sink.gate();
    graph.run();
    ASSERT_TRUE(sink.waitForFrames(paused + 2));
    graph.stop();
    sink.open();
    graph.waitForCompletion();
    graph.run();
    graph.waitForCompletion();
    EXPECT_EQ(numbersFrom(paused + 1), (Targets{10, 15, 20, 25, 30, 35, 40, 45}));
    const auto frames = sink.frames();
    for (std::size_t i = paused + 1; i < frames.size(); ++i) {
        expectFrame(frames[i], frames[i].number);
    }

    // At the end: without targets, a seek and a run give every frame from there.
    ASSERT_TRUE(graph.setRunTargets(nullptr));
    const std::size_t end = sink.count();
    graph.setPosition(40);
    ASSERT_TRUE(sink.waitForFrames(end + 1));
    graph.run();
    graph.waitForCompletion();
    EXPECT_EQ(numbersFrom(end), (Targets{40, 41, 42, 43, 44, 45, 46, 47}));
    for (std::size_t i = end; i < sink.count(); ++i) {
        expectFrame(sink.frame(i), sink.frame(i).number);
    }
}

// A graph opened on frame 0 that is no target delivers none of it; a frame sought before the run
// is delivered, and the run goes on with the targets after it.
TEST_F(SparseControls, TheOpenedFrameIsNoTargetButASoughtOneIs) {
    MediaGraph& graph = *o_.graph;
    const Targets far = {13, 30, 31};
    ASSERT_TRUE(graph.setRunTargets(std::make_shared<const Targets>(far)));
    graph.run();
    graph.waitForCompletion();
    EXPECT_EQ(numbersFrom(0), far);

    const std::size_t ran = o_.sink->count();
    graph.stop();
    graph.setPosition(2);
    graph.run();
    graph.waitForCompletion();
    EXPECT_EQ(numbersFrom(ran), (Targets{2, 13, 30, 31}));
    const auto frames = o_.sink->frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        expectFrame(frames[i], frames[i].number);
    }
}

// Paused inside a run, the decoder has been fed packets past the frame delivered, those of
// frames that were no target told to be skipped; new targets among them still come exact.
TEST_F(SparseControls, NewTargetsAfterAPauseAreNotLostToSkippedFrames) {
    MediaGraph& graph = *o_.graph;
    RecordingSink& sink = *o_.sink;
    ASSERT_TRUE(graph.setRunTargets(std::make_shared<const Targets>(Targets{0, 13, 40})));
    sink.gate();
    graph.run();
    ASSERT_TRUE(sink.waitForFrames(1));
    sink.release(1);
    ASSERT_TRUE(sink.waitForFrames(2));
    graph.pause();
    sink.open();
    graph.waitForCompletion();
    ASSERT_EQ(numbersFrom(0), (Targets{0, 13}));

    const Targets next = {14, 15, 16, 17, 18, 19};
    ASSERT_TRUE(graph.setRunTargets(std::make_shared<const Targets>(next)));
    graph.run();
    graph.waitForCompletion();
    EXPECT_EQ(numbersFrom(2), next);
    for (std::size_t i = 0; i < sink.count(); ++i) {
        expectFrame(sink.frame(i), sink.frame(i).number);
    }
}

// A target the decoder cannot give (frame 49 of this file is blanked out) is passed over, and the
// frame standing in for it is delivered only when it is a target itself.
TEST(SparseDamaged, ATargetThatCannotBeDecodedIsPassedOver) {
    const std::string damaged = h264WithFrame49Blank();
    const RawVideo ref = referenceDecode(damaged);
    ASSERT_EQ(ref.frames.size(), 119u);
    struct Row {
        Targets targets;
        Targets delivered;
    };
    for (const Row& row :
         {Row{{48, 49, 50, 60}, {48, 50, 60}}, Row{{49, 60}, {60}}, Row{{10, 49}, {10}}}) {
        auto opened = decode::openMediaGraph(damaged);
        ASSERT_TRUE(opened.graph) << opened.message;
        MediaGraph& graph = *opened.graph;
        RecordingSink sink(graph);
        graph.setTimeFormat(TimeFormat::Frame);
        ASSERT_TRUE(graph.setRunTargets(std::make_shared<const Targets>(row.targets)));
        graph.run();
        graph.waitForCompletion();
        Targets numbers;
        for (const DeliveredFrame& f : sink.frames()) {
            numbers.push_back(f.number);
            // The command line's frames in presentation order, 49 left out.
            const std::size_t k = static_cast<std::size_t>(f.number < 49 ? f.number : f.number - 1);
            EXPECT_TRUE(f.pixels == ref.frames[k]) << "frame " << f.number;
        }
        EXPECT_EQ(numbers, row.delivered);
    }
}

}  // namespace
}  // namespace kadrillo::test
