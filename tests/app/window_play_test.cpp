// The real window on real test videos: playback at the video's rate against a clock the test
// moves (every frame delivered in order, each held until its own time, shown while the display
// keeps up, skipped and said only when it falls behind), Edit > Copy against the command line's
// decode, files dropped on the window, and Help > Keys against the key table.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/keys_dialog.h"
#include "app/main_frame.h"
#include "processing/command_rules.h"
#include "settings/extract_settings.h"
#include "tests/support/forwarding_graph.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_media.h"
#include "tests/ui/qt_test_env.h"
#include "ui/pic_box.h"
#include "ui/tessel_view.h"

namespace kadrillo::app {
namespace {

using namespace processing;
using namespace std::chrono_literals;
using kadrillo::test::ManualClock;
using test::waitUntil;

// The numbers of the frames a graph delivers to the document, in the order it delivers them.
struct DeliveredNumbers {
    std::mutex mutex;
    std::vector<std::int64_t> numbers;
    std::vector<std::int64_t> get() {
        std::lock_guard lock(mutex);
        return numbers;
    }
};

// The real graph, with every frame's number noted on its way to the document.
class NumberingGraph : public test::ForwardingGraph, public decode::FrameSink {
  public:
    NumberingGraph(std::unique_ptr<decode::MediaGraph> inner,
                   std::shared_ptr<DeliveredNumbers> record)
        : ForwardingGraph(std::move(inner)), m_record(std::move(record)) {}
    ~NumberingGraph() override { releaseInner(); }  // its streaming thread reaches this sink
    void setFrameSink(decode::FrameSink* sink) override {
        m_sink = sink;
        inner_->setFrameSink(this);
    }
    void onFrame(double sampleTime, std::int64_t frameNumber, const std::uint8_t* buffer,
                 int length) override {
        {
            std::lock_guard lock(m_record->mutex);
            m_record->numbers.push_back(frameNumber);
        }
        m_sink->onFrame(sampleTime, frameNumber, buffer, length);
    }

  private:
    std::shared_ptr<DeliveredNumbers> m_record;
    decode::FrameSink* m_sink = nullptr;
};

// Presentation times (seconds) of a file's frames, as the command line's decode gives them.
std::vector<double> ReferenceTimes(const std::string& path, const QString& folder) {
    const std::string out = QDir(folder).filePath("times.csv").toStdString();
    const int status = test::runCommand(
        "ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time "
        "-of csv=p=0 " +
        test::shellQuote(path) + " > " + test::shellQuote(out));
    EXPECT_EQ(status, 0);
    std::vector<double> times;
    // One line a frame ("0.033333"; the first may carry a trailing comma and a blank line of
    // side data).
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find(','));
        if (!line.empty()) {
            times.push_back(std::stod(line));
        }
    }
    return times;
}

class WindowPlay : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        EnsureExtractSettings() = ExtractSettings{};
        MainFrameOptions options;
        options.paceClock = clock;
        options.opener = [record = delivered](const std::string& path,
                                              const decode::OpenControl& control) {
            decode::OpenResult r = decode::openMediaGraph(path, control);
            if (r.graph) {
                r.graph = std::make_unique<NumberingGraph>(std::move(r.graph), record);
            }
            return r;
        };
        frame = std::make_unique<CMainFrame>(options);
        frame->show();
        frame->InitialUpdate();
    }
    void TearDown() override {
        frame.reset();
        EnsureExtractSettings() = ExtractSettings{};
    }

    // Opens a copy of `media` and waits until it stands on frame 0.
    QString Open(test::Media media) {
        const std::string source = test::mediaPath(media);
        const QString video = folder.filePath(QFileInfo(QString::fromStdString(source)).fileName());
        QFile::copy(QString::fromStdString(source), video);
        EXPECT_TRUE(frame->OpenDocumentFile(video));
        EXPECT_TRUE(waitUntil([&] { return !frame->Document().Opening(); }, 60s));
        WaitForState(STATE_PAUSED);
        EXPECT_TRUE(WaitShown(0));
        return video;
    }
    void WaitForState(int state) {
        ASSERT_TRUE(waitUntil([&] { return frame->Document().State() == state; }, 60s))
            << "state " << frame->Document().State() << ", waiting for " << state;
        frame->UpdateCommandUI();
    }
    // Waits until the view shows frame `k`.
    bool WaitShown(std::int64_t k) {
        const QString text = ui::CTesselView::FrameText(static_cast<std::int32_t>(k),
                                                        frame->Document().FrameCount());
        return waitUntil([&] { return frame->View()->statusText() == text; }, 30s);
    }
    void Trigger(QAction* action) {
        frame->UpdateCommandUI();
        ASSERT_TRUE(action->isEnabled()) << action->text().toStdString();
        action->trigger();
    }
    // Moves the clock to `t` and lets the held frame look at it.
    void SetClock(double t) {
        clock->set(t);
        frame->Document().Pacer().wake();
    }
    QAction* Speed(double speed) {
        for (QAction* a : frame->SpeedActions()) {
            if (a->data().toDouble() == speed) {
                return a;
            }
        }
        return nullptr;
    }

    QTemporaryDir folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<DeliveredNumbers> delivered = std::make_shared<DeliveredNumbers>();
    test::BoxAnswerer boxes;
    std::unique_ptr<CMainFrame> frame;
};

