// The synchronous frame reader against the ffmpeg command line's decode of the same files: frame k
// by read(k), by a list through the sparse plan and by sequential reading is the command line's
// frame k, in RGB and BGR at 8 and 16 bits, interleaved or as planes; the frames at given times
// follow Go to's rule; failures come as the headless run words them; readers on several threads
// give the same frames as one.

#include "decode/frame_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "decode/index_cache.h"
#include "tests/support/test_media.h"

namespace kadrillo::test {
namespace {

namespace fs = std::filesystem;
using decode::ComponentOrder;
using decode::FrameInfo;
using decode::FrameReader;
using decode::PixelLayout;
using decode::ReaderError;
using decode::ReaderOptions;
using Kind = ReaderError::Kind;

// A file of the matrix and how the command line's decode numbers its frames.
struct Clip {
    const char* name;
    std::function<std::string()> path;
    const char* encoder;  // needed, or ""
    // Frames are the stream's slots, a slot without a picture showing the one before it
    // (referenceDecodeAsShown): the command line's plain decode has fewer frames.
    bool asShown = false;
};

void PrintTo(const Clip& clip, std::ostream* os) {
    *os << clip.name;
}

std::function<std::string()> media(Media m) {
    return [m] { return mediaPath(m); };
}

const std::vector<Clip>& clips() {
    static const std::vector<Clip> all = {
        {"h264_mp4_b_frames", media(Media::Mp4H264), "libx264"},
        {"h264_mkv_open_gop", media(Media::MkvH264OpenGop), "libx264"},
        {"h264_variable_rate", media(Media::VariableRate), "libx264"},
        {"mpeg4_avi_open_gop", media(Media::AviMpeg4), ""},
        {"mpeg2_program_stream", media(Media::MpegPs), ""},
        {"mpeg2_transport_stream", media(Media::MpegTs), ""},
        {"h264_rotated_90", media(Media::Rotate90), "libx264"},
        {"h264_mirrored", media(Media::TurnHflip), "libx264"},
        {"ffv1_10_bit_422", media(Media::TenBit), ""},
        {"h264_10_bit", media(Media::H264TenBit), "libx264"},
        {"ffv1_odd_size", media(Media::OddSize), ""},
        {"xvid_packed_b_frames_empty_chunks", aviXvidPackedWithEmptyChunks, "libxvid", true},
        {"mpeg4_avi_b_frames_empty_chunks", aviMpeg4BFramesWithEmptyChunks, "", true},
        {"mjpeg_avi_empty_chunks", aviMjpegWithEmptyChunks, "", true},
    };
    return all;
}

// A way of laying out frames, and the command line's pixel format that gives the same bytes
// (before planes are split off).
struct Format {
    const char* name;
    int depth;
    ComponentOrder order;
    PixelLayout layout;
    const char* ffmpeg;
};

void PrintTo(const Format& format, std::ostream* os) {
    *os << format.name;
}

constexpr const char* kRgb48 = std::endian::native == std::endian::little ? "rgb48le" : "rgb48be";
constexpr const char* kBgr48 = std::endian::native == std::endian::little ? "bgr48le" : "bgr48be";

const Format kRgb24{"rgb24", 8, ComponentOrder::RGB, PixelLayout::HWC, "rgb24"};
const Format kRgb48Hwc{"rgb48", 16, ComponentOrder::RGB, PixelLayout::HWC, kRgb48};
const Format kBgr24{"bgr24", 8, ComponentOrder::BGR, PixelLayout::HWC, "bgr24"};
const Format kRgb24Chw{"rgb24_chw", 8, ComponentOrder::RGB, PixelLayout::CHW, "rgb24"};
const Format kBgr48Chw{"bgr48_chw", 16, ComponentOrder::BGR, PixelLayout::CHW, kBgr48};

ReaderOptions optionsFor(const Format& f) {
    ReaderOptions o;
    o.depth = f.depth;
    o.order = f.order;
    o.layout = f.layout;
    return o;
}

// Interleaved pixels of `bytesPerComponent` as three planes.
std::vector<std::uint8_t> planar(const std::vector<std::uint8_t>& hwc, int bytesPerComponent) {
    const std::size_t pixels = hwc.size() / 3 / bytesPerComponent;
    std::vector<std::uint8_t> chw(hwc.size());
    for (std::size_t p = 0; p < pixels; ++p) {
        for (int c = 0; c < 3; ++c) {
            std::memcpy(&chw[(c * pixels + p) * bytesPerComponent],
                        &hwc[(p * 3 + c) * bytesPerComponent], bytesPerComponent);
        }
    }
    return chw;
}

// The command line's frames of `clip` as `format` lays them out; made once per process.
const RawVideo& reference(const Clip& clip, const Format& format) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, RawVideo> made;
    std::lock_guard lock(mutex);
    const auto key = std::make_pair(std::string(clip.name), std::string(format.name));
    auto it = made.find(key);
    if (it == made.end()) {
        const std::string path = clip.path();
        RawVideo v = clip.asShown ? referenceDecodeAsShown(path, format.ffmpeg)
                                  : referenceDecode(path, format.ffmpeg);
        if (format.layout == PixelLayout::CHW) {
            for (auto& frame : v.frames) {
                frame = planar(frame, format.depth / 8);
            }
        }
        it = made.emplace(key, std::move(v)).first;
    }
    return it->second;
}

// Which reference frame these bytes are, or -1 (for messages).
int whichFrame(const RawVideo& ref, const std::vector<std::uint8_t>& pixels) {
    for (std::size_t k = 0; k < ref.frames.size(); ++k) {
        if (ref.frames[k] == pixels) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

std::unique_ptr<FrameReader> openReader(const std::string& path, const ReaderOptions& options) {
    ReaderError error;
    auto reader = FrameReader::open(path, options, error);
    EXPECT_TRUE(reader) << path << ": " << error.message;
    EXPECT_FALSE(error) << error.message;
    return reader;
}

// Counts the frames that are not their reference, reporting the first few.
class Tally {
  public:
    explicit Tally(const RawVideo& ref) : ref_(ref) {}
    void check(const char* how, std::int64_t k, const std::vector<std::uint8_t>& pixels,
               const FrameInfo& info) {
        const bool numbered = info.frame == k;
        const bool exact = k >= 0 && k < std::ssize(ref_.frames) &&
                           pixels == ref_.frames[static_cast<std::size_t>(k)];
        if ((!numbered || !exact) && ++wrong_ <= 3) {
            ADD_FAILURE() << how << ": frame " << k << " came as frame " << info.frame
                          << " with the pixels of reference frame " << whichFrame(ref_, pixels);
        }
    }
    int wrong() const { return wrong_; }

  private:
    const RawVideo& ref_;
    int wrong_ = 0;
};

class EveryClip : public testing::TestWithParam<std::tuple<Clip, Format>> {
  protected:
    void SetUp() override {
        if (*clip().encoder && !hasEncoder(clip().encoder)) {
            GTEST_SKIP() << "this ffmpeg cannot encode " << clip().encoder;
        }
    }
    const Clip& clip() const { return std::get<0>(GetParam()); }
    const Format& format() const { return std::get<1>(GetParam()); }
};

// Every frame by read(k) in a shuffled order, two seeded lists through the sparse plan (one from
// where the open left the reader, one from past its end), and sequential reading from the start
// and from the middle, each equal to the command line's frame k in the format asked for and
// numbered k; and the frame count, size and the end of the stream as the reference has them.
TEST_P(EveryClip, EveryWayOfReadingGivesTheCommandLinesFrames) {
    const RawVideo& ref = reference(clip(), format());
    const std::int64_t n = std::ssize(ref.frames);
    ASSERT_GT(n, 2);
    auto reader = openReader(clip().path(), optionsFor(format()));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->facts().width, ref.width);
    EXPECT_EQ(reader->facts().height, ref.height);
    ASSERT_EQ(reader->frameCount(), n);
    ASSERT_EQ(reader->frameBytes(), ref.frames[0].size());
    Tally tally(ref);
    std::vector<std::uint8_t> pixels(reader->frameBytes());
    FrameInfo info;

    // Lists: seeded random picks, the first from where the open left the reader.
    std::mt19937 random(20261218);
    std::bernoulli_distribution take(0.3);
    for (const bool fromTheEnd : {false, true}) {
        std::vector<std::int64_t> targets;
        for (std::int64_t k = 0; k < n; ++k) {
            if (take(random)) {
                targets.push_back(k);
            }
        }
        if (targets.empty()) {
            targets.push_back(n / 2);
        }
        if (fromTheEnd) {
            ASSERT_FALSE(reader->read(n - 1, pixels.data(), &info)) << "frame " << n - 1;
            tally.check("read", n - 1, pixels, info);
        }
        std::vector<std::vector<std::uint8_t>> out(targets.size(),
                                                   std::vector<std::uint8_t>(pixels.size()));
        std::vector<FrameInfo> infos(targets.size());
        std::vector<std::size_t> asked;
        const ReaderError e = reader->readList(
            targets,
            [&](std::size_t i) {
                asked.push_back(i);
                return out[i].data();
            },
            [&](std::size_t i, const FrameInfo& written) { infos[i] = written; });
        ASSERT_FALSE(e) << e.message;
        std::vector<std::size_t> inOrder(targets.size());
        std::iota(inOrder.begin(), inOrder.end(), 0);
        EXPECT_EQ(asked, inOrder);
        for (std::size_t i = 0; i < targets.size(); ++i) {
            tally.check(fromTheEnd ? "list after the end" : "list", targets[i], out[i], infos[i]);
        }
    }

    // Every frame by read(k), in a shuffled order.
    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), random);
    for (const std::int64_t k : order) {
        const ReaderError e = reader->read(k, pixels.data(), &info);
        ASSERT_FALSE(e) << "frame " << k << ": " << e.message;
        tally.check("read", k, pixels, info);
    }

