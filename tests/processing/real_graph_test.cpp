// The document over the real FFmpeg graph: whole runs with each output mode checked against
// ffmpeg's decode, and commands issued while frames arrive (run under ThreadSanitizer in CI).

#include <opencv2/imgcodecs.hpp>

#include "outputs/snapshot.h"
#include "tests/support/forwarding_graph.h"

#include "real_doc_fixture.h"

namespace kadrillo::processing::test {
namespace {

TEST_F(RealDoc, SequenceOfAWholeRunEqualsFfmpegsFrames) {
    const std::string video = kadrillo::test::mediaPath(Media::Mp4H264);
    job().outFilename = (dir / "s").string();
    job().outFormat = "png";
    job().noScrub = 0;
    open(video);
    // The run of the video just opened numbers its sequence from 0.
    const int first = 0;
    doc->Execute(ID_CONVERT_SEQUENCE);
    doc->Execute(ID_ANALYSIS_START);
    runToPause();
    doc->WaitForWrites();
    kadrillo::test::RawVideo ref = kadrillo::test::referenceDecode(video);
    ASSERT_EQ(doc->CurrentFrame(), static_cast<std::int64_t>(ref.frames.size()) - 1);
    // The files written are counted, the first one included.
    EXPECT_EQ(prompter.all().back(),
              "Process finished. " + std::to_string(ref.frames.size()) + " frames total.");
    for (std::size_t k = 0; k < ref.frames.size(); ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "s_%06d.png", first + static_cast<int>(k));
        cv::Mat img = cv::imread((dir / name).string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(img.empty()) << name;
        ASSERT_TRUE(img.isContinuous());
        EXPECT_EQ(0, std::memcmp(img.data, ref.frames[k].data(), ref.frames[k].size()))
            << "file " << name << " is not frame " << k;
    }
    EXPECT_FALSE(fs::exists(dir / ("s_" + std::to_string(first + ref.frames.size()))));
}

// Real-world streams through the whole document: a variable frame rate and turned frames. An
// image sequence named by index (NO_SCRUB) and one numbered by its running count both hold every
// frame once, equal to ffmpeg's; an AVI conversion holds every frame at the upright size.
class RealWorld : public RealDoc, public ::testing::WithParamInterface<Media> {};

TEST_P(RealWorld, SequencesAndAviHoldEveryFrameUpright) {
    const std::string video = kadrillo::test::mediaPath(GetParam());
    const kadrillo::test::RawVideo ref = kadrillo::test::referenceDecode(video);
    const auto n = static_cast<std::int64_t>(ref.frames.size());
    job().outFormat = "png";
    for (const int noScrub : {1, 0}) {
        SCOPED_TRACE(noScrub ? "named by index" : "running count");
        const fs::path out = dir / (noScrub ? "idx" : "cnt");
        fs::create_directories(out);
        job().outFilename = (out / "s").string();
        job().noScrub = noScrub;
        prompter.messages.clear();
        open(video);
        EXPECT_EQ(doc->InfoHeader().biWidth, ref.width);
        EXPECT_EQ(doc->InfoHeader().biHeight, ref.height);
        const int first = 0;  // by index from frame 0, or the new run's count from 0
        doc->Execute(ID_CONVERT_SEQUENCE);
        doc->Execute(ID_ANALYSIS_START);
        runToPause();
        doc->WaitForWrites();  // the end message comes once the files are written
        EXPECT_EQ(doc->CurrentFrame(), n - 1);
        ASSERT_FALSE(prompter.all().empty());
        EXPECT_EQ(prompter.all().back(),
                  "Process finished. " + std::to_string(n) + " frames total.");
        doc->Execute(ID_CONVERT_SEQUENCE);  // off again
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) {
            ++files;
        }
        EXPECT_EQ(files, ref.frames.size());
        for (std::int64_t k = 0; k < n; ++k) {
            char name[32];
            std::snprintf(name, sizeof name, "s_%06d.png", first + static_cast<int>(k));
            cv::Mat img = cv::imread((out / name).string(), cv::IMREAD_UNCHANGED);
            ASSERT_FALSE(img.empty()) << name;
            ASSERT_EQ(img.cols, ref.width);
            ASSERT_EQ(img.rows, ref.height);
            EXPECT_EQ(0, std::memcmp(img.data, ref.frames[static_cast<std::size_t>(k)].data(),
                                     ref.frames[static_cast<std::size_t>(k)].size()))
                << "file " << name << " is not frame " << k;
        }
    }

