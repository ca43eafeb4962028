// Opens arbitrary bytes as a video through the media graph and checks what comes out. Opening
// must fail cleanly or deliver frames of the declared shape; nothing may crash, leak, hang on a
// control call, or touch memory out of bounds.
//
// Where the graph numbers frames, every frame must also be the same whichever way it is reached:
// the first frames are played through once, each one hashed under its number, and some of them
// are then reached again as the window reaches them, by the slider (a seek while paused) and by
// the keys (steps of one frame back and forth from the frame asked for last). A frame that comes
// back different from the one played under the same number is a wrong result, and the target
// aborts. Streams the decoder reports damaged are exempt from the comparison (a damaged frame is
// concealed from whatever the decoder holds, which depends on the way it came), and so are those
// whose frames FFmpeg's decoder itself changes after a flush (decoderKeepsHistory); not from the
// rest.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

#include "decode/media_graph.h"

namespace {

using namespace kadrillo::decode;

// Frames played from the start and hashed; the seeks and steps go among them.
constexpr int kPlayedFrames = 16;
// Steps of the keys taken from one place.
constexpr int kSteps = 4;
// Frames larger than this (BGR bytes, a little more than 4K's) are only opened and played one: a
// frame of hundreds of MB, which a few bytes of header can declare, takes seconds to convert
// under the sanitizer, and the checks would deliver dozens.
constexpr long kCheckedFrameBytes = 32l << 20;
// How long a seek among frames that played may take before the checks of this input give up
// (a busy machine, or a frame that plays but cannot be sought in a stream the decoder accepts).
constexpr auto kSeekWait = std::chrono::seconds(2);

// Messages since the input was opened that say the stream is damaged: FFmpeg's errors, and the
// demuxer's warnings (packets it flags corrupt, timestamps that go back).
std::atomic<int> g_libraryErrors{0};

void countLibraryErrors(void* context, int level, const char*, va_list) {
    const AVClass* kind = context ? *static_cast<AVClass**>(context) : nullptr;
    const AVClassCategory category =
        kind ? (kind->get_category ? kind->get_category(context) : kind->category)
             : AV_CLASS_CATEGORY_NA;
    if (level <= AV_LOG_ERROR ||
        (level <= AV_LOG_WARNING && category == AV_CLASS_CATEGORY_DEMUXER)) {
        ++g_libraryErrors;
    }
}

// The hash of a frame's bytes (std::hash: the library's, fast on a frame of hundreds of MB, where
// a loop built with the fuzzer's instrumentation takes minutes).
std::uint64_t hashOf(const std::uint8_t* data, int length) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)));
}

std::uint64_t hashOf(const AVFrame& frame) {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    const int size = av_image_get_buffer_size(format, frame.width, frame.height, 1);
    if (size <= 0) {
        return 0;
    }
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size));
    if (av_image_copy_to_buffer(pixels.data(), size, frame.data, frame.linesize, format,
                                frame.width, frame.height, 1) < 0) {
        return 0;
    }
    return hashOf(pixels.data(), size);
}

