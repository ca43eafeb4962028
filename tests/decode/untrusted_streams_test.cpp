// Streams whose containers say things that are not so: key flags on packets that hold no picture,
// an index that misses an entry, timestamps that jump back, repeat or are all zero, a frame the
// decoder cannot give, leading frames that need pictures the file does not hold, a file that ends
// before its index does, empty chunks that hold no picture. Every frame the
// graph gives, whichever way it is reached, must still be the command line's frame of that number.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode/media_graph.h"
#include "tests/decode/graph_fixtures.h"
#include "tests/support/test_media.h"

namespace kadrillo::test {
namespace {

using decode::MediaGraph;
using decode::TimeFormat;

const std::string kSource = "-f lavfi -i testsrc2=size=176x144:rate=25 ";

// An AVI made with ffmpeg whose index (idx1) names another stream for its fifth entry: the
// demuxer then labels the packets it reads after a seek one frame off.
std::string indexMissingAnEntry() {
    const std::string avi = makeWithFfmpeg("untrusted_mjpeg_base.avi",
                                           kSource + "-frames:v 30 -c:v mjpeg -pix_fmt yuvj420p");
    return madeFromParts("untrusted_index_gap.avi", {avi}, [](std::string& bytes) {
        const std::size_t index = bytes.rfind("idx1");
        const std::size_t fifth = index + 8 + 4 * 16;
        if (index == std::string::npos || bytes.compare(fifth, 4, "00dc") != 0) {
            throw std::runtime_error("no index entry to change");
        }
        bytes.replace(fifth, 4, "10dc");
    });
}

// Five frames whose timestamps repeat five earlier ones (a piece spliced in), between two
// pieces that follow each other.
std::string movedBackInTime() {
    const std::string gop = "-c:v mpeg2video -bf 0 -g 5 ";
    const std::string first =
        makeWithFfmpeg("untrusted_moved_1.ts", kSource + "-frames:v 10 " + gop);
    const std::string spliced =
        makeWithFfmpeg("untrusted_moved_2.ts", kSource + "-frames:v 5 -vf negate " + gop);
    const std::string last = makeWithFfmpeg(
        "untrusted_moved_3.ts", kSource + "-frames:v 10 -vf hflip -output_ts_offset 0.4 " + gop);
    return madeFromParts("untrusted_moved_back.ts", {first, spliced, last});
}

struct Untrusted {
    const char* name;
    std::function<std::string()> make;
    const char* encoder;  // needed, or ""
    bool decodeOrder;     // numbered in decode order: the timestamps do not give the order
    // The reference shows one picture a slot of the stream's rate, repeating the picture before
    // a slot that holds none (referenceDecodeAsShown).
    bool asShown = false;
};

const std::vector<Untrusted>& untrusted() {
    static const std::vector<Untrusted> cases = {
        // Packed B-frames: a 6-byte placeholder for each, flagged key.
        {"xvid_packed_b_frames",
         [] {
             return makeWithFfmpeg("untrusted_xvid.avi",
                                   kSource + "-frames:v 48 -c:v libxvid -bf 2 -g 12");
         },
         "libxvid", false},
        {"avi_index_missing_an_entry", indexMissingAnEntry, "", false},
        {"ts_joined_going_back", joinedGoingBack, "", true},
        {"ts_frames_moved_back", movedBackInTime, "", true},
        {"mjpeg_timestamps_all_zero",
         [] {
             return makeWithFfmpeg("untrusted_zero_mjpeg.mkv",
                                   kSource + "-frames:v 24 -c:v mjpeg -bsf:v setts=pts=0:dts=0");
         },
         "", true},
        {"ffv1_timestamps_all_zero",
         [] {
             return makeWithFfmpeg("untrusted_zero_ffv1.mkv",
                                   kSource + "-frames:v 24 -c:v ffv1 -bsf:v setts=pts=0:dts=0");
         },
         "", true},
        // Files that begin where decoding cannot: the frames no decode gives are left out, and
        // frame 0 is the first that decodes, in a run, a jump and a step alike.
        {"ts_cut_mid_gop", transportStreamCutMidGop, "", false},
        {"ts_starting_with_open_gop", transportStreamStartingWithOpenGop, "", false},
        {"avi_first_key_frame_blank", aviFirstKeyFrameBlank, "libx264", false},
        // Cut files: the frames whose data is there and decodes, numbered as ffmpeg's decode
        // numbers them.
        {"mp4_cut_at_60_percent", faststartMp4CutAt60, "libx264", false},
        {"mxf_last_packet_cut_short", mxfLastPacketCutShort, "", false},
        // Empty chunks and samples of no bytes: each is a frame that shows the picture before it,
        // reached by a jump or a step as in a run.
        {"avi_mjpeg_empty_chunks", aviMjpegWithEmptyChunks, "", false, true},
        {"avi_mpeg4_empty_chunks", aviMpeg4WithEmptyChunks, "", false, true},
        {"avi_h264_empty_chunks", aviH264WithEmptyChunks, "libx264", false, true},
        // With B-frames: each frame is shown at the slot ffmpeg's decode stamps it with.
        {"avi_mpeg4_b_frames_empty_chunks", aviMpeg4BFramesWithEmptyChunks, "", false, true},
        {"avi_h264_b_frames_empty_chunks", aviH264BFramesWithEmptyChunks, "libx264", false, true},
        {"avi_xvid_packed_empty_chunks", aviXvidPackedWithEmptyChunks, "libxvid", false, true},
        {"mov_empty_samples", movWithEmptySamples, "", false, true},
    };
    return cases;
}

class UntrustedStream : public testing::TestWithParam<Untrusted> {
  protected:
    void SetUp() override {
        if (*GetParam().encoder && !hasEncoder(GetParam().encoder)) {
            GTEST_SKIP() << "this ffmpeg cannot encode " << GetParam().encoder;
        }
        path_ = GetParam().make();
        ref_ = GetParam().asShown ? referenceDecodeAsShown(path_) : referenceDecode(path_);
        auto opened = decode::openMediaGraph(path_);
        ASSERT_TRUE(opened.graph) << opened.message;
        graph_ = std::move(opened.graph);
        sink_ = std::make_unique<RecordingSink>(graph_->width(), graph_->height());
        sink_->setGraph(graph_.get());
        graph_->setFrameSink(sink_.get());
        graph_->setTimeFormat(TimeFormat::Frame);
    }