    const fs::path copy = dir / ("clip" + fs::path(video).extension().string());
    fs::copy_file(video, copy);
    prompter.messages.clear();
    open(copy.string());
    doc->Execute(ID_CONVERT_AVI);
    doc->Execute(ID_ANALYSIS_START);
    runToPause();
    EXPECT_EQ(prompter.all(), std::vector<std::string>{std::to_string(n) + " frames processed"});
    const kadrillo::test::RawVideo avi = kadrillo::test::referenceDecode(copy.string() + ".avi");
    EXPECT_EQ(avi.width, ref.width);
    EXPECT_EQ(avi.height, ref.height);
    EXPECT_EQ(static_cast<std::int64_t>(avi.frames.size()), n);
}

INSTANTIATE_TEST_SUITE_P(Media, RealWorld,
                         ::testing::Values(Media::VariableRate, Media::Rotate90,
                                           Media::TurnAntiTranspose),
                         [](const auto& p) {
                             std::string name = kadrillo::test::spec(p.param).name;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

TEST_F(RealDoc, AviConversionOfAWholeRunHoldsEveryFrame) {
    const fs::path video = dir / "clip.avi";
    fs::copy_file(kadrillo::test::mediaPath(Media::AviMpeg4), video);
    open(video.string());
    doc->Execute(ID_CONVERT_AVI);
    doc->Execute(ID_ANALYSIS_START);
    runToPause();
    EXPECT_EQ(prompter.all(), std::vector<std::string>{"48 frames processed"});
    EXPECT_EQ(doc->OutputMode(), OUTPUT_NONE);
    EXPECT_EQ(probeFrameCount((dir / "clip.avi.avi").string()), 48);
}

// A conversion switched on while the frame the video opened on is still being dispatched (as on a
// busy machine, where the user's click can land in the middle of that dispatch): the switch seeks
// to frame 0, and frame 0 goes into the output once, not once for the opening frame and once more
// for the frame sought. The view's hook holds the opening frame's dispatch until the switch is
// made.
class SwitchedOnDuringTheOpeningFrame : public RealDoc,
                                        public ::testing::WithParamInterface<int> {};

TEST_P(SwitchedOnDuringTheOpeningFrame, WritesEachFrameOnce) {
    const int command = GetParam();
    const fs::path video = dir / "clip.avi";
    fs::copy_file(kadrillo::test::mediaPath(Media::AviMpeg4), video);
    job().outFilename = (dir / "s").string();
    job().outFormat = "png";
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    bool switched = false;
    int numbers = 0;
    view.onFrameNumber = [&](std::int32_t) {
        std::unique_lock lock(m);
        if (numbers++ > 0) {
            return;  // only the opening frame is held
        }
        inside = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return switched; });
    };
    open(video.string());
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside; }))
            << "the opening frame never reached the view";
    }
    const int firstNumber = 0;  // the run's own count
    doc->Execute(command);
    {
        std::lock_guard lock(m);
        switched = true;
    }
    cv.notify_all();
    doc->Execute(ID_ANALYSIS_START);
    runToPause();
    if (command == ID_CONVERT_AVI) {
        EXPECT_EQ(prompter.all(), std::vector<std::string>{"48 frames processed"});
        EXPECT_EQ(probeFrameCount((dir / "clip.avi.avi").string()), 48);
        return;
    }
    kadrillo::test::RawVideo ref = kadrillo::test::referenceDecode(video.string());
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        files += e.path().extension() == ".png";
    }
    EXPECT_EQ(files, ref.frames.size());
    for (std::size_t k = 0; k < ref.frames.size() && k < files; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "s_%06d.png", firstNumber + static_cast<int>(k));
        cv::Mat img = cv::imread((dir / name).string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(img.empty()) << name;
        ASSERT_EQ(0, std::memcmp(img.data, ref.frames[k].data(), ref.frames[k].size()))
            << "file " << name << " is not frame " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, SwitchedOnDuringTheOpeningFrame,
                         ::testing::Values(ID_CONVERT_AVI, ID_CONVERT_SEQUENCE), [](const auto& p) {
                             return std::string(p.param == ID_CONVERT_AVI ? "avi" : "sequence");
                         });

