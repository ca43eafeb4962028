// AVI files: what the ffmpeg command line reads back (frame count, key frames, pixels), the
// header fields written by Kadrillo itself (exact rate/scale pair, buffer size, format block),
// the compressor choice, and files that cannot be made.

#include "outputs/avi_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <sstream>

#include "output_test_support.h"
#include "tests/support/file_size_limit.h"

namespace kadrillo::outputs {
namespace {

using testing::ScratchDir;
using testing::SyntheticFrame;

std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// Offset of the data of the first chunk with this id, found by scanning the raw bytes.
std::size_t chunkData(const std::vector<std::uint8_t>& bytes, const char* id) {
    for (std::size_t i = 0; i + 8 <= bytes.size(); ++i) {
        if (std::memcmp(bytes.data() + i, id, 4) == 0) {
            return i + 8;
        }
    }
    return std::string::npos;
}

std::vector<SyntheticFrame> makeFrames(int width, int height, int count) {
    std::vector<SyntheticFrame> frames;
    for (int i = 0; i < count; ++i) {
        frames.push_back(testing::makeFrame(width, height, i));
    }
    return frames;
}

bool writeAll(CAviWriter& writer, const std::vector<SyntheticFrame>& frames) {
    bool ok = true;
    for (const auto& frame : frames) {
        ok = writer.AddFrame(frame.buffer.data(), frame.width, frame.height) && ok;
    }
    return ok;
}

// One line per packet: ffprobe's flags, 'K' first for key frames.
std::vector<std::string> packetFlags(const std::string& path) {
    std::istringstream lines(testing::runCommand(
        "ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 " +
        testing::quoted(path)));
    std::vector<std::string> flags;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            flags.push_back(line);
        }
    }
    return flags;
}

std::string probeStream(const std::string& path, const std::string& entries) {
    std::string out =
        testing::runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=" + entries +
                            " -of csv=p=0 " + testing::quoted(path));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

struct AviCase {
    const char* name;
    std::uint32_t fourcc;
    const char* encoder;  // must exist for the case to run
    bool lossless;
    int width;
    int height;
    double fps;
    std::uint32_t rate;  // dwRate expected with dwScale 40000
    const char* tag;     // ffprobe's codec_tag_string
};

class AviRoundTrip : public ::testing::TestWithParam<AviCase> {};

