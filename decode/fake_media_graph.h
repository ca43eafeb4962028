#pragma once
// A scripted media graph for deterministic tests of code that drives a MediaGraph. Frames arrive
// only when the test calls deliver(), on the test's own thread. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "decode/media_graph.h"

namespace kadrillo::decode {

class FakeMediaGraph : public MediaGraph {
  public:
    struct Call {
        enum Kind { Run, Pause, Stop, SetPosition, SetTimeFormat };
        Kind kind;
        std::int64_t value = 0;  // SetPosition: the position; SetTimeFormat: the TimeFormat
        bool operator==(const Call&) const = default;
    };

    // Each delivered pixel is B, G, R = kFillBlue, kFillGreen, kFillRed; row padding is zero.
    static constexpr std::uint8_t kFillBlue = 0x12;
    static constexpr std::uint8_t kFillGreen = 0x34;
    static constexpr std::uint8_t kFillRed = 0x56;

    FakeMediaGraph(int width = 64, int height = 48);

    // Script.
    void setFrameFormatSupported(bool supported);
    void setDuration(TimeFormat format, std::int64_t duration);
    void setCurrentPosition(std::int64_t position);
    // Calls the sink now, on this thread, with a filled buffer of the padded size. The frame
    // number is the one a constant-rate stream of the scripted durations has at `sampleTime`
    // (trunc(N * t * 1e7 / D + 0.5)) when frame positions are supported and both durations are
    // set, else kUnnumbered.
    void deliver(double sampleTime);
    // The same with a number of the test's choosing (a variable-rate stream).
    void deliver(double sampleTime, std::int64_t frameNumber);
    void setStreamFacts(const StreamFacts& facts);
    // End of stream: the graph stops running and waiters return.
    void finish();
    // The stream fails: streamError() gives `error`, and the graph stops running as at the end.
    void fail(const std::string& error);
    // The file changes: sourceChange() gives `change` from now on (empty: unchanged again).
    void setSourceChange(const std::string& change);

    // Inspection.
    std::vector<Call> calls() const;
    void clearCalls();
    bool isRunning() const;
    FrameSink* sink() const;

    int width() const override { return width_; }
    int height() const override { return height_; }
    StreamFacts streamFacts() const override;
    void setFrameSink(FrameSink* sink) override;
    bool isFrameFormatSupported() const override;
    void setTimeFormat(TimeFormat format) override;
    TimeFormat timeFormat() const override;
    std::int64_t duration() const override;
    std::int64_t currentPosition() const override;
    void setPosition(std::int64_t position) override;
    // True inside deliver() once setPosition() has been called during that delivery.
    bool frameSuperseded() const override;
    void run() override;
    void pause() override;
    void stop() override;
    void waitForCompletion() override;
    std::string streamError() const override;
    std::string sourceChange() const override;

  private:
    void record(Call::Kind kind, std::int64_t value = 0);
    void setRunning(bool running);

    const int width_;
    const int height_;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    // Guarded by mutex_; any thread.
    FrameSink* sink_ = nullptr;
    bool frameFormat_ = true;
    TimeFormat format_ = TimeFormat::MediaTime;
    std::int64_t mediaDuration_ = 0;
    std::int64_t frameDuration_ = 0;
    std::int64_t position_ = 0;
    std::uint64_t seeks_ = 0;        // setPosition calls so far
    std::uint64_t deliveredAt_ = 0;  // seeks_ when the frame in deliver() was made
    bool running_ = false;
    StreamFacts facts_;
    std::string streamError_;
    std::string sourceChange_;  // guarded by mutex_
    std::vector<Call> calls_;
};

}  // namespace kadrillo::decode