// A variable-rate video (30 fps, then 10 fps) at 2x: each frame is held until its own time over
// the speed, the view shows every one of them in turn, and the decoder delivers every frame once,
// in order. Nothing is skipped while the display keeps up.
TEST_F(WindowPlay, PacedPlaybackHoldsEachFrameUntilItsOwnTimeAndShowsEveryFrame) {
    const std::string source = test::mediaPath(test::Media::VariableRate);
    const std::vector<double> times = ReferenceTimes(source, folder.path());
    Open(test::Media::VariableRate);
    const auto n = static_cast<std::int64_t>(times.size());
    ASSERT_EQ(frame->Document().FrameCount(), n);

    // Off by default: Start runs as fast as it decodes.
    EXPECT_FALSE(frame->NormalSpeedAction()->isChecked());
    EXPECT_EQ(frame->Document().PlaybackSpeed(), 0);
    Trigger(frame->NormalSpeedAction());
    Trigger(Speed(2.0));
    EXPECT_EQ(frame->Document().PlaybackSpeed(), 2.0);

    clock->set(1000.0);
    Trigger(frame->CommandAction(ID_ANALYSIS_START));
    // The run goes on from frame 1, which anchors the pace: frame k is due at
    // 1000 + (t[k] - t[1]) / 2.
    auto due = [&](std::int64_t k) { return 1000.0 + (times[k] - times[1]) / 2.0; };
    for (std::int64_t k = 2; k < n; ++k) {
        ASSERT_TRUE(frame->Document().Pacer().waitUntilHolding(k, 30s)) << "frame " << k;
        ASSERT_TRUE(WaitShown(k - 1)) << "frame " << k - 1 << " was not shown";
        EXPECT_EQ(frame->Document().CurrentFrame(), k - 1);
        // A little before its time it is still held, once the pacer has read the clock again.
        const std::int64_t reads = clock->reads();
        SetClock(due(k) - 0.004);
        ASSERT_TRUE(clock->waitForReadsAbove(reads));
        EXPECT_TRUE(frame->Document().Pacer().waitUntilHolding(k, 0ms))
            << "frame " << k << " went before its time";
        if (k == 30) {
            frame->UpdateCommandUI();
            EXPECT_EQ(frame->PacePane()->text(), QString("Playing at 2\u00d7"));
            EXPECT_TRUE(frame->PacePane()->isVisible());
        }
        SetClock(due(k) + 1e-4);
    }
    ASSERT_TRUE(WaitShown(n - 1));
    WaitForState(STATE_PAUSED);
    EXPECT_EQ(frame->Document().DisplaySkipped(), 0);
    EXPECT_EQ(frame->Document().PaceSlips(), 0);
    std::vector<std::int64_t> all(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) {
        all[static_cast<std::size_t>(k)] = k;
    }
    EXPECT_EQ(delivered->get(), all) << "every frame delivered once, in order";
}

