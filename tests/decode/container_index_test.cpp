// The frame index built from the container's own index (an MP4/MOV sample table, or AVI's index
// walked with the sample data answered by zeros) against the one built by reading every packet:
// the same packets, frame count, sample times, key frames and naming, on every kind of file whose
// demuxer holds such an index, with B-frames and edit lists; and the files that have none are
// read as before.

#include <gtest/gtest.h>

#include "decode/frame_decoder.h"
#include "tests/support/test_media.h"

namespace kadrillo::test {
namespace {

using decode::FrameDecoder;
using decode::FrameIndex;
using decode::GraphOptions;
using decode::OpenFailure;
using Source = FrameDecoder::IndexSource;

struct IndexCase {
    const char* name;
    std::string (*make)();
    Source source;  // how the index is expected to be built
};

std::string generated(const std::string& name, const std::string& arguments) {
    return makeWithFfmpeg(name, arguments);
}

const std::string kClip = "-f lavfi -i testsrc2=size=176x144:rate=25 ";
const std::string kX264 = "-c:v libx264 -preset veryfast -bf 3 -g 12 -pix_fmt yuv420p ";

const IndexCase kCases[] = {
    {"mp4_bframes", [] { return mediaPath(Media::Mp4H264); }, Source::SampleTable},
    // One frame: its sample's data is read, for the packet's duration.
    {"mp4_one_frame", [] { return mediaPath(Media::OneFrame); }, Source::ContainerIndex},
    // Stream-copied from 0.5 s, which lies inside a GOP: an edit list hides the frames before it.
    {"mp4_edit_list",
     [] {
         return generated("index_edit_list.mp4",
                          "-ss 0.5 -i " + shellQuote(mediaPath(Media::Mp4H264)) + " -c copy");
     },
     Source::SampleTable},
    {"mov_bframes_with_audio",
     [] {
         return generated("index_bframes_audio.mov",
                          kClip + "-f lavfi -i sine=frequency=440:duration=2 -frames:v 48 " +
                              kX264 + "-c:a aac -shortest");
     },
     Source::SampleTable},
    // MPEG-4 part 2 and HEVC in MP4 have a parser that is not known to take samples whole: the
    // sample table is walked by the opened demuxer, the sample data answered with zeros.
    {"mp4_mpeg4_with_audio",
     [] {
         return generated("index_mpeg4_audio.mp4",
                          kClip +
                              "-f lavfi -i sine=frequency=440:duration=2 -frames:v 48 "
                              "-c:v mpeg4 -bf 2 "
                              "-g 12 -q:v 4 -c:a aac -shortest");
     },
     Source::ContainerIndex},
    {"mp4_variable_rate", [] { return mediaPath(Media::VariableRate); }, Source::SampleTable},
    {"mp4_rotated", [] { return mediaPath(Media::Rotate90); }, Source::SampleTable},
    {"mp4_hevc", [] { return mediaPath(Media::Hevc); }, Source::ContainerIndex},
    {"mp4_two_video_streams", [] { return mediaPath(Media::TwoVideoStreams); },
     Source::SampleTable},
    {"avi_raw", [] { return mediaPath(Media::AviRawBgr); }, Source::ContainerIndex},
    // A parser reads these frames' headers for the timestamps it fills in: read whole.
    {"avi_mpeg4_bframes", [] { return mediaPath(Media::AviMpeg4); }, Source::Packets},
    {"avi_mjpeg", [] { return mediaPath(Media::AviMjpeg); }, Source::Packets},
    {"avi_h264", [] { return mediaPath(Media::H264Avi); }, Source::Packets},
    {"avi_with_audio",
     [] {
         return generated("index_mpeg4_audio.avi",
                          kClip +
                              "-f lavfi -i sine=frequency=440:duration=2 -frames:v 48 "
                              "-c:v mpeg4 -bf 2 "
                              "-g 12 -q:v 4 -c:a pcm_s16le -shortest");
     },
     Source::Packets},
    {"avi_raw_with_audio",
     [] {
         return generated("index_raw_audio.avi",
                          kClip +
                              "-f lavfi -i sine=frequency=440:duration=2 -frames:v 24 "
                              "-c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le -shortest");
     },
     Source::ContainerIndex},
    // A seekable fragmented file has every fragment indexed when it is opened.
    {"mp4_fragmented",
     [] {
         return generated("index_fragmented.mp4",
                          kClip + "-frames:v 48 " + kX264 + "-movflags frag_keyframe+empty_moov");
     },
     Source::SampleTable},
    {"mkv_no_index_of_samples", [] { return mediaPath(Media::MkvH264OpenGop); }, Source::Packets},
    {"mpeg_program_stream", [] { return mediaPath(Media::MpegPs); }, Source::Packets},
};

class ContainerIndex : public testing::TestWithParam<IndexCase> {};

std::unique_ptr<FrameDecoder> openDecoder(const std::string& path, bool containerIndex) {
    GraphOptions options;
    options.containerIndex = containerIndex;
    OpenFailure failure = OpenFailure::None;
    std::string message;
    auto decoder = FrameDecoder::open(path, failure, message, options);
    EXPECT_TRUE(decoder) << message;
    return decoder;
}

TEST_P(ContainerIndex, SameFramesAsReadingEveryPacket) {
    const IndexCase& c = GetParam();
    if (!canMake(Media::Mp4H264) || !canMake(Media::AviMpeg4) ||
        (std::string(c.name) == "mp4_hevc" && !canMake(Media::Hevc))) {
        GTEST_SKIP() << "this ffmpeg lacks an encoder the file needs";
    }
    const std::string path = c.make();
    const auto fast = openDecoder(path, true);
    const auto scanned = openDecoder(path, false);
    ASSERT_TRUE(fast && scanned);
    EXPECT_EQ(fast->indexSource(), c.source);
    EXPECT_EQ(scanned->indexSource(), Source::Packets);

    const FrameIndex& a = fast->index();
    const FrameIndex& b = scanned->index();
    ASSERT_EQ(a.frameCount(), b.frameCount());
    EXPECT_EQ(a.naming(), b.naming());
    EXPECT_EQ(a.duration(), b.duration());
    EXPECT_EQ(a.keySlots(), b.keySlots());
    int wrong = 0;
    for (std::int64_t k = 0; k < a.frameCount(); ++k) {
        const auto& p = a.packet(k);
        const auto& q = b.packet(k);
        const bool same = p.pts == q.pts && p.dts == q.dts && p.pos == q.pos && p.key == q.key &&
                          a.time(k) == b.time(k);
        if (!same && ++wrong <= 3) {
            ADD_FAILURE() << "slot " << k << ": pts " << p.pts << "/" << q.pts << " dts " << p.dts
                          << "/" << q.dts << " pos " << p.pos << "/" << q.pos << " key " << p.key
                          << "/" << q.key << " time " << a.time(k) << "/" << b.time(k);
        }
    }
    EXPECT_EQ(wrong, 0);
    // Both stand on the same first frame.
    EXPECT_EQ(fast->pendingPixels(), scanned->pendingPixels());
}

INSTANTIATE_TEST_SUITE_P(Files, ContainerIndex, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<IndexCase>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
}  // namespace kadrillo::test
