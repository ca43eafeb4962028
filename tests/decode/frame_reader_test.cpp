// The synchronous frame reader against the ffmpeg command line's decode of the same files: frame k
// by read(k), by a list through the sparse plan and by sequential reading is the command line's
// frame k, in RGB and BGR at 8 and 16 bits, interleaved or as planes; the frames at given times
// follow Go to's rule; failures come as the headless run words them; readers on several threads
// give the same frames as one.

#include "decode/frame_reader.h"

#include <fcntl.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "decode/failure_text.h"
#include "decode/index_cache.h"
#include "decode/media_graph.h"
#include "tests/support/run_program.h"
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
        // Files that begin where decoding cannot, and a cut file: frame 0 is the first that
        // decodes, the count what the file holds.
        {"ts_cut_mid_gop", transportStreamCutMidGop, ""},
        {"avi_first_key_frame_blank", aviFirstKeyFrameBlank, "libx264"},
        {"mp4_cut_at_60_percent", faststartMp4CutAt60, "libx264"},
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

// Every frame of `path` by sequential reading, then a seeded list and seeded reads, as bytes.
std::vector<std::vector<std::uint8_t>> readAllWays(FrameReader& reader, unsigned seed) {
    std::vector<std::vector<std::uint8_t>> got;
    std::vector<std::uint8_t> pixels(reader.frameBytes());
    FrameInfo info;
    ReaderError e;
    EXPECT_FALSE(reader.start(0));
    while (reader.next(pixels.data(), &info, e)) {
        got.push_back(pixels);
    }
    EXPECT_FALSE(e) << e.message;
    std::mt19937 random(seed);
    std::vector<std::int64_t> targets;
    for (std::int64_t k = 0; k < reader.frameCount(); ++k) {
        if (random() % 3 == 0) {
            targets.push_back(k);
        }
    }
    e = reader.readList(
        targets, [&](std::size_t) { return pixels.data(); },
        [&](std::size_t, const FrameInfo&) { got.push_back(pixels); });
    EXPECT_FALSE(e) << e.message;
    for (int i = 0; i < 12; ++i) {
        const auto k = static_cast<std::int64_t>(random() % reader.frameCount());
        e = reader.read(k, pixels.data(), &info);
        EXPECT_FALSE(e) << e.message;
        got.push_back(pixels);
    }
    return got;
}

// Readers share nothing: two on two threads (on one file and on two) give the frames one gives
// alone, and so does one reader shared by two threads; decoder threads do not change a frame.
TEST(FrameReaderThreads, ReadersOnSeveralThreadsGiveTheFramesOneGives) {
    const std::string a = mediaPath(Media::Mp4H264);
    const std::string b = mediaPath(Media::MpegTs);
    std::map<std::string, std::vector<std::vector<std::uint8_t>>> alone;
    for (const std::string& path : {a, b}) {
        ReaderOptions one;
        one.threads = 1;
        auto reader = openReader(path, one);
        ASSERT_TRUE(reader);
        alone[path] = readAllWays(*reader, 7);
    }
    for (const auto& [first, second] : {std::pair{a, a}, std::pair{a, b}}) {
        SCOPED_TRACE(first + " and " + second);
        std::vector<std::vector<std::uint8_t>> got[2];
        std::thread other([&, second = second] {
            auto reader = openReader(second, {});
            if (reader) {
                got[1] = readAllWays(*reader, 7);
            }
        });
        ReaderOptions three;
        three.threads = 3;
        auto reader = openReader(first, three);
        if (reader) {
            got[0] = readAllWays(*reader, 7);
        }
        other.join();
        EXPECT_TRUE(got[0] == alone[first]);
        EXPECT_TRUE(got[1] == alone[second]);
    }

    // One reader, two threads reading frames of their own: each is its frame.
    const RawVideo& ref = reference(clipNamed("h264_mp4_b_frames"), kBgr24);
    ReaderOptions bgr;
    bgr.order = ComponentOrder::BGR;
    auto shared = openReader(a, bgr);
    ASSERT_TRUE(shared);
    int wrong[2] = {0, 0};
    const auto readSome = [&](int who) {
        std::vector<std::uint8_t> pixels(shared->frameBytes());
        FrameInfo info;
        std::mt19937 random(100 + who);
        for (int i = 0; i < 40; ++i) {
            const auto k = static_cast<std::int64_t>(random() % ref.frames.size());
            if (shared->read(k, pixels.data(), &info) || info.frame != k ||
                pixels != ref.frames[static_cast<std::size_t>(k)]) {
                ++wrong[who];
            }
        }
    };
    std::thread other(readSome, 1);
    readSome(0);
    other.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
}