// The window is kept busy (the test does not let it paint) while five frames fall due: the
// decoder still delivers each of them in order, the display skips the ones it had no time for,
// shows the newest as soon as it can, and the status bar says how many it missed. Once it has
// caught up it shows every frame again. Pause comes at once though the clock stands still.
TEST_F(WindowPlay, TheDisplaySkipsOnlyWhileItIsBehindAndSaysSo) {
    const std::string source = test::mediaPath(test::Media::Mp4H264);
    const std::vector<double> times = ReferenceTimes(source, folder.path());
    ASSERT_EQ(times.size(), 48u);
    Open(test::Media::Mp4H264);
    Trigger(frame->NormalSpeedAction());  // at 1x, the speed chosen at first
    EXPECT_EQ(frame->Document().PlaybackSpeed(), 1.0);
    clock->set(0.0);
    Trigger(frame->CommandAction(ID_ANALYSIS_START));
    auto due = [&](std::int64_t k) { return (times[k] - times[1]); };
    PlaybackPacer& pacer = frame->Document().Pacer();

    ASSERT_TRUE(pacer.waitUntilHolding(2, 30s));
    ASSERT_TRUE(WaitShown(1));
    // Frames 2 to 7 fall due while this thread shows nothing: 2 goes to the view, 3 to 6 never
    // reach it, 7 waits for it.
    SetClock(due(7) + 1e-4);
    ASSERT_TRUE(pacer.waitUntilHolding(8, 30s));
    EXPECT_EQ(frame->Document().CurrentFrame(), 7);
    EXPECT_EQ(frame->Document().DisplaySkipped(), 4);
    ASSERT_TRUE(WaitShown(7));
    frame->UpdateCommandUI();
    EXPECT_EQ(frame->PacePane()->text(),
              QString("Playing at 1\u00d7; display behind: 4 frames not shown"));

    // Keeping up again: each frame is shown, and nothing more is skipped.
    for (std::int64_t k = 8; k < 12; ++k) {
        SetClock(due(k) + 1e-4);
        ASSERT_TRUE(pacer.waitUntilHolding(k + 1, 30s));
        ASSERT_TRUE(WaitShown(k));
    }
    EXPECT_EQ(frame->Document().DisplaySkipped(), 4);

    // Pause (Space's command): the held frame goes on at once, and the run pauses.
    Trigger(frame->CommandAction(ID_ANALYSIS_PLAY));
    WaitForState(STATE_PAUSED);
    const std::vector<std::int64_t> numbers = delivered->get();
    ASSERT_GE(numbers.size(), 13u);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        EXPECT_EQ(numbers[i], static_cast<std::int64_t>(i)) << "delivered in order, none skipped";
    }
    // The picture is the frame the video stands on.
    ASSERT_TRUE(WaitShown(frame->Document().CurrentFrame()));
}

// While an image sequence is written the run goes as fast as it can: no frame is held, although
// the clock never moves.
TEST_F(WindowPlay, ConversionsRunAsFastAsTheyCanWhateverTheSpeed) {
    Open(test::Media::AviMpeg4);
    Trigger(frame->NormalSpeedAction());
    Trigger(Speed(0.25));
    EnsureExtractSettings().outFormat = "bmp";
    Trigger(frame->CommandAction(ID_CONVERT_SEQUENCE));
    Trigger(frame->CommandAction(ID_ANALYSIS_START));
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const QString& t : boxes.texts()) {
                if (t.startsWith("Process finished")) {
                    return true;
                }
            }
            return false;
        },
        60s));
    EXPECT_EQ(frame->Document().SequenceFramesWritten(), 48);
    EXPECT_EQ(frame->Document().PaceSlips(), 0);
}

// Edit > Copy (Ctrl+C) puts the frame shown on the clipboard at its full size, upright: a turned
// video's frame as it stands, an anamorphic one at its stored width (not widened), each equal to
// the command line's decode of that frame.
TEST_F(WindowPlay, CopyPutsTheFrameShownOnTheClipboardAtFullSizeUpright) {
    QAction* copy = frame->CommandAction(ID_EDIT_COPY);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->shortcut(), QKeySequence("Ctrl+C"));
    frame->UpdateCommandUI();
    EXPECT_FALSE(copy->isEnabled()) << "nothing to copy";
    QGuiApplication::clipboard()->setText("before");
    EXPECT_FALSE(frame->CopyFrame());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");

    for (const test::Media media : {test::Media::Rotate90, test::Media::Anamorphic}) {
        const test::MediaSpec& spec = test::spec(media);
        const test::RawVideo reference = test::referenceDecode(test::mediaPath(media));
        Open(media);
        ASSERT_TRUE(frame->Document().GoToFrame(5));
        ASSERT_TRUE(WaitShown(5));
        Trigger(copy);
        const QImage image = QGuiApplication::clipboard()->image();
        ASSERT_EQ(image.size(), QSize(spec.width, spec.height)) << spec.name;
        ASSERT_EQ(image.size(), QSize(reference.width, reference.height)) << spec.name;
        EXPECT_TRUE(test::bgrBytes(image) == reference.frames[5]) << spec.name << ": not frame 5";
        EXPECT_TRUE(test::bgrBytes(image) ==
                    test::bgrBytes(frame->View()->picture()->UprightImage()))
            << spec.name;
    }
}

