#pragma once
// Playback at the video's own rate: when each frame is due on a clock, from the frames' own sample
// times (so a variable-rate video keeps its own rhythm), and the pacer that holds the streaming
// thread until then. The decoder never skips a frame: a frame that is due goes on at once, a frame
// that is early waits; only the display may leave frames out (DisplayHandOff).
//
// Threads: the pure functions, any thread. PlaybackPacer: wait() on a streaming thread only;
// everything else on any thread (the user-interface thread in practice). The calls that change the
// pace take the pacer's lock for a few reads and writes and wake the waiting thread: none of them
// waits for the streaming thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kadrillo::processing {

// The speeds the window offers, as multiples of the video's own rate.
inline constexpr double kPlaybackSpeeds[] = {0.25, 0.5, 1.0, 2.0, 4.0};

// Where paced time counts from: the frame of sample time `mediaTime` (seconds) is due at the clock
// reading `clock` (seconds).
struct PaceAnchor {
    double mediaTime = 0;
    double clock = 0;
    bool operator==(const PaceAnchor&) const = default;
};

// How late (clock seconds) a frame may come before the pace counts from it anew. A decoder that
// falls behind (a 4K frame at 4x) then plays on at the speed asked from where it is, instead of
// rushing through the frames it owes to catch up.
inline constexpr double kMaxLateness = 0.25;

// The clock reading at which the frame of `sampleTime` is due at `speed` (> 0) times the video's
// rate: anchor.clock + (sampleTime - anchor.mediaTime) / speed. Times before the anchor's give
// readings before its clock.
double DueAt(const PaceAnchor& anchor, double sampleTime, double speed);

// What the pace does with one frame that comes at clock reading `now`.
struct PaceStep {
    PaceAnchor anchor;     // the anchor from this frame on
    double due = 0;        // the reading at which the frame goes on (at most now when it is late)
    bool slipped = false;  // it came more than kMaxLateness late: the pace counts from it anew
    bool operator==(const PaceStep&) const = default;
};

// The pacing rule for the frame of `sampleTime`, at `speed` (> 0). No `anchor`: the first frame of
// a paced run, or the first after a seek, which is due at once and anchors the pace. A frame due
// later than `now` waits until then; one due earlier goes on at once; one more than kMaxLateness
// late goes on at once and anchors the pace.
PaceStep NextPaceStep(const std::optional<PaceAnchor>& anchor, double sampleTime, double speed,
                      double now);

// The clock the pace is read from.
class PaceClock {
  public:
    virtual ~PaceClock() = default;
    // Seconds; never goes back. Any thread.
    virtual double now() const = 0;
    // The steady-clock moment at which now() reads `reading`; nothing for a clock that does not
    // follow real time (a test's), whose owner calls PlaybackPacer::wake() whenever it moves.
    virtual std::optional<std::chrono::steady_clock::time_point> realTimeOf(
        double reading) const = 0;
};

// The system's steady clock.
std::shared_ptr<PaceClock> SteadyPaceClock();

class PlaybackPacer {
  public:
    explicit PlaybackPacer(std::shared_ptr<PaceClock> clock = SteadyPaceClock());

    // Replaces the clock; before the first paced frame (tests).
    void setClock(std::shared_ptr<PaceClock> clock);

    // Frames of graph `graph` are paced at `speed` (> 0) from the next one, which is due at once.
    // Counts of slips start again from 0.
    void start(std::uint64_t graph, double speed);
    // No pacing: a frame that waits goes on at once, and so do the frames after it.
    void stop();
    // A seek: a frame that waits goes on at once, and the next frame that is not superseded is due
    // at once and anchors the pace.
    void restart();
    // Makes a waiting frame look at the clock again (a test's clock has moved).
    void wake();

    // Streaming thread: holds frame `index` of `sampleTime` until it is due, or until the pace is
    // stopped, restarted or started again. `superseded` (asked under the pacer's lock, so that a
    // seek followed by restart() is seen either before or after, never half) says the frame comes
    // from before a seek: it is not paced and does not anchor. Returns whether the frame was paced
    // (pacing is on, for this graph, when it goes on, and the frame is not superseded).
    bool wait(std::uint64_t graph, std::int64_t index, double sampleTime,
              const std::function<bool()>& superseded);

    bool active() const;
    double speed() const;
    // Frames that came more than kMaxLateness late since start(): the decoder is behind.
    std::int64_t slips() const;

    // For tests: waits up to `timeout` until frame `index` is held (waits for its due time);
    // returns whether it is.
    bool waitUntilHolding(std::int64_t index, std::chrono::milliseconds timeout);

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;  // the waiting frame: the pace or the clock changed
    std::condition_variable m_held;  // waitUntilHolding: a frame began to wait
    // Guarded by m_mutex.
    std::shared_ptr<PaceClock> m_clock;
    bool m_on = false;
    std::uint64_t m_graph = 0;
    double m_speed = 1.0;
    std::optional<PaceAnchor> m_anchor;
    std::uint64_t m_generation = 0;  // bumped by start, stop and restart: a waiting frame goes on
    std::int64_t m_slips = 0;
    std::optional<std::int64_t> m_holding;  // index of the frame held now
};

}  // namespace kadrillo::processing
