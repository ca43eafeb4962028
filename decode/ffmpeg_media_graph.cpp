// The media graph over FFmpeg: a FrameDecoder driven by one streaming thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "decode/frame_decoder.h"
#include "decode/graph_options.h"
#include "decode/media_graph.h"

namespace kadrillo::decode {
namespace {

class FfmpegMediaGraph final : public MediaGraph {
  public:
    explicit FfmpegMediaGraph(std::unique_ptr<FrameDecoder> decoder)
        : decoder_(std::move(decoder)),
          index_(decoder_->index()),
          facts_(decoder_->facts()),
          frames_(decoder_->frameCount()) {
        thread_ = std::thread([this] { stream(); });
    }

    ~FfmpegMediaGraph() override {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
            ++generation_;  // a long decode in progress gives up
        }
        work_.notify_all();
        idle_.notify_all();
        thread_.join();  // the sink returns, the loop sees quit_ and ends
    }

    int width() const override { return decoder_->width(); }
    int height() const override { return decoder_->height(); }
    StreamFacts streamFacts() const override { return facts_; }

    void setFrameSink(FrameSink* sink) override {
        std::lock_guard lock(mutex_);
        sink_ = sink;
    }

    bool isFrameFormatSupported() const override { return index_.exact(); }
    void setTimeFormat(TimeFormat format) override {
        if (format == TimeFormat::Frame && !index_.exact()) {
            return;
        }
        format_.store(format);
    }
    TimeFormat timeFormat() const override { return format_.load(); }

    std::int64_t duration() const override {
        return format_.load() == TimeFormat::Frame ? frames_.load() : index_.duration();
    }

    std::int64_t currentPosition() const override {
        const std::int64_t k = position_.load();
        if (format_.load() == TimeFormat::Frame) {
            return k;
        }
        return k < index_.frameCount() ? index_.time(k) : index_.duration();
    }

    void setPosition(std::int64_t position) override {
        std::int64_t k =
            format_.load() == TimeFormat::Frame ? position : index_.frameAtTime(position);
        const std::int64_t frames = frames_.load();
        k = std::clamp<std::int64_t>(k, 0, frames);
        {
            std::lock_guard lock(mutex_);
            ++generation_;
            sought_ = true;
            position_.store(k);
            if (k >= frames) {
                seek_.reset();
                atEnd_ = true;
            } else {
                seek_ = k;
                atEnd_ = false;
            }
        }
        work_.notify_all();
        idle_.notify_all();
    }

    bool frameSuperseded() const override {
        std::lock_guard lock(mutex_);
        return delivering_ != generation_;
    }
    const DeepPicture* deepPicture() const override { return deep_.buffer ? &deep_ : nullptr; }
    PictureFacts pictureFacts() const override { return decoder_->pendingPicture(); }
    const FrameIndex* frameIndex() const override { return index_.exact() ? &index_ : nullptr; }

    bool setRunTargets(std::shared_ptr<const std::vector<std::int64_t>> targets) override {
        if (!index_.exact()) {
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            targets_ = std::move(targets);
            targetsChanged_ = true;
        }
        work_.notify_all();
        return true;
    }

    void run() override { setState(State::Running); }
    void pause() override { setState(State::Paused); }
    void stop() override { setState(State::Stopped); }