// Whether FFmpeg's decoder itself gives other frames for the same packets after a flush,
// depending on what it decoded before the flush. The graph counts on a flush leaving nothing
// behind: a seek flushes and decodes from a key frame. Some decoders keep state across a flush and
// conceal a damaged frame from it without a word (FFV1 copies the picture it decoded last into a
// damaged slice): a graph that reaches such a frame by a seek cannot give the frame a run gave, and
// a difference there is the stream's, not the graph's. Called only once a difference is seen.
bool decoderKeepsHistory(const std::string& path) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        return false;
    }
    bool differs = false;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const int stream = avformat_find_stream_info(format, nullptr) >= 0
                           ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                           : -1;
    const AVCodec* decoder =
        stream >= 0 ? avcodec_find_decoder(format->streams[stream]->codecpar->codec_id) : nullptr;
    if (decoder && packet && frame && (codec = avcodec_alloc_context3(decoder)) &&
        avcodec_parameters_to_context(codec, format->streams[stream]->codecpar) >= 0 &&
        (codec->thread_count = 0, avcodec_open2(codec, decoder, nullptr) >= 0)) {
        // The stream's first packets, kept: no seek of the demuxer's.
        std::vector<AVPacket*> packets;
        while (packets.size() < 64 && av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == stream) {
                packets.push_back(av_packet_clone(packet));
            }
            av_packet_unref(packet);
        }
        // The runs of packets from one key packet to the next, each decoded from a flush and
        // after other runs.
        std::vector<std::size_t> starts{0};
        for (std::size_t i = 1; i < packets.size(); ++i) {
            if (packets[i] && (packets[i]->flags & AV_PKT_FLAG_KEY)) {
                starts.push_back(i);
            }
        }
        // Decodes packets [first, end) with `context` after a flush, with the frames held back.
        const auto decodeWith = [&](AVCodecContext* context, std::size_t first, std::size_t end) {
            std::vector<std::uint64_t> frames;
            const auto receive = [&] {
                while (avcodec_receive_frame(context, frame) == 0) {
                    frames.push_back(hashOf(*frame));
                    av_frame_unref(frame);
                }
            };
            avcodec_flush_buffers(context);
            for (std::size_t i = first; i < end; ++i) {
                while (packets[i] && avcodec_send_packet(context, packets[i]) == AVERROR(EAGAIN)) {
                    receive();
                }
                receive();
            }
            avcodec_send_packet(context, nullptr);  // the frames held back
            receive();
            return frames;
        };
        const auto decode = [&](std::size_t first, std::size_t end) {
            return decodeWith(codec, first, end);
        };
        const auto decodeRun = [&](std::size_t run) {
            return decode(starts[run], run + 1 < starts.size() ? starts[run + 1] : packets.size());
        };
        // In order; then last run first, each run after the one that follows it; then each run
        // after the first packet alone (as a graph seeks once it is open).
        std::vector<std::vector<std::uint64_t>> inOrder(starts.size());
        for (std::size_t run = 0; run < starts.size(); ++run) {
            inOrder[run] = decodeRun(run);
        }
        for (std::size_t run = starts.size(); run-- > 0 && !differs;) {
            differs = decodeRun(run) != inOrder[run];
        }
        for (std::size_t run = 1; run < starts.size() && !differs; ++run) {
            decode(0, 1);
            differs = decodeRun(run) != inOrder[run];
        }
        // And each run by a decoder that has decoded nothing before it: a key frame that comes
        // out different so depends on what the decoder held, whatever a flush leaves.
        for (std::size_t run = 1; run < starts.size() && !differs; ++run) {
            AVCodecContext* fresh = avcodec_alloc_context3(decoder);
            if (fresh &&
                avcodec_parameters_to_context(fresh, format->streams[stream]->codecpar) >= 0 &&
                (fresh->thread_count = 0, avcodec_open2(fresh, decoder, nullptr) >= 0)) {
                differs = decodeWith(fresh, starts[run],
                                     run + 1 < starts.size() ? starts[run + 1] : packets.size()) !=
                          inOrder[run];
            }
            avcodec_free_context(&fresh);
        }
        for (AVPacket* p : packets) {
            av_packet_free(&p);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return differs;
}

// Checks each buffer's length against the graph's shape, hashes the frames under their numbers
// and tells the fuzzer's thread when they come.
class CheckingSink : public FrameSink {
  public:
    CheckingSink(MediaGraph& graph, int width, int height)
        : graph_(graph), expected_(static_cast<long>(((width * 24 + 31) / 32) * 4) * height) {}