TEST_P(AviRoundTrip, FfmpegReadsEveryFrameAsKeyInOrder) {
    const AviCase param = GetParam();
    if (!findAviCompressor(param.fourcc)) {
        GTEST_SKIP() << param.encoder << " is not available in this libavcodec";
    }
    ScratchDir dir;
    const std::string path = dir.file("out.avi");
    constexpr int kFrames = 24;
    const auto frames = makeFrames(param.width, param.height, kFrames);
    {
        CAviWriter writer(path.c_str(), param.fps, static_cast<int>(param.fourcc), nullptr);
        ASSERT_TRUE(writeAll(writer, frames)) << writer.lastError();
        EXPECT_EQ(kFrames, writer.GetFrameCount());
        ASSERT_TRUE(writer.Close()) << writer.lastError();
    }
    EXPECT_EQ(std::vector<std::string>{"out.avi"}, dir.entries());

    // ffprobe prints the fields in its own order: tag, width, height.
    EXPECT_EQ(std::string(param.tag) + "," + std::to_string(param.width) + "," +
                  std::to_string(param.height),
              probeStream(path, "codec_tag_string,width,height"));
    const auto flags = packetFlags(path);
    ASSERT_EQ(static_cast<std::size_t>(kFrames), flags.size());
    for (std::size_t i = 0; i < flags.size(); ++i) {
        EXPECT_EQ('K', flags[i].front()) << "packet " << i << " flags " << flags[i];
    }

    // Header fields as stored in the file.
    const auto bytes = testing::readFileBytes(path);
    const std::size_t strh = chunkData(bytes, "strh");
    const std::size_t strf = chunkData(bytes, "strf");
    const std::size_t avih = chunkData(bytes, "avih");
    ASSERT_NE(std::string::npos, strh);
    ASSERT_NE(std::string::npos, strf);
    ASSERT_NE(std::string::npos, avih);
    const std::uint32_t frameBytes = param.width * param.height * 3;
    EXPECT_EQ(0, std::memcmp(bytes.data() + strh, "vids", 4));
    EXPECT_EQ(40000u, le32(bytes, strh + 20)) << "dwScale";
    EXPECT_EQ(param.rate, le32(bytes, strh + 24)) << "dwRate";
    EXPECT_EQ(static_cast<std::uint32_t>(kFrames), le32(bytes, strh + 32)) << "dwLength";
    EXPECT_EQ(frameBytes * 2, le32(bytes, strh + 36)) << "dwSuggestedBufferSize";
    EXPECT_EQ(0xFFFFFFFFu, le32(bytes, strh + 40)) << "dwQuality";
    EXPECT_EQ(static_cast<std::uint32_t>(param.width), le32(bytes, strf + 4)) << "biWidth";
    EXPECT_EQ(static_cast<std::uint32_t>(param.height), le32(bytes, strf + 8)) << "biHeight";
    EXPECT_EQ(param.fourcc == FourCC('D', 'I', 'B', ' ') ? 0u : param.fourcc,
              le32(bytes, strf + 16))
        << "biCompression";
    EXPECT_EQ(frameBytes, le32(bytes, strf + 20)) << "biSizeImage";
    EXPECT_EQ(static_cast<std::uint32_t>(std::lround(1e6 / param.fps)), le32(bytes, avih))
        << "dwMicroSecPerFrame";

    // ffmpeg reads the pair unchanged as the stream's time base.
    const std::uint32_t g = std::gcd(40000u, param.rate);
    EXPECT_EQ(std::to_string(40000 / g) + "/" + std::to_string(param.rate / g),
              probeStream(path, "time_base"));

    // Frame k of ffmpeg's decode is frame k as written.
    const auto decoded = testing::ffmpegDecodeBgr(path);
    const std::size_t frameSize = frames[0].upright.size();
    ASSERT_EQ(frameSize * kFrames, decoded.size());
    for (int k = 0; k < kFrames; ++k) {
        const auto diff = testing::compareBytes(decoded.data() + k * frameSize,
                                                frames[k].upright.data(), frameSize);
        if (param.lossless) {
            ASSERT_EQ(0, diff.largest) << "frame " << k;
        } else {
            ASSERT_LT(diff.mean, 6.0) << "frame " << k;
        }
    }
}

constexpr double kNtsc = 30000.0 / 1001.0;
const double kSinglePrecisionNtsc = static_cast<double>(29.97f);

INSTANTIATE_TEST_SUITE_P(
    Codecs, AviRoundTrip,
    ::testing::Values(
        AviCase{"Uncompressed", 0, "rawvideo", true, 64, 48, 25.0, 1000000, "[0][0][0][0]"},
        AviCase{"UncompressedOddWidth", FourCC('D', 'I', 'B', ' '), "rawvideo", true, 321, 17,
                kSinglePrecisionNtsc, 1198799, "[0][0][0][0]"},
        AviCase{"Ffv1OddWidth", FourCC('F', 'F', 'V', '1'), "ffv1", true, 321, 20, kNtsc, 1198801,
                "FFV1"},
        AviCase{"HuffYuv", FourCC('H', 'F', 'Y', 'U'), "huffyuv", true, 64, 48, 25.0, 1000000,
                "HFYU"},
        AviCase{"UtVideoOddWidth", FourCC('U', 'L', 'R', 'G'), "utvideo", true, 321, 21, 10.0,
                400000, "ULRG"},
        AviCase{"Mjpeg", FourCC('M', 'J', 'P', 'G'), "mjpeg", false, 64, 48, 25.0, 1000000, "MJPG"},
        AviCase{"MjpegOddSize", FourCC('M', 'J', 'P', 'G'), "mjpeg", false, 321, 21, 24.0, 960000,
                "MJPG"},
        AviCase{"Mpeg4AsXvid", FourCC('X', 'V', 'I', 'D'), "mpeg4", false, 64, 48,
                kSinglePrecisionNtsc, 1198799, "XVID"},
        AviCase{"MsMpeg4v2", FourCC('M', 'P', '4', '2'), "msmpeg4v2", false, 64, 48, 25.0, 1000000,
                "MP42"},
        AviCase{"MsMpeg4v3", FourCC('D', 'I', 'V', '3'), "msmpeg4", false, 64, 48, 25.0, 1000000,
                "DIV3"},
        AviCase{"X264OddSize", FourCC('H', '2', '6', '4'), "libx264", false, 65, 33, 25.0, 1000000,
                "H264"}),
    [](const auto& p) { return std::string(p.param.name); });

