#include "app/audit_run.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <ostream>
#include <thread>

#include "app/batch_run.h"
#include "app/progress_line.h"
#include "decode/failure_text.h"
#include "processing/tessel_doc.h"
#include "settings/printable_text.h"

namespace kadrillo::app {

namespace {

// How the audit names frames and positions, as the document does for the window: by the graph's
// frame numbers where it has them, else by media time at the default rate.
struct Numbering {
    bool frames = true;
    std::int64_t frameCount = 0;
    std::int64_t duration = 0;  // media time
    double frameRate = 0;       // negative: positions in media time

    std::int64_t position(std::int64_t frame) const {
        return frames ? frame
                      : processing::CTesselDoc::MediaTimeOfFrame(frame, frameCount, duration);
    }
    std::int64_t index(double sampleTime, std::int64_t frameNumber) const {
        if (frameNumber != decode::kUnnumbered) {
            return frameNumber;
        }
        return processing::CTesselDoc::FrameIndexOf(sampleTime, frameCount, duration, frameRate);
    }
};

// The frame rate the document assumes for a graph without frame positions and without a job.
constexpr double kAssumedFrameRate = 29.97;

// Hashes every delivered frame and keeps it, in the order delivered. Frames come on the graph's
// streaming thread; the audit's thread reads them.
class AuditSink : public decode::FrameSink {
  public:
    AuditSink(int width, int height, const Numbering& numbering)
        : width_(width), height_(height), numbering_(numbering) {}

    // Streaming thread.
    void onFrame(double sampleTime, std::int64_t frameNumber, const std::uint8_t* buffer,
                 int length) override {
        const std::size_t stride = (static_cast<std::size_t>(width_) * 3 + 3) & ~std::size_t(3);
        const int rows = static_cast<int>(std::min<std::size_t>(
            static_cast<std::size_t>(height_), static_cast<std::size_t>(length) / stride));
        // A buffer short of the frame's rows is hashed as far as it goes: it differs from any
        // whole frame.
        const Frame frame{numbering_.index(sampleTime, frameNumber),
                          FrameHash(buffer, width_, rows) ^ static_cast<std::uint64_t>(rows)};
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(frame);
        delivered_.notify_all();
    }

    struct Frame {
        std::int64_t index = 0;
        std::uint64_t hash = 0;
    };

    // Audit thread: the frames delivered so far.
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_.size();
    }
    // Audit thread: waits up to `timeout` for frame number `n` (from 0, in the order delivered).
    bool waitFor(std::size_t n, std::chrono::seconds timeout, Frame& frame) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!delivered_.wait_for(lock, timeout, [&] { return frames_.size() > n; })) {
            return false;
        }
        frame = frames_[n];
        return true;
    }
    // Audit thread: the frames from `from` on.
    std::vector<Frame> framesFrom(std::size_t from) {
        std::lock_guard<std::mutex> lock(mutex_);
        return {frames_.begin() + static_cast<std::ptrdiff_t>(std::min(from, frames_.size())),
                frames_.end()};
    }

  private:
    const int width_;
    const int height_;
    const Numbering numbering_;
    std::mutex mutex_;
    std::condition_variable delivered_;
    std::vector<Frame> frames_;  // guarded by mutex_; appended by the streaming thread
};

// Audit thread only. What the pass saw: each frame's hash by its number, and the frames sorted by
// hash, so that a wrong frame can be named (16 bytes a frame: an hour at 60 fps takes 3.5 MB).
struct PassFrames {
    std::vector<std::uint64_t> hashes;                           // by frame number
    std::vector<bool> seen;                                      // by frame number
    std::vector<std::pair<std::uint64_t, std::int64_t>> byHash;  // (hash, frame), sorted

    // The frame of the pass with hash `hash` nearest to `asked`, or -1. `byHash` sorted.
    std::int64_t nearest(std::uint64_t hash, std::int64_t asked) const {
        std::int64_t best = -1;
        for (auto it =
                 std::lower_bound(byHash.begin(), byHash.end(),
                                  std::make_pair(hash, std::numeric_limits<std::int64_t>::min()));
             it != byHash.end() && it->first == hash; ++it) {
            if (best < 0 || std::llabs(it->second - asked) < std::llabs(best - asked)) {
                best = it->second;
            }
        }
        return best;
    }
};

