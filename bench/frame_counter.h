#pragma once
// A frame sink for the benchmarks that drive a media graph: it counts the frames delivered,
// remembers the last one's number, and can pause the graph at a given frame.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "decode/media_graph.h"

namespace kadrillo::bench {

class FrameCounter : public decode::FrameSink {
  public:
    // `graph` is not owned and must outlive the counter's use as its sink.
    explicit FrameCounter(decode::MediaGraph* graph) : graph_(graph) {}
    // Streaming thread.
    void onFrame(double, std::int64_t frameNumber, const std::uint8_t*, int) override {
        std::lock_guard lock(mutex_);
        ++count_;
        last_ = frameNumber;
        if (frameNumber == pauseAt_) {
            graph_->pause();
        }
        changed_.notify_all();
    }
    long count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // The graph pauses once it has delivered frame number `frame`.
    void pauseAt(std::int64_t frame) {
        std::lock_guard lock(mutex_);
        pauseAt_ = frame;
    }
    // Waits until `n` frames have been delivered since the counter was set.
    void waitFor(long n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= n; });
    }
    std::int64_t last() {
        std::lock_guard lock(mutex_);
        return last_;
    }

  private:
    decode::MediaGraph* graph_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_: the streaming thread writes, the benchmark's thread reads.
    long count_ = 0;
    std::int64_t last_ = -1;
    std::int64_t pauseAt_ = -1;
};

}  // namespace kadrillo::bench
