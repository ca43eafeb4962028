// The graph build's stream measures and failures, frame indices and seeks, on a scripted graph.

#include <cmath>

#include "doc_fixture.h"

namespace kadrillo::processing::test {
namespace {

using decode::FakeMediaGraph;
using decode::TimeFormat;

struct MeasureCase {
    const char* name;
    bool frameFormat;
    std::int64_t mediaDuration;
    std::int64_t frameDuration;
    std::optional<float> jobRate;  // a job record with this FRAME_RATE exists before the build
    double rate;
    std::int64_t count;
    bool perFrameMessage;
};

const MeasureCase kMeasures[] = {
    {"frames_25fps", true, 100000000, 250, std::nullopt, 25.0, 250, false},
    {"media_time_default_rate", false, 100000000, 0, std::nullopt, -29.969999313354492, 299, true},
    {"media_time_job_rate", false, 100000000, 0, 25.0f, -25.0, 250, false},
    {"media_time_ntsc_truncated", false, 333666667, 0, std::nullopt, -29.969999313354492, 999,
     true},
    {"media_time_job_rate_zero_uses_default", false, 100000000, 0, 0.0f, -29.969999313354492, 299,
     false},
};

void PrintTo(const MeasureCase& c, std::ostream* os) {
    *os << c.name;
}

class Measures : public DocTest, public ::testing::WithParamInterface<MeasureCase> {};

TEST_P(Measures, OfTheStream) {
    const MeasureCase& c = GetParam();
    script.frameFormat = c.frameFormat;
    script.mediaDuration = c.mediaDuration;
    script.frameDuration = c.frameDuration;
    if (c.jobRate) {
        job().frameRate = *c.jobRate;
    }
    open();
    ASSERT_EQ(doc->State(), STATE_PAUSED);
    EXPECT_EQ(doc->FrameRate(), c.rate);
    EXPECT_EQ(doc->FrameCount(), c.count);
    EXPECT_EQ(doc->Duration(), c.mediaDuration);
    EXPECT_EQ(view.sliderMax, c.count - 1) << "the slider's last position is the last frame";
    EXPECT_EQ(fake->timeFormat(), c.frameFormat ? TimeFormat::Frame : TimeFormat::MediaTime);
    auto messages = prompter.all();
    if (c.perFrameMessage) {
        EXPECT_EQ(messages, std::vector<std::string>{"Stream does not support 'per frame time'"});
    } else {
        EXPECT_TRUE(messages.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Measures, ::testing::ValuesIn(kMeasures),
                         [](const auto& p) { return std::string(p.param.name); });

// The bitmap headers are packed: their fields are read by value (unary +), never bound to a
// reference, since some of them are not aligned.
TEST_F(DocTest, BuildShapesTheFrameAndPreparesTheView) {
    script.width = 321;
    script.height = 241;
    open();
    EXPECT_EQ(+doc->InfoHeader().biWidth, 321);
    EXPECT_EQ(+doc->InfoHeader().biHeight, 241);
    EXPECT_EQ(+doc->InfoHeader().biBitCount, 24);
    EXPECT_EQ(+doc->InfoHeader().biSizeImage, 964u * 241u);
    EXPECT_EQ(+view.format.biWidth, 321);
    EXPECT_EQ(+doc->FileHeader().bfType, 0x4D42);
    EXPECT_EQ(+doc->FileHeader().bfOffBits, 54u);
    EXPECT_EQ(+doc->FileHeader().bfSize, 964u * 241u + 54u);
    EXPECT_EQ(view.timerMs, 33);
    // The graph was paused and put on its first frame, so it stands there and shows it; it was
    // never run, so no frame but the first passed through the dispatch.
    auto calls = fake->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], (FakeMediaGraph::Call{FakeMediaGraph::Call::Pause, 0}));
    EXPECT_EQ(calls.back(), (FakeMediaGraph::Call{FakeMediaGraph::Call::SetPosition, 0}));
    for (const auto& c : calls) {
        EXPECT_NE(c.kind, FakeMediaGraph::Call::Run);
    }
    // The first build creates the job record and leaves its image name as the user gave it
    // (none): each video's images are named after that video.
    ASSERT_NE(g_pExtractSettings, nullptr);
    EXPECT_EQ(g_pExtractSettings->outFilename, "");
}

TEST_F(DocTest, JobOutputNameIsKeptAndTimerSlowsWhileAnOutputIsSet) {
    job().outFilename = "/out/stem";
    open();
    EXPECT_EQ(g_pExtractSettings->outFilename, "/out/stem");
    doc->OnConvertSequence();
    open("second.avi");  // another video opened during a conversion
    EXPECT_EQ(view.timerMs, 500);
    EXPECT_EQ(g_pExtractSettings->outFilename, "/out/stem");
}

TEST_F(DocTest, FailedBuildsShowTheirMessageAndHoldNothing) {
    struct Case {
        decode::OpenFailure failure;
        const char* message;
    } cases[] = {
        {decode::OpenFailure::NoSource, "Unsupported media type!"},
        {decode::OpenFailure::Unsupported, "Unsupported media type!"},
        {decode::OpenFailure::NoVideo, "No video stream found!"},
    };
    for (const auto& c : cases) {
        script.failure = c.failure;
        prompter.messages.clear();
        open();
        EXPECT_EQ(doc->State(), STATE_BUILDING);
        EXPECT_FALSE(doc->HasGraph());
        EXPECT_EQ(doc->WaiterCount(), 0u);
        auto messages = prompter.all();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].substr(0, messages[0].find('\n')), c.message);
        EXPECT_NE(messages[0].find("clip.avi"), std::string::npos) << "names the file";
        EXPECT_EQ(prompter.kinds.back(), MessageKind::Error);
    }
    EXPECT_EQ(g_pExtractSettings, nullptr) << "a failed build creates no job record";
}