// The index cache's rule: a file is known again only in the state it was kept in; the least
// recently used goes beyond the bound.
TEST(FrameReaderIndexCache, KeepsTheLastFilesUsedInTheStateTheyWereIn) {
    decode::IndexCache cache(3);
    const auto scan = [](std::int64_t frames) {
        std::vector<decode::PacketInfo> packets;
        for (std::int64_t k = 0; k < frames; ++k) {
            packets.push_back({k, k, k * 100, k == 0, 100});
        }
        auto s = std::make_shared<decode::FrameDecoder::Scan>();
        s->index = decode::FrameIndex::build(std::move(packets), {1, 25}, {25, 1});
        return std::shared_ptr<const decode::FrameDecoder::Scan>(std::move(s));
    };
    const auto stamp = [](const char* path, std::int64_t size = 1000, std::int64_t time = 5) {
        return decode::FileStamp{path, size, time};
    };
    cache.keep(stamp("a"), scan(1));
    cache.keep(stamp("b"), scan(2));
    cache.keep(stamp("c"), scan(3));
    ASSERT_TRUE(cache.find(stamp("a")));  // now the most recently used
    cache.keep(stamp("d"), scan(4));      // b goes
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(cache.find(stamp("b")));
    ASSERT_TRUE(cache.find(stamp("a")));
    EXPECT_EQ(cache.find(stamp("a"))->index.frameCount(), 1);
    EXPECT_EQ(cache.find(stamp("d"))->index.frameCount(), 4);
    // Another size or modification time is another file: not known; kept, it replaces the old.
    EXPECT_FALSE(cache.find(stamp("a", 1001)));
    EXPECT_FALSE(cache.find(stamp("a", 1000, 6)));
    cache.keep(stamp("a", 1000, 6), scan(7));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(cache.find(stamp("a")));
    EXPECT_EQ(cache.find(stamp("a", 1000, 6))->index.frameCount(), 7);

    // Stamps: a file written again has another; a folder none.
    const fs::path dir = fs::path(KADRILLO_BINARY_DIR) / "test-reader-stamps";
    fs::create_directories(dir);
    const std::string file = (dir / "f.bin").string();
    fs::copy_file(mediaPath(Media::AviMpeg4), file, fs::copy_options::overwrite_existing);
    const auto before = decode::stampOf(file);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->size, static_cast<std::int64_t>(fs::file_size(file)));
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const auto after = decode::stampOf(file);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
    EXPECT_EQ(after->modifiedNs, 1'000'000'000'000'000'123);
    EXPECT_FALSE(decode::stampOf(dir.string()));
    EXPECT_FALSE(decode::stampOf((dir / "missing").string()));
}

// A file opened again takes its index from memory and gives the same facts and frames, whichever
// way they are read; one changed since is scanned again; the ninth file opened since is not known.
TEST(FrameReaderIndexCache, AFileOpenedAgainIsTheSameVideoWithoutItsScan) {
    for (const Clip& clip : clips()) {
        if (*clip.encoder && !hasEncoder(clip.encoder)) {
            continue;
        }
        SCOPED_TRACE(clip.name);
        const std::string path = clip.path();
        ReaderOptions scanned;
        scanned.indexCache = false;
        auto fresh = openReader(path, scanned);
        auto first = openReader(path, {});  // keeps its index, if not kept before
        auto again = openReader(path, {});
        ASSERT_TRUE(fresh && first && again);
        EXPECT_FALSE(fresh->facts().indexFromMemory);
        EXPECT_TRUE(again->facts().indexFromMemory);
        const decode::ReaderFacts& f = fresh->facts();
        const decode::ReaderFacts& g = again->facts();
        EXPECT_EQ(g.width, f.width);
        EXPECT_EQ(g.height, f.height);
        EXPECT_EQ(g.frameCount, f.frameCount);
        EXPECT_EQ(g.averageRate, f.averageRate);
        EXPECT_EQ(g.nominalRate, f.nominalRate);
        EXPECT_EQ(g.durationSeconds, f.durationSeconds);
        EXPECT_EQ(g.stream, f.stream);
        EXPECT_EQ(g.numbering, f.numbering);
        EXPECT_EQ(again->keyFrames(), fresh->keyFrames());
        const auto want = readAllWays(*fresh, 11);
        EXPECT_TRUE(readAllWays(*again, 11) == want);
    }

    const fs::path dir = fs::path(KADRILLO_BINARY_DIR) / "test-reader-cache";
    fs::create_directories(dir);
    const auto copyOf = [&](Media m, const std::string& name) {
        const std::string to = (dir / name).string();
        fs::copy_file(mediaPath(m), to, fs::copy_options::overwrite_existing);
        return to;
    };
    // Written again with another video: scanned again, and that video's frames.
    const std::string changing = copyOf(Media::Mp4H264, "changing.mp4");
    openReader(changing, {});
    EXPECT_TRUE(openReader(changing, {})->facts().indexFromMemory);
    copyOf(Media::VariableRate, "changing.mp4");
    auto changed = openReader(changing, {});
    ASSERT_TRUE(changed);
    EXPECT_FALSE(changed->facts().indexFromMemory);
    EXPECT_EQ(changed->frameCount(), spec(Media::VariableRate).frames);
    EXPECT_TRUE(changed->facts().stream.variableRate);

    // Nine files opened: the first is no longer known, the last is.
    std::vector<std::string> files;
    for (int i = 0; i < 9; ++i) {
        files.push_back(copyOf(Media::AviMpeg4, "copy_" + std::to_string(i) + ".avi"));
        ASSERT_TRUE(openReader(files.back(), {}));
    }
    EXPECT_FALSE(openReader(files.front(), {})->facts().indexFromMemory);
    EXPECT_TRUE(openReader(files.back(), {})->facts().indexFromMemory);
}