// A snapshot file holds frame `k` of the reference (its pixels after the 54-byte headers).
void expectSnapshotIs(const fs::path& file, const kadrillo::test::RawVideo& ref, std::size_t k) {
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 54u) << file;
    EXPECT_TRUE(kadrillo::test::topDownFromPadded(bytes.data() + 54, ref.width, ref.height) ==
                ref.frames[k])
        << file << " is not frame " << k;
}

TEST_F(RealDoc, PauseShowsTheFrameTheGraphStandsOnAndStepsGoOnFromIt) {
    const std::string video = kadrillo::test::mediaPath(Media::Mp4H264);
    const kadrillo::test::RawVideo ref = kadrillo::test::referenceDecode(video);
    open(video);
    EXPECT_EQ(view.sliderMax, static_cast<std::int32_t>(ref.frames.size()) - 1)
        << "the slider's last position is the last frame";
    // Each pause lands on some frame mid-run (no display tick ever fires here); the view must
    // show that frame, and Prev then goes back from it.
    for (int round = 0; round < 3; ++round) {
        doc->Execute(ID_ANALYSIS_START);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (doc->CurrentFrame() < 5 + 10 * round && doc->State() == STATE_RUNNING &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        if (doc->State() == STATE_RUNNING) {
            doc->Execute(ID_ANALYSIS_PAUSE);
        }
        runToPause();
        const std::int64_t standing = doc->CurrentFrame();
        ASSERT_TRUE(view.waitShown(static_cast<std::int32_t>(standing)));
        const auto [index, pixels] = view.lastShown();
        EXPECT_TRUE(kadrillo::test::topDownFromPadded(pixels.data(), ref.width, ref.height) ==
                    ref.frames[static_cast<std::size_t>(index)])
            << "picture is not frame " << index;
        if (standing > 0) {
            doc->Execute(ID_FRAME_PREV);
            ASSERT_TRUE(view.waitShown(static_cast<std::int32_t>(standing - 1)));
            EXPECT_EQ(doc->CurrentFrame(), standing - 1) << "Prev goes back, not forward";
        }
    }
    // A run to the end shows the last frame.
    doc->Execute(ID_ANALYSIS_START);
    runToPause();
    EXPECT_TRUE(view.waitShown(static_cast<std::int32_t>(ref.frames.size()) - 1));
}

// A file whose last picture the decoder gives up (H.264 in AVI, named by the packet fed): the
// open counts it, and the run that reaches the end finds it missing. The slider's range and the
// document's count then fall to the frames the run reached, and the last step lands on the last
// of them.
TEST_F(RealDoc, ARunThatFindsTheLastPictureMissingCorrectsTheCount) {
    if (!kadrillo::test::hasEncoder("libx264")) {
        GTEST_SKIP() << "this ffmpeg cannot encode libx264";
    }
    const std::string video =
        kadrillo::test::withLastPacketBlank(Media::H264Avi, "last_packet_blank_h264_bframes.avi");
    const auto reached =
        static_cast<std::int64_t>(kadrillo::test::referenceDecode(video).frames.size());
    open(video);
    ASSERT_EQ(doc->FrameCount(), reached + 1) << "the open counts the lost picture";
    doc->Execute(ID_ANALYSIS_START);
    runToPause();
    EXPECT_EQ(doc->FrameCount(), reached);
    EXPECT_EQ(view.sliderMax, static_cast<std::int32_t>(reached) - 1);
    EXPECT_TRUE(view.waitShown(static_cast<std::int32_t>(reached) - 1));
    EXPECT_EQ(doc->FrameTimes().size(), static_cast<std::size_t>(reached));

    // Opened again, a jump to the slider's last position before any run decodes to the end and
    // finds nothing there: the next display tick takes the lower count.
    open(video);
    ASSERT_EQ(doc->FrameCount(), reached + 1);
    doc->SeekToFrame(reached);
    EXPECT_TRUE(eventually([&] {
        doc->SignalFrameEvent();
        return doc->FrameCount() == reached;
    }));
    EXPECT_EQ(view.sliderMax, static_cast<std::int32_t>(reached) - 1);
}

TEST_F(RealDoc, QuickStepsEachCount) {
    const std::string video = kadrillo::test::mediaPath(Media::MkvH264OpenGop);
    const kadrillo::test::RawVideo ref = kadrillo::test::referenceDecode(video);
    open(video);
    for (int i = 0; i < 5; ++i) {
        doc->Execute(ID_FRAME_NEXT);  // no wait for the frames in between
    }
    ASSERT_TRUE(view.waitShown(5));
    EXPECT_EQ(doc->CurrentFrame(), 5);
    doc->Execute(ID_FRAME_LAST);
    doc->Execute(ID_FRAME_PREV_10);
    const auto want = static_cast<std::int32_t>(ref.frames.size()) - 11;
    ASSERT_TRUE(view.waitShown(want));
    const auto [index, pixels] = view.lastShown();
    EXPECT_TRUE(kadrillo::test::topDownFromPadded(pixels.data(), ref.width, ref.height) ==
                ref.frames[static_cast<std::size_t>(want)]);
}

TEST_F(RealDoc, SnapshotsWhilePausedSaveTheFrameShownAndWhileRunningTheRunGoesOn) {
    const fs::path video = dir / "clip.avi";
    fs::copy_file(kadrillo::test::mediaPath(Media::AviMpeg4), video);
    const kadrillo::test::RawVideo ref = kadrillo::test::referenceDecode(video.string());
    const std::int32_t last = static_cast<std::int32_t>(ref.frames.size()) - 1;
    open(video.string());
    struct Step {
        int command;  // where to go first (0: stay)
        std::int32_t frame;
    } steps[] = {{0, 0}, {ID_FRAME_NEXT, 1}, {ID_FRAME_LAST, last}, {ID_FRAME_FIRST, 0}};
    for (const Step& s : steps) {
        if (s.command) {
            doc->Execute(s.command);
        }
        ASSERT_TRUE(view.waitShown(s.frame));
        prompter.messages.clear();
        ASSERT_TRUE(doc->Execute(ID_CONVERT_FRAME));
        const fs::path file = outputs::SnapshotFileName(video.string(), s.frame);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (prompter.all().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(prompter.all().size(), 1u);
        EXPECT_EQ(prompter.all()[0], outputs::SnapshotMessage("clip.avi", s.frame));
        expectSnapshotIs(file, ref, static_cast<std::size_t>(s.frame));
        EXPECT_EQ(doc->State(), STATE_PAUSED);
        EXPECT_EQ(doc->CurrentFrame(), s.frame) << "the graph stays on the frame";
        EXPECT_EQ(view.lastShown().first, s.frame) << "the view stays on the frame";
    }

    // While running: the next frame delivered is saved and the run goes on to the end.
    prompter.messages.clear();
    doc->Execute(ID_ANALYSIS_START);
    ASSERT_TRUE(doc->Execute(ID_CONVERT_FRAME));
    runToPause();
    EXPECT_EQ(doc->CurrentFrame(), last) << "the run went on to the end";
    ASSERT_EQ(prompter.all().size(), 1u);
    const std::string m = prompter.all()[0];
    const int k = std::stoi(m.substr(std::string("Processed frame ").size()));
    expectSnapshotIs(outputs::SnapshotFileName(video.string(), k), ref,
                     static_cast<std::size_t>(k));
}

TEST_F(RealDoc, AviOffAndOnAgainMakesTwoCleanFilesAndStopFinishesOne) {
    const fs::path video = dir / "clip.avi";
    fs::copy_file(kadrillo::test::mediaPath(Media::AviMpeg4), video);
    const fs::path avi = dir / "clip.avi.avi";
    open(video.string());
    ASSERT_TRUE(view.waitShown(0));  // the cue's frame has come
    doc->Execute(ID_CONVERT_AVI);    // frame 0 goes in at once
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (doc->AviFramesWritten() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    doc->Execute(ID_CONVERT_AVI);  // off while paused: the file is finished now
    EXPECT_EQ(prompter.all(), std::vector<std::string>{"1 frames processed"});
    EXPECT_EQ(probeFrameCount(avi.string()), 1);
    doc->Execute(ID_CONVERT_AVI);  // on again: a new file from frame 0
    doc->Execute(ID_ANALYSIS_START);
    runToPause();
    EXPECT_EQ(prompter.all().back(), "48 frames processed");
    EXPECT_EQ(probeFrameCount(avi.string()), 48) << "no frame doubled";

    // Stop during a conversion finishes the file at once.
    prompter.messages.clear();
    doc->Execute(ID_CONVERT_AVI);
    doc->Execute(ID_ANALYSIS_START);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (doc->AviFramesWritten() < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    doc->Execute(ID_ANALYSIS_STOP);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (prompter.all().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(prompter.all().size(), 1u);
    const int written = std::stoi(prompter.all()[0]);
    EXPECT_GE(written, 5);
    EXPECT_EQ(probeFrameCount(avi.string()), written);
    for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

TEST_F(RealDoc, SequencesOfTwoVideosAreNamedAfterEach) {
    const fs::path a = dir / "a.avi";
    const fs::path b = dir / "b.wmv";
    fs::copy_file(kadrillo::test::mediaPath(Media::AviMpeg4), a);
    fs::copy_file(kadrillo::test::mediaPath(Media::Wmv), b);
    job().outFormat = "png";
    open(a.string());
    doc->Execute(ID_CONVERT_SEQUENCE);
    doc->Execute(ID_ANALYSIS_START);
    runToPause();
    doc->WaitForWrites();
    ASSERT_EQ(doc->SequenceFramesWritten(), 48);
    open(b.string());
    // The cue's frame is written too, as the sequence is still on; wait for it (the count of b's
    // run starts at 0).
    ASSERT_TRUE(eventually([&] { return doc->SequenceFramesWritten() == 1; }));
    doc->Execute(ID_CONVERT_SEQUENCE);  // off ...
    doc->Execute(ID_CONVERT_SEQUENCE);  // ... and on again, from frame 0
    doc->Execute(ID_ANALYSIS_START);
    runToPause();
    doc->WaitForWrites();  // the end message comes once the files are written
    EXPECT_EQ(prompter.all().back(), "Process finished. 48 frames total.");
    // Every image is named after the video it comes from, the running number going on across
    // the videos and their sequences: no file of a takes a number b's files have.
    std::vector<std::string> ofA, ofB;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".png")) {
            (name.starts_with("a.avi_") ? ofA : ofB).push_back(e.path().string());
        }
    }
    std::sort(ofA.begin(), ofA.end());
    std::sort(ofB.begin(), ofB.end());
    ASSERT_GE(ofA.size(), 48u);
    ASSERT_GE(ofB.size(), 48u);
    for (const std::string& f : ofB) {
        EXPECT_NE(f.find("b.wmv_"), std::string::npos) << f;
    }
    EXPECT_EQ(fs::path(ofA.front()).filename(), "a.avi_000000.png");
    EXPECT_EQ(fs::path(ofA.back()).filename(), "a.avi_000047.png");
    EXPECT_EQ(fs::path(ofB.front()).filename(), "b.wmv_000048.png");  // the cue's
    EXPECT_EQ(fs::path(ofB.back()).filename(), "b.wmv_000096.png");   // then 48 more
    // The last 48 of b's files are its frames 0 to 47.
    const kadrillo::test::RawVideo ref = kadrillo::test::referenceDecode(b.string());
    for (std::size_t k : {std::size_t{0}, std::size_t{47}}) {
        const std::string& file = ofB[ofB.size() - 48 + k];
        cv::Mat img = cv::imread(file, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(img.empty()) << file;
        EXPECT_EQ(0, std::memcmp(img.data, ref.frames[k].data(), ref.frames[k].size())) << file;
    }
}

// A real graph whose currentPosition() can hold the streaming thread that asks: the dispatch of
// a NO_SCRUB sequence asks for it after its first check of the run and before it decides to
// write, so a test can retire the run right there.
class HoldingGraph : public kadrillo::test::ForwardingGraph {
  public:
    HoldingGraph(std::unique_ptr<decode::MediaGraph> inner, std::function<void()> hold)
        : ForwardingGraph(std::move(inner)), hold_(std::move(hold)) {}
    ~HoldingGraph() override { releaseInner(); }
    std::int64_t currentPosition() const override {
        hold_();
        return inner_->currentPosition();
    }

  private:
    std::function<void()> hold_;
};

// Holds a graph's streaming thread before one chosen frame reaches the document, until the graph
// is stopped. A document that lets its graph go (another video, the document closing) first
// retires the run and finishes its files, then stops the graph: so a test closes the document
// with the frames before the held one through the dispatch and no frame inside it, while the run
// goes on, whatever the machine's load.
class FrameGate {
  public:
    // User-interface thread: from now on the next frame numbered `frame` is held.
    void holdAt(std::int64_t frame) {
        std::lock_guard lock(mutex_);
        frame_ = frame;
    }
    // Waits until that frame is held; false after `limit`.
    bool waitHeld(std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return held_; });
    }
    // Any thread: the held frame goes on, and none is held from now on.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // Streaming thread, before frame `frameNumber` goes to the document. A frame is held for two
    // minutes at most, so that a test that fails before the close cannot hang.
    void pass(std::int64_t frameNumber) {
        std::unique_lock lock(mutex_);
        if (open_ || held_ || frame_ != frameNumber) {
            return;
        }
        held_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(120), [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;         // with mutex_, for the fields below
    std::optional<std::int64_t> frame_;  // the frame to hold
    bool held_ = false;
    bool open_ = false;
};

// A real graph whose frames pass `gate` on their way to the document's sink; stop() opens it.
class GatedGraph : public kadrillo::test::ForwardingGraph, private decode::FrameSink {
  public:
    GatedGraph(std::unique_ptr<decode::MediaGraph> inner, std::shared_ptr<FrameGate> gate)
        : ForwardingGraph(std::move(inner)), gate_(std::move(gate)) {}
    ~GatedGraph() override { releaseInner(); }
    void setFrameSink(decode::FrameSink* sink) override {
        sink_ = sink;  // before the inner graph can deliver to this one
        inner_->setFrameSink(sink ? this : nullptr);
    }
    void stop() override {
        gate_->open();
        inner_->stop();
    }

  private:
    void onFrame(double sampleTime, std::int64_t frameNumber, const std::uint8_t* buffer,
                 int length) override {
        gate_->pass(frameNumber);
        sink_->onFrame(sampleTime, frameNumber, buffer, length);
    }

    const std::shared_ptr<FrameGate> gate_;
    decode::FrameSink* sink_ = nullptr;
};

// The file names in `dir` that start with `prefix`, sorted.
std::vector<std::string> namesStartingWith(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix)) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each of `names` (in `dir`) is frame k of `ref`, k being its place in the list.
void expectFramesInOrder(const fs::path& dir, const std::vector<std::string>& names,
                         const kadrillo::test::RawVideo& ref) {
    ASSERT_EQ(names.size(), ref.frames.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
        cv::Mat img = cv::imread((dir / names[k]).string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(img.empty()) << names[k];
        ASSERT_EQ(0, std::memcmp(img.data, ref.frames[k].data(), ref.frames[k].size()))
            << "file " << names[k] << " is not frame " << k;
    }
}

std::string raceClip() {
    return kadrillo::test::makeWithFfmpeg(
        "retire-300.avi", "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 300 -c:v mpeg4 -g 25");
}

// A sequence run, and the same video opened and run again while the first run is still
// writing: the running number goes on, so the second run's files follow the first run's, which
// stay as they were written; the second run's are exactly its frames in order, none doubled or
// skipped, and it reports its own count.
TEST_F(RealDoc, TwoRunsBackToBackKeepEachOthersFiles) {
    const fs::path video = dir / "clip.avi";
    fs::copy_file(raceClip(), video);
    job().outFilename = (dir / "s").string();
    job().outFormat = "png";
    open(video.string());
    doc->Execute(ID_CONVERT_SEQUENCE);
    doc->Execute(ID_ANALYSIS_START);
    ASSERT_TRUE(eventually([&] { return doc->SequenceFramesWritten() >= 20; }));
    // Files of the first run that are whole now (not those still under a temporary name); the
    // run goes on writing until it is retired.
    std::vector<std::string> ofFirst = namesStartingWith(dir, "s_");
    std::erase_if(ofFirst,
                  [](const std::string& name) { return name.find(".tmp-") != std::string::npos; });
    open(video.string());  // the first run is retired while it runs
    doc->Execute(ID_ANALYSIS_START);
    runToPause();
    doc->WaitForWrites();

    const kadrillo::test::RawVideo ref = kadrillo::test::referenceDecode(video.string());
    ASSERT_EQ(ref.frames.size(), 300u);
    EXPECT_EQ(prompter.all().back(), "Process finished. 300 frames total.");
    const std::vector<std::string> names = namesStartingWith(dir, "s_");
    ASSERT_GE(ofFirst.size(), 20u);
    ASSERT_GE(names.size(), ofFirst.size() + 300);
    // The first run's files were not written over: each is still frame n of its number n.
    for (const std::string& name : ofFirst) {
        const std::size_t n = static_cast<std::size_t>(std::stoi(name.substr(2, 6)));
        ASSERT_LT(n, ref.frames.size()) << name;
        const cv::Mat img = cv::imread((dir / name).string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(img.empty()) << name;
        EXPECT_EQ(0, std::memcmp(img.data, ref.frames[n].data(), ref.frames[n].size()))
            << name << " of the first run was written over";
    }
    // The second run's 300 files come last, its frames 0 to 299 in order.
    expectFramesInOrder(dir, std::vector<std::string>(names.end() - 300, names.end()), ref);
}

// A run retired while its streaming thread is inside the dispatch of a frame, with the sequence
// on: the next video's run begins meanwhile, and only then does the retired run's frame reach
// the point where the dispatch decides to write. It writes nothing; the new run's files are
// exactly its frames.
TEST_F(RealDoc, ARetiredRunWritesNothingOnceTheNextRunHasBegun) {
    const fs::path a = dir / "a.avi";
    const fs::path b = dir / "b.avi";
    fs::copy_file(raceClip(), a);
    fs::copy_file(raceClip(), b);
    job().outFormat = "png";  // no OUT_FILENAME: each video's files are named after it
    job().noScrub = 1;        // named by frame index; the dispatch asks for the position

    std::mutex m;
    std::condition_variable cv;
    bool armed = false;
    bool held = false;
    bool release = false;
    const auto hold = [&] {
        std::unique_lock lock(m);
        if (!armed) {
            return;
        }
        armed = false;  // one frame is held
        held = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(120), [&] { return release; });
    };
    auto letGo = [&] {
        {
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
    };
    doc = std::make_unique<CTesselDoc>(
        &view, &prompter,
        [&](const std::string& path, const decode::OpenControl& control) {
            decode::OpenResult r = decode::openMediaGraph(path, control);
            if (r.graph && path == a.string()) {
                r.graph = std::make_unique<HoldingGraph>(std::move(r.graph), hold);
            }
            return r;
        },
        &chooser);
    doc->exitProcess = [](int) { ADD_FAILURE() << "no batch job here"; };

    open(a.string());
    doc->Execute(ID_CONVERT_SEQUENCE);
    doc->Execute(ID_ANALYSIS_START);
    {
        std::unique_lock lock(m);
        armed = true;
        if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return held; })) {
            lock.unlock();
            letGo();
            FAIL() << "no frame of run a reached the dispatch";
        }
    }
    doc->WaitForWrites();  // run a's files decided before the hold
    const std::vector<std::string> ofABefore = namesStartingWith(dir, "a.avi_");

    open(b.string());  // retires run a, whose streaming thread is held in its dispatch
    doc->Execute(ID_ANALYSIS_START);
    letGo();  // run a's frame goes on to the dispatch's decision while run b plays
    runToPause();
    doc->WaitForWrites();
    doc.reset();  // the retired run's streaming thread has ended: all it would write is written

    EXPECT_EQ(namesStartingWith(dir, "a.avi_"), ofABefore)
        << "the retired run wrote a file after the next run began";
    const kadrillo::test::RawVideo ref = kadrillo::test::referenceDecode(b.string());
    const std::vector<std::string> ofB = namesStartingWith(dir, "b.avi_");
    ASSERT_EQ(ofB.size(), ref.frames.size());
    EXPECT_EQ(ofB.front(), "b.avi_000000.png");
    EXPECT_EQ(ofB.back(), "b.avi_000299.png");
    expectFramesInOrder(dir, ofB, ref);
}

TEST_F(RealDoc, BadVideosLeaveTheDocumentUsable) {
    const fs::path folder = dir / "a folder.avi";
    fs::create_directories(folder);
    const fs::path spaced = dir / "with blanks and ünïcode.avi";
    fs::copy_file(kadrillo::test::mediaPath(Media::AviMpeg4), spaced);
    for (const std::string& bad :
         {kadrillo::test::mediaPath(Media::Empty), kadrillo::test::mediaPath(Media::RandomBytes),
          kadrillo::test::mediaPath(Media::Truncated), kadrillo::test::mediaPath(Media::AudioOnly),
          folder.string(), (dir / "missing.avi").string()}) {
        prompter.messages.clear();
        doc->SetPathName(bad);
        doc->PrepareVideo();
        EXPECT_EQ(doc->State(), STATE_BUILDING) << bad;
        auto messages = prompter.all();
        ASSERT_EQ(messages.size(), 1u) << bad;
        EXPECT_NE(messages[0].find(fs::path(bad).filename().string()), std::string::npos)
            << messages[0];
    }
    open(spaced.string());
    doc->Execute(ID_ANALYSIS_START);
    runToPause();
    EXPECT_EQ(doc->CurrentFrame(), 47);
}

TEST_F(RealDoc, CommandsWhileFramesArrive) {
    // Toggles, steps and slider drags while the graph runs and while it is paused; another video
    // opened during a run; then the document closed during a conversion.
    const fs::path a = dir / "a.avi";
    const fs::path b = dir / "b.mp4";
    fs::copy_file(kadrillo::test::mediaPath(Media::AviMpeg4), a);
    fs::copy_file(kadrillo::test::mediaPath(Media::Mp4H264), b);
    // The second video's frames pass a gate, which holds one of the conversion's frames until
    // the document, closing, stops the graph.
    const auto gate = std::make_shared<FrameGate>();
    doc = std::make_unique<CTesselDoc>(
        &view, &prompter,
        [gated = b.string(), gate](const std::string& path, const decode::OpenControl& control) {
            decode::OpenResult r = decode::openMediaGraph(path, control);
            if (r.graph && path == gated) {
                r.graph = std::make_unique<GatedGraph>(std::move(r.graph), gate);
            }
            return r;
        },
        &chooser);
    doc->exitProcess = [](int) { ADD_FAILURE() << "no batch job here"; };
    job().outFilename = (dir / "seq").string();
    open(a.string());
    for (int round = 0; round < 3; ++round) {
        doc->Execute(ID_ANALYSIS_START);
        for (int i = 0; i < 20 && doc->State() == STATE_RUNNING; ++i) {
            doc->SignalFrameEvent();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (doc->State() == STATE_RUNNING) {
            doc->Execute(ID_ANALYSIS_PAUSE);
        }
        runToPause();
        for (int i = 0; i < 10; ++i) {
            doc->Execute(i % 2 ? ID_CONVERT_SEQUENCE : ID_CONVERT_AVI);
            doc->Execute(ID_FRAME_NEXT);
            doc->SeekToFrame(i * 4);  // a slider drag
            doc->Execute(ID_FRAME_PREV);
        }
        // Let the steps deliver their frames while the commands go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    doc->Execute(ID_ANALYSIS_START);
    open(b.string());  // another video while the first runs
    doc->Execute(ID_ANALYSIS_START);
    runToPause();
    EXPECT_EQ(doc->CurrentFrame(), 47) << "the second video ran to its end";

    // Close during a conversion: the AVI file is finished, readable, and holds every frame the
    // conversion was given. The close comes while frame 10 is held on its way: frames 0 to 9
    // have been through the dispatch, and the run goes on.
    if (doc->OutputMode() != OUTPUT_AVI) {
        doc->Execute(ID_CONVERT_AVI);
    }
    ASSERT_EQ(doc->OutputMode(), OUTPUT_AVI);
    constexpr std::int64_t kHeld = 10;
    gate->holdAt(kHeld);
    doc->Execute(ID_ANALYSIS_START);  // from frame 0, where switching AVI on put the graph
    ASSERT_TRUE(gate->waitHeld()) << "frame " << kHeld << " of the conversion never came";
    EXPECT_EQ(doc->State(), STATE_RUNNING);
    EXPECT_EQ(doc->AviFramesWritten(), kHeld);
    const std::size_t before = prompter.all().size();
    doc.reset();  // finishes the file, then stops the graph, which lets the held frame go
    {
        std::lock_guard lock(prompter.mutex);
        for (std::size_t k = before; k < prompter.messages.size(); ++k) {
            EXPECT_NE(prompter.kinds[k], MessageKind::Error) << prompter.messages[k];
        }
    }
    const fs::path file = dir / "b.mp4.avi";
    ASSERT_TRUE(fs::exists(file)) << "the interrupted conversion left no file";
    const kadrillo::test::RawVideo avi = kadrillo::test::referenceDecode(file.string());
    EXPECT_EQ(static_cast<std::int64_t>(avi.frames.size()), kHeld)
        << "the AVI file of the interrupted conversion reads back with every frame given to it";
    const kadrillo::test::RawVideo ref = kadrillo::test::referenceDecode(b.string());
    EXPECT_EQ(avi.width, ref.width);
    EXPECT_EQ(avi.height, ref.height);
}

}  // namespace
}  // namespace kadrillo::processing::test
