#pragma once
// A pacing clock that stands still until the test moves it, for tests of paced playback that
// must not depend on real time. Any thread may read it; the test sets it and waits until the
// streaming thread has read it (a read means the pacer has looked at the time again).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "processing/playback_pace.h"

namespace kadrillo::test {

class ManualClock : public processing::PaceClock {
  public:
    double now() const override {
        std::lock_guard lock(m_mutex);
        ++m_reads;
        m_read.notify_all();
        return m_now;
    }
    // No real time stands behind this clock: a pacer waits on it until woken.
    std::optional<std::chrono::steady_clock::time_point> realTimeOf(double) const override {
        return std::nullopt;
    }
    void set(double t) {
        std::lock_guard lock(m_mutex);
        m_now = t;
    }
    std::int64_t reads() const {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }
    // Waits (30 s at most) until the clock has been read more than `reads` times.
    bool waitForReadsAbove(std::int64_t reads) const {
        std::unique_lock lock(m_mutex);
        return m_read.wait_for(lock, std::chrono::seconds(30), [&] { return m_reads > reads; });
    }

  private:
    mutable std::mutex m_mutex;  // guards the fields below
    mutable std::condition_variable m_read;
    mutable std::int64_t m_reads = 0;
    double m_now = 0;
};

}  // namespace kadrillo::test
