#include "ui/ui_thread_call.h"

#include <QMetaObject>
#include <QThread>

namespace kadrillo::ui {

UiThreadCall::UiThreadCall() : m_state(std::make_shared<State>()), m_context(new QObject) {}

UiThreadCall::~UiThreadCall() {
    Shutdown();
}

bool UiThreadCall::Call(const std::function<void()>& work) {
    std::shared_ptr<State> state = m_state;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->closed) {
            return false;
        }
    }
    if (QThread::currentThread() == m_context->thread()) {
        work();
        return true;
    }
    // Progress of this call, guarded by state->mutex. A call whose work has started is always
    // waited for to the end, as the work may write into the caller's variables.
    struct Progress {
        bool started = false;
        bool done = false;
    };
    auto progress = std::make_shared<Progress>();
    QMetaObject::invokeMethod(
        m_context.get(),
        [state, progress, work]() {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->closed) {
                    return;  // the caller has been released already
                }
                progress->started = true;
            }
            work();
            std::lock_guard<std::mutex> lock(state->mutex);
            progress->done = true;
            state->answered.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(state->mutex);
    state->answered.wait(lock,
                         [&] { return progress->done || (state->closed && !progress->started); });
    return progress->done;
}

void UiThreadCall::Shutdown() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->closed = true;
    m_state->answered.notify_all();
}

bool UiThreadCall::IsShutDown() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->closed;
}

}  // namespace kadrillo::ui