    // Fuzzer's thread, while the graph is paused or stopped.
    // The graph pauses itself once `n` more frames have come.
    void pauseAfter(int n) {
        std::lock_guard lock(mutex_);
        pauseAt_ = delivered_ + n;
        lastInRun_ = -1;
    }
    // From now on frames are compared with the frames that came before under the same number,
    // and a run must deliver increasing numbers.
    void compare(bool on) {
        std::lock_guard lock(mutex_);
        compare_ = on;
    }
    // How the frames coming now were reached, for the report of a difference.
    void setWay(std::string way) {
        std::lock_guard lock(mutex_);
        way_ = std::move(way);
    }
    // Waits for the frame sought while paused to come after `since` deliveries; false when
    // nothing comes in time. The frame that comes must be the one sought.
    bool waitFor(std::int64_t frame, int since) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, kSeekWait, [&] { return delivered_ > since; })) {
            return false;
        }
        // A frame that played is there to be sought. In a stream the decoder reports damaged, a
        // frame may be given on one way and skipped on another; the seek then gives the next
        // frame that exists, never an earlier one.
        const std::int64_t came = firstSince(since);
        if (came != frame && (g_libraryErrors.load() == 0 || came < frame)) {
            std::fprintf(stderr, "a seek to frame %lld delivered frame %lld\n",
                         static_cast<long long>(frame), static_cast<long long>(came));
            std::abort();
        }
        return true;
    }
    // The first frame that came different from the first under its number; empty when none.
    std::string difference() {
        std::lock_guard lock(mutex_);
        return difference_;
    }
    // Every frame delivered, under the way it was reached, for the report of a difference.
    std::string trace() {
        std::lock_guard lock(mutex_);
        return trace_;
    }
    int delivered() {
        std::lock_guard lock(mutex_);
        return delivered_;
    }
    // Numbers of the frames hashed so far, in order.
    std::vector<std::int64_t> numbers() {
        std::lock_guard lock(mutex_);
        std::vector<std::int64_t> out;
        for (const auto& [number, hash] : hashes_) {
            out.push_back(number);
        }
        return out;
    }

    void onFrame(double, std::int64_t frameNumber, const std::uint8_t* buffer,
                 int length) override {
        if (length != expected_ || buffer == nullptr) {
            std::fprintf(stderr, "frame %lld: %d bytes, the shape says %ld\n",
                         static_cast<long long>(frameNumber), length, expected_);
            std::abort();
        }
        // Touches the whole buffer, so that a short one is caught by the sanitizer (the library's
        // hash is not instrumented).
        volatile std::uint8_t sum = buffer[length - 1];
        for (int i = 0; i < length; i += 61) {
            sum = static_cast<std::uint8_t>(sum + buffer[i]);
        }
        const std::uint64_t hash = hashOf(buffer, length);
        std::lock_guard lock(mutex_);
        if (compare_ && frameNumber != kUnnumbered) {
            if (frameNumber <= lastInRun_ && way_.rfind("played", 0) == 0) {
                std::fprintf(stderr, "frame %lld played after frame %lld\n",
                             static_cast<long long>(frameNumber),
                             static_cast<long long>(lastInRun_));
                std::abort();
            }
            lastInRun_ = frameNumber;
            const auto [it, fresh] = hashes_.emplace(frameNumber, hash);
            if (!fresh && it->second != hash && g_libraryErrors.load() == 0 &&
                difference_.empty()) {
                char text[200];
                std::snprintf(text, sizeof text,
                              "frame %lld %s differs from the frame that came first under that "
                              "number (hash %016llx, first %016llx)",
                              static_cast<long long>(frameNumber), way_.c_str(),
                              static_cast<unsigned long long>(hash),
                              static_cast<unsigned long long>(it->second));
                difference_ = text;
            }
        }
        numbers_.push_back(frameNumber);
        if (traceWay_ != way_) {
            traceWay_ = way_;
            trace_ += "\n  " + way_ + ":";
        }
        trace_ += " " + std::to_string(frameNumber);
        if (++delivered_ == pauseAt_) {
            graph_.pause();
        }
        arrived_.notify_all();
    }

  private:
    std::int64_t firstSince(int since) const { return numbers_[static_cast<std::size_t>(since)]; }

    MediaGraph& graph_;
    const long expected_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    // Guarded by mutex_; written by the streaming thread, set up by the fuzzer's thread.
    int delivered_ = 0;
    int pauseAt_ = 0;
    std::vector<std::int64_t> numbers_;  // of every frame delivered, in order
    std::int64_t lastInRun_ = -1;
    bool compare_ = false;
    std::string way_;
    std::string traceWay_;
    std::string trace_;
    std::map<std::int64_t, std::uint64_t> hashes_;
    std::string difference_;
};