    void waitForCompletion() override {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return quit_ || !runningLocked(); });
    }

    std::string streamError() const override {
        std::lock_guard lock(mutex_);
        return streamError_;
    }

    std::string sourceChange() const override { return decoder_->sourceChange(); }

  private:
    enum class State { Stopped, Paused, Running };

    void setState(State state) {
        {
            std::lock_guard lock(mutex_);
            state_ = state;
        }
        work_.notify_all();
        idle_.notify_all();
    }

    bool runningLocked() const { return state_ == State::Running && !atEnd_; }

    // Streaming thread: seeks, decodes and delivers until the graph is destroyed.
    void stream() {
        std::unique_lock lock(mutex_);
        // Once a frame sought while paused is shown (the user steps), idle moments ready spare
        // buffers for the frame cache, a small piece at a time (a seek waits for no more), until
        // it has enough. They start kIdleGrace after the frame went to the sink: until then the
        // machine is the sink's, to show the frame (on a busy two-core machine a thread touching
        // memory flat out held the shown frame back by several milliseconds).
        bool warm = false;
        std::chrono::steady_clock::time_point warmFrom;
        for (;;) {
            work_.wait(
                lock, [&] { return quit_ || seek_ || runningLocked() || warm || targetsChanged_; });
            if (quit_) {
                return;
            }
            if (targetsChanged_) {
                // Before anything is decoded for the run they are set for. A frame pending from
                // a seek stays; the one the graph was opened on goes unless it is a target.
                targetsChanged_ = false;
                auto targets = targets_;
                const bool sought = sought_;
                lock.unlock();
                decoder_->setTargets(std::move(targets), sought);
                lock.lock();
                continue;
            }
            if (!seek_ && !runningLocked()) {
                if (std::chrono::steady_clock::now() < warmFrom) {
                    work_.wait_until(lock, warmFrom,
                                     [&] { return quit_ || seek_ || runningLocked(); });
                    continue;
                }
                lock.unlock();
                warm = decoder_->warmCache();
                lock.lock();
                continue;
            }
            const std::optional<std::int64_t> target = seek_;
            seek_.reset();
            const std::uint64_t generation = generation_;
            lock.unlock();

            // Only the newest seek is worth decoding: a decode that a newer one made pointless
            // is given up between frames (the slider dragged over a long GOP).
            const auto newer = [this, generation] { return generation_.load() != generation; };
            const FrameDecoder::Reach reached =
                target ? decoder_->seekTo(*target, newer) : decoder_->fill(newer);
            frames_.store(decoder_->frameCount());

            std::string failure;
            if (reached == FrameDecoder::Reach::Failed) {
                failure = decoder_->takeFailure();
            }

            lock.lock();
            if (!failure.empty()) {
                streamError_ = std::move(failure);
            }
            if (generation != generation_) {
                continue;  // a newer seek came in meanwhile; it replaces this frame
            }
            if (reached != FrameDecoder::Reach::Done) {
                // End of stream (or a frame that cannot be decoded): not running any more; a seek
                // then shows its frame as when paused, and run() plays on from it.
                atEnd_ = true;
                if (state_ == State::Running) {
                    state_ = State::Paused;
                }
                idle_.notify_all();
                continue;
            }
            // A frame decoded after pause() or stop() stays pending for the next run(); a frame
            // sought while paused is shown.
            if (!(state_ == State::Running || (target && state_ == State::Paused))) {
                continue;
            }
            warm = target && state_ == State::Paused;
            warmFrom = std::chrono::steady_clock::now() + kIdleGrace;
            FrameSink* sink = sink_;
            delivering_ = generation;
            sought_ = false;
            streamError_.clear();
            position_.store(decoder_->pendingFrame());
            lock.unlock();
            if (sink) {
                const auto& pixels = decoder_->pendingPixels();
                const auto& deep = decoder_->pendingDeepPixels();
                deep_.buffer = deep.empty() ? nullptr : deep.data();
                deep_.length = static_cast<int>(deep.size());
                sink->onFrame(decoder_->pendingSeconds(), decoder_->pendingFrame(), pixels.data(),
                              static_cast<int>(pixels.size()));
                deep_ = {};
            }
            decoder_->take();
            lock.lock();
        }
    }

    // How long after delivering a frame the streaming thread leaves the machine to the sink
    // before it does idle work.
    static constexpr std::chrono::milliseconds kIdleGrace{20};

    // Streaming thread only, once the thread runs (the opener used it before).
    const std::unique_ptr<FrameDecoder> decoder_;
    // Immutable after open: any thread.
    const FrameIndex& index_;
    const StreamFacts facts_;

    mutable std::mutex mutex_;
    std::condition_variable work_;  // streaming thread waits here for a seek, run or quit
    std::condition_variable idle_;  // waiter thread waits here for the graph to stop running
    // Guarded by mutex_; written by the UI thread (and the destructor), read by the streaming
    // thread, which also writes atEnd_ and state_ at the end of the stream.
    State state_ = State::Stopped;
    bool atEnd_ = false;
    bool quit_ = false;
    std::optional<std::int64_t> seek_;  // frame to seek to, taken by the streaming thread
    // setRunTargets()'s, handed to the decoder by the streaming thread when targetsChanged_.
    std::shared_ptr<const std::vector<std::int64_t>> targets_;
    bool targetsChanged_ = false;
    // A seek came in since the last delivery (its frame is delivered even when not a target).
    bool sought_ = false;
    // Bumped by every setPosition and by the destructor; also read lock-free by the streaming
    // thread between the frames of a decode.
    std::atomic<std::uint64_t> generation_{0};
    std::uint64_t delivering_ = 0;  // generation_ when the frame in the sink was decoded
    std::string streamError_;       // see streamError(); written by the streaming thread
    FrameSink* sink_ = nullptr;
    // The deep pixels of the frame in the sink; streaming thread only.
    DeepPicture deep_;
    // Frame number of the frame delivered last or sought; written under mutex_ by the UI thread
    // (setPosition) and the streaming thread (delivery), read lock-free by any thread.
    std::atomic<std::int64_t> position_{0};
    // UI thread writes, any thread reads.
    std::atomic<TimeFormat> format_{TimeFormat::MediaTime};
    // The frames a run reaches (FrameDecoder::frameCount()): the index's count until a decode
    // finds the stream's last frames missing. Written by the streaming thread after each decode,
    // read lock-free by any thread; it only falls.
    std::atomic<std::int64_t> frames_;

    std::thread thread_;  // last member: starts after everything above is built
};

}  // namespace

OpenResult openMediaGraph(const std::string& path) {
    return openMediaGraph(path, GraphOptions{});
}

OpenResult openMediaGraph(const std::string& path, const OpenControl& control) {
    GraphOptions options;
    options.open = control;
    return openMediaGraph(path, options);
}

OpenResult openMediaGraph(const std::string& path, const GraphOptions& options) {
    OpenResult result;
    auto decoder = FrameDecoder::open(path, result.failure, result.message, options);
    if (decoder) {
        result.graph = std::make_unique<FfmpegMediaGraph>(std::move(decoder));
        if (options.open.progress) {
            options.open.progress(100);
        }
    }
    return result;
}

}  // namespace kadrillo::decode