// Output of one audit: the mismatch lines on `out`, progress on `err`, counted as it goes.
// Audit thread only; `progressShown` is guarded by `lock`, shared with the progress line.
struct Tally {
    std::ostream& out;
    std::ostream& err;
    std::mutex& lock;  // the progress line's
    bool& progressShown;
    std::int64_t positions = 0;  // checked so far
    std::int64_t exact = 0;      // of them, exact

    void pass() {
        ++positions;
        ++exact;
    }
    void fail(const std::string& line) {
        ++positions;
        std::lock_guard<std::mutex> guard(lock);
        if (progressShown) {
            err << '\n';
            err.flush();
            progressShown = false;
        }
        out << line << '\n';
        out.flush();
    }
};

// The graph's completion, waited for on a thread of its own (waitForCompletion is a waiter's
// call): the audit's thread waits on `done` with a deadline, showing progress meanwhile.
class CompletionWaiter {
  public:
    explicit CompletionWaiter(decode::MediaGraph& graph)
        : thread_([this, &graph] {
              graph.waitForCompletion();
              std::lock_guard<std::mutex> lock(mutex_);
              done_ = true;
              wake_.notify_all();
          }) {}
    ~CompletionWaiter() { thread_.join(); }
    // Audit thread: true once the graph has stopped running; waits up to `timeout` for it.
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, timeout, [&] { return done_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace

int runAudit(const AuditOptions& options, std::ostream& out, std::ostream& err) {
    const std::string name = PrintableText(options.video);
    decode::OpenResult opened =
        options.opener ? options.opener(options.video) : decode::openMediaGraph(options.video);
    if (!opened.graph) {
        err << "kadrillo: "
            << decode::failedOpenLine(opened.failure == decode::OpenFailure::NoVideo,
                                      opened.message, options.video)
            << '\n';
        return kExitVideoUnusable;
    }
    decode::MediaGraph& graph = *opened.graph;

    // The graph's measures, as the document takes them when it builds the window's graph.
    Numbering numbering;
    graph.setTimeFormat(decode::TimeFormat::MediaTime);
    numbering.duration = graph.duration();
    numbering.frames = graph.isFrameFormatSupported();
    if (numbering.frames) {
        graph.setTimeFormat(decode::TimeFormat::Frame);
        numbering.frameCount = graph.duration();
        numbering.frameRate = 1;  // positive: positions are frames (only its sign is read)
    } else {
        numbering.frameRate = -kAssumedFrameRate;
        numbering.frameCount = static_cast<std::int64_t>(static_cast<double>(numbering.duration) *
                                                         kAssumedFrameRate * 0.0000001);
    }
    std::int64_t frameCount = numbering.frameCount;

    out << name << ": seed " << options.seed << " (--seed " << options.seed
        << " repeats these jumps)\n";
    out.flush();

    AuditSink sink(graph.width(), graph.height(), numbering);
    graph.setFrameSink(&sink);
    std::mutex progressLock;
    bool progressShown = false;
    Tally tally{out, err, progressLock, progressShown};

    // The pass: every frame in order from the first, as a run from the start delivers them.
    {
        ProgressLine progress(err, progressLock, progressShown, 0,
                              std::max<std::int64_t>(frameCount - 1, 0));
        graph.setPosition(0);  // while stopped: delivers nothing until run()
        graph.run();
        CompletionWaiter waiter(graph);
        bool done = false;
        while (!done) {
            done = waiter.wait(std::chrono::milliseconds(200));
            // The last look comes after the end, so that even a pass shorter than a look shows.
            const std::size_t n = sink.count();
            if (!options.quiet && n > 0) {
                progress.update(static_cast<std::int64_t>(n) - 1);
            }
        }
    }
    const std::vector<AuditSink::Frame> delivered = sink.framesFrom(0);
    const std::string streamError = graph.streamError();
    // A pass that found the stream's last frames missing (a last picture the decoder gives up,
    // known only by decoding to the end) left the graph counting the frames it reaches: the
    // positions past them are no frames of the video, and no jump is sent there to wait.
    if (numbering.frames) {
        frameCount = std::min(frameCount, graph.duration());
    }

    PassFrames pass;
    pass.hashes.assign(static_cast<std::size_t>(std::max<std::int64_t>(frameCount, 0)), 0);
    pass.seen.assign(pass.hashes.size(), false);
    std::int64_t expected = 0;  // the frame the pass should deliver next
    for (const AuditSink::Frame& f : delivered) {
        if (f.index < 0 || f.index >= frameCount) {
            tally.fail("pass: frame " + std::to_string(f.index) +
                       " delivered, beyond the video's " + std::to_string(frameCount) + " frames");
            continue;
        }
        const auto at = static_cast<std::size_t>(f.index);
        if (pass.seen[at]) {
            tally.fail("pass: frame " + std::to_string(f.index) + " delivered again");
            continue;
        }
        pass.seen[at] = true;
        pass.hashes[at] = f.hash;
        pass.byHash.emplace_back(f.hash, f.index);
        // A frame after a gap is in order itself (the gap's frames are named below); a frame
        // that comes after a later one is not.
        if (f.index >= expected) {
            tally.pass();
        } else {
            tally.fail("pass: frame " + std::to_string(f.index) + " delivered after frame " +
                       std::to_string(expected - 1));
        }
        expected = std::max(expected, f.index + 1);
    }
    std::sort(pass.byHash.begin(), pass.byHash.end());
    if (!streamError.empty()) {
        tally.fail("pass: the video could not be read to its end: " + PrintableText(streamError));
    }
    if (delivered.empty() && frameCount <= 0) {
        // Nothing to compare with: an audit that checked nothing is not a clean one.
        tally.fail("pass: no frame delivered");
    }
    for (std::size_t i = 0; i < pass.seen.size(); ++i) {
        if (!pass.seen[i]) {
            tally.fail("pass: frame " + std::to_string(i) + " never delivered");
        }
    }

    // The jumps and steps, each delivered alone by the graph standing still after the pass, as
    // the window's paused graph delivers them.
    const std::vector<AuditMove> moves = PlanAuditMoves(frameCount, options.seeks, options.seed);
    {
        ProgressLine progress(err, progressLock, progressShown, 1, std::max(options.seeks, 1),
                              "jump", "jumps/s");
        graph.pause();
        std::size_t next = delivered.size();
        for (const AuditMove& move : moves) {
            if (!options.quiet && move.command == 0) {
                progress.update(move.jump);
            }
            graph.setPosition(numbering.position(move.frame));
            AuditSink::Frame got;
            const std::string what =
                "jump " + std::to_string(move.jump) +
                (move.command == 0 ? std::string()
                                   : std::string(", ") + processing::AuditMoveName(move.command)) +
                ": frame " + std::to_string(move.frame) + " asked, ";
            if (!sink.waitFor(next, std::chrono::seconds(options.deliveryTimeoutSeconds), got)) {
                tally.fail(what + "nothing delivered within " +
                           std::to_string(options.deliveryTimeoutSeconds) +
                           " s; the audit stops its jumps here");
                break;
            }
            ++next;
            const auto at = static_cast<std::size_t>(move.frame);
            if (pass.seen[at] && got.hash == pass.hashes[at] && got.index == move.frame) {
                tally.pass();
                continue;
            }
            // What came instead, named by the pass's frame of the same picture where there is one.
            const std::int64_t equal = pass.nearest(got.hash, move.frame);
            const std::string gotFrame =
                equal >= 0 ? "got frame " + std::to_string(equal)
                           : std::string("got a picture that is no frame of the pass");
            if (!pass.seen[at]) {
                tally.fail(what + "a frame the pass never delivered; " + gotFrame);
            } else if (got.hash == pass.hashes[at]) {
                tally.fail(what + "its pixels delivered, numbered " + std::to_string(got.index));
            } else {
                tally.fail(what + gotFrame);
            }
        }
        graph.stop();
    }
    opened.graph.reset();  // its streaming thread is joined before the sink goes

    {
        std::lock_guard<std::mutex> guard(progressLock);
        if (progressShown) {
            err << '\n';
            err.flush();
        }
    }
    out << name << ": " << tally.exact << " of " << tally.positions << " positions exact\n";
    out.flush();
    return tally.exact == tally.positions ? kExitOk : kExitNotExact;
}

}  // namespace kadrillo::app