// Failures, each of the kind that says what went wrong, in the headless run's words where it
// has them (exit 3's for a video that cannot be opened, as the split and the batch run print
// them); nothing is written and nothing waits.
TEST(FrameReaderErrors, EachFailureHasItsKindAndItsOneLine) {
    const fs::path dir = fs::path(KADRILLO_BINARY_DIR) / "test-reader-errors";
    fs::create_directories(dir);
    const std::string missing = (dir / "missing.mp4").string();
    const std::string video = mediaPath(Media::AviMpeg4);
    const std::string n = std::to_string(spec(Media::AviMpeg4).frames);
    const std::string last = std::to_string(spec(Media::AviMpeg4).frames - 1);
    const auto opening = [](const std::string& path, ReaderOptions options = {}) {
        return [path, options] {
            ReaderError e;
            EXPECT_FALSE(FrameReader::open(path, options, e));
            return e;
        };
    };
    // The headless commands' line for a video they cannot open.
    const auto headless = [](const std::string& path) {
        const decode::OpenResult r = decode::openMediaGraph(path);
        return decode::failedOpenLine(r.failure == decode::OpenFailure::NoVideo, r.message, path);
    };
    auto reader = openReader(video, {});
    ASSERT_TRUE(reader);
    std::vector<std::uint8_t> pixels(reader->frameBytes());
    FrameReader& r = *reader;
    const auto list = [&](std::vector<std::int64_t> targets) {
        return [&r, &pixels, targets] {
            bool asked = false;
            const ReaderError e = r.readList(targets, [&](std::size_t) {
                asked = true;
                return pixels.data();
            });
            EXPECT_FALSE(asked) << "a buffer was asked for";
            return e;
        };
    };
    ReaderOptions depth12;
    depth12.depth = 12;
    ReaderOptions negativeThreads;
    negativeThreads.threads = -1;
    struct Case {
        const char* what;
        std::function<ReaderError()> act;
        Kind kind;
        std::string message;
    } cases[] = {
        {"missing file", opening(missing), Kind::Open,
         "Unsupported media type! " + missing + ": cannot open (No such file or directory)"},
        {"missing file, as the headless run says it", opening(missing), Kind::Open,
         headless(missing)},
        {"a sound file", opening(mediaPath(Media::AudioOnly)), Kind::Open,
         "No video stream found! " + mediaPath(Media::AudioOnly) +
             ": no video stream (Stream not found)"},
        {"random bytes", opening(mediaPath(Media::RandomBytes)), Kind::Open,
         headless(mediaPath(Media::RandomBytes))},
        {"an empty file", opening(mediaPath(Media::Empty)), Kind::Open,
         headless(mediaPath(Media::Empty))},
        {"a folder", opening(dir.string()), Kind::Open, headless(dir.string())},
        {"depth 12", opening(video, depth12), Kind::Argument,
         "depth 12: frames are read at 8 or 16 bits per component"},
        {"negative threads", opening(video, negativeThreads), Kind::Argument,
         "threads -1: give 0 for the decoder's choice, or a number of threads"},
        {"the frame after the last",
         [&] { return r.read(spec(Media::AviMpeg4).frames, pixels.data(), nullptr); }, Kind::Range,
         video + ": there is no frame " + n + "; the video has frames 0 to " + last},
        {"far past the end", [&] { return r.read(1'000'000'000'000, pixels.data(), nullptr); },
         Kind::Range,
         video + ": there is no frame 1000000000000; the video has frames 0 to " + last},
        {"a negative frame", [&] { return r.read(-1, pixels.data(), nullptr); }, Kind::Range,
         video + ": there is no frame -1; the video has frames 0 to " + last},
        {"no buffer", [&] { return r.read(3, nullptr, nullptr); }, Kind::Argument,
         "no buffer to read frame 3 into"},
        {"a list not sorted", list({5, 3, 9}), Kind::Argument,
         "the frames of a list must be ascending without repeats: frame 3 comes after frame 5"},
        {"a list with a repeat", list({3, 3}), Kind::Argument,
         "the frames of a list must be ascending without repeats: frame 3 comes after frame 3"},
        {"a list past the end", list({2, 10, spec(Media::AviMpeg4).frames}), Kind::Range,
         video + ": there is no frame " + n + "; the video has frames 0 to " + last},
        {"a list before the start", list({-2, 10}), Kind::Range,
         video + ": there is no frame -2; the video has frames 0 to " + last},
        {"a start past the end", [&] { return r.start(spec(Media::AviMpeg4).frames + 1); },
         Kind::Range,
         video + ": there is no frame " + std::to_string(spec(Media::AviMpeg4).frames + 1) +
             "; the video has frames 0 to " + last},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ReaderError e = c.act();
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.message.find('\n'), std::string::npos);
    }
    // The reader reads on after them.
    ReaderError e = r.read(4, pixels.data(), nullptr);
    EXPECT_FALSE(e) << e.message;
    // A start at the end leaves nothing to read, and that is no failure.
    ASSERT_FALSE(r.start(r.frameCount()));
    EXPECT_FALSE(r.next(pixels.data(), nullptr, e));
    EXPECT_FALSE(e) << e.message;
}