// A video dropped on the window opens as File > Open opens it; a job file opens as the command
// line opens it: the job is in force and its FILE_IN is the video. The drag is accepted only for
// a local file.
TEST_F(WindowPlay, DroppedVideosAndJobFilesOpen) {
    auto drop = [&](const QList<QUrl>& urls) {
        QMimeData mime;
        mime.setUrls(urls);
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(frame.get(), &enter);
        if (!enter.isAccepted()) {
            return false;
        }
        QDropEvent event(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(frame.get(), &event);
        return event.isAccepted();
    };
    EXPECT_FALSE(drop({QUrl("https://example.org/clip.mp4")})) << "not a local file";
    EXPECT_FALSE(drop({}));

    const std::string source = test::mediaPath(test::Media::AviMpeg4);
    const QString video = folder.filePath("dropped clip.avi");
    ASSERT_TRUE(QFile::copy(QString::fromStdString(source), video));
    ASSERT_TRUE(drop({QUrl::fromLocalFile(video)}));
    WaitForState(STATE_PAUSED);
    EXPECT_EQ(QString::fromStdString(frame->Document().GetPathName()), video);
    EXPECT_EQ(frame->windowTitle(), "dropped clip.avi - Kadrillo");
    EXPECT_EQ(frame->RecentFiles().Files().value(0), video);

    // A job file whose FILE_IN is another video, dropped while the first one runs: the run stops,
    // the job's values are in force, and its video opens.
    const QString second = folder.filePath("second.mp4");
    ASSERT_TRUE(QFile::copy(QString::fromStdString(test::mediaPath(test::Media::Mp4H264)), second));
    const QString job = folder.filePath("job.txt");
    {
        QFile f(job);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QString("FILE_IN %1\nOUT_FORMAT png\nFIRST_FRAME 3\n").arg(second).toUtf8());
    }
    Trigger(frame->CommandAction(ID_ANALYSIS_START));
    ASSERT_TRUE(drop({QUrl::fromLocalFile(job)}));
    ASSERT_NE(g_pExtractSettings, nullptr);
    EXPECT_EQ(g_pExtractSettings->outFormat, "png");
    EXPECT_EQ(g_pExtractSettings->firstFrame, 3);
    ASSERT_TRUE(waitUntil([&] { return !frame->Document().Opening(); }, 60s));
    WaitForState(STATE_PAUSED);
    EXPECT_EQ(QString::fromStdString(frame->Document().GetPathName()), second);
    EXPECT_EQ(frame->Document().FrameCount(), 48);

    // A job that names no video opens nothing and says so; the video stays.
    const QString empty = folder.filePath("empty.txt");
    {
        QFile f(empty);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("OUT_FORMAT jpg\n");
    }
    EXPECT_TRUE(drop({QUrl::fromLocalFile(empty)}));
    EXPECT_TRUE(frame->View()->statusText().contains("names no video"))
        << frame->View()->statusText().toStdString();
    EXPECT_EQ(QString::fromStdString(frame->Document().GetPathName()), second);
}

// Help > Keys (F1) lists every row of the key table, as the window binds it, and every mouse
// action; and every key bound to an action of the window is in the table, so none can be missing
// from the list.
TEST_F(WindowPlay, HelpKeysListsEveryKeyTheWindowBindsAndEveryMouseAction) {
    QAction* keys = frame->KeysAction();
    ASSERT_NE(keys, nullptr);
    Trigger(keys);
    CKeysDlg* window = frame->KeysWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isModal());
    QTableWidget* table = window->table();
    std::set<std::pair<QString, QString>> listed;
    for (int r = 0; r < table->rowCount(); ++r) {
        listed.insert({table->item(r, 0)->text(), table->item(r, 1)->text()});
    }

    std::set<QKeySequence> inTable;
    for (const KeyBinding& k : KeyBindings()) {
        const QKeySequence sequence(QString::fromLatin1(k.keys));
        inTable.insert(sequence);
        EXPECT_TRUE(listed.count({CKeysDlg::KeyText(k.keys), QString::fromUtf8(k.does)}))
            << k.keys << " is not listed";
        QAction* action = frame->KeyAction(k.command);
        ASSERT_NE(action, nullptr) << k.keys << " is bound to nothing";
        // A command may answer to more than one key (Ctrl++ and Ctrl+=).
        EXPECT_TRUE(action->shortcuts().contains(sequence)) << k.keys;
    }
    for (const MouseAction& m : MouseActions()) {
        EXPECT_TRUE(listed.count({QString::fromUtf8(m.action), QString::fromUtf8(m.does)}))
            << m.action << " is not listed";
    }
    EXPECT_EQ(listed.size(), KeyBindings().size() + MouseActions().size());
    const std::set<QString> mouse = {"Ctrl+wheel", "drag the picture", "click the slider",
                                     "drag the slider"};
    for (const QString& m : mouse) {
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const auto& row) {
            return row.first == m;
        })) << m.toStdString();
    }

    // Every key any action of the window answers to is a row of the table.
    for (QAction* action : frame->findChildren<QAction*>()) {
        for (const QKeySequence& shortcut : action->shortcuts()) {
            EXPECT_TRUE(inTable.count(shortcut))
                << action->text().toStdString() << " answers to "
                << shortcut.toString().toStdString() << ", which Help > Keys does not list";
        }
    }

    // F1 brings the list up again once it has been closed.
    window->close();
    EXPECT_FALSE(window->isVisible());
    frame->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame.get()));
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : frame.get(),
                    Qt::Key_F1);
    EXPECT_TRUE(window->isVisible());
}

}  // namespace
}  // namespace kadrillo::app
