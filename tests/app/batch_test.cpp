// `kadrillo --batch` end to end on real test videos: the files it writes, each compared with the
// ffmpeg command line's decode of the same frame index, its messages and its exit codes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "app/batch_run.h"
#include "tests/support/run_program.h"
#include "tests/support/test_media.h"

namespace kadrillo::app {
namespace {

namespace fs = std::filesystem;
using test::Media;

using Output = test::ProgramResult;

Output runKadrillo(const std::string& arguments) {
    return test::runProgram(std::string(KADRILLO_EXE) + " " + arguments);
}

class BatchRun : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kadrillo_batch_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "out");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string job(const std::string& text) {
        fs::path p = dir_ / "job.txt";
        std::ofstream(p) << text;
        return test::shellQuote(p.string());
    }
    std::string stem() const { return (dir_ / "out" / "f").string(); }
    std::vector<std::string> written() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_ / "out")) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir_;
};

std::string name(const std::string& s, int i, const std::string& ext) {
    char text[32];
    std::snprintf(text, sizeof text, "_%06d.", i);
    return s + text + ext;
}

struct RangeCase {
    Media media;
    int first, last, skip;
    const char* format;
};

class BatchRange : public BatchRun, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(BatchRange, WritesExactlyTheFramesOfTheRange) {
    const RangeCase& c = GetParam();
    if (!test::canMake(c.media)) {
        GTEST_SKIP() << "this ffmpeg cannot make " << test::spec(c.media).name;
    }
    const std::string video = test::mediaPath(c.media);
    Output o = runKadrillo("--batch --quiet " +
                           job("FILE_IN " + video + "\nOUT_FILENAME " + stem() + "\nOUT_FORMAT " +
                               c.format + "\nFIRST_FRAME " + std::to_string(c.first) +
                               "\nLAST_FRAME " + std::to_string(c.last) + "\nNUM_SKIP " +
                               std::to_string(c.skip) + "\nMODE 1\n"));
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out,
              "Finished processing frames specified in the Extract txt file. Shutting down!\n");
    EXPECT_EQ(o.err, "") << "--quiet prints nothing on standard error";

    std::vector<std::string> expected;
    for (int i = c.first; i <= c.last; i += c.skip) {
        expected.push_back(name("f", i, c.format));
    }
    ASSERT_EQ(written(), expected);

    test::RawVideo ref = test::referenceDecode(video);
    for (int i = c.first; i <= c.last; i += c.skip) {
        cv::Mat img =
            cv::imread((dir_ / "out" / name("f", i, c.format)).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(img.cols, ref.width);
        ASSERT_EQ(img.rows, ref.height);
        ASSERT_EQ(img.type(), CV_8UC3);
        const auto& frame = ref.frames.at(static_cast<std::size_t>(i));
        bool same = true;
        for (int y = 0; y < img.rows && same; ++y) {
            same =
                std::memcmp(img.ptr(y), frame.data() + static_cast<std::size_t>(y) * ref.width * 3,
                            static_cast<std::size_t>(ref.width) * 3) == 0;
        }
        EXPECT_TRUE(same) << "file of frame " << i << " differs from ffmpeg's frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BatchRange,
                         ::testing::Values(RangeCase{Media::AviMpeg4, 10, 20, 5, "bmp"},
                                           RangeCase{Media::Mp4H264, 13, 40, 9, "png"},
                                           RangeCase{Media::MpgVob, 25, 31, 3, "png"},
                                           RangeCase{Media::MkvH264OpenGop, 0, 3, 1, "bmp"}),
                         [](const auto& p) {
                             return std::to_string(p.index) + "_" + p.param.format;
                         });

// Without LAST_FRAME, or with the video's own last frame as LAST_FRAME, the run reaches every frame
// asked for: the report names the count and the last frame written, never a frame "before" which
// the video ended.
TEST_F(BatchRun, RunToTheEndReportsTheLastFrameWritten) {
    const std::string video = test::mediaPath(Media::AviMpeg4);  // 48 frames
    struct Case {
        std::string range;
        std::string report;
        std::size_t files;
    } cases[] = {
        {"FIRST_FRAME 40", "The video ended; 8 frames written, the last frame 47.\n", 8},
        {"FIRST_FRAME 40 LAST_FRAME 47 NUM_SKIP 3",
         "The video ended; 3 frames written, the last frame 46.\n", 3},
        {"FIRST_FRAME 48", "The video ended; 0 frames written.\n", 0},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out");
        Output o = runKadrillo("--batch --quiet " + job("FILE_IN " + video + " OUT_FILENAME " +
                                                        stem() + " " + c.range + " MODE 1\n"));
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(o.out, c.report) << c.range;
        EXPECT_EQ(written().size(), c.files) << c.range;
    }
}

// A whole headless run over real-world streams: exactly one file per frame, 0..N-1, each equal to
// ffmpeg's decode of that frame (turned upright as ffmpeg turns it).
class WholeRun : public BatchRun, public ::testing::WithParamInterface<Media> {};

TEST_P(WholeRun, WritesEveryFrameOnceEqualToFfmpegs) {
    if (!test::canMake(GetParam())) {
        GTEST_SKIP() << "this ffmpeg cannot make " << test::spec(GetParam()).name;
    }
    const std::string video = test::mediaPath(GetParam());
    const test::RawVideo ref = test::referenceDecode(video);
    const int n = static_cast<int>(ref.frames.size());
    Output o = runKadrillo("--batch --quiet " + job("FILE_IN " + video + " OUT_FILENAME " + stem() +
                                                    " OUT_FORMAT png MODE 1\n"));
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, "The video ended; " + std::to_string(n) + " frames written, the last frame " +
                         std::to_string(n - 1) + ".\n");
    std::vector<std::string> expected;
    for (int i = 0; i < n; ++i) {
        expected.push_back(name("f", i, "png"));
    }
    ASSERT_EQ(written(), expected);
    int wrong = 0;
    for (int i = 0; i < n; ++i) {
        cv::Mat img =
            cv::imread((dir_ / "out" / name("f", i, "png")).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(img.cols, ref.width);
        ASSERT_EQ(img.rows, ref.height);
        ASSERT_TRUE(img.isContinuous());
        if (std::memcmp(img.data, ref.frames[static_cast<std::size_t>(i)].data(),
                        ref.frames[static_cast<std::size_t>(i)].size()) != 0 &&
            ++wrong <= 3) {
            ADD_FAILURE() << "file of frame " << i << " differs from ffmpeg's frame " << i;
        }
    }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Media, WholeRun,
                         ::testing::Values(Media::VariableRate, Media::Rotate90, Media::Rotate270,
                                           Media::TurnHflip, Media::TurnTranspose,
                                           Media::Anamorphic, Media::Hevc, Media::Vp9, Media::Av1,
                                           Media::H264TenBit, Media::H264FullRange, Media::H264Avi,
                                           Media::TwoVideoStreams),
                         [](const auto& p) {
                             std::string n = test::spec(p.param).name;
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

TEST_F(BatchRun, RangeBeyondTheEndEndsCleanlyWithTheCount) {
    const std::string video = test::mediaPath(Media::AviMpeg4);  // 48 frames
    Output o = runKadrillo("--batch " + job("FILE_IN " + video + " OUT_FILENAME " + stem() +
                                            " FIRST_FRAME 40 LAST_FRAME 500 NUM_SKIP 4 MODE 1\n"));
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, "The video ended before frame 500; 2 frames written.\n");
    EXPECT_EQ(written(), (std::vector<std::string>{"f_000040.bmp", "f_000044.bmp"}));
    EXPECT_NE(o.err.find("frame"), std::string::npos) << "progress is shown without --quiet";
}

TEST_F(BatchRun, VerifiedSavesPassForPngAndEndWithAReportForJpg) {
    const std::string video = test::mediaPath(Media::AviMpeg4);
    Output o = runKadrillo("--batch --quiet " +
                           job("FILE_IN " + video + " OUT_FILENAME " + stem() +
                               " OUT_FORMAT png FIRST_FRAME 3 LAST_FRAME 4 DOUBLECHECKSAVED 1 "
                               "MODE 1\n"));
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(written(), (std::vector<std::string>{"f_000003.png", "f_000004.png"}));

    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    o = runKadrillo("--batch --quiet " +
                    job("FILE_IN " + video + " OUT_FILENAME " + stem() +
                        " OUT_FORMAT jpg FIRST_FRAME 3 LAST_FRAME 4 DOUBLECHECKSAVED 1 MODE 1\n"));
    EXPECT_EQ(o.exitCode, kExitOutputFailed);
    EXPECT_NE(o.err.find("f_000003.jpg"), std::string::npos) << o.err;
    EXPECT_EQ(written(), std::vector<std::string>{"f_000003.jpg"}) << "the file stays, complete";
}

TEST_F(BatchRun, FailuresNameTheFileAndExitNonZero) {
    const std::string video = test::mediaPath(Media::AviMpeg4);
    struct Case {
        std::string jobText;  // empty: no job file at all
        int exitCode;
        std::string inError;
    } cases[] = {
        {"", kExitJobUnreadable, "job.txt"},
        {"MODE 1 LAST_FRAME 3\n", kExitJobInvalid, "FILE_IN"},
        {"FILE_IN " + video + " LAST_FRAME 3\n", kExitJobInvalid, "MODE 1"},
        {"FILE_IN " + (dir_ / "missing.avi").string() + " MODE 1 LAST_FRAME 3\n",
         kExitVideoUnusable, "missing.avi"},
        {"FILE_IN " + test::mediaPath(Media::AudioOnly) + " MODE 1 LAST_FRAME 3\n",
         kExitVideoUnusable, "No video stream found!"},
        {"FILE_IN " + video + " OUT_FILENAME " + (dir_ / "nowhere" / "f").string() +
             " MODE 1 LAST_FRAME 3\n",
         kExitOutputFailed, "f_000000.bmp"},
        {"FILE_IN " + video + " OUT_FILENAME " + stem() + " OUT_FORMAT xyz MODE 1 LAST_FRAME 3\n",
         kExitOutputFailed, "f_000000.xyz"},
    };
    for (const auto& c : cases) {
        fs::remove(dir_ / "job.txt");
        std::string jobArg =
            c.jobText.empty() ? test::shellQuote((dir_ / "job.txt").string()) : job(c.jobText);
        Output o = runKadrillo("--batch --quiet " + jobArg);
        EXPECT_EQ(o.exitCode, c.exitCode) << c.jobText << "\n" << o.err;
        EXPECT_NE(o.err.find(c.inError), std::string::npos) << c.jobText << "\n" << o.err;
    }
    EXPECT_TRUE(written().empty());
}

TEST_F(BatchRun, DryRunPrintsTheVideosMeasures) {
    const std::string video = test::mediaPath(Media::AviMpeg4);
    Output o = runKadrillo("--batch --dry-run " + job("FILE_IN " + video + "\n"));
    EXPECT_EQ(o.exitCode, 0) << o.err;
    const std::string tail = o.out.substr(o.out.find("width:"));
    EXPECT_EQ(tail,
              "width: 176\nheight: 144\nframeCount: 48\nduration: 19200000\n"
              "streamFrameRate: 25\nframePositions: yes\nvariableRate: no\nrotation: 0\n"
              "mirrored: no\npixelAspect: 1:1\ncodec: mpeg4\n");
}

// What real footage brings, seen in the measures: a variable rate, a turn, non-square pixels.
TEST_F(BatchRun, DryRunTellsRateTurnAndPixelAspect) {
    struct Case {
        Media media;
        std::string lines;
    } cases[] = {
        {Media::VariableRate, "width: 176\nheight: 144\nframeCount: 79\n"},
        {Media::VariableRate, "framePositions: yes\nvariableRate: yes\nrotation: 0\n"},
        {Media::Rotate90, "width: 144\nheight: 176\n"},
        {Media::Rotate90, "rotation: 270\nmirrored: no\npixelAspect: 1:1\ncodec: h264\n"},
        {Media::TurnHflip, "rotation: 0\nmirrored: yes\n"},
        {Media::Anamorphic, "rotation: 0\nmirrored: no\npixelAspect: 16:11\n"},
    };
    for (const Case& c : cases) {
        Output o = runKadrillo("--batch --dry-run " + job("FILE_IN " + test::mediaPath(c.media)));
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_NE(o.out.find(c.lines), std::string::npos) << o.out;
    }
}

}  // namespace
}  // namespace kadrillo::app
