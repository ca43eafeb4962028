#pragma once
// The signals that end a headless run (SIGINT, SIGTERM, SIGHUP), taken by a thread of their own
// instead of their default action, so that the run can end cleanly: the files in flight finished,
// the journal on the disk, a line that says how to resume.
//
// Threads: construct and destroy on the run's thread before it starts any other thread (the
// signals are blocked in the constructing thread, and every thread started after inherits that);
// the handlers run on the watcher's own thread.

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace kadrillo::app {

// Exit code of a run ended by `signal`: 128 + its number (130 for SIGINT, 143 for SIGTERM), and
// 143 for SIGHUP, the hang-up of a closed terminal or session, as for SIGTERM.
int ExitCodeForSignal(int signal);

class SignalWatch {
  public:
    // `first` is called for the first signal, `second` for any later one; each with the signal's
    // number. Neither is called after the destructor has begun.
    SignalWatch(std::function<void(int)> first, std::function<void(int)> second);
    // Stops the watcher and restores the signal mask of the constructing thread.
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

  private:
    void watch();

    std::function<void(int)> first_, second_;
    sigset_t signals_{};
    sigset_t previous_{};
    std::atomic<bool> stop_{false};
    int count_ = 0;  // the watcher thread only
    std::thread thread_;
};

}  // namespace kadrillo::app
