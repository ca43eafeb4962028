#include "ui/qt_prompter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <thread>

#include "tests/ui/qt_test_env.h"
#include "ui/ui_thread_call.h"

namespace kadrillo::ui {
namespace {

using test::waitUntil;

// The box a streaming thread asks for is shown on the user-interface thread, and the streaming
// thread stays held until the user has pressed OK.
TEST(QtPrompter, StreamingThreadWaitsForTheUsersOk) {
    UiThreadCall calls;
    QtPrompter prompter(calls);
    std::atomic<bool> returned{false};
    std::thread streaming([&] {
        prompter.showMessage("3 frames processed");
        returned = true;
    });
    // The box runs its own event loop inside the one spun here, so it is answered by timers.
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool heldWhileShown = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !caption.isEmpty()) {
            return;
        }
        caption = box->windowTitle();
        text = box->text();
        icon = box->icon();
        // Still held a while later, however long the user takes.
        QTimer::singleShot(100, box, [&, box] {
            heldWhileShown = !returned.load();
            box->accept();
        });
    });
    poll.start(5);
    ASSERT_TRUE(waitUntil([&] { return returned.load(); }));
    streaming.join();
    EXPECT_EQ(caption, "Kadrillo");
    EXPECT_EQ(text, "3 frames processed");
    EXPECT_EQ(icon, QMessageBox::Information);
    EXPECT_TRUE(heldWhileShown);
}

TEST(QtPrompter, OnTheUserInterfaceThreadTheBoxIsShownDirectlyErrorsWithAWarningIcon) {
    UiThreadCall calls;
    QtPrompter prompter(calls);
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString text;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        icon = box->icon();
        text = box->text();
        box->accept();
    });
    prompter.showMessage("Unsupported media type!", processing::MessageKind::Error);
    EXPECT_EQ(icon, QMessageBox::Warning);
    EXPECT_EQ(text, "Unsupported media type!");
}

// Boxes from two threads queue up one after the other, and each thread is released by its own
// box only.
TEST(QtPrompter, BoxesFromSeveralThreadsAreShownOneAtATime) {
    UiThreadCall calls;
    QtPrompter prompter(calls);
    test::BoxAnswerer answerer;
    std::atomic<int> released{0};
    std::thread a([&] {
        prompter.showMessage("first");
        ++released;
    });
    std::thread b([&] {
        prompter.showMessage("second");
        ++released;
    });
    // This thread must go on serving events; it never waits for the callers.
    ASSERT_TRUE(waitUntil([&] { return released.load() == 2; }));
    a.join();
    b.join();
    EXPECT_EQ(answerer.count(), 2);
    EXPECT_TRUE(answerer.texts().contains("first"));
    EXPECT_TRUE(answerer.texts().contains("second"));
}

// Shutting down releases a thread whose box has not been shown yet, and refuses later boxes,
// so that the document can join its threads while the window closes.
TEST(UiThreadCall, ShutdownReleasesWaitingCallersAndRefusesNewOnes) {
    UiThreadCall calls;
    std::atomic<bool> ran{false};
    std::atomic<int> result{-1};
    std::thread caller([&] { result = calls.Call([&] { ran = true; }) ? 1 : 0; });
    // The call is queued but this thread does not process events, so it cannot run.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    calls.Shutdown();
    caller.join();
    EXPECT_EQ(result.load(), 0);
    QApplication::processEvents();  // the queued call finds the shutdown and does nothing
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(calls.Call([&] { ran = true; }));
    EXPECT_FALSE(ran.load());
}

TEST(UiThreadCall, RunsOnTheUserInterfaceThreadInPostingOrder) {
    UiThreadCall calls;
    std::vector<int> order;  // user-interface thread only
    std::vector<bool> onUiThread;
    std::thread caller([&] {
        for (int i = 0; i < 5; ++i) {
            calls.Call([&, i] {
                order.push_back(i);
                onUiThread.push_back(QThread::currentThread() == qApp->thread());
            });
        }
    });
    ASSERT_TRUE(waitUntil([&] { return order.size() == 5; }));
    caller.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(onUiThread, std::vector<bool>(5, true));
}

}  // namespace
}  // namespace kadrillo::ui