TEST(FrameIndex, FromSampleTime) {
    struct Case {
        double t;
        std::int64_t index;
    } cases[] = {{0, 0}, {0.04, 1}, {0.0199999, 0}, {9.96, 249}, {9.98, 250}, {-0.05, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(CTesselDoc::FrameIndexOf(c.t, 250, 100000000, 25.0), c.index) << c.t;
    }
    // Every frame of a constant-rate stream gets its own index.
    for (int k = 0; k < 1000; ++k) {
        EXPECT_EQ(CTesselDoc::FrameIndexOf(k * 1001.0 / 30000.0, 1000, 333666667, 29.97), k);
    }
    // Without a duration the rate stands in.
    EXPECT_EQ(CTesselDoc::FrameIndexOf(2.0, 0, 0, -25.0), 50);
}

TEST(FrameIndex, MediaTimeOfFrameIsClampedToTheStream) {
    struct Case {
        std::int64_t frame, position;
    } cases[] = {{10, 3344482}, {0, 0}, {-1, 0}, {300, 100000000}, {299, 100000000}};
    for (const auto& c : cases) {
        EXPECT_EQ(CTesselDoc::MediaTimeOfFrame(c.frame, 299, 100000000), c.position) << c.frame;
    }
    EXPECT_EQ(CTesselDoc::MediaTimeOfFrame(5, 0, 100000000), 0) << "no frames: no division";
}

TEST_F(DocTest, SeeksInFramesAreHandedOnUnchanged) {
    open();
    fake->clearCalls();
    for (std::int64_t f :
         {std::int64_t{100}, std::int64_t{-1}, std::int64_t{250}, std::int64_t{251}}) {
        doc->SeekToFrame(f);
    }
    std::vector<FakeMediaGraph::Call> expected = {{FakeMediaGraph::Call::SetPosition, 100},
                                                  {FakeMediaGraph::Call::SetPosition, -1},
                                                  {FakeMediaGraph::Call::SetPosition, 250},
                                                  {FakeMediaGraph::Call::SetPosition, 251}};
    EXPECT_EQ(fake->calls(), expected);
}

TEST_F(DocTest, SeeksInMediaTimeAndStepsFromTheFrameLastAskedFor) {
    script.frameFormat = false;
    open();  // 299 frames over 10 s
    fake->clearCalls();
    doc->SeekToFrame(10);
    doc->SeekToFrame(-1);
    doc->SeekToFrame(300);
    deliverFrame(0);     // index 0 at t = 0 (299 frames over 10 s)
    doc->OnFramePrev();  // from 300, kept within the video: its last frame, 298
    std::vector<FakeMediaGraph::Call> expected = {{FakeMediaGraph::Call::SetPosition, 3344482},
                                                  {FakeMediaGraph::Call::SetPosition, 0},
                                                  {FakeMediaGraph::Call::SetPosition, 100000000},
                                                  {FakeMediaGraph::Call::SetPosition, 99665552}};
    EXPECT_EQ(fake->calls(), expected);
}

TEST_F(DocTest, StepsWithoutAGraphDoNothing) {
    script.failure = decode::OpenFailure::NoSource;
    open();
    doc->OnFrameNext();  // must not crash
    EXPECT_TRUE(doc->Update(ID_FRAME_NEXT).enabled);
}

TEST_F(DocTest, NoScrubTakesTheIndexFromTheGraphsPosition) {
    script.frameFormat = false;
    job().noScrub = 1;
    open();
    fake->setCurrentPosition(50000000);
    fake->deliver(0.0);
    EXPECT_EQ(doc->CurrentFrame(), 150);

    script.frameFormat = true;
    open("frames.avi");
    fake->setCurrentPosition(42);
    fake->deliver(0.0);
    EXPECT_EQ(doc->CurrentFrame(), 42) << "in frame format the position is the index";
}

}  // namespace
}  // namespace kadrillo::processing::test
