// Opens arbitrary bytes as a video through the media graph and decodes a few frames. Opening
// must fail cleanly or deliver frames of the declared shape; nothing may crash, leak, hang on a
// control call, or touch memory out of bounds.

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "decode/media_graph.h"

namespace {

using namespace kadrillo::decode;

// Counts frames and checks each buffer's length against the graph's shape.
class CheckingSink : public FrameSink {
  public:
    CheckingSink(MediaGraph& graph, int width, int height)
        : graph_(graph), expected_(static_cast<long>(((width * 24 + 31) / 32) * 4) * height) {}
    // The graph pauses itself once `n` more frames have come.
    void pauseAfter(int n) { pauseAt_ = frames_ + n; }
    void onFrame(double, std::int64_t, const std::uint8_t* buffer, int length) override {
        if (length != expected_ || buffer == nullptr) {
            std::abort();
        }
        // Touch the whole buffer so that a short one is caught by the sanitizer.
        volatile std::uint8_t sum = 0;
        for (int i = 0; i < length; i += 61) {
            sum = static_cast<std::uint8_t>(sum + buffer[i]);
        }
        sum = static_cast<std::uint8_t>(sum + buffer[length - 1]);
        if (++frames_ == pauseAt_) {
            graph_.pause();
        }
    }

  private:
    MediaGraph& graph_;
    long expected_;
    // Streaming thread while the graph runs; the fuzzer's thread only between runs.
    std::atomic<int> frames_{0};
    std::atomic<int> pauseAt_{0};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Keep FFmpeg's complaints about broken input off the fuzzer's output.
    setenv("AV_LOG_FORCE_NOCOLOR", "1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = memfd_create("kadrillo-fuzz", 0);
    if (fd < 0) {
        return 0;
    }
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    {
        OpenResult opened = openMediaGraph(path);
        if (opened.graph) {
            MediaGraph& graph = *opened.graph;
            if (graph.width() <= 0 || graph.height() <= 0) {
                std::abort();
            }
            CheckingSink sink(graph, graph.width(), graph.height());
            graph.setFrameSink(&sink);
            sink.pauseAfter(4);
            graph.run();
            graph.waitForCompletion();  // four frames, or the end of the stream
            graph.setPosition(graph.duration() / 2);
            sink.pauseAfter(2);
            graph.run();
            graph.waitForCompletion();
            graph.stop();
        }
    }
    close(fd);
    return 0;
}