// Answers with a fixed choice (or cancels) and remembers what it was offered.
class ScriptedChooser : public CompressorChooser {
  public:
    explicit ScriptedChooser(std::string encoder) : encoder_(std::move(encoder)) {}
    std::optional<CompressorChoice> choose(const std::vector<AviCompressor>& available) override {
        ++asked;
        offered = available;
        for (const auto& compressor : available) {
            if (compressor.encoderName == encoder_) {
                return CompressorChoice{compressor, 80, 1};
            }
        }
        return std::nullopt;
    }
    int asked = 0;
    std::vector<AviCompressor> offered;

  private:
    std::string encoder_;
};

TEST(AviCompressorChoice, ListOffersUncompressedFirstAndTheCommonCodecs) {
    const auto list = availableAviCompressors();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ("rawvideo", list.front().encoderName);
    EXPECT_EQ(0u, list.front().fourcc);
    for (const char* encoder : {"mjpeg", "ffv1", "huffyuv", "utvideo", "mpeg4"}) {
        const bool present = std::any_of(list.begin(), list.end(),
                                         [&](const auto& c) { return c.encoderName == encoder; });
        EXPECT_TRUE(present) << encoder;
    }
    EXPECT_FALSE(findAviCompressor(FourCC('A', 'B', 'C', 'D')));
    EXPECT_EQ("mpeg4", findAviCompressor(FourCC('x', 'v', 'i', 'd'))->encoderName);
}

TEST(AviCompressorChoice, AskedOnceWhenTheCodeIsNegative) {
    struct Case {
        const char* answer;     // encoder the chooser picks; unknown = cancel
        const char* codecName;  // what ffprobe then reports
        int codecAfter;
    };
    for (const Case c : {Case{"cancel", "rawvideo", 0},
                         Case{"ffv1", "ffv1", static_cast<int>(FourCC('F', 'F', 'V', '1'))}}) {
        ScratchDir dir;
        const std::string path = dir.file("chosen.avi");
        ScriptedChooser chooser(c.answer);
        const auto frames = makeFrames(32, 16, 5);
        CAviWriter writer(path.c_str(), 25.0, -1, &chooser);
        EXPECT_EQ(0, chooser.asked);  // not before the first frame
        ASSERT_TRUE(writeAll(writer, frames)) << writer.lastError();
        ASSERT_TRUE(writer.Close()) << writer.lastError();
        EXPECT_EQ(1, chooser.asked);
        EXPECT_EQ(availableAviCompressors().size(), chooser.offered.size());
        EXPECT_EQ(c.codecAfter, writer.codec());
        EXPECT_EQ(c.codecName, probeStream(path, "codec_name")) << c.answer;
        EXPECT_EQ(5u, packetFlags(path).size());
        const auto decoded = testing::ffmpegDecodeBgr(path);
        ASSERT_EQ(frames.size() * frames[0].upright.size(), decoded.size());
        EXPECT_TRUE(std::equal(frames[4].upright.begin(), frames[4].upright.end(),
                               decoded.end() - frames[4].upright.size()));
    }
}

