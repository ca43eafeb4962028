#include "app/signal_watch.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace kadrillo::app {

int ExitCodeForSignal(int signal) {
    return signal == SIGHUP ? 128 + SIGTERM : 128 + signal;
}

SignalWatch::SignalWatch(std::function<void(int)> first, std::function<void(int)> second)
    : first_(std::move(first)), second_(std::move(second)) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
    thread_ = std::thread([this] { watch(); });
}

SignalWatch::~SignalWatch() {
    stop_.store(true);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void SignalWatch::watch() {
    // A short timeout lets the destructor end the watcher without a signal of its own.
    const timespec tick{0, 50'000'000};
    while (!stop_.load()) {
        const int signal = sigtimedwait(&signals_, nullptr, &tick);
        if (signal < 0) {
            continue;  // EAGAIN (the tick) or EINTR
        }
        if (count_++ == 0) {
            first_(signal);
        } else {
            second_(signal);
        }
    }
}

}  // namespace kadrillo::app
