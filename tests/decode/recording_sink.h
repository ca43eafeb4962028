#pragma once
// A frame sink for the decode tests: keeps every frame it is given, and can hold the streaming
// thread inside onFrame until the test lets it go.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "decode/media_graph.h"
#include "tests/support/test_media.h"

namespace kadrillo::test {

struct DeliveredFrame {
    double sampleTime = 0;
    std::int64_t number = -2;    // the graph's frame number, as passed to the sink
    std::int64_t position = -1;  // graph's currentPosition() seen from inside the sink
    int length = 0;
    std::vector<std::uint8_t> pixels;  // top-down, unpadded
};

class RecordingSink : public decode::FrameSink {
  public:
    RecordingSink(int width, int height) : width_(width), height_(height) {}
    // Records what `graph` delivers from now on, with the graph's position at each frame. The
    // sink must outlive the graph's deliveries (declare it after the graph it records).
    explicit RecordingSink(decode::MediaGraph& graph)
        : RecordingSink(graph.width(), graph.height()) {
        setGraph(&graph);
        graph.setFrameSink(this);
    }

    void setGraph(decode::MediaGraph* graph) { graph_ = graph; }

    void onFrame(double sampleTime, std::int64_t frameNumber, const std::uint8_t* buffer,
                 int length) override {
        DeliveredFrame f;
        f.sampleTime = sampleTime;
        f.number = frameNumber;
        f.position = graph_ ? graph_->currentPosition() : -1;
        f.length = length;
        const int expected = ((width_ * 3 + 3) & ~3) * height_;
        if (length == expected) {
            f.pixels = topDownFromPadded(buffer, width_, height_);
        }
        std::unique_lock lock(mutex_);
        frames_.push_back(std::move(f));
        changed_.notify_all();
        // Gated: wait for a credit before returning to the graph.
        changed_.wait(lock, [this] { return !gated_ || credits_ > 0; });
        if (gated_) {
            --credits_;
        }
    }

    // Every later frame waits inside onFrame for release().
    void gate() {
        std::lock_guard lock(mutex_);
        gated_ = true;
        credits_ = 0;
    }
    // Lets `n` waiting (or future) frames return.
    void release(int n = 1) {
        std::lock_guard lock(mutex_);
        credits_ += n;
        changed_.notify_all();
    }
    // No more waiting.
    void open() {
        std::lock_guard lock(mutex_);
        gated_ = false;
        changed_.notify_all();
    }

    // Waits until at least `n` frames arrived; false after `timeout`.
    bool waitForFrames(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    DeliveredFrame frame(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return frames_.at(i);
    }
    std::vector<DeliveredFrame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }

  private:
    const int width_;
    const int height_;
    decode::MediaGraph* graph_ = nullptr;  // set before the graph runs
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_: the streaming thread appends, the test thread reads and gates.
    std::vector<DeliveredFrame> frames_;
    bool gated_ = false;
    int credits_ = 0;
};

}  // namespace kadrillo::test
