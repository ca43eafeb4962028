/*
 * Turns a position within a range into a text bar with count, rate and time left. A terminal gets
 * one line redrawn in place; other output gets whole lines, spaced out in time. The caller's mutex
 * is held only for the write, not for the timing state.
 */
#include "app/progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace kadrillo::app {

// The terminal test looks at descriptor 2, whichever stream is passed as err.
ProgressLine::ProgressLine(std::ostream& err, std::mutex& lock, bool& shown, std::int64_t first,
                           std::int64_t last, std::string unit, std::string rateUnit)
    : err_(err),
      lock_(lock),
      shown_(shown),
      first_(first),
      last_(last),
      unit_(std::move(unit)),
      rateUnit_(std::move(rateUnit)),
      tty_(isatty(2) != 0) {}

void ProgressLine::update(std::int64_t at) {
    auto now = std::chrono::steady_clock::now();
    if (!started_) {
        started_ = true;
        start_ = now;
        // Backdated beyond the five-second limit so the first update prints at once.
        lastLine_ = now - std::chrono::seconds(60);
    }
    if (!tty_ && now - lastLine_ < std::chrono::seconds(5)) {
        return;
    }
    lastLine_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    // Both ends count: for 100..199 at 149, done is 50 of 100, and after 10 seconds that is 5 per
    // second, 0:10 left and 15 marks.
    std::int64_t done = at - first_ + 1;
    std::int64_t total = last_ - first_ + 1;
    double rate = seconds > 0 && done > 0 ? done / seconds : 0;
    double left = rate > 0 && total > done ? (total - done) / rate : 0;
    char line[200];
    int width = 30;
    int filled =
        total > 0 ? static_cast<int>(width * std::min<double>(1.0, double(done) / total)) : 0;
    if (filled < 0) {
        filled = 0;
    }
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(static_cast<std::size_t>(width), '.');
    std::snprintf(line, sizeof line, "[%s] %s %lld of %lld..%lld, %.1f %s, %d:%02d left",
                  bar.c_str(), unit_.c_str(), static_cast<long long>(at),
                  static_cast<long long>(first_), static_cast<long long>(last_), rate,
                  rateUnit_.c_str(), static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    std::lock_guard<std::mutex> guard(lock_);
    if (tty_) {
        // Returns to the line's start and erases what a longer earlier text left; with no newline,
        // the flag records that a line stands open.
        err_ << '\r' << line << "\x1b[K";
        shown_ = true;
    } else {
        err_ << line << '\n';
    }
    err_.flush();
}

}  // namespace kadrillo::app