// A control character in a name cannot start a line of its own in a message.
TEST(FrameReaderErrors, NamesWithControlCharactersStayOnOneLine) {
    const std::string path = (fs::path(KADRILLO_BINARY_DIR) / "no\nsuch\x1b[2Jfile.mp4").string();
    ReaderError e;
    EXPECT_FALSE(FrameReader::open(path, {}, e));
    EXPECT_EQ(e.kind, Kind::Open);
    EXPECT_EQ(e.message.find_first_of("\n\x1b"), std::string::npos) << e.message;
    EXPECT_NE(e.message.find("\\x1B[2Jfile.mp4"), std::string::npos) << e.message;
}

// A frame the decoder cannot give (a B-frame blanked out): read() and a list say so and name it;
// sequential reading passes over it, as a run does, telling the number of each frame it writes.
TEST(FrameReaderDamaged, AFrameTheDecoderCannotGiveIsAReadFailureOrPassedOver) {
    const std::string damaged = h264WithFrame49Blank();
    const RawVideo ref = referenceDecode(damaged, "rgb24");
    ASSERT_EQ(ref.frames.size(), 119u);
    const auto refFrame = [&](std::int64_t k) {
        return ref.frames[static_cast<std::size_t>(k < 49 ? k : k - 1)];
    };
    auto reader = openReader(damaged, {});
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->frameCount(), 120);
    std::vector<std::uint8_t> pixels(reader->frameBytes());
    FrameInfo info;
    for (const std::int64_t k : {48, 50, 10, 51}) {
        ASSERT_FALSE(reader->read(k, pixels.data(), &info)) << "frame " << k;
        EXPECT_EQ(info.frame, k);
        EXPECT_TRUE(pixels == refFrame(k)) << "frame " << k;
        ReaderError e = reader->read(49, pixels.data(), &info);
        EXPECT_EQ(e.kind, Kind::Read) << "after frame " << k;
        EXPECT_EQ(e.message, damaged + ": frame 49 cannot be decoded");
    }
    std::vector<std::int64_t> written;
    const ReaderError e = reader->readList(
        {10, 30, 49, 60}, [&](std::size_t) { return pixels.data(); },
        [&](std::size_t, const FrameInfo& i) { written.push_back(i.frame); });
    EXPECT_EQ(e.kind, Kind::Read);
    EXPECT_EQ(e.message, damaged + ": frame 49 cannot be decoded");
    EXPECT_EQ(written, (std::vector<std::int64_t>{10, 30}));

    ASSERT_FALSE(reader->start(45));
    std::vector<std::int64_t> numbers;
    ReaderError end;
    while (reader->next(pixels.data(), &info, end)) {
        numbers.push_back(info.frame);
        EXPECT_TRUE(pixels == refFrame(info.frame)) << "frame " << info.frame;
    }
    EXPECT_FALSE(end) << end.message;
    EXPECT_EQ(numbers.size(), 74u);  // 45..119 without 49
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 49), 0);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.front(), 45);
    EXPECT_EQ(numbers.back(), 119);
}