    // Seeks to `k` while paused and checks the one frame that comes.
    void reach(int k, const char* how) {
        const std::size_t before = sink_->count();
        graph_->setPosition(k);
        ASSERT_TRUE(sink_->waitForFrames(before + 1)) << how << " " << k << ": no frame";
        const DeliveredFrame f = sink_->frame(before);
        EXPECT_EQ(f.number, k) << how;
        EXPECT_TRUE(f.pixels == ref_.frames[static_cast<std::size_t>(k)])
            << how << " " << k << " gave reference frame " << whichFrame(ref_, f.pixels);
    }

    std::string path_;
    RawVideo ref_;
    std::unique_ptr<MediaGraph> graph_;
    std::unique_ptr<RecordingSink> sink_;
};

// Played through, every frame in the command line's order; then each frame by a jump of the
// slider (in a shuffled order) and by steps back from the last, each the command line's frame.
TEST_P(UntrustedStream, EveryFrameEqualsTheReferenceHoweverReached) {
    const int n = static_cast<int>(ref_.frames.size());
    ASSERT_GT(n, 0);
    EXPECT_EQ(graph_->duration(), n);
    EXPECT_EQ(graph_->streamFacts().decodeOrder, GetParam().decodeOrder);

    graph_->run();
    graph_->waitForCompletion();
    const auto played = sink_->frames();
    ASSERT_EQ(static_cast<int>(played.size()), n);
    for (int k = 0; k < n; ++k) {
        EXPECT_EQ(played[static_cast<std::size_t>(k)].number, k);
        EXPECT_TRUE(played[static_cast<std::size_t>(k)].pixels ==
                    ref_.frames[static_cast<std::size_t>(k)])
            << "played frame " << k << " is reference frame "
            << whichFrame(ref_, played[static_cast<std::size_t>(k)].pixels);
    }

    graph_->pause();
    std::vector<int> order(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        order[static_cast<std::size_t>(k)] = k;
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (const int k : order) {
        reach(k, "a jump to");
        if (HasFailure()) {
            return;  // one report, not one a frame
        }
    }
    reach(n - 1, "a jump to");
    for (int k = n - 2; k >= 0 && !HasFailure(); --k) {
        reach(k, "a step back to");
    }
}

INSTANTIATE_TEST_SUITE_P(Decode, UntrustedStream, testing::ValuesIn(untrusted()),
                         [](const testing::TestParamInfo<Untrusted>& param) {
                             return std::string(param.param.name);
                         });

// An H.264 file whose frame 49 (a B-frame) is blanked out: the decoder cannot give it, so it is a
// gap in the numbering, as in a run. A seek to it gives frame 50, once the decode has passed 49;
// seeks just before and after it give their own frames.
TEST(DamagedFrame, ASeekToAFrameTheDecoderCannotGiveGivesTheNextOne) {
    const std::string damaged = h264WithFrame49Blank();
    const RawVideo ref = referenceDecode(damaged);
    ASSERT_EQ(ref.frames.size(), 119u) << "the command line should drop exactly frame 49";
    // The command line's frames in presentation order, 49 left out.
    const auto refFrame = [&](int k) {
        return ref.frames[static_cast<std::size_t>(k < 49 ? k : k - 1)];
    };

    auto opened = decode::openMediaGraph(damaged);
    ASSERT_TRUE(opened.graph) << opened.message;
    MediaGraph& graph = *opened.graph;
    RecordingSink sink(graph);
    graph.setTimeFormat(TimeFormat::Frame);
    graph.pause();

    struct Seek {
        int target;
        int expected;
    };
    for (const Seek s : {Seek{49, 50}, Seek{48, 48}, Seek{50, 50}, Seek{10, 10}, Seek{49, 50},
                         Seek{51, 51}, Seek{49, 50}}) {
        const std::size_t before = sink.count();
        graph.setPosition(s.target);
        ASSERT_TRUE(sink.waitForFrames(before + 1)) << "no frame after a seek to " << s.target;
        const DeliveredFrame f = sink.frame(before);
        EXPECT_EQ(f.number, s.expected) << "a seek to " << s.target;
        EXPECT_TRUE(f.pixels == refFrame(s.expected)) << "a seek to " << s.target;
    }
    // And a run from 45 goes over the gap to the end.
    graph.setPosition(45);
    const std::size_t from = sink.count();
    graph.run();
    graph.waitForCompletion();
    const auto frames = sink.frames();
    std::vector<std::int64_t> numbers;
    for (std::size_t i = from; i < frames.size(); ++i) {
        numbers.push_back(frames[i].number);
        EXPECT_TRUE(frames[i].pixels == refFrame(static_cast<int>(frames[i].number)))
            << "frame " << frames[i].number << " of the run";
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.front(), 45);
    EXPECT_EQ(numbers.back(), 119);
    EXPECT_EQ(numbers.size(), 74u);  // 45..119 without 49
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 49), 0);
}

// Files whose last packet (in decode order, a B-frame) the decoder cannot give: the frames it
// holds back (reordering, frame threads) are still drained at the end. A run delivers exactly the
// command line's frames, in its order, whether frames are named by timestamp (MP4) or by the
// packet fed (AVI, where the frames after the loss are drained without numbers of their own); seeks
// to frames the stream gives give pictures of the video.
TEST(DamagedLastPacket, TheHeldBackFramesComeAndSeeksGiveTheVideosPictures) {
    for (const Media media : {Media::Mp4H264, Media::H264Avi}) {
        SCOPED_TRACE(spec(media).name);
        const std::string damaged =
            withLastPacketBlank(media, std::string("last_packet_blank_") + spec(media).name);
        const RawVideo ref = referenceDecode(damaged);
        ASSERT_EQ(ref.frames.size(), 47u) << "the command line should drop exactly one frame";

        auto opened = decode::openMediaGraph(damaged);
        ASSERT_TRUE(opened.graph) << opened.message;
        MediaGraph& graph = *opened.graph;
        RecordingSink sink(graph);
        graph.setTimeFormat(TimeFormat::Frame);
        const int last = static_cast<int>(graph.duration()) - 1;

        graph.run();
        graph.waitForCompletion();
        const auto played = sink.frames();
        ASSERT_EQ(played.size(), ref.frames.size());
        for (std::size_t k = 0; k < played.size(); ++k) {
            EXPECT_TRUE(played[k].pixels == ref.frames[k])
                << "the run's frame " << k << " (numbered " << played[k].number
                << ") is reference frame " << whichFrame(ref, played[k].pixels);
            if (k > 0) {
                EXPECT_GT(played[k].number, played[k - 1].number) << "no frame twice";
            }
        }

        // The count is what the run reached: where the lost picture was the last position (AVI,
        // named by the packet fed), the slider's range loses it.
        const int reached = static_cast<int>(played.back().number) + 1;
        EXPECT_EQ(graph.duration(), reached);
        EXPECT_LE(reached, last + 1);

        graph.pause();
        for (const int target : {last - 1, 10}) {
            const std::size_t before = sink.count();
            graph.setPosition(target);
            ASSERT_TRUE(sink.waitForFrames(before + 1)) << "no frame after a seek to " << target;
            const DeliveredFrame f = sink.frame(before);
            EXPECT_GE(f.number, target) << "a seek never gives an earlier frame";
            const int k = whichFrame(ref, f.pixels);
            EXPECT_GE(k, 0) << "a seek to " << target << " gave a picture the video lacks";
        }
    }
}

}  // namespace
}  // namespace kadrillo::test