// Plays the first frames, then reaches some of them again by seeks and steps while paused.
void checkFramePositions(MediaGraph& graph, CheckingSink& sink, const std::uint8_t* data,
                         std::size_t size) {
    graph.setTimeFormat(TimeFormat::Frame);
    sink.compare(true);
    sink.setWay("played");
    sink.pauseAfter(kPlayedFrames);
    graph.run();
    graph.waitForCompletion();  // kPlayedFrames frames, or the end of the stream
    const std::vector<std::int64_t> played = sink.numbers();
    if (played.empty()) {
        return;
    }
    const auto playedFrame = [&](std::int64_t k) {
        return std::binary_search(played.begin(), played.end(), k);
    };
    // Only frames that played are sought: a frame the stream cannot give never comes.
    const auto reach = [&](std::int64_t k, const char* how) {
        sink.setWay(std::string(how) + " to " + std::to_string(k));
        const int since = sink.delivered();
        graph.setPosition(k);
        return sink.waitFor(k, since);
    };
    // The slider: a few jumps, one of them where the input's own bytes say.
    const std::int64_t last = played.back();
    const std::int64_t chosen = played[data[size / 2] % played.size()];
    for (const std::int64_t k : {played[played.size() / 2], played.front(), chosen, last}) {
        if (!reach(k, "by a seek")) {
            return;
        }
    }
    // The keys: back from the last frame that played, then on from the chosen one.
    std::int64_t asked = last;
    for (int i = 0; i < kSteps && playedFrame(asked - 1); ++i) {
        if (!reach(--asked, "by a step back")) {
            return;
        }
    }
    if (!reach(chosen, "by a seek")) {
        return;
    }
    asked = chosen;
    for (int i = 0; i < kSteps && playedFrame(asked + 1); ++i) {
        if (!reach(++asked, "by a step forward")) {
            return;
        }
    }
    // And playing on from a frame reached by a step goes on with the frames that played.
    sink.setWay("played on after the steps");
    sink.pauseAfter(2);
    graph.run();
    graph.waitForCompletion();
}

// Graphs that address frames by media time only: play some, seek to the middle, play on.
void playAndSeek(MediaGraph& graph, CheckingSink& sink) {
    sink.pauseAfter(4);
    graph.run();
    graph.waitForCompletion();  // four frames, or the end of the stream
    graph.setPosition(graph.duration() / 2);
    sink.pauseAfter(2);
    graph.run();
    graph.waitForCompletion();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // FFmpeg's complaints about broken input are counted, not printed.
    av_log_set_callback(countLibraryErrors);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    int fd = memfd_create("kadrillo-fuzz", 0);
    if (fd < 0) {
        return 0;
    }
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    g_libraryErrors = 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    OpenResult opened = openMediaGraph(path);
    if (opened.graph) {
        MediaGraph& graph = *opened.graph;
        if (graph.width() <= 0 || graph.height() <= 0) {
            std::abort();
        }
        CheckingSink sink(graph, graph.width(), graph.height());
        graph.setFrameSink(&sink);
        const long frameBytes =
            static_cast<long>(((graph.width() * 24 + 31) / 32) * 4) * graph.height();
        if (frameBytes > kCheckedFrameBytes) {
            sink.pauseAfter(1);
            graph.run();
            graph.waitForCompletion();
        } else if (graph.isFrameFormatSupported()) {
            checkFramePositions(graph, sink, data, size);
        } else {
            playAndSeek(graph, sink);
        }
        graph.stop();
        opened.graph.reset();  // its streaming thread ends before the sink goes
        const std::string difference = sink.difference();
        if (!difference.empty() && !decoderKeepsHistory(path)) {
            std::fprintf(stderr, "%s\nframes delivered:%s\n", difference.c_str(),
                         sink.trace().c_str());
            std::abort();
        }
    }
    close(fd);
    return 0;
}
