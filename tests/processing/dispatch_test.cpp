// The per-frame dispatch: display hand-off, batch rules and the output modes.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "doc_fixture.h"
#include "outputs/compressor_choice.h"
#include "outputs/encoder_pool.h"
#include "tests/support/file_size_limit.h"

namespace kadrillo::processing::test {
namespace {

std::vector<std::string> filesIn(const std::filesystem::path& dir, const std::string& ext) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ext) {
            names.push_back(e.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Which graphs give deep frames: a batch job's png and tiff files only, as OUT_DEPTH says. The
// window's sequences, snapshots and AVI files (no batch job), and every other format, stay 8-bit.
TEST(DeepPixelsFor, OnlyABatchJobsPngAndTiffFiles) {
    struct Case {
        std::int32_t mode;
        const char* format;
        std::int32_t depth;
        decode::DeepPixels expected;
    } cases[] = {
        {1, "png", 0, decode::DeepPixels::WhenDeep}, {1, "TIFF", 0, decode::DeepPixels::WhenDeep},
        {1, "tif", 16, decode::DeepPixels::Always},  {1, "png", 8, decode::DeepPixels::Never},
        {1, "bmp", 0, decode::DeepPixels::Never},    {1, "jpg", 0, decode::DeepPixels::Never},
        {1, "ppm", 0, decode::DeepPixels::Never},    {0, "png", 0, decode::DeepPixels::Never},
        {0, "png", 16, decode::DeepPixels::Never},   {2, "tiff", 16, decode::DeepPixels::Never},
    };
    EXPECT_EQ(DeepPixelsFor(nullptr), decode::DeepPixels::Never);
    for (const Case& c : cases) {
        ExtractSettings job;
        job.mode = c.mode;
        job.outFormat = c.format;
        job.outDepth = c.depth;
        EXPECT_EQ(DeepPixelsFor(&job), c.expected)
            << "MODE " << c.mode << " OUT_FORMAT " << c.format << " OUT_DEPTH " << c.depth;
    }
}

struct BatchCase {
    const char* name;
    int first, last, skip;
    std::vector<std::string> files;
};

const BatchCase kBatch[] = {
    {"step5", 10, 20, 5, {"b_000010.bmp", "b_000015.bmp", "b_000020.bmp"}},
    {"negative_step", 10, 20, -5, {"b_000010.bmp", "b_000015.bmp", "b_000020.bmp"}},
    {"zero_step_is_every_frame", 18, 20, 0, {"b_000018.bmp", "b_000019.bmp", "b_000020.bmp"}},
    {"single_frame", 20, 20, 1, {"b_000020.bmp"}},
};

class Batch : public DocTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(Batch, WritesTheSelectedFramesAndEndsBeyondTheRange) {
    const BatchCase& c = GetParam();
    job().mode = 1;
    job().firstFrame = c.first;
    job().lastFrame = c.last;
    job().numSkip = c.skip;
    job().outFilename = (dir / "b").string();
    open();
    doc->OnConvertSequence();  // output modes have no effect in a batch job
    doc->Execute(ID_ANALYSIS_START);
    for (int k = 0; k <= 21; ++k) {
        deliverFrame(k);
        if (k <= 20) {
            EXPECT_TRUE(exitCodes.empty()) << "ended early at frame " << k;
        }
    }
    EXPECT_EQ(filesIn(dir, ".bmp"), c.files);
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(prompter.all().back(),
              "Finished processing frames specified in the Extract txt file. Shutting down!");
    EXPECT_EQ(doc->BatchFramesWritten(), static_cast<std::int64_t>(c.files.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, Batch, ::testing::ValuesIn(kBatch),
                         [](const auto& p) { return std::string(p.param.name); });

// The frame the open cues (frame 0, shown while the video waits for Start) is not one of the
// run's: a job that starts at frame 0 is given that frame again when it starts, and encodes and
// writes it once.
TEST_F(DocTest, AJobThatStartsAtFrameZeroWritesItOnce) {
    std::mutex mutex;
    std::vector<std::int64_t> encoded;
    doc->SetEncoderWorkers(1, [&](const outputs::ImageFile& f) {
        std::lock_guard lock(mutex);
        encoded.push_back(f.frameIndex);
    });
    job().mode = 1;
    job().firstFrame = 0;
    job().lastFrame = 2;
    job().outFilename = (dir / "b").string();
    open();
    deliverFrame(0);  // the open's cue
    doc->Execute(ID_ANALYSIS_START);
    for (int k = 0; k <= 3; ++k) {
        deliverFrame(k);
    }
    doc->WaitForWrites();
    EXPECT_EQ(filesIn(dir, ".bmp"),
              (std::vector<std::string>{"b_000000.bmp", "b_000001.bmp", "b_000002.bmp"}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(encoded, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(exitCodes, std::vector<int>{0});
}

// A job that picks its frames, on a graph that cannot keep to targets (it delivers whatever frames
// come, as the fake does): the dispatch writes only the targets, names those that never came,
// and ends the run after the last, with the message of its kind.
TEST_F(DocTest, TargetsAreWrittenWhateverFramesTheGraphDelivers) {
    const struct {
        const char* name;
        bool list;                   // a FRAME_LIST job; else a step job (NUM_SKIP 4)
        bool endsAtLast;             // the run ends after the last target
        std::vector<int> delivered;  // frames the graph gives after the run starts
        std::vector<std::string> files;
        std::vector<std::string> messages;
        std::vector<int> exits;
    } rows[] = {
        {"every frame",
         true,
         true,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
         {"b_000003.bmp", "b_000007.bmp", "b_000012.bmp"},
         {},
         {0}},
        {"only the targets",
         true,
         true,
         {3, 7, 12},
         {"b_000003.bmp", "b_000007.bmp", "b_000012.bmp"},
         {},
         {0}},
        {"one passed over",
         true,
         true,
         {3, 12},
         {"b_000003.bmp", "b_000012.bmp"},
         {"frame 7 cannot be decoded"},
         {0}},
        {"the video ends first", true, true, {3, 7}, {"b_000003.bmp", "b_000007.bmp"}, {}, {}},
        {"a step inside the video",
         false,
         true,
         {3, 7, 11},
         {"b_000003.bmp", "b_000007.bmp", "b_000011.bmp"},
         {"Finished processing frames specified in the Extract txt file. Shutting down!"},
         {0}},
        {"a step to the video's end",
         false,
         false,
         {3, 7, 11, 12, 13},
         {"b_000003.bmp", "b_000007.bmp", "b_000011.bmp"},
         {},
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        exitCodes.clear();
        job() = ExtractSettings{};
        job().mode = 1;
        job().outFilename = (dir / "b").string();
        if (row.list) {
            job().frameList = "frames.txt";
        } else {
            job().firstFrame = 3;
            job().lastFrame = 11;
            job().numSkip = 4;
        }
        open();
        const std::size_t before = prompter.all().size();
        ASSERT_TRUE(doc->SetBatchTargets(std::make_shared<const std::vector<std::int64_t>>(
                                             row.list ? std::vector<std::int64_t>{3, 7, 12}
                                                      : std::vector<std::int64_t>{3, 7, 11}),
                                         row.endsAtLast));
        doc->Execute(ID_ANALYSIS_START);
        for (const int k : row.delivered) {
            deliverFrame(k);
        }
        doc->WaitForWrites();
        EXPECT_EQ(filesIn(dir, ".bmp"), row.files);
        const std::vector<std::string> all = prompter.all();
        const std::vector<std::string> messages(all.begin() + static_cast<std::ptrdiff_t>(before),
                                                all.end());
        EXPECT_EQ(messages, row.messages);
        EXPECT_EQ(exitCodes, row.exits);
        // The targets the graph never gave, for the run's end to name.
        if (row.delivered.back() < (row.list ? 12 : 11)) {
            EXPECT_FALSE(doc->BatchTargetsLeft().empty());
        } else {
            EXPECT_TRUE(doc->BatchTargetsLeft().empty());
        }
    }
}

// A variable-rate stream: 30 fps, then 10 fps. Where the graph numbers frames its number is the
// index (the sample-time formula would skip and double indices); a media-time graph keeps the
// formula.
TEST_F(DocTest, FramesAreIndexedByTheGraphsNumberWhereItCountsFrames) {
    script.frameDuration = 8;          // 8 frames ...
    script.mediaDuration = 4'666'667;  // ... over 0.47 s: a mean of 17 fps
    job().mode = 1;
    job().firstFrame = 0;
    job().outFilename = (dir / "b").string();
    open();
    doc->Execute(ID_ANALYSIS_START);
    const double times[] = {0.0, 1 / 30.0, 2 / 30.0, 3 / 30.0, 4 / 30.0, 0.2333, 0.3333, 0.4333};
    std::vector<std::int32_t> indices;
    for (int k = 0; k < 8; ++k) {
        doc->SignalFrameEvent();
        fake->deliver(times[k], k);
        indices.push_back(static_cast<std::int32_t>(doc->CurrentFrame()));
    }
    EXPECT_EQ(indices, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(view.shown().back(), 7);
    doc->WaitForWrites();
    EXPECT_EQ(
        filesIn(dir, ".bmp"),
        (std::vector<std::string>{"b_000000.bmp", "b_000001.bmp", "b_000002.bmp", "b_000003.bmp",
                                  "b_000004.bmp", "b_000005.bmp", "b_000006.bmp", "b_000007.bmp"}));

    script.frameFormat = false;
    open("media_time.avi");
    fake->deliver(0.4333, decode::kUnnumbered);
    // 13 frames at the job's 29.97 fps over 0.47 s: trunc(13 * 0.4333 / 0.4666667 + 0.5)
    EXPECT_EQ(doc->CurrentFrame(), 12);
}

TEST_F(DocTest, BatchWriteFailureIsReportedOnce) {
    job().mode = 1;
    job().firstFrame = 0;
    job().lastFrame = 10;
    job().outFilename = (dir / "missing-folder" / "b").string();
    open();
    doc->Execute(ID_ANALYSIS_START);
    for (int k = 0; k < 5; ++k) {
        deliverFrame(k);
    }
    doc->WaitForWrites();  // the encoders report what failed
    auto messages = prompter.all();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("b_000000.bmp"), std::string::npos) << messages[0];
    EXPECT_EQ(prompter.kinds[0], MessageKind::Error);
}

TEST_F(DocTest, DisplayGetsOneFramePerTickAndAlwaysTheLast) {
    open();  // 250 frames; the build signals the display once
    doc->Execute(ID_ANALYSIS_START);
    for (int k = 0; k < 250; ++k) {
        if (k == 100) {
            doc->SignalFrameEvent();  // one timer tick
        }
        deliverFrame(k);
    }
    EXPECT_EQ(view.shown(), (std::vector<std::int32_t>{0, 100, 249}));
    EXPECT_EQ(view.imageLengths.size(), 3u);
    EXPECT_EQ(view.imageLengths[0], 64 * 3 * 48);
}

TEST_F(DocTest, SequenceNumbersFilesAcrossSequences) {
    job().outFilename = (dir / "s").string();
    job().outFormat = "png";
    open();
    doc->Execute(ID_CONVERT_SEQUENCE);
    doc->Execute(ID_ANALYSIS_START);
    deliverFrame(0);
    deliverFrame(1);
    doc->Execute(ID_ANALYSIS_PAUSE);
    doc->OnAnalysisFinished(view.nextReport());
    doc->Execute(ID_CONVERT_SEQUENCE);  // off
    deliverFrame(2);                    // not written
    doc->Execute(ID_CONVERT_SEQUENCE);  // on again: numbering goes on
    deliverFrame(0);
    doc->WaitForWrites();
    // The running number is the run's: it starts at 0 and goes on across its sequences.
    EXPECT_EQ(filesIn(dir, ".png"),
              (std::vector<std::string>{"s_000000.png", "s_000001.png", "s_000002.png"}));
}

// A scripted graph whose currentPosition() holds the thread that asks until the test lets it
// go: the dispatch of a NO_SCRUB sequence asks for it after its first check of the run and before
// it decides to write. Its destruction waits until the test says that thread has left: a fake,
// unlike the real graph, does not join a streaming thread of its own.
class HoldingFake : public decode::FakeMediaGraph {
  public:
    using FakeMediaGraph::FakeMediaGraph;
    ~HoldingFake() override {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return left; });
    }
    std::int64_t currentPosition() const override {
        {
            std::unique_lock lock(m);
            if (armed) {
                armed = false;
                held = true;
                cv.notify_all();
                cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
            }
        }
        return FakeMediaGraph::currentPosition();
    }
    // Test side.
    bool waitHeld() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return held; });
    }
    // Notifies under the lock: once `left` is set the destructor may run, and it must not destroy
    // the condition variable while this still notifies it.
    void set(bool& flag) {
        std::lock_guard lock(m);
        flag = true;
        cv.notify_all();
    }

    mutable std::mutex m;
    mutable std::condition_variable cv;
    mutable bool armed = true;
    mutable bool held = false;
    bool released = false;
    bool left = false;
};

// The streaming thread of a run is inside the dispatch of a frame when the next video's run
// begins (the user opened it, and the first run was retired); only then does that frame reach the
// point where the dispatch decides to write. It writes nothing: files of the retired run would
// land among the new run's.
TEST_F(DocTest, ARunRetiredDuringADispatchWritesNothingAfterwards) {
    job().noScrub = 1;  // named by index: the dispatch asks the graph for its position
    HoldingFake* held = nullptr;
    doc = std::make_unique<CTesselDoc>(
        &view, &prompter, [&](const std::string& path, const decode::OpenControl& control) {
            if (path.find("a.avi") == std::string::npos) {
                return scriptedOpener()(path, control);
            }
            auto g = std::make_unique<HoldingFake>(script.width, script.height);
            g->setDuration(decode::TimeFormat::MediaTime, script.mediaDuration);
            g->setDuration(decode::TimeFormat::Frame, script.frameDuration);
            held = g.get();
            fake = g.get();
            decode::OpenResult r;
            r.graph = std::move(g);
            return r;
        });
    doc->exitProcess = [this](int code) { exitCodes.push_back(code); };
    open("a.avi");
    doc->Execute(ID_CONVERT_SEQUENCE);
    doc->Execute(ID_ANALYSIS_START);
    HoldingFake* a = held;
    std::thread streaming([a] { a->deliver(1 / 25.0); });
    ASSERT_TRUE(a->waitHeld());
    open("b.avi");  // retires run a while its frame is held
    doc->Execute(ID_ANALYSIS_START);
    a->set(a->released);
    streaming.join();
    a->set(a->left);  // run a's graph may go now
    for (int k = 1; k <= 3; ++k) {
        fake->setCurrentPosition(k);  // run b's frames, named by their positions
        deliverFrame(k);
    }
    doc->WaitForWrites();
    EXPECT_EQ(
        filesIn(dir, ".bmp"),
        (std::vector<std::string>{"b.avi_000001.bmp", "b.avi_000002.bmp", "b.avi_000003.bmp"}));
}

// Counts the compressor questions; answers "nothing chosen" (uncompressed frames).
class CountingChooser : public outputs::CompressorChooser {
  public:
    std::optional<outputs::CompressorChoice> choose(
        const std::vector<outputs::AviCompressor>&) override {
        ++questions;
        return std::nullopt;
    }
    int questions = 0;
};

TEST_F(DocTest, AviConversionFinishesWhenSwitchedOffStoppedOrAtTheLastFrame) {
    CountingChooser chooser;
    doc = std::make_unique<CTesselDoc>(&view, &prompter, scriptedOpener(), &chooser);
    open("clip.avi");
    const auto avi = dir / "clip.avi.avi";
    doc->Execute(ID_CONVERT_AVI);  // on while paused: frame 0 comes at once
    deliverFrame(0);
    doc->Execute(ID_ANALYSIS_START);
    deliverFrame(1);
    deliverFrame(2);
    doc->Execute(ID_ANALYSIS_PAUSE);
    doc->OnAnalysisFinished(view.nextReport());
    EXPECT_TRUE(prompter.all().empty());
    doc->Execute(ID_CONVERT_AVI);  // off while paused: finished at once
    EXPECT_EQ(prompter.all(), std::vector<std::string>{"3 frames processed"});
    EXPECT_EQ(doc->OutputMode(), OUTPUT_NONE);
    ASSERT_TRUE(std::filesystem::exists(avi));
    const auto firstSize = std::filesystem::file_size(avi);

    // On again: a new file from frame 0, with the compressor asked again; frame 0 once.
    doc->Execute(ID_CONVERT_AVI);
    deliverFrame(0);
    doc->Execute(ID_ANALYSIS_START);
    deliverFrame(1);
    doc->Execute(ID_ANALYSIS_STOP);  // Stop finishes it too
    EXPECT_EQ(prompter.all().back(), "2 frames processed");
    EXPECT_EQ(doc->OutputMode(), OUTPUT_NONE);
    EXPECT_EQ(chooser.questions, 2);
    EXPECT_LT(std::filesystem::file_size(avi), firstSize);

    // A conversion reaching the last frame finishes by itself.
    open("clip.avi");
    doc->Execute(ID_CONVERT_AVI);
    doc->Execute(ID_ANALYSIS_START);
    for (int k = 247; k < 250; ++k) {
        deliverFrame(k);
    }
    EXPECT_EQ(prompter.all().back(), "3 frames processed");
    EXPECT_EQ(doc->OutputMode(), OUTPUT_NONE);
    EXPECT_EQ(chooser.questions, 3);
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

TEST_F(DocTest, SequenceOfEachVideoIsNamedAfterItWhenTheJobNamesNone) {
    std::filesystem::create_directories(dir / "b");
    open("a.avi");
    doc->Execute(ID_CONVERT_SEQUENCE);
    deliverFrame(0);
    doc->SetPathName((dir / "b" / "b.wmv").string());
    doc->PrepareVideo();
    doc->OnAnalysisFinished(view.nextReport());
    fake->deliver(0.0);  // still converting: frame 0 of the second video
    doc->WaitForWrites();
    const auto a = filesIn(dir, ".bmp");
    const auto b = filesIn(dir / "b", ".bmp");
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].rfind("a.avi_", 0), 0u) << a[0];
    // The running number goes on across the videos: the document's, not a run's.
    EXPECT_EQ(a[0], "a.avi_000000.bmp");
    EXPECT_EQ(b[0], "b.wmv_000001.bmp");
}

// A conversion switched on while a frame is in the dispatch (the user's click lands there): the
// switch seeks to frame 0, so that frame is shown but not written, and frame 0 goes in once.
TEST_F(DocTest, ConversionSwitchedOnDuringADispatchTakesEachFrameOnce) {
    script.frameDuration = 5;
    script.mediaDuration = 2000000;  // 5 frames at 25 fps
    job().outFilename = (dir / "s").string();
    for (int command : {ID_CONVERT_AVI, ID_CONVERT_SEQUENCE}) {
        open("clip.avi");
        bool click = true;
        view.onFrameNumber = [&](std::int32_t) {
            if (std::exchange(click, false)) {
                EXPECT_TRUE(doc->Execute(command));
            }
        };
        deliverFrame(0);  // the frame the video opened on, still in the dispatch at the click
        EXPECT_EQ(view.shown().back(), 0) << "shown all the same";
        deliverFrame(0);  // the frame the switch sought
        doc->Execute(ID_ANALYSIS_START);
        for (int k = 1; k < 5; ++k) {
            deliverFrame(k);
        }
        doc->Execute(ID_ANALYSIS_PAUSE);
        doc->OnAnalysisFinished(view.nextReport());
    }
    doc->WaitForWrites();  // the sequence's images are written by the encoders
    EXPECT_EQ(prompter.all(), std::vector<std::string>{"5 frames processed"});
    EXPECT_EQ(filesIn(dir, ".bmp").size(), 5u);
}

TEST_F(DocTest, AviFileThatCannotBeMadeIsReportedAndSwitchedOff) {
    doc->SetPathName((dir / "no-such-folder" / "clip.avi").string());
    doc->PrepareVideo();
    ASSERT_EQ(doc->State(), STATE_PAUSED);
    doc->Execute(ID_CONVERT_AVI);
    doc->Execute(ID_ANALYSIS_START);
    deliverFrame(0);
    deliverFrame(1);
    auto messages = prompter.all();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].substr(0, messages[0].find('\n')), "error in AVI file");
    EXPECT_EQ(doc->OutputMode(), OUTPUT_NONE);
}

TEST_F(DocTest, ANewBuildFinishesAnOpenAviFile) {
    open("clip.avi");
    doc->Execute(ID_CONVERT_AVI);
    doc->Execute(ID_ANALYSIS_START);
    deliverFrame(0);
    deliverFrame(1);
    open("other.avi");  // the first file is closed with its graph
    doc.reset();        // waits for the retired graph's release
    EXPECT_TRUE(std::filesystem::exists(dir / "clip.avi.avi"));
    EXPECT_GT(std::filesystem::file_size(dir / "clip.avi.avi"), 2u * 64 * 48 * 3);
}

// A conversion on a disk that fills up: early (frames cannot be written) or at the end (every
// frame goes in, the file cannot be finished). Either way the user is told, once and as an error,
// which file failed and why; "frames processed" never appears; the conversion is off; no file
// of it is left, and the file of an earlier conversion of the video keeps its place. Each run is
// made in a child process whose files cannot grow past the limit.
TEST_F(DocTest, AviConversionOnAFullDiskIsReportedAndLeavesNoFile) {
    // Converts frames 0..39 (360 KiB, more than the muxer keeps in memory) and stops; reports the
    // messages, the mode and the files left.
    const auto convert = [&](std::ostream& out) {
        open("clip.avi");
        doc->Execute(ID_CONVERT_AVI);
        doc->Execute(ID_ANALYSIS_START);
        for (int k = 0; k < 40; ++k) {
            deliverFrame(k);
        }
        doc->Execute(ID_ANALYSIS_STOP);  // finishes a conversion still on
        for (const std::string& m : prompter.all()) {
            out << "message " << m << '\n';
        }
        std::lock_guard lock(prompter.mutex);
        const bool errors = std::find(prompter.kinds.begin(), prompter.kinds.end(),
                                      MessageKind::Error) != prompter.kinds.end();
        out << "errors " << errors << "\nmode " << doc->OutputMode() << '\n';
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            out << "left " << e.path().filename().string() << ' ' << e.file_size() << '\n';
        }
        doc.reset();  // its threads are joined before the child ends (a leak to ThreadSanitizer)
    };
    // With room: the file, and its size.
    const std::string fits =
        kadrillo::test::reportFromLimitedChild(kadrillo::test::kNoFileSizeLimit, convert);
    ASSERT_NE(fits.find("message 40 frames processed\n"), std::string::npos) << fits;
    const std::size_t at = fits.find("left clip.avi.avi ");
    ASSERT_NE(at, std::string::npos) << fits;
    const std::uint64_t whole = std::stoull(fits.substr(at + 18));

    for (const std::uint64_t limit : {std::uint64_t{16384}, whole - 1}) {
        SCOPED_TRACE(limit);
        const std::string full = kadrillo::test::reportFromLimitedChild(limit, convert);
        EXPECT_EQ(full.find("message error in AVI file\n"), 0u) << full;
        EXPECT_NE(full.find((dir / "clip.avi.avi").string()), std::string::npos) << full;
        EXPECT_NE(full.find(std::strerror(EFBIG)), std::string::npos) << full;
        EXPECT_EQ(full.find("processed"), std::string::npos) << full;
        EXPECT_EQ(full.find("\nmessage "), std::string::npos) << "one message: " << full;
        EXPECT_NE(full.find("errors 1\nmode " + std::to_string(OUTPUT_NONE) + "\n"),
                  std::string::npos)
            << full;
        // The file of the conversion that had room is left as it was, and nothing else.
        EXPECT_EQ(full.find("left "),
                  full.find("left clip.avi.avi " + std::to_string(whole) + "\n"))
            << full;
        EXPECT_EQ(full.find("left ", full.find("left ") + 1), std::string::npos) << full;
    }
}

}  // namespace
}  // namespace kadrillo::processing::test
