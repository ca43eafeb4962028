/*
 * Holds a streaming thread until its frame is due. wait() passes the frame to NextPaceStep, which
 * works out a due reading from the stored anchor, then sleeps on m_wake. start(), stop() and
 * restart() clear the anchor and bump m_generation under the same mutex, which releases a frame
 * already asleep; wake() only makes it read the clock again.
 */
#include "processing/playback_pace.h"

#include <utility>

namespace kadrillo::processing {

double DueAt(const PaceAnchor& anchor, double sampleTime, double speed) {
    return anchor.clock + (sampleTime - anchor.mediaTime) / speed;
}

PaceStep NextPaceStep(const std::optional<PaceAnchor>& anchor, double sampleTime, double speed,
                      double now) {
    if (!anchor) {
        return {PaceAnchor{sampleTime, now}, now, false};
    }
    const double due = DueAt(*anchor, sampleTime, speed);
    // With anchor {10, 100} and speed 2, the frame of time 11 is due at 100.5. At 100.7 it keeps
    // the anchor, so later frames can make up the delay; at 100.8 the anchor becomes {11, 100.8}.
    if (now - due > kMaxLateness) {
        return {PaceAnchor{sampleTime, now}, now, true};
    }
    return {*anchor, due, false};
}

namespace {

class SteadyClock : public PaceClock {
  public:
    double now() const override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    std::optional<std::chrono::steady_clock::time_point> realTimeOf(double reading) const override {
        using namespace std::chrono;
        return steady_clock::time_point(
            duration_cast<steady_clock::duration>(duration<double>(reading)));
    }
};

}  // namespace

std::shared_ptr<PaceClock> SteadyPaceClock() {
    return std::make_shared<SteadyClock>();
}

PlaybackPacer::PlaybackPacer(std::shared_ptr<PaceClock> clock) : m_clock(std::move(clock)) {}

void PlaybackPacer::setClock(std::shared_ptr<PaceClock> clock) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clock = std::move(clock);
}

void PlaybackPacer::start(std::uint64_t graph, double speed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_on = speed > 0;
    m_graph = graph;
    // DueAt divides by this, so it stays above zero even when pacing is off.
    m_speed = speed > 0 ? speed : 1.0;
    m_anchor.reset();
    m_slips = 0;
    ++m_generation;
    m_wake.notify_all();
}

void PlaybackPacer::stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_on = false;
    m_anchor.reset();
    ++m_generation;
    m_wake.notify_all();
}

void PlaybackPacer::restart() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_anchor.reset();
    ++m_generation;
    m_wake.notify_all();
}

void PlaybackPacer::wake() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wake.notify_all();
}

bool PlaybackPacer::wait(std::uint64_t graph, std::int64_t index, double sampleTime,
                         const std::function<bool()>& superseded) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // superseded() runs with m_mutex held, so it must not call back into the pacer.
    if (!m_on || graph != m_graph || (superseded && superseded())) {
        return false;
    }
    const PaceStep step = NextPaceStep(m_anchor, sampleTime, m_speed, m_clock->now());
    // Stored before the wait, so that a restart during it clears the anchor and nothing puts it
    // back.
    m_anchor = step.anchor;
    if (step.slipped) {
        ++m_slips;
    }
    const std::uint64_t generation = m_generation;
    // A frame already due clears this again without releasing the lock, so waitUntilHolding sees
    // only frames that really wait.
    m_holding = index;
    m_held.notify_all();
    while (m_generation == generation && m_clock->now() < step.due) {
        if (const auto until = m_clock->realTimeOf(step.due)) {
            m_wake.wait_until(lock, *until);
        } else {
            m_wake.wait(lock);
        }
    }
    m_holding.reset();
    // Checked afresh because the wait releases the lock: after restart() this is still true, after
    // stop() it is false.
    return m_on && m_graph == graph;
}

bool PlaybackPacer::active() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_on;
}

double PlaybackPacer::speed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_speed;
}

std::int64_t PlaybackPacer::slips() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slips;
}

bool PlaybackPacer::waitUntilHolding(std::int64_t index, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_held.wait_for(lock, timeout, [&] { return m_holding == index; });
}

}  // namespace kadrillo::processing