TEST(AviFile, ConstructorThrowsForAFolderThatDoesNotExist) {
    ScratchDir dir;
    const std::string path = dir.file("missing/out.avi");
    try {
        CAviWriter writer(path.c_str(), 25.0, 0, nullptr);
        FAIL() << "no exception";
    } catch (const AviFileError& e) {
        EXPECT_STREQ("error in AVI file", e.what());
        EXPECT_NE(std::string::npos, e.detail().find(path)) << e.detail();
        EXPECT_NE(std::string::npos, e.detail().find(std::strerror(ENOENT))) << e.detail();
    }
    EXPECT_TRUE(dir.entries().empty());
}

TEST(AviFile, ReplacesAnExistingFileOnlyWhenComplete) {
    ScratchDir dir;
    const std::string path = dir.file("movie.avi");
    std::ofstream(path) << "old";
    const auto frames = makeFrames(16, 8, 3);
    {
        CAviWriter writer(path.c_str(), 25.0, 0, nullptr);
        ASSERT_TRUE(writeAll(writer, frames));
        const auto bytes = testing::readFileBytes(path);
        EXPECT_EQ("old", std::string(bytes.begin(), bytes.end()));
        EXPECT_EQ(2u, dir.entries().size());  // the final name and its temporary twin
        // Not closed: the destructor finishes the file.
    }
    EXPECT_EQ(std::vector<std::string>{"movie.avi"}, dir.entries());
    EXPECT_EQ(3u, packetFlags(path).size());
}

TEST(AviFile, FailuresLeaveNoFileAndStillCountFrames) {
    ScratchDir dir;
    const auto frame = testing::makeFrame(16, 8);
    {
        // A code no encoder answers to: the stream cannot be made.
        const std::string path = dir.file("unknown.avi");
        CAviWriter writer(path.c_str(), 25.0, static_cast<int>(FourCC('A', 'B', 'C', 'D')),
                          nullptr);
        EXPECT_FALSE(writer.AddFrame(frame.buffer.data(), 16, 8));
        EXPECT_FALSE(writer.AddFrame(frame.buffer.data(), 16, 8));
        EXPECT_EQ(2, writer.GetFrameCount());
        EXPECT_NE(std::string::npos, writer.lastError().find("ABCD")) << writer.lastError();
        EXPECT_FALSE(writer.Close());
    }
    {
        // No frame at all.
        const std::string path = dir.file("empty.avi");
        CAviWriter writer(path.c_str(), 25.0, 0, nullptr);
        EXPECT_FALSE(writer.Close());
        EXPECT_NE(std::string::npos, writer.lastError().find(path));
    }
    EXPECT_TRUE(dir.entries().empty());

    // A frame of another size fails alone; its sample stays empty and the rest are written.
    const std::string path = dir.file("sizes.avi");
    CAviWriter writer(path.c_str(), 25.0, 0, nullptr);
    EXPECT_TRUE(writer.AddFrame(frame.buffer.data(), 16, 8));
    EXPECT_FALSE(writer.AddFrame(frame.buffer.data(), 8, 8));
    EXPECT_TRUE(writer.AddFrame(frame.buffer.data(), 16, 8));
    EXPECT_EQ(3, writer.GetFrameCount());
    EXPECT_TRUE(writer.Close()) << writer.lastError();
    const auto bytes = testing::readFileBytes(path);
    const std::size_t strh = chunkData(bytes, "strh");
    ASSERT_NE(std::string::npos, strh);
    EXPECT_EQ(3u, le32(bytes, strh + 32)) << "dwLength";
}

