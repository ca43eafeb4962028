/*
 * Stands in for a media graph with state that a test scripts and a log of the control calls it
 * receives. Setters and control calls change fields under one mutex, and the getters read them
 * back under it. No thread or clock runs here: running the graph only sets a flag, and a frame
 * reaches the sink only through deliver(). A seek count, copied at each delivery, shows whether a
 * seek has come since. Pausing, stopping, finishing or failing clears the running flag and wakes
 * waiters.
 */
#include "decode/fake_media_graph.h"

namespace kadrillo::decode {

FakeMediaGraph::FakeMediaGraph(int width, int height) : width_(width), height_(height) {}

void FakeMediaGraph::setFrameFormatSupported(bool supported) {
    std::lock_guard lock(mutex_);
    frameFormat_ = supported;
}

void FakeMediaGraph::setDuration(TimeFormat format, std::int64_t duration) {
    std::lock_guard lock(mutex_);
    (format == TimeFormat::Frame ? frameDuration_ : mediaDuration_) = duration;
}

void FakeMediaGraph::setCurrentPosition(std::int64_t position) {
    std::lock_guard lock(mutex_);
    position_ = position;
}

void FakeMediaGraph::deliver(double sampleTime) {
    std::int64_t number = kUnnumbered;
    {
        std::lock_guard lock(mutex_);
        if (frameFormat_ && frameDuration_ > 0 && mediaDuration_ > 0) {
            // With 250 frames over 100000000 units (10 s), sample time 0.04 gives 250 * 0.04 * 1e7
            // / 1e8 + 0.5 = 1.5, truncated to frame 1.
            number = static_cast<std::int64_t>(static_cast<double>(frameDuration_) * sampleTime *
                                                   1e7 / static_cast<double>(mediaDuration_) +
                                               0.5);
        }
    }
    // The lock is released by now; the overload takes the same non-recursive mutex and would
    // deadlock otherwise.
    deliver(sampleTime, number);
}

void FakeMediaGraph::deliver(double sampleTime, std::int64_t frameNumber) {
    // Rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and gets 16.
    const int stride = (width_ * 3 + 3) & ~3;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(stride) * height_, 0);
    for (int y = 0; y < height_; ++y) {
        std::uint8_t* row = buffer.data() + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width_; ++x) {
            row[3 * x] = kFillBlue;
            row[3 * x + 1] = kFillGreen;
            row[3 * x + 2] = kFillRed;
        }
    }
    // The sink is copied out and called without the lock, so that it can call back into the graph,
    // for example to seek, without deadlock.
    FrameSink* sink = nullptr;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
        deliveredAt_ = seeks_;
    }
    if (sink) {
        sink->onFrame(sampleTime, frameNumber, buffer.data(), static_cast<int>(buffer.size()));
    }
}

void FakeMediaGraph::setStreamFacts(const StreamFacts& facts) {
    std::lock_guard lock(mutex_);
    facts_ = facts;
}

StreamFacts FakeMediaGraph::streamFacts() const {
    std::lock_guard lock(mutex_);
    return facts_;
}

void FakeMediaGraph::finish() {
    setRunning(false);
}

void FakeMediaGraph::fail(const std::string& error) {
    {
        // The error is stored before the graph stops, so a waiter woken by the failure already
        // finds it.
        std::lock_guard lock(mutex_);
        streamError_ = error;
    }
    setRunning(false);
}

std::string FakeMediaGraph::streamError() const {
    std::lock_guard lock(mutex_);
    return streamError_;
}

void FakeMediaGraph::setSourceChange(const std::string& change) {
    std::lock_guard lock(mutex_);
    sourceChange_ = change;
}

std::string FakeMediaGraph::sourceChange() const {
    std::lock_guard lock(mutex_);
    return sourceChange_;
}

std::vector<FakeMediaGraph::Call> FakeMediaGraph::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeMediaGraph::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

bool FakeMediaGraph::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

FrameSink* FakeMediaGraph::sink() const {
    std::lock_guard lock(mutex_);
    return sink_;
}

void FakeMediaGraph::setFrameSink(FrameSink* sink) {
    std::lock_guard lock(mutex_);
    sink_ = sink;
}

bool FakeMediaGraph::isFrameFormatSupported() const {
    std::lock_guard lock(mutex_);
    return frameFormat_;
}

void FakeMediaGraph::setTimeFormat(TimeFormat format) {
    std::lock_guard lock(mutex_);
    // The request is logged even when the format is then refused and the old one stays.
    calls_.push_back({Call::SetTimeFormat, static_cast<std::int64_t>(format)});
    if (format == TimeFormat::MediaTime || frameFormat_) {
        format_ = format;
    }
}

TimeFormat FakeMediaGraph::timeFormat() const {
    std::lock_guard lock(mutex_);
    return format_;
}

std::int64_t FakeMediaGraph::duration() const {
    std::lock_guard lock(mutex_);
    return format_ == TimeFormat::Frame ? frameDuration_ : mediaDuration_;
}

std::int64_t FakeMediaGraph::currentPosition() const {
    std::lock_guard lock(mutex_);
    return position_;
}

void FakeMediaGraph::setPosition(std::int64_t position) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Call::SetPosition, position});
    position_ = position;
    // Counting seeks, not comparing positions, makes a seek to the same position supersede a frame
    // too.
    ++seeks_;
}

bool FakeMediaGraph::frameSuperseded() const {
    std::lock_guard lock(mutex_);
    return deliveredAt_ != seeks_;
}

void FakeMediaGraph::run() {
    record(Call::Run);
    setRunning(true);
}

void FakeMediaGraph::pause() {
    record(Call::Pause);
    setRunning(false);
}

void FakeMediaGraph::stop() {
    record(Call::Stop);
    setRunning(false);
}

void FakeMediaGraph::waitForCompletion() {
    std::unique_lock lock(mutex_);
    // Returns at once when the graph is not running; the predicate also covers spurious wakeups.
    stopped_.wait(lock, [this] { return !running_; });
}

void FakeMediaGraph::record(Call::Kind kind, std::int64_t value) {
    std::lock_guard lock(mutex_);
    calls_.push_back({kind, value});
}

// Takes the mutex itself, so callers must not hold it.
void FakeMediaGraph::setRunning(bool running) {
    {
        std::lock_guard lock(mutex_);
        running_ = running;
    }
    stopped_.notify_all();
}

}  // namespace kadrillo::decode