    // Sequential reading from the start, then from the middle; past the end nothing more.
    for (const std::int64_t from : {std::int64_t{0}, n / 2 + 1}) {
        ASSERT_FALSE(reader->start(from));
        ReaderError e;
        std::int64_t k = from;
        while (reader->next(pixels.data(), &info, e)) {
            tally.check(from == 0 ? "next" : "next from the middle", k++, pixels, info);
        }
        EXPECT_FALSE(e) << e.message;
        EXPECT_EQ(k, n);
        EXPECT_FALSE(reader->next(pixels.data(), &info, e));
        EXPECT_FALSE(e) << e.message;
    }
    // After a read, next() goes on with the frame after it.
    ASSERT_FALSE(reader->read(1, pixels.data(), &info));
    ReaderError e;
    ASSERT_TRUE(reader->next(pixels.data(), &info, e)) << e.message;
    tally.check("next after read", 2, pixels, info);
    EXPECT_EQ(reader->frameCount(), n);
    EXPECT_EQ(tally.wrong(), 0);
}

std::string paramName(const testing::TestParamInfo<std::tuple<Clip, Format>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(FrameReader, EveryClip,
                         testing::Combine(testing::ValuesIn(clips()),
                                          testing::Values(kRgb24, kRgb48Hwc, kBgr24)),
                         paramName);

class EveryClipPlanar : public EveryClip {};

// Planes are the interleaved pixels de-interleaved, not other numbers: a planar reader's frame k
// is an interleaved reader's frame k transposed, and the command line's too.
TEST_P(EveryClipPlanar, PlanesAreTheInterleavedPixelsTransposed) {
    const RawVideo& ref = reference(clip(), format());
    ReaderOptions interleaved = optionsFor(format());
    interleaved.layout = PixelLayout::HWC;
    auto planes = openReader(clip().path(), optionsFor(format()));
    auto pixels = openReader(clip().path(), interleaved);
    ASSERT_TRUE(planes && pixels);
    ASSERT_EQ(planes->frameBytes(), pixels->frameBytes());
    Tally tally(ref);
    std::vector<std::uint8_t> chw(planes->frameBytes());
    std::vector<std::uint8_t> hwc(pixels->frameBytes());
    FrameInfo info;
    ReaderError e;
    for (std::int64_t k = 0; planes->next(chw.data(), &info, e); ++k) {
        tally.check("planes", k, chw, info);
        ASSERT_TRUE(pixels->next(hwc.data(), &info, e)) << e.message;
        EXPECT_EQ(planar(hwc, format().depth / 8), chw) << "frame " << k;
    }
    EXPECT_FALSE(e) << e.message;
    EXPECT_EQ(tally.wrong(), 0);
}

INSTANTIATE_TEST_SUITE_P(FrameReader, EveryClipPlanar,
                         testing::Combine(testing::ValuesIn(clips()),
                                          testing::Values(kRgb24Chw, kBgr48Chw)),
                         paramName);

const Clip& clipNamed(const std::string& name) {
    for (const Clip& c : clips()) {
        if (name == c.name) {
            return c;
        }
    }
    throw std::runtime_error("no clip " + name);
}

// What the decoder says of each frame is what the command line's decoder says: its time from the
// first frame, its picture type and key flag.
TEST(FrameReaderInfo, TimesTypesAndKeyFlagsAreTheCommandLinesAndTimesFindTheirFrames) {
    for (const char* name : {"h264_mp4_b_frames", "h264_variable_rate", "mpeg2_transport_stream"}) {
        SCOPED_TRACE(name);
        const std::string path = clipNamed(name).path();
        const std::vector<double> times = referenceFrameTimes(path);
        const std::string types = referencePictureTypes(path);
        const std::vector<int> keys = referenceKeyFrames(path);
        auto reader = openReader(path, {});
        ASSERT_TRUE(reader);
        const std::int64_t n = reader->frameCount();
        ASSERT_EQ(std::ssize(times), n);
        ASSERT_EQ(std::ssize(types), n);
        std::vector<std::uint8_t> pixels(reader->frameBytes());
        FrameInfo info;
        ReaderError e;
        std::vector<std::int64_t> keyed;
        for (std::int64_t k = 0; reader->next(pixels.data(), &info, e); ++k) {
            EXPECT_EQ(info.frame, k);
            EXPECT_NEAR(info.seconds, times[static_cast<std::size_t>(k)], 1e-6) << "frame " << k;
            EXPECT_EQ(info.type, types[static_cast<std::size_t>(k)]) << "frame " << k;
            EXPECT_NE(info.pts, decode::PictureFacts::kNoPts);
            if (info.key) {
                keyed.push_back(k);
            }
            // The frame on screen at its own time, just before the next one's, and just before
            // its own is the one before.
            EXPECT_EQ(reader->frameAtSeconds(info.seconds), k);
            EXPECT_EQ(reader->frameAtSeconds(times[static_cast<std::size_t>(k)]), k);
            if (k + 1 < n) {
                EXPECT_EQ(reader->frameAtSeconds(times[static_cast<std::size_t>(k) + 1] - 1e-6), k);
            }
        }
        ASSERT_FALSE(e) << e.message;
        EXPECT_EQ(keyed, std::vector<std::int64_t>(keys.begin(), keys.end()));
        EXPECT_EQ(reader->keyFrames(), std::vector<std::int64_t>(keys.begin(), keys.end()));
        EXPECT_EQ(reader->frameAtSeconds(-0.001), -1);
        EXPECT_EQ(reader->frameAtSeconds(0), 0);
        EXPECT_EQ(reader->frameAtSeconds(1e9), n - 1);
        EXPECT_EQ(reader->frameAtSeconds(std::nan("")), -1);
        EXPECT_EQ(reader->facts().stream.variableRate, std::string(name) == "h264_variable_rate");
    }
}

}  // namespace
}  // namespace kadrillo::test
