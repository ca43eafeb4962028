#pragma once
// Runs a piece of work on the user-interface thread and lets the calling thread wait for it:
// how a message box or a dialog asked for on the streaming thread holds that thread until the
// user has answered.
//
// Threads: constructed, shut down and destroyed on the user-interface thread; Call() from any
// thread. The user-interface thread never waits here: a call made on it runs at once.

#include <QObject>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kadrillo::ui {

class UiThreadCall {
  public:
    UiThreadCall();
    ~UiThreadCall();  // shuts down first
    UiThreadCall(const UiThreadCall&) = delete;
    UiThreadCall& operator=(const UiThreadCall&) = delete;

    // Runs `work` on the user-interface thread. On that thread it runs at once. On another
    // thread it is queued behind what is already posted there, and the caller waits until it
    // has run. Returns false, without running it, once Shutdown() has been called; a caller
    // already waiting is then released, and its work may or may not have run.
    bool Call(const std::function<void()>& work);

    // User-interface thread: releases every waiting caller and refuses later calls, so that the
    // threads that called can be joined. Called before the document is destroyed.
    void Shutdown();
    bool IsShutDown() const;

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable answered;
        bool closed = false;  // guarded by mutex
    };
    std::shared_ptr<State> m_state;
    std::unique_ptr<QObject> m_context;  // lives on the user-interface thread
};

}  // namespace kadrillo::ui
