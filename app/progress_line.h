#pragma once
// Progress of a headless command on standard error: a bar redrawn in place on a terminal, a line
// every five seconds otherwise. The batch run shows frames with it, the audit its pass and its
// jumps.
//
// Threads: update() is called on one thread at a time (the run's main thread). Whatever else the
// run prints on the same stream takes `lock` too and, while `shown` is set, starts a new line
// first, so that a message never lands on the end of the bar.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>

namespace kadrillo::app {

class ProgressLine {
  public:
    // Counts `unit`s from `first` to `last` (both included); `rateUnit` names their rate ("fps").
    // `lock` and `shown` belong to the caller and must outlive this object; `shown` is guarded
    // by `lock` and set once a bar has been drawn on the terminal.
    ProgressLine(std::ostream& err, std::mutex& lock, bool& shown, std::int64_t first,
                 std::int64_t last, std::string unit = "frame", std::string rateUnit = "fps");

    // `at` is the unit reached. On a terminal the bar is redrawn each call; otherwise a line is
    // written at most every five seconds (the first call always writes one).
    void update(std::int64_t at);

  private:
    std::ostream& err_;
    std::mutex& lock_;
    bool& shown_;
    std::int64_t first_, last_;
    std::string unit_, rateUnit_;
    bool tty_;
    bool started_ = false;
    std::chrono::steady_clock::time_point start_, lastLine_;
};

}  // namespace kadrillo::app
