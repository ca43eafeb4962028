// `kadrillo --batch` end to end on real test videos: the files it writes, each compared with the
// ffmpeg command line's decode of the same frame index, its messages and its exit codes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <sstream>

#include "app/batch_run.h"
#include "settings/extract_settings.h"
#include "tests/support/folder_contents.h"
#include "tests/support/run_program.h"
#include "tests/support/test_media.h"

namespace kadrillo::app {
namespace {

namespace fs = std::filesystem;
using test::Media;

using Output = test::ProgramResult;

// `environment`: assignments put before the command, each followed by a blank.
Output runKadrillo(const std::string& arguments, const std::string& environment = "") {
    return test::runProgram(environment + std::string(KADRILLO_EXE) + " " + arguments);
}

std::string name(const std::string& s, int i, const std::string& ext) {
    char text[32];
    std::snprintf(text, sizeof text, "_%06d.", i);
    return s + text + ext;
}

// The manifest's first three columns (frame, seconds, file; plain names, no quoting), line by
// line: the columns that follow are the stream's, checked against ffprobe in
// manifest_test.cpp.
std::string firstColumns(const std::string& csv) {
    std::istringstream in(csv);
    std::string line, kept;
    while (std::getline(in, line)) {
        std::size_t at = line.find(',');
        at = at == std::string::npos ? at : line.find(',', at + 1);
        at = at == std::string::npos ? at : line.find(',', at + 1);
        kept += line.substr(0, at) + "\n";
    }
    return kept;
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
    // The names of a whole run's `n` png files: f_000000.png to the last, one a frame.
    static std::vector<std::string> wholeRun(int n) {
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) {
            names.push_back(name("f", i, "png"));
        }
        return names;
    }
    // The png files f_000000.png... of a whole run, each equal to the reference frame of its
    // number.
    void expectFilesAreTheReference(const test::RawVideo& ref) const {
        std::vector<int> all(ref.frames.size());
        std::iota(all.begin(), all.end(), 0);
        expectFilesAreTheReference(ref, all);
    }
    // The png files of the frames `frames`, each equal to the reference frame of its number.
    void expectFilesAreTheReference(const test::RawVideo& ref,
                                    const std::vector<int>& frames) const {
        int wrong = 0;
        for (const int k : frames) {
            const auto i = static_cast<std::size_t>(k);
            ASSERT_LT(i, ref.frames.size());
            cv::Mat img =
                cv::imread((dir_ / "out" / name("f", static_cast<int>(i), "png")).string(),
                           cv::IMREAD_UNCHANGED);
            ASSERT_EQ(img.cols, ref.width);
            ASSERT_EQ(img.rows, ref.height);
            ASSERT_TRUE(img.isContinuous());
            if (std::memcmp(img.data, ref.frames[i].data(), ref.frames[i].size()) != 0 &&
                ++wrong <= 3) {
                ADD_FAILURE() << "file of frame " << i << " differs from ffmpeg's frame " << i;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
    // Each of `frames` has its file f_NNNNNN.png, equal to the reference frame of its number.
    void expectFramesAreTheReference(const std::vector<std::int64_t>& frames,
                                     const test::RawVideo& ref) const {
        for (const std::int64_t k : frames) {
            const cv::Mat img =
                cv::imread((dir_ / "out" / name("f", static_cast<int>(k), "png")).string(),
                           cv::IMREAD_UNCHANGED);
            ASSERT_EQ(img.cols, ref.width) << "frame " << k;
            ASSERT_EQ(img.rows, ref.height) << "frame " << k;
            ASSERT_TRUE(img.isContinuous());
            const auto& frame = ref.frames.at(static_cast<std::size_t>(k));
            EXPECT_EQ(std::memcmp(img.data, frame.data(), frame.size()), 0)
                << "file of frame " << k << " differs from ffmpeg's frame " << k;
        }
    }
    std::string file(const std::string& fileName, const std::string& text) const {
        std::ofstream(dir_ / fileName) << text;
        return (dir_ / fileName).string();
    }
    fs::path dir_;
};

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
// ffmpeg's decode of that frame (turned upright as ffmpeg turns it). OUT_DEPTH 8 keeps 10-bit
// video's files at 8 bits, as the reference is; its 16-bit files are DeepPixels' to check.
class WholeRun : public BatchRun, public ::testing::WithParamInterface<Media> {};

TEST_P(WholeRun, WritesEveryFrameOnceEqualToFfmpegs) {
    if (!test::canMake(GetParam())) {
        GTEST_SKIP() << "this ffmpeg cannot make " << test::spec(GetParam()).name;
    }
    const std::string video = test::mediaPath(GetParam());
    const test::RawVideo ref = test::referenceDecode(video);
    const int n = static_cast<int>(ref.frames.size());
    Output o = runKadrillo("--batch --quiet " + job("FILE_IN " + video + " OUT_FILENAME " + stem() +
                                                    " OUT_FORMAT png OUT_DEPTH 8 MODE 1\n"));
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, "The video ended; " + std::to_string(n) + " frames written, the last frame " +
                         std::to_string(n - 1) + ".\n");
    ASSERT_EQ(written(), wholeRun(n));
    expectFilesAreTheReference(ref);
}

// Files that begin where decoding cannot (a recording cut mid-GOP, an open GOP first, a first key
// frame lost) and files cut before their end: a whole run writes the frames ffmpeg's decode gives,
// one file each, numbered 0..N-1 as it numbers them, and exits 0. A cut file is told once, on
// standard error, with the frames it holds; the dry run counts the same frames and says whether
// the file is cut.
TEST_F(BatchRun, FilesThatStartOrEndWhereDecodingCannotRunAsFfmpegDecodesThem) {
    const struct {
        const char* name;
        std::function<std::string()> make;
        bool truncated;
    } rows[] = {
        {"cut mid-GOP", test::transportStreamCutMidGop, false},
        {"an open GOP first", test::transportStreamStartingWithOpenGop, false},
        {"first key frame blank", test::aviFirstKeyFrameBlank, false},
        {"mp4 cut at 60 %", test::faststartMp4CutAt60, true},
        {"mov cut inside a chunk that shares its entry", test::movUncompressedCutAt50, true},
        {"last packet cut short", test::mxfLastPacketCutShort, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out");
        const std::string video = row.make();
        const test::RawVideo ref = test::referenceDecode(video);
        const int n = static_cast<int>(ref.frames.size());
        ASSERT_GT(n, 0);
        Output o = runKadrillo("--batch --quiet " + job("FILE_IN " + video + " OUT_FILENAME " +
                                                        stem() + " OUT_FORMAT png MODE 1\n"));
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(o.out, "The video ended; " + std::to_string(n) +
                             " frames written, the last frame " + std::to_string(n - 1) + ".\n");
        EXPECT_EQ(o.err, row.truncated ? "kadrillo: warning: " + video +
                                             " is cut short; it holds " + std::to_string(n) +
                                             " frames (0 to " + std::to_string(n - 1) + ")\n"
                                       : "");
        ASSERT_EQ(written(), wholeRun(n));
        expectFilesAreTheReference(ref);

        Output dry = runKadrillo("--batch --dry-run " + job("FILE_IN " + video + "\n"));
        EXPECT_EQ(dry.exitCode, 0) << dry.err;
        EXPECT_NE(dry.out.find("\nframeCount: " + std::to_string(n) + "\n"), std::string::npos)
            << dry.out;
        EXPECT_NE(dry.out.find(row.truncated ? "\ntruncated: yes\n" : "\ntruncated: no\n"),
                  std::string::npos)
            << dry.out;
    }
}

// Screen recordings whose "no change" frames hold no picture (an AVI's empty chunks, a MOV's
// samples of no bytes): each such frame shows the picture before it, as ffmpeg's decode at the
// stream's rate shows it. A whole run writes one file a frame, 0..N-1 with no gap, and the dry
// run counts them all; a range that begins on an empty frame and runs over several starts with
// the picture before it.
TEST_F(BatchRun, EmptyFramesRepeatThePictureBeforeThem) {
    const struct {
        std::function<std::string()> make;
        int frames;
        int first;  // a range from an empty frame over at least one more
        int last;
        const char* encoder = "";  // needed, or ""
    } rows[] = {
        {test::aviMjpegWithEmptyChunks, 59, 3, 15},  // slots 3, 13 and 14 are empty
        {test::aviMpeg4WithEmptyChunks, 59, 3, 15},
        {test::aviH264WithEmptyChunks, 59, 3, 15},          // named by the packet fed
        {test::aviMpeg4BFramesWithEmptyChunks, 60, 1, 15},  // B-frames; frame 1 is empty
        {test::aviH264BFramesWithEmptyChunks, 58, 3, 15},
        {test::aviXvidPackedWithEmptyChunks, 56, 2, 15, "libxvid"},  // packed B-frames
        {test::movWithEmptySamples, 24, 7, 17},                      // samples 7, 15 and 16
    };
    for (const auto& row : rows) {
        if (*row.encoder && !test::hasEncoder(row.encoder)) {
            continue;  // this ffmpeg cannot make the file
        }
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out");
        const std::string video = row.make();
        SCOPED_TRACE(video);
        const test::RawVideo ref = test::referenceDecodeAsShown(video);
        const int n = static_cast<int>(ref.frames.size());
        ASSERT_EQ(n, row.frames) << "one picture a frame";
        ASSERT_LT(test::referenceDecode(video).frames.size(), ref.frames.size());
        Output o = runKadrillo("--batch --quiet " + job("FILE_IN " + video + " OUT_FILENAME " +
                                                        stem() + " OUT_FORMAT png MODE 1\n"));
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(o.out, "The video ended; " + std::to_string(n) +
                             " frames written, the last frame " + std::to_string(n - 1) + ".\n");
        ASSERT_EQ(written(), wholeRun(n));
        expectFilesAreTheReference(ref);

        Output dry = runKadrillo("--batch --dry-run " + job("FILE_IN " + video + "\n"));
        EXPECT_NE(dry.out.find("\nframeCount: " + std::to_string(n) + "\n"), std::string::npos)
            << dry.out;
        EXPECT_NE(dry.out.find("\nvariableRate: no\n"), std::string::npos) << dry.out;

        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out");
        o = runKadrillo("--batch --quiet " +
                        job("FILE_IN " + video + " OUT_FILENAME " + stem() +
                            " OUT_FORMAT png FIRST_FRAME " + std::to_string(row.first) +
                            " LAST_FRAME " + std::to_string(row.last) + " NUM_SKIP 1 MODE 1\n"));
        EXPECT_EQ(o.exitCode, 0) << o.err;
        std::vector<int> range(static_cast<std::size_t>(row.last - row.first + 1));
        std::iota(range.begin(), range.end(), row.first);
        std::vector<std::string> expected;
        for (const int k : range) {
            expected.push_back(name("f", k, "png"));
        }
        ASSERT_EQ(written(), expected);
        expectFilesAreTheReference(ref, range);
    }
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

// A frame of the range that the decoder cannot give (blanked out in the file) is named on
// standard output and left out; the frames around it are written, and so is the range that
// starts on it, from the next frame. The numbering keeps the gap, as a run from the start does.
TEST_F(BatchRun, AFrameTheDecoderCannotGiveIsNamedAndLeftOut) {
    const std::string video = test::h264WithFrame49Blank();
    const test::RawVideo ref = test::referenceDecode(video);
    struct Case {
        int first, last, skip;
        const char* message;  // on standard output, or "" for none
        std::vector<std::string> files;
    } cases[] = {
        {47,
         52,
         1,
         "frame 49 cannot be decoded\n",
         {"f_000047.bmp", "f_000048.bmp", "f_000050.bmp", "f_000051.bmp", "f_000052.bmp"}},
        {49, 51, 1, "frame 49 cannot be decoded\n", {"f_000050.bmp", "f_000051.bmp"}},
        {47, 53, 3, "", {"f_000047.bmp", "f_000050.bmp", "f_000053.bmp"}},
        {46, 49, 3, "frame 49 cannot be decoded\n", {"f_000046.bmp"}},
        {43,
         55,
         3,
         "frame 49 cannot be decoded\n",
         {"f_000043.bmp", "f_000046.bmp", "f_000052.bmp", "f_000055.bmp"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out");
        Output o =
            runKadrillo("--batch --quiet " +
                        job("FILE_IN " + video + "\nOUT_FILENAME " + stem() + "\nFIRST_FRAME " +
                            std::to_string(c.first) + "\nLAST_FRAME " + std::to_string(c.last) +
                            "\nNUM_SKIP " + std::to_string(c.skip) + "\nMODE 1\n"));
        const std::string range = std::to_string(c.first) + ".." + std::to_string(c.last);
        EXPECT_EQ(o.exitCode, 0) << range << ": " << o.err;
        EXPECT_EQ(o.out, std::string(c.message) +
                             "Finished processing frames specified in the Extract txt file. "
                             "Shutting down!\n")
            << range;
        EXPECT_EQ(written(), c.files) << range;
        // Each file is the command line's frame of its number (its decode leaves 49 out).
        for (const std::string& file : c.files) {
            const int k = std::stoi(file.substr(2, 6));
            const cv::Mat img = cv::imread((dir_ / "out" / file).string(), cv::IMREAD_UNCHANGED);
            ASSERT_EQ(img.rows, ref.height) << file;
            const auto& frame = ref.frames.at(static_cast<std::size_t>(k < 49 ? k : k - 1));
            bool same = true;
            for (int y = 0; y < img.rows && same; ++y) {
                same = std::memcmp(img.ptr(y),
                                   frame.data() + static_cast<std::size_t>(y) * ref.width * 3,
                                   static_cast<std::size_t>(ref.width) * 3) == 0;
            }
            EXPECT_TRUE(same) << range << ": " << file << " is not the command line's frame " << k;
        }
    }
}

// A list that names a frame the decoder cannot give: it is named, as a range names it, whether
// later targets come after it or the list ends on it, and the rest is written.
TEST_F(BatchRun, AListedFrameTheDecoderCannotGiveIsNamed) {
    const std::string video = test::h264WithFrame49Blank();
    const std::string list = file("frames.txt", "");
    const struct {
        const char* frames;
        std::vector<std::string> files;
        const char* report;
    } cases[] = {
        {"52 49 47", {"f_000047.bmp", "f_000052.bmp"}, "2 frames written, the last frame 52."},
        {"47 49", {"f_000047.bmp"}, "1 frames written, the last frame 47."},
        {"49", {}, "0 frames written."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out");
        file("frames.txt", c.frames);
        Output o =
            runKadrillo("--batch --quiet " + job("FILE_IN " + video + " OUT_FILENAME " + stem() +
                                                 " FRAME_LIST " + list + " MODE 1\n"));
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(o.out, "frame 49 cannot be decoded\nFinished FRAME_LIST " + list + "; " +
                             c.report + "\n");
        EXPECT_EQ(written(), c.files);
    }
}

// Jobs that pick their frames (a list of frames in any order with repeats, a list of times, the
// key frames, a sparse step) over streams with B-frames, open GOPs, variable rate, MPEG-2 in
// program and transport streams, AVI and a turned picture: exactly the frames asked for, each
// file equal to ffmpeg's frame of its number.
class PickedFrames : public BatchRun, public ::testing::WithParamInterface<Media> {};

TEST_P(PickedFrames, WriteExactlyTheFramesAskedForEqualToFfmpegs) {
    if (!test::canMake(GetParam())) {
        GTEST_SKIP() << "this ffmpeg cannot make " << test::spec(GetParam()).name;
    }
    const std::string video = test::mediaPath(GetParam());
    const test::RawVideo ref = test::referenceDecode(video);
    const auto n = static_cast<std::int64_t>(ref.frames.size());
    const std::vector<double> times = test::referenceFrameTimes(video);
    ASSERT_EQ(static_cast<std::int64_t>(times.size()), n);
    ASSERT_GT(n, 12);

    // Random frames, drawn from a seed printed with any failure, listed shuffled and repeated,
    // with two beyond the video.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<std::int64_t> drawn;
    for (int i = 0; i < 8; ++i) {
        drawn.push_back(std::uniform_int_distribution<std::int64_t>(0, n - 1)(random));
    }
    drawn.push_back(drawn.front());
    drawn.push_back(n - 1);
    std::string frameWords = std::to_string(n + 7) + "\n";
    for (const std::int64_t k : drawn) {
        frameWords += std::to_string(k) + (k % 2 ? "\n" : " ");
    }
    frameWords += std::to_string(n) + "\n";
    std::vector<std::int64_t> listed = drawn;
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());

    // Times between two frames name the first of them; 0 names frame 0; past the last frame's
    // time (within the video) the last frame.
    std::string timeWords = "0\n";
    std::vector<std::int64_t> timed = {0, n - 1};
    for (const std::int64_t k : {std::int64_t{3}, n / 2, n - 3}) {
        char word[32];
        std::snprintf(word, sizeof word, "%.4f", (times[k] + times[k + 1]) / 2);
        timeWords += word + std::string(" ");
        timed.push_back(k);
    }
    {
        char word[32];
        std::snprintf(word, sizeof word, "%.4f ", times[n - 1] + 0.001);
        timeWords += word;
    }
    std::sort(timed.begin(), timed.end());

    std::vector<std::int64_t> keys;
    for (const int k : test::referenceKeyFrames(video)) {
        if (k >= 1) {
            keys.push_back(k);
        }
    }
    std::vector<std::int64_t> stepped;
    for (std::int64_t k = 2; k <= n - 3; k += 7) {
        stepped.push_back(k);
    }

    const std::string frameList = file("frames.txt", frameWords);
    const std::string timeList = file("times.txt", timeWords);
    const struct {
        std::string keys;
        std::vector<std::int64_t> frames;
        std::string out;
    } rows[] = {
        {"FRAME_LIST " + frameList, listed,
         "2 frames asked for lie beyond the last frame " + std::to_string(n - 1) + ": " +
             std::to_string(n) + ", " + std::to_string(n + 7) + "\nFinished FRAME_LIST " +
             frameList + "; " + std::to_string(listed.size()) + " frames written, the last frame " +
             std::to_string(n - 1) + ".\n"},
        {"TIME_LIST " + timeList, timed,
         "Finished TIME_LIST " + timeList + "; " + std::to_string(timed.size()) +
             " frames written, the last frame " + std::to_string(n - 1) + ".\n"},
        {"KEY_FRAMES 1 FIRST_FRAME 1", keys,
         "Finished the key frames of the range; " + std::to_string(keys.size()) +
             " frames written, the last frame " + std::to_string(keys.back()) + ".\n"},
        {"FIRST_FRAME 2 LAST_FRAME " + std::to_string(n - 3) + " NUM_SKIP 7", stepped,
         "Finished processing frames specified in the Extract txt file. Shutting down!\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.keys);
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out");
        Output o = runKadrillo("--batch --quiet " +
                               job("FILE_IN " + video + " OUT_FILENAME " + stem() +
                                   " OUT_FORMAT png OUT_DEPTH 8 " + row.keys + " MODE 1\n"));
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(o.out, row.out);
        EXPECT_EQ(o.err, "");
        std::vector<std::string> expected;
        for (const std::int64_t k : row.frames) {
            expected.push_back(name("f", static_cast<int>(k), "png"));
        }
        EXPECT_EQ(written(), expected);
        expectFramesAreTheReference(row.frames, ref);
    }
}

INSTANTIATE_TEST_SUITE_P(Media, PickedFrames,
                         ::testing::Values(Media::VariableRate, Media::Mp4H264,
                                           Media::MkvH264OpenGop, Media::MpegPs, Media::MpgVob,
                                           Media::MpegTs, Media::AviMpeg4, Media::Rotate90),
                         [](const auto& p) {
                             std::string n = test::spec(p.param).name;
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

// A read the system fails in the middle of the video (a bad sector) is no end of the video: the
// run says which file, where and why, ends with exit code 4 and leaves no manifest; the images
// written before it are whole, and the journal stays for --resume.
TEST_F(BatchRun, AFailedReadEndsTheRunWithTheFileThePlaceAndTheReason) {
    // Large enough that opening it reads only its start and its index.
    const std::string video =
        test::makeWithFfmpeg("read_error.mp4",
                             "-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 150 -c:v libx264 "
                             "-preset ultrafast -g 50 -pix_fmt yuv420p");
    // The sample of a frame two thirds in (not a key frame: the open reads those).
    const std::string table = test::runProgram(
                                  "ffprobe -v error -select_streams v:0 "
                                  "-show_entries packet=pos,flags -of csv=p=0 " +
                                  test::shellQuote(video))
                                  .out;
    std::vector<long long> plain;
    for (std::size_t at = 0; at < table.size();) {
        const std::size_t end = table.find('\n', at);
        const std::string line = table.substr(at, end - at);
        if (line.find('K') == std::string::npos && !line.empty()) {
            plain.push_back(std::stoll(line));
        }
        at = end == std::string::npos ? table.size() : end + 1;
    }
    ASSERT_GT(plain.size(), 100u);
    const long long bad = plain[plain.size() * 2 / 3];
    const fs::path manifest = dir_ / "m.csv";
    Output o = runKadrillo(
        "--batch --quiet --manifest " + test::shellQuote(manifest.string()) + " " +
            job("FILE_IN " + video + "\nOUT_FILENAME " + stem() + "\nOUT_FORMAT png\nMODE 1\n"),
        std::string("LD_PRELOAD=") + KADRILLO_FAILING_READS + " KADRILLO_FAIL_PATH=" +
            test::shellQuote(video) + " KADRILLO_FAIL_FROM=" + std::to_string(bad) +
            " KADRILLO_FAIL_TO=" + std::to_string(bad + 1) +
            " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" ");
    EXPECT_EQ(o.exitCode, 4) << o.out << o.err;
    EXPECT_NE(o.err.find(video + ": cannot read at byte "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Input/output error"), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find("The video ended"), std::string::npos) << o.out;
    EXPECT_FALSE(fs::exists(manifest));
    // Whole images of the frames before the bad bytes, none after them, and the journal.
    std::size_t images = 0;
    bool journal = false;
    for (const auto& e : fs::directory_iterator(dir_ / "out")) {
        const std::string file = e.path().filename().string();
        if (file.find(".kadrillo-journal-") != std::string::npos) {
            journal = true;
            continue;
        }
        ASSERT_EQ(file.find(".tmp"), std::string::npos) << "a partial file is left: " << file;
        EXPECT_FALSE(cv::imread(e.path().string()).empty()) << file;
        ++images;
    }
    EXPECT_GT(images, 0u);
    EXPECT_LT(images, 150u);
    EXPECT_TRUE(journal);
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
    // The earliest frame is the one reported; frame 4 may have been written meanwhile by another
    // encoder. Whatever stays is complete.
    EXPECT_NE(o.err.find("f_000003.jpg' did not read back"), std::string::npos) << o.err;
    const auto left = written();
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.front(), "f_000003.jpg");
    for (const auto& name : left) {
        EXPECT_TRUE(name == "f_000003.jpg" || name == "f_000004.jpg") << name;
        EXPECT_FALSE(cv::imread((dir_ / "out" / name).string()).empty()) << name;
    }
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

using test::fileBytes;
constexpr auto contents = test::folderContents;

// The encoders change how many frames are in flight, not what is written: one worker and four
// write the same files, byte for byte, verified or not.
TEST_F(BatchRun, SeveralEncodersWriteTheSameFilesAsOne) {
    const std::string video = test::mediaPath(Media::Mp4H264);
    for (const char* format : {"png", "bmp"}) {
        std::map<std::string, std::string> first;
        for (const char* encoders : {"1", "4"}) {
            fs::remove_all(dir_ / "out");
            fs::create_directories(dir_ / "out");
            Output o = runKadrillo(std::string("--batch --quiet --encoders ") + encoders + " " +
                                   job("FILE_IN " + video + " OUT_FILENAME " + stem() +
                                       " OUT_FORMAT " + format +
                                       " FIRST_FRAME 1 LAST_FRAME 40 NUM_SKIP 3 "
                                       "DOUBLECHECKSAVED 1 MODE 1\n"));
            ASSERT_EQ(o.exitCode, 0) << o.err;
            auto files = contents(dir_ / "out");
            ASSERT_EQ(files.size(), 14u) << format << " with " << encoders << " encoders";
            if (first.empty()) {
                first = std::move(files);
            } else {
                EXPECT_TRUE(files == first) << format << ": 4 encoders wrote other files than 1";
            }
        }
    }
}

// A write that fails on an encoder thread in the middle of a run ends it with exit 4 and the
// file's name; what is left are whole files only.
TEST_F(BatchRun, AFailedWriteInAnEncoderEndsTheRunWithExit4) {
    const std::string video = test::mediaPath(Media::AviMpeg4);
    fs::create_directories(dir_ / "out" / "f_000020.bmp");  // a folder where a file must go
    Output o = runKadrillo("--batch --quiet --encoders 3 --manifest " +
                           test::shellQuote((dir_ / "m.csv").string()) + " " +
                           job("FILE_IN " + video + " OUT_FILENAME " + stem() + " MODE 1\n"));
    EXPECT_EQ(o.exitCode, kExitOutputFailed) << o.out << o.err;
    EXPECT_NE(o.err.find("f_000020.bmp"), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find("Finished"), std::string::npos) << o.out;
    EXPECT_FALSE(fs::exists(dir_ / "m.csv")) << "a failed run leaves no manifest";
    const std::size_t whole = 54 + 176 * 3 * 144;
    const auto left = contents(dir_ / "out");
    EXPECT_GE(left.size(), 21u) << "frames 0..19 came before the failure, and the journal";
    int journals = 0;
    for (const auto& [name, bytes] : left) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        if (name.find(".kadrillo-journal-") != std::string::npos) {
            ++journals;  // kept, so that the run can be resumed once the folder is gone
            continue;
        }
        EXPECT_EQ(bytes.size(), whole) << name;
    }
    EXPECT_EQ(journals, 1);
    for (const auto& e : fs::directory_iterator(dir_)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
}

TEST_F(BatchRun, ManifestListsEveryFileInFrameOrder) {
    const std::string video = test::mediaPath(Media::Mp4H264);  // 25 fps
    const fs::path manifest = dir_ / "frames.csv";
    Output o =
        runKadrillo("--batch --quiet --manifest " + test::shellQuote(manifest.string()) + " " +
                    job("FILE_IN " + video + " OUT_FILENAME " + stem() +
                        " FIRST_FRAME 0 LAST_FRAME 9 NUM_SKIP 4 OUT_FORMAT png MODE 1\n"));
    ASSERT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(firstColumns(fileBytes(manifest)),
              "frame,seconds,file\n"
              "0,0," +
                  stem() +
                  "_000000.png\n"
                  "4,0.16," +
                  stem() +
                  "_000004.png\n"
                  "8,0.32," +
                  stem() + "_000008.png\n");
}

// Part jobs with empty parts (more parts than frames) and a step, each run on its own: together
// they write exactly the files of the job, and their manifests join into the job's.
TEST_F(BatchRun, SplitPartsRunOneByOneWriteTheFilesOfTheJob) {
    const std::string video = test::mediaPath(Media::AviMpeg4);
    const std::string jobArg = job("FILE_IN " + video + " OUT_FILENAME " + stem() +
                                   " FIRST_FRAME 39 LAST_FRAME 45 NUM_SKIP 3 MODE 1\n");
    Output single = runKadrillo("--batch --quiet --manifest " +
                                test::shellQuote((dir_ / "single.csv").string()) + " " + jobArg);
    ASSERT_EQ(single.exitCode, 0) << single.err;
    const auto expected = contents(dir_ / "out");
    ASSERT_EQ(expected.size(), 3u);
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");

    Output split =
        runKadrillo("--split 5 " + jobArg + " " + test::shellQuote((dir_ / "parts").string()));
    ASSERT_EQ(split.exitCode, 0) << split.err;
    std::vector<std::string> parts;
    std::string joined = "frame,seconds,file,pts,time_base,key,type,asked\n";
    for (int k = 1; k <= 5; ++k) {
        parts.push_back(
            (dir_ / "parts" / ("job.part-00" + std::to_string(k) + "-of-005.txt")).string());
    }
    std::string listed;
    for (const auto& p : parts) {
        listed += p + "\n";
    }
    EXPECT_EQ(split.out, listed);
    for (const auto& p : parts) {
        const std::string csv = p.substr(0, p.size() - 4) + ".csv";
        Output o = runKadrillo("--batch --quiet --manifest " + test::shellQuote(csv) + " " +
                               test::shellQuote(p));
        EXPECT_EQ(o.exitCode, 0) << p << "\n" << o.err;
        const std::string rows = fileBytes(csv);
        ASSERT_EQ(rows.rfind("frame,seconds,file,pts,time_base,key,type,asked\n", 0), 0u) << rows;
        joined += rows.substr(rows.find('\n') + 1);
    }
    EXPECT_TRUE(contents(dir_ / "out") == expected);
    EXPECT_EQ(joined, fileBytes(dir_ / "single.csv"));
}

TEST_F(BatchRun, SplitRefusesWhatItCannotSplit) {
    const std::string video = test::mediaPath(Media::AviMpeg4);
    fs::create_directories(dir_ / "used");
    std::ofstream(dir_ / "used" / "other.txt") << "MODE 1\n";
    struct Case {
        std::string jobText;    // empty: no job file at all
        std::string arguments;  // before the job file; the folder follows it
        std::string folder;
        int exitCode;
        std::string inError;
    } cases[] = {
        {"", "2", "parts", kExitJobUnreadable, "job.txt"},
        {"MODE 1 LAST_FRAME 3\n", "2", "parts", kExitJobInvalid, "FILE_IN"},
        {"FILE_IN " + video + " LAST_FRAME 3\n", "2", "parts", kExitJobInvalid, "MODE 1"},
        {"FILE_IN " + (dir_ / "missing.avi").string() + " MODE 1\n", "2", "parts",
         kExitVideoUnusable, "missing.avi"},
        {"FILE_IN " + video + " MODE 1\n", "0", "parts", kExitUsage, "number of parts"},
        {"FILE_IN " + video + " MODE 1\n", "x", "parts", kExitUsage, "number of parts"},
        {"FILE_IN " + video + " MODE 1\n", "2", "used", kExitUsage, "other.txt"},
        {"FILE_IN " + video + " MODE 1\n", "2", "used/other.txt", kExitOutputFailed, "other.txt"},
        // A sparse job is measured for its key frames even with a LAST_FRAME.
        {"FILE_IN " + (dir_ / "missing.avi").string() + " NUM_SKIP 3 LAST_FRAME 9 MODE 1\n", "2",
         "parts", kExitVideoUnusable, "missing.avi"},
        {"FILE_IN " + video + " FRAME_LIST " + (dir_ / "no.list").string() + " MODE 1\n", "2",
         "parts", kExitJobUnreadable, "no.list"},
        {"FILE_IN " + video + " KEY_FRAMES 1 NUM_SKIP 2 MODE 1\n", "2", "parts", kExitJobUnreadable,
         "KEY_FRAMES"},
        // A part job could not name its list in a folder whose path holds a blank.
        {"FILE_IN " + video + " FRAME_LIST " + (dir_ / "one.list").string() + " MODE 1\n", "2",
         "with blank", kExitUsage, "blank"},
    };
    std::ofstream(dir_ / "one.list") << "1 2 3\n";
    for (const auto& c : cases) {
        fs::remove(dir_ / "job.txt");
        std::string jobArg =
            c.jobText.empty() ? test::shellQuote((dir_ / "job.txt").string()) : job(c.jobText);
        Output o = runKadrillo("--split " + c.arguments + " " + jobArg + " " +
                               test::shellQuote((dir_ / c.folder).string()));
        EXPECT_EQ(o.exitCode, c.exitCode) << c.jobText << "\n" << o.err;
        EXPECT_NE(o.err.find(c.inError), std::string::npos) << c.jobText << "\n" << o.err;
        EXPECT_EQ(o.out, "") << "nothing is listed";
        EXPECT_FALSE(fs::exists(dir_ / "parts")) << c.jobText;
    }
    EXPECT_FALSE(fs::exists(dir_ / "with blank")) << "a refused split makes no folder";
    // With LAST_FRAME the video is not opened: a job for a video elsewhere splits.
    Output o =
        runKadrillo("--split 2 " +
                    job("FILE_IN " + (dir_ / "missing.avi").string() + " LAST_FRAME 9 MODE 1\n") +
                    " " + test::shellQuote((dir_ / "parts").string()));
    EXPECT_EQ(o.exitCode, 0) << o.err;
}

// Deep pixels: where the video has more than 8 bits per component (or OUT_DEPTH 16 asks), png and
// tiff files keep 16 bits per component, as ffmpeg writes them (rgb48be for png, rgb48le for
// tiff); OUT_DEPTH 8, other formats and 8-bit video keep the 8-bit files. Each file is compared,
// pixel for pixel, with ffmpeg's image of the same frame in the same format and depth.
struct DeepCase {
    const char* what;
    Media media;
    bool rotated;  // the video made turned by 90 degrees (a display matrix) from `media`
    const char* format;
    const char* keys;  // what the job adds
    // How ffmpeg is told to make its reference images. The 8-bit files of deep video are
    // ffmpeg's bgr24 pictures (as every 8-bit file is): its conversion of 10-bit video to rgb24
    // rounds otherwise, up to 3 levels off, so a png reference goes through bgr24 first.
    const char* ffmpegAs;
    int type;  // what the files hold
};

class DeepPixels : public BatchRun, public ::testing::WithParamInterface<DeepCase> {};

TEST_P(DeepPixels, FilesEqualFfmpegsImagesOfTheSameDepth) {
    const DeepCase& c = GetParam();
    if (!test::canMake(c.media)) {
        GTEST_SKIP() << "this ffmpeg cannot make " << test::spec(c.media).name;
    }
    std::string video = test::mediaPath(c.media);
    if (c.rotated) {
        // ffmpeg 5.1 writes the rotate tag as a display matrix only when it copies.
        video = test::makeWithFfmpeg(
            std::string("rotate_90_") + test::spec(c.media).name,
            "-i " + test::shellQuote(video) + " -c copy -metadata:s:v:0 rotate=90");
    }
    const fs::path ref = dir_ / "ref";
    fs::create_directories(ref);
    ASSERT_EQ(
        0, test::runCommand("ffmpeg -v error -nostdin -y -i " + test::shellQuote(video) +
                            " -fps_mode passthrough " + c.ffmpegAs + " -start_number 0 -f image2 " +
                            test::shellQuote((ref / "r_%06d.").string() + c.format)));

    Output o =
        runKadrillo("--batch --quiet " +
                    job("FILE_IN " + video + " OUT_FILENAME " + stem() + " OUT_FORMAT " + c.format +
                        " FIRST_FRAME 2 LAST_FRAME 20 NUM_SKIP 6 " + c.keys + " MODE 1\n"));
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out,
              "Finished processing frames specified in the Extract txt file. Shutting down!\n");
    std::vector<std::string> expected;
    for (int i = 2; i <= 20; i += 6) {
        expected.push_back(name("f", i, c.format));
    }
    ASSERT_EQ(written(), expected);
    for (int i = 2; i <= 20; i += 6) {
        const cv::Mat ours =
            cv::imread((dir_ / "out" / name("f", i, c.format)).string(), cv::IMREAD_UNCHANGED);
        const cv::Mat theirs =
            cv::imread((ref / name("r", i, c.format)).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(ours.type(), c.type) << "frame " << i;
        ASSERT_EQ(theirs.type(), c.type) << "ffmpeg's frame " << i;
        ASSERT_EQ(ours.size(), theirs.size()) << "frame " << i;
        EXPECT_EQ(cv::norm(ours, theirs, cv::NORM_INF), 0)
            << "file of frame " << i << " differs from ffmpeg's frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeepPixels,
    ::testing::Values(
        DeepCase{"TenBitPng", Media::TenBit, false, "png", "", "-pix_fmt rgb48be", CV_16UC3},
        DeepCase{"TenBitTiffVerified", Media::TenBit, false, "tiff", "DOUBLECHECKSAVED 1",
                 "-pix_fmt rgb48le", CV_16UC3},
        DeepCase{"TenBitPngSixteenVerified", Media::TenBit, false, "png",
                 "OUT_DEPTH 16 DOUBLECHECKSAVED 1", "-pix_fmt rgb48be", CV_16UC3},
        DeepCase{"TenBitPngEight", Media::TenBit, false, "png", "OUT_DEPTH 8", "-vf format=bgr24",
                 CV_8UC3},
        DeepCase{"TenBitBmp", Media::TenBit, false, "bmp", "", "-pix_fmt bgr24", CV_8UC3},
        DeepCase{"TenBitH264TurnedPng", Media::H264TenBit, true, "png", "", "-pix_fmt rgb48be",
                 CV_16UC3},
        DeepCase{"EightBitPngSixteen", Media::AviMpeg4, false, "png", "OUT_DEPTH 16",
                 "-pix_fmt rgb48be", CV_16UC3},
        DeepCase{"EightBitTiff", Media::AviMpeg4, false, "tiff", "", "-pix_fmt rgb24", CV_8UC3}),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(BatchRun, DryRunPrintsTheVideosMeasures) {
    const std::string video = test::mediaPath(Media::AviMpeg4);
    Output o = runKadrillo("--batch --dry-run " + job("FILE_IN " + video + "\n"));
    EXPECT_EQ(o.exitCode, 0) << o.err;
    const std::string tail = o.out.substr(o.out.find("width:"));
    EXPECT_EQ(tail,
              "width: 176\nheight: 144\nframeCount: 48\nduration: 19200000\n"
              "streamFrameRate: 25\nframePositions: yes\nvariableRate: no\nrotation: 0\n"
              "mirrored: no\npixelAspect: 1:1\ncodec: mpeg4\nnumbering: timestamps\n"
              "bitsPerComponent: 8\ntruncated: no\n");
}

// A job that picks its frames: the dry run says what it asks for, what the graph decodes for it
// (at least the targets, at most the video) and what lies beyond; a list it cannot read is its
// error, exit 2, and nothing is written.
TEST_F(BatchRun, DryRunSaysWhatAJobThatPicksFramesAsksFor) {
    const std::string video = test::mediaPath(Media::AviMpeg4);  // 48 frames, key every 12
    const std::string frames = file("frames.txt", "40 3 100 47 48 3\n");
    const std::string times = file("times.txt", "0.5 0:01.5 0.51\n");
    const struct {
        std::string keys;
        std::string targets;
        std::string beyond;  // "" for no such line
    } rows[] = {
        {"FRAME_LIST " + frames, "targets: 3 from FRAME_LIST (first 3, last 47)\n",
         "beyond: 2 frames asked for lie beyond the last frame 47: 48, 100\n"},
        {"TIME_LIST " + times, "targets: 2 from TIME_LIST (3 times; first 12, last 37)\n", ""},
        // AVI's timestamps are decode times: the key packets, and the frames after them.
        {"KEY_FRAMES 1",
         "targets: 5 from KEY_FRAMES (key packets first 0, last 46, each with the 3 frames after "
         "it)\n",
         ""},
        {"FIRST_FRAME 1 NUM_SKIP 10", "targets: 5 on NUM_SKIP 10 (first 1, last 41)\n", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.keys);
        Output o = runKadrillo("--batch --dry-run " + job("FILE_IN " + video + " OUT_FILENAME " +
                                                          stem() + " " + row.keys + " MODE 1\n"));
        EXPECT_EQ(o.exitCode, 0) << o.err;
        const std::size_t at = o.out.find("targets: ");
        ASSERT_NE(at, std::string::npos) << o.out;
        std::istringstream tail(o.out.substr(at));
        std::string targets, decodes, beyond;
        std::getline(tail, targets);
        std::getline(tail, decodes);
        std::getline(tail, beyond);
        EXPECT_EQ(targets + "\n", row.targets);
        EXPECT_EQ(beyond.empty() ? "" : beyond + "\n", row.beyond);
        long long planned = -1;
        EXPECT_EQ(std::sscanf(decodes.c_str(), "decodes: %lld of 48", &planned), 1) << decodes;
        const int wanted = std::stoi(row.targets.substr(9));
        EXPECT_GE(planned, wanted) << decodes;
        EXPECT_LE(planned, 48) << decodes;
        EXPECT_TRUE(written().empty());
    }
    Output bad = runKadrillo("--batch --dry-run " + job("FILE_IN " + video + " FRAME_LIST " +
                                                        file("bad.txt", "1 x") + " MODE 1\n"));
    EXPECT_EQ(bad.exitCode, kExitJobUnreadable);
    EXPECT_NE(bad.out.find("\nerror: " + (dir_ / "bad.txt").string() +
                           " line 1: \"x\" is not a frame index (digits only)\n"),
              std::string::npos)
        << bad.out;
}

// What real footage brings, seen in the measures: a variable rate, a turn, non-square pixels,
// more than 8 bits per component.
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
        {Media::TenBit, "codec: ffv1\nnumbering: timestamps\nbitsPerComponent: 10\n"},
        {Media::H264TenBit, "bitsPerComponent: 10\n"},
    };
    // Timestamps that go back: frames are numbered in the file's order, and the dry run says so.
    Output joined =
        runKadrillo("--batch --dry-run " + job("FILE_IN " + test::joinedGoingBack() + "\n"));
    EXPECT_EQ(joined.exitCode, 0) << joined.err;
    EXPECT_NE(joined.out.find("frameCount: 100\n"), std::string::npos) << joined.out;
    EXPECT_NE(joined.out.find("numbering: decode order\n"), std::string::npos) << joined.out;
    for (const Case& c : cases) {
        Output o = runKadrillo("--batch --dry-run " + job("FILE_IN " + test::mediaPath(c.media)));
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_NE(o.out.find(c.lines), std::string::npos) << o.out;
    }
}

// A run in-process (the fuzzer's) ends where the process would: the range passed, or a write that
// failed once frames flow. The process goes on; runBatch() returns the code that would have ended
// it, with the same files left.
TEST_F(BatchRun, InProcessRunReturnsTheCodeThatWouldEndTheProcess) {
    struct Case {
        const char* what;
        const char* keys;
        const char* blocked;  // a folder made where this image must go; empty for none
        int code;
        std::size_t images;  // images left, at least
        bool manifest;
    } cases[] = {
        {"the range passed", " LAST_FRAME 5", "", kExitOk, 6, true},
        {"a write failed", "", "f_000020.bmp", kExitOutputFailed, 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_ / "out");
        fs::remove(dir_ / "m.csv");
        fs::create_directories(dir_ / "out");
        if (*c.blocked) {
            fs::create_directories(dir_ / "out" / c.blocked);
        }
        std::ofstream(dir_ / "job.txt") << "FILE_IN " << test::mediaPath(Media::AviMpeg4)
                                        << " OUT_FILENAME " << stem() << c.keys << " MODE 1\n";
        EnsureExtractSettings() = ExtractSettings{};  // the process's record, read again
        std::vector<int> ends;
        BatchOptions options;
        options.jobFile = (dir_ / "job.txt").string();
        options.quiet = true;
        options.manifest = (dir_ / "m.csv").string();
        options.endProcess = [&](int code) { ends.push_back(code); };
        std::ostringstream out, err;
        EXPECT_EQ(runBatch(options, out, err), c.code) << out.str() << err.str();
        ASSERT_FALSE(ends.empty());
        EXPECT_EQ(ends.front(), c.code);
        EXPECT_EQ(fs::exists(dir_ / "m.csv"), c.manifest);
        const auto left = contents(dir_ / "out");
        EXPECT_GE(left.size(), c.images);
        for (const auto& [name, bytes] : left) {
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        }
        if (c.code == kExitOk) {
            EXPECT_EQ(left.size(), c.images) << "nothing past the range";
        }
    }
}

}  // namespace
}  // namespace kadrillo::app