// A file whose last picture (AVI, frames named by the packet fed) no decode gives: the count
// falls once a decode reaches the end, and reads past it fail at once, never waiting.
TEST(FrameReaderDamaged, TheCountFallsWhenTheEndComesEarly) {
    const std::string damaged =
        withLastPacketBlank(Media::H264Avi, "last_packet_blank_h264_bframes.avi");
    const RawVideo ref = referenceDecode(damaged, "rgb24");
    auto reader = openReader(damaged, {});
    ASSERT_TRUE(reader);
    const std::int64_t counted = reader->facts().frameCount;
    std::vector<std::uint8_t> pixels(reader->frameBytes());
    FrameInfo info;
    ReaderError e;
    std::size_t k = 0;
    while (reader->next(pixels.data(), &info, e)) {
        ASSERT_LT(k, ref.frames.size());
        EXPECT_TRUE(pixels == ref.frames[k]) << "frame " << k;
        ++k;
    }
    EXPECT_FALSE(e) << e.message;
    EXPECT_EQ(k, ref.frames.size());
    EXPECT_LT(reader->frameCount(), counted);
    EXPECT_EQ(reader->frameCount(), info.frame + 1);
    const ReaderError past = reader->read(reader->frameCount(), pixels.data(), &info);
    EXPECT_EQ(past.kind, Kind::Range);
    EXPECT_EQ(reader->read(counted - 1, pixels.data(), &info).kind, Kind::Range);
    EXPECT_EQ(reader->facts().frameCount, counted);
}

// A read the system fails in the middle of the video (a bad sector, made by a preloaded library
// in a process of its own) fails as Kind::Read in the headless run's words for its exit 4: the
// file, the byte and the system's reason.
TEST(FrameReaderFailedRead, AFailedReadNamesTheFileTheByteAndTheReason) {
    const std::string video =
        makeWithFfmpeg("read_error.mp4",
                       "-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 150 -c:v libx264 "
                       "-preset ultrafast -g 50 -pix_fmt yuv420p");
    // The sample of a frame two thirds in (not a key frame: the open reads those).
    const std::string table = runProgram(
                                  "ffprobe -v error -select_streams v:0 "
                                  "-show_entries packet=pos,flags -of csv=p=0 " +
                                  shellQuote(video))
                                  .out;
    std::vector<long long> plain;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.find('K') == std::string::npos) {
            plain.push_back(std::stoll(line));
        }
    }
    ASSERT_GT(plain.size(), 100u);
    const long long bad = plain[plain.size() * 2 / 3];
    const ProgramResult o = runProgram(std::string("LD_PRELOAD=") + KADRILLO_FAILING_READS +
                                       " KADRILLO_FAIL_PATH=" + shellQuote(video) +
                                       " KADRILLO_FAIL_FROM=" + std::to_string(bad) +
                                       " KADRILLO_FAIL_TO=" + std::to_string(bad + 1) +
                                       " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" " +
                                       KADRILLO_READER_PROBE + " " + shellQuote(video));
    // The probe prints one line a way of reading: how far it got, the kind, the message.
    const std::string reason = ": cannot read at byte ";
    std::istringstream out(o.out);
    int failed = 0;
    for (std::string line; std::getline(out, line);) {
        SCOPED_TRACE(line);
        std::istringstream words(line);
        std::string how, kind;
        long long reached = -1;
        words >> how >> reached >> kind;
        std::string message;
        std::getline(words >> std::ws, message);
        EXPECT_EQ(kind, "Read");
        EXPECT_GT(reached, 0);
        EXPECT_LT(reached, 150);
        EXPECT_EQ(message.rfind(video + reason, 0), 0u);
        EXPECT_EQ(message.substr(message.size() - std::string(" (Input/output error)").size()),
                  " (Input/output error)");
        ++failed;
    }
    EXPECT_EQ(failed, 3) << o.out << o.err;
    EXPECT_EQ(o.exitCode, 0) << o.err;
}

}  // namespace
}  // namespace kadrillo::test