// A disk that fills up under a conversion of 40 uncompressed frames: early (the muxer's first
// write, some 256 KiB in, fails, so a frame does) or only at the end (every frame fits, the
// index does not, so Close fails). Either way the failure names the file and the system's reason
// and no file is left, neither under the final name nor under a temporary one. The limit holds in a
// child.
TEST(AviFullDisk, WriteOrCloseFailsAndLeavesNoFile) {
    constexpr int kFrames = 40;
    const auto frames = makeFrames(64, 48, kFrames);
    ScratchDir dir;
    const std::string path = dir.file("full.avi");
    // The whole file's size, from a conversion with room for it.
    std::uintmax_t whole = 0;
    {
        CAviWriter writer(path.c_str(), 25.0, 0, nullptr);
        ASSERT_TRUE(writeAll(writer, frames)) << writer.lastError();
        ASSERT_TRUE(writer.Close()) << writer.lastError();
        whole = std::filesystem::file_size(path);
        std::filesystem::remove(path);
    }
    struct Row {
        const char* name;
        std::uintmax_t limit;
        bool framesGoIn;  // every AddFrame succeeds, and only Close fails
    };
    for (const Row row :
         {Row{"every write", 4096, false}, Row{"the last write", whole - 1, true}}) {
        SCOPED_TRACE(row.name);
        const std::string report =
            kadrillo::test::reportFromLimitedChild(row.limit, [&](std::ostream& out) {
                CAviWriter writer(path.c_str(), 25.0, 0, nullptr);
                out << (writeAll(writer, frames) ? "frames in\n" : "a frame failed\n");
                out << (writer.Close() ? "closed\n" : "not closed\n");
                out << writer.lastError() << '\n';
                for (const auto& name : dir.entries()) {
                    out << "left " << name << '\n';
                }
            });
        EXPECT_EQ(0u, report.find(row.framesGoIn ? "frames in\nnot closed\n"
                                                 : "a frame failed\nnot closed\n"))
            << report;
        EXPECT_NE(std::string::npos, report.find(path)) << report;
        EXPECT_NE(std::string::npos, report.find(std::strerror(EFBIG))) << report;
        EXPECT_EQ(std::string::npos, report.find("left ")) << report;
    }
}

// Frame rates down to one frame in 11 hours: the stream header keeps the exact rate, and the main
// header's microseconds per frame are 1e6 / fps, or the field's largest value below 1e6 / 2^32
// fps, never a value wrapped around. Rates the stream header cannot hold are refused by name.
TEST(AviFile, SlowFrameRatesKeepTheirHeaderFields) {
    struct Row {
        double fps;
        std::uint32_t rate;          // dwRate, with dwScale 40000
        std::uint32_t microSeconds;  // dwMicroSecPerFrame
        const char* timeBase;        // as ffprobe reads it
    };
    for (const Row row :
         {Row{0.23, 9200, 4347826, "100/23"}, Row{0.00025, 10, 4000000000u, "4000/1"},
          Row{0.0001, 4, 0xFFFFFFFFu, "10000/1"}, Row{0.00003, 1, 0xFFFFFFFFu, "40000/1"}}) {
        SCOPED_TRACE(row.fps);
        ScratchDir dir;
        const std::string path = dir.file("slow.avi");
        CAviWriter writer(path.c_str(), row.fps, 0, nullptr);
        ASSERT_TRUE(writeAll(writer, makeFrames(16, 8, 2))) << writer.lastError();
        ASSERT_TRUE(writer.Close()) << writer.lastError();
        const auto bytes = testing::readFileBytes(path);
        const std::size_t strh = chunkData(bytes, "strh");
        const std::size_t avih = chunkData(bytes, "avih");
        ASSERT_NE(std::string::npos, strh);
        ASSERT_NE(std::string::npos, avih);
        EXPECT_EQ(40000u, le32(bytes, strh + 20)) << "dwScale";
        EXPECT_EQ(row.rate, le32(bytes, strh + 24)) << "dwRate";
        EXPECT_EQ(row.microSeconds, le32(bytes, avih)) << "dwMicroSecPerFrame";
        EXPECT_EQ(row.timeBase, probeStream(path, "time_base"));
        EXPECT_EQ(2u, packetFlags(path).size());
    }
    for (const double fps : {0.00001, 0.0, -25.0, 60000.0}) {
        ScratchDir dir;
        const std::string path = dir.file("refused.avi");
        try {
            CAviWriter writer(path.c_str(), fps, 0, nullptr);
            ADD_FAILURE() << fps << " fps taken";
        } catch (const AviFileError& e) {
            EXPECT_NE(std::string::npos, e.detail().find(path)) << e.detail();
            EXPECT_NE(std::string::npos, e.detail().find("cannot be stored")) << e.detail();
        }
        EXPECT_TRUE(dir.entries().empty());
    }
}

}  // namespace
}  // namespace kadrillo::outputs
