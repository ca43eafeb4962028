// Opening a video from the window: the open runs in the background, so the window's own timers
// go on firing while a large transport stream is scanned; the status bar says how far it has
// come; Esc calls it off and leaves the video before as it was.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/main_frame.h"
#include "settings/extract_settings.h"
#include "tests/support/test_media.h"
#include "tests/ui/qt_test_env.h"
#include "ui/tessel_view.h"

namespace kadrillo::app {
namespace {

using namespace processing;
using test::waitUntil;

// A gate that an opener thread waits at until the user-interface thread opens it.
struct Gate {
    // Opener thread: waits until the gate is open (or a minute has passed); returns whether it
    // was opened.
    bool pass() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
    }
    void openNow() {
        {
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
};

class WindowOpening : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        EnsureExtractSettings() = ExtractSettings{};
        large = QString::fromStdString(test::largeTransportStream());
        small = folder.filePath("clip.avi");
        ASSERT_TRUE(
            QFile::copy(QString::fromStdString(test::mediaPath(test::Media::AviMpeg4)), small));
    }
    void Make(GraphOpener opener) {
        MainFrameOptions options;
        options.opener = std::move(opener);
        frame = std::make_unique<CMainFrame>(options);
        frame->show();
        frame->InitialUpdate();
    }
    void TearDown() override {
        // An opener thread still at a gate (a test that failed early) goes on, and is joined by
        // the document before the gates go.
        gate.openNow();
        calledOff.openNow();
        frame.reset();
    }
    bool WaitOpened() {
        return waitUntil([&] { return !frame->Document().Opening(); }, std::chrono::seconds(60));
    }

    QTemporaryDir folder;
    QString large;
    QString small;
    test::BoxAnswerer boxes;
    // What the openers wait at and record on their threads; declared before the window, which
    // joins those threads.
    Gate gate;
    Gate calledOff;
    std::mutex m;
    std::condition_variable cv;
    bool inScan = false;
    std::vector<int> reported;
    std::atomic<bool> gateOpened{false};
    std::unique_ptr<CMainFrame> frame;
};

// The opener waits until a timer of the user-interface thread has fired five times after the
// open began: were the open on that thread, the timer could not fire and the gate would stay
// shut for its minute.
TEST_F(WindowOpening, TheWindowGoesOnWhileALargeFileOpensAndShowsHowFarItHasCome) {
    Make([&](const std::string& path, const decode::OpenControl& control) {
        gateOpened.store(gate.pass());
        return decode::openMediaGraph(path, control);
    });
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (frame->Document().Opening() && ++ticks == 5) {
            gate.openNow();
        }
    });
    timer.start(1);
    std::vector<int> percents;
    QObject scope;  // the connection goes with this test's locals
    QObject::connect(frame->View(), &ui::CTesselView::OpenProgressed, &scope, [&](int percent) {
        percents.push_back(percent);
        EXPECT_EQ(frame->IdleIndicator()->text(), CMainFrame::OpeningText(percent));
    });

    ASSERT_TRUE(frame->OpenDocumentFile(large));
    EXPECT_TRUE(frame->Document().Opening()) << "the open is under way, not done";
    EXPECT_EQ(frame->IdleIndicator()->text(), "Opening: 0 %");
    frame->UpdateCommandUI();
    EXPECT_FALSE(frame->CommandAction(ID_ANALYSIS_START)->isEnabled()) << "no Start while opening";
    EXPECT_TRUE(frame->CommandAction(ID_OPEN_CANCEL)->isEnabled());
    ASSERT_TRUE(WaitOpened());
    timer.stop();
    EXPECT_TRUE(gateOpened.load()) << "the window's timer did not fire while the video opened";
    EXPECT_GE(ticks, 5);

    ASSERT_GE(percents.size(), 10u) << "the scan's progress was not shown along the way";
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
    EXPECT_EQ(frame->IdleIndicator()->text(), "Ready");
    EXPECT_EQ(frame->windowTitle(), "large-scan.ts - Kadrillo");
    EXPECT_EQ(frame->RecentFiles().Files().value(0), large);
    ASSERT_TRUE(waitUntil([&] { return frame->Document().State() == STATE_PAUSED; }));
    frame->UpdateCommandUI();
    EXPECT_TRUE(frame->CommandAction(ID_ANALYSIS_START)->isEnabled());
    EXPECT_FALSE(frame->CommandAction(ID_OPEN_CANCEL)->isEnabled());
    EXPECT_TRUE(boxes.texts().isEmpty()) << boxes.texts().join(" | ").toStdString();
}

// Esc while the large file is scanned (its first report of the scan is held until the open has
// been called off): the open ends at once, the status line says so, and the video before is the
// window's as it was: title, recent files, frame count, and it still steps.
TEST_F(WindowOpening, EscCallsTheOpenOffAndTheVideoBeforeStays) {
    Make([&](const std::string& path, const decode::OpenControl& control) {
        if (path != large.toStdString()) {
            return decode::openMediaGraph(path, control);
        }
        decode::OpenControl held = control;
        held.progress = [&, report = control.progress](int percent) {
            report(percent);
            std::unique_lock lock(m);
            reported.push_back(percent);
            if (percent > 0 && !inScan) {
                inScan = true;
                lock.unlock();
                cv.notify_all();
                calledOff.pass();
            }
        };
        return decode::openMediaGraph(path, held);
    });
    ASSERT_TRUE(frame->OpenDocumentFile(small));
    ASSERT_TRUE(WaitOpened());
    ASSERT_TRUE(waitUntil([&] { return frame->Document().State() == STATE_PAUSED; }));
    const QString title = frame->windowTitle();
    const QStringList recent = frame->RecentFiles().Files();

    ASSERT_TRUE(frame->OpenDocumentFile(large));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(m);
        return inScan;
    }));
    frame->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame.get()));
    frame->UpdateCommandUI();
    QTest::keyClick(frame.get(), Qt::Key_Escape);
    calledOff.openNow();  // the scan goes on to its next packet, where it sees the flag
    ASSERT_TRUE(WaitOpened());

    {
        std::lock_guard lock(m);
        EXPECT_LT(reported.back(), 100) << "the open was not called off";
    }
    EXPECT_EQ(frame->View()->statusText(), ui::CTesselView::CancelledText());
    EXPECT_EQ(frame->IdleIndicator()->text(), "Ready");
    EXPECT_EQ(frame->windowTitle(), title);
    EXPECT_EQ(frame->RecentFiles().Files(), recent);
    EXPECT_EQ(frame->Document().GetPathName(), small.toStdString());
    EXPECT_EQ(frame->Document().FrameCount(), 48);
    EXPECT_EQ(frame->Document().State(), STATE_PAUSED);
    EXPECT_TRUE(boxes.texts().isEmpty()) << boxes.texts().join(" | ").toStdString();
    frame->UpdateCommandUI();
    frame->CommandAction(ID_FRAME_LAST)->trigger();
    EXPECT_TRUE(waitUntil([&] { return frame->Document().CurrentFrame() == 47; }));
}

}  // namespace
}  // namespace kadrillo::app
