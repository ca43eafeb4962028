// The real window on a real test video, decoded by FFmpeg: open, run to the end, an image
// sequence, a snapshot and an AVI reconversion, driven through the window's own actions and
// answered through its own message boxes and compressor dialog. Every frame written is compared
// with the ffmpeg command line's decode of the same frame.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QRegularExpression>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <algorithm>
#include <filesystem>

#include "app/compressor_dialog.h"
#include "app/main_frame.h"
#include "settings/extract_settings.h"
#include "tests/support/test_media.h"
#include "tests/ui/qt_test_env.h"
#include "ui/dest_rect.h"
#include "ui/tessel_view.h"

namespace kadrillo::app {
namespace {

using namespace processing;
using test::waitUntil;

class WindowEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        const std::string source = test::mediaPath(test::Media::AviMpeg4);
        video = folder.filePath("clip.avi");
        ASSERT_TRUE(QFile::copy(QString::fromStdString(source), video));
        reference = test::referenceDecode(source);
        ASSERT_EQ(reference.frames.size(), 48u);
        // The image stem follows the video opened first; start from a clean job record.
        EnsureExtractSettings() = ExtractSettings{};

        // The compressor question: full frames.
        QObject::connect(&dialogs, &QTimer::timeout, [this] {
            auto* d = qobject_cast<CCompressorDialog*>(QApplication::activeModalWidget());
            if (d != nullptr) {
                ++compressorQuestions;
                d->list()->setCurrentRow(0);
                d->accept();
            }
        });
        dialogs.start(5);
        frame = std::make_unique<CMainFrame>();
        frame->show();
        frame->InitialUpdate();
    }

    void WaitForState(int state) {
        ASSERT_TRUE(
            waitUntil([&] { return frame->Document().State() == state; }, std::chrono::seconds(60)))
            << "state " << frame->Document().State() << ", waiting for " << state;
        frame->UpdateCommandUI();
    }
    void WaitForMessage(const QString& start) {
        ASSERT_TRUE(waitUntil(
            [&] {
                for (const QString& t : boxes.texts()) {
                    if (t.startsWith(start)) {
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(60)))
            << "no message starting with " << start.toStdString() << "; got "
            << boxes.texts().join(" | ").toStdString();
    }
    void Run(int command) {
        QAction* action = frame->CommandAction(command);
        frame->UpdateCommandUI();
        ASSERT_TRUE(action->isEnabled()) << command;
        action->trigger();
    }
    QStringList Written(const QString& pattern) {
        QStringList files = QDir(folder.path()).entryList({pattern}, QDir::Files, QDir::Name);
        for (QString& f : files) {
            f = folder.filePath(f);
        }
        return files;
    }

    QTemporaryDir folder;
    QString video;
    test::RawVideo reference;
    test::BoxAnswerer boxes;
    QTimer dialogs;
    int compressorQuestions = 0;
    std::unique_ptr<CMainFrame> frame;
};

TEST_F(WindowEndToEnd, OpenRunSequenceSnapshotAndAvi) {
    const int W = reference.width, H = reference.height;

    // Open: the graph is built and cued.
    ASSERT_TRUE(frame->OpenDocumentFile(video));
    WaitForState(STATE_PAUSED);
    EXPECT_EQ(frame->Document().FrameCount(), 48);
    EXPECT_EQ(frame->windowTitle(), "clip.avi - Kadrillo");

    // Run to the end: the last frame is always shown, and the document pauses on it.
    Run(ID_ANALYSIS_START);
    WaitForState(STATE_PAUSED);
    ui::CTesselView* view = frame->View();
    ASSERT_TRUE(waitUntil([&] { return view->statusText() == "Analyzing... Frame: 47/[0,47]"; }));
    EXPECT_EQ(view->slider()->value(), 47);
    {
        // The picture shows frame 47 at natural size, centred in the picture box.
        const QRect client = view->picture()->contentsRect();
        const ui::PicRect d = ui::DestinationRect(W, H, client.width(), client.height());
        ASSERT_EQ(d.width(), W);
        const QImage shot = view->picture()->grab().toImage().copy(client.left() + d.left,
                                                                   client.top() + d.top, W, H);
        EXPECT_TRUE(test::bgrBytes(shot) == reference.frames[47]) << "picture is not frame 47";
    }

    // Image sequence from frame 0 to the end, one bitmap a frame.
    Run(ID_CONVERT_SEQUENCE);
    EXPECT_TRUE(frame->CommandAction(ID_CONVERT_SEQUENCE)->isChecked());
    Run(ID_ANALYSIS_START);
    WaitForMessage("Process finished.");
    WaitForState(STATE_PAUSED);
    const QStringList images = Written("clip.avi_*.bmp");
    ASSERT_EQ(images.size(), 48) << images.join(" ").toStdString();
    for (int k = 0; k < images.size(); ++k) {
        EXPECT_TRUE(test::bgrBytes(QImage(images[k])) ==
                    reference.frames[static_cast<std::size_t>(k)])
            << images[k].toStdString();
    }
    for (const QString& f : images) {
        QFile::remove(f);
    }
    Run(ID_CONVERT_SEQUENCE);  // off again
    EXPECT_EQ(frame->Document().OutputMode(), OUTPUT_NONE);

    // Snapshot: seek to 10 with the slider, then "Convert frame" saves the frame shown.
    view->slider()->setValue(10);
    ASSERT_TRUE(waitUntil([&] { return view->statusText() == "Analyzing... Frame: 10/[0,47]"; }))
        << view->statusText().toStdString() << " current " << frame->Document().CurrentFrame()
        << " state " << frame->Document().State();
    Run(ID_CONVERT_FRAME);
    WaitForMessage("Processed frame ");
    WaitForState(STATE_PAUSED);
    const QRegularExpression processed("^Processed frame (\\d+) -> clip\\.avi_(\\d+)\\.bmp$");
    QRegularExpressionMatch m;
    for (const QString& t : boxes.texts()) {
        if (t.startsWith("Processed frame ")) {
            m = processed.match(t);
        }
    }
    ASSERT_TRUE(m.hasMatch()) << boxes.texts().join(" | ").toStdString();
    const int index = m.captured(1).toInt();
    EXPECT_EQ(index, 10);
    EXPECT_EQ(view->slider()->value(), 10) << "the view stays on the frame saved";
    const QStringList snapshots = Written("clip.avi_*.bmp");
    ASSERT_EQ(snapshots.size(), 1);
    EXPECT_EQ(QFileInfo(snapshots[0]).size(), 54 + outputs::RowStride(W) * H);
    EXPECT_TRUE(test::bgrBytes(QImage(snapshots[0])) ==
                reference.frames[static_cast<std::size_t>(index)]);

    // AVI reconversion with full frames, chosen in the compressor dialog.
    Run(ID_CONVERT_AVI);
    Run(ID_ANALYSIS_START);
    WaitForMessage("48 frames processed");
    WaitForState(STATE_PAUSED);
    EXPECT_EQ(compressorQuestions, 1);
    const std::string avi = (video + ".avi").toStdString();
    ASSERT_TRUE(std::filesystem::exists(avi));
    const test::RawVideo written = test::referenceDecode(avi);
    ASSERT_EQ(written.frames.size(), 48u);
    for (std::size_t k = 0; k < written.frames.size(); ++k) {
        EXPECT_TRUE(written.frames[k] == reference.frames[k]) << "AVI frame " << k;
    }

    // The status bar's facts of the video.
    frame->UpdateCommandUI();
    EXPECT_EQ(frame->SizePane()->text(), QString("%1 \u00d7 %2").arg(W).arg(H));
    EXPECT_EQ(frame->RatePane()->text(), "25 fps");
    EXPECT_EQ(frame->CodecPane()->text(), "mpeg4");

    // Every box was captioned "Kadrillo".
    for (const QString& c : boxes.captions()) {
        EXPECT_EQ(c, "Kadrillo");
    }
}

// The keys of frame-by-frame work, typed at whichever control has the focus, and a snapshot
// after each: the file is the frame the keys went to, and the status line names it with its time.
TEST_F(WindowEndToEnd, KeysStepAndSnapshotsSaveTheFrameShown) {
    ASSERT_TRUE(frame->OpenDocumentFile(video));
    WaitForState(STATE_PAUSED);
    ui::CTesselView* view = frame->View();
    frame->activateWindow();  // the keys are the window's: it must be the active one
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame.get()));
    struct Row {
        QWidget* focus;
        std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys;
        int frame;
        const char* time;
    } rows[] = {
        {view->slider(),
         {{Qt::Key_Right, Qt::NoModifier},
          {Qt::Key_Right, Qt::NoModifier},
          {Qt::Key_Right, Qt::NoModifier},
          {Qt::Key_Right, Qt::NoModifier},
          {Qt::Key_Right, Qt::NoModifier}},
         5,
         "0:00:00.200"},
        {view->picture(), {{Qt::Key_Left, Qt::ShiftModifier}}, 0, "0:00:00.000"},
        {view->slider(),
         {{Qt::Key_Right, Qt::ShiftModifier}, {Qt::Key_Left, Qt::NoModifier}},
         9,
         "0:00:00.360"},
        {view->slider(), {{Qt::Key_End, Qt::NoModifier}}, 47, "0:00:01.880"},
        {frame->ToolBar(), {{Qt::Key_Home, Qt::NoModifier}}, 0, "0:00:00.000"},
    };
    for (const Row& r : rows) {
        frame->activateWindow();  // again after each message box
        ASSERT_TRUE(QTest::qWaitForWindowActive(frame.get()));
        r.focus->setFocus();
        for (const auto& [key, modifiers] : r.keys) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : frame.get(),
                            key, modifiers);
        }
        const QString status = QString("Analyzing... Frame: %1/[0,47]").arg(r.frame);
        ASSERT_TRUE(waitUntil([&] { return view->statusText() == status; }))
            << view->statusText().toStdString() << ", wanted frame " << r.frame;
        EXPECT_EQ(view->timeLabel()->text(), r.time);
        const int before = boxes.count();
        Run(ID_CONVERT_FRAME);
        ASSERT_TRUE(waitUntil([&] { return boxes.count() > before; }, std::chrono::seconds(60)));
        const QString file = video + QString("_%1.bmp").arg(r.frame, 6, 10, QChar('0'));
        EXPECT_EQ(boxes.texts().back(), QString("Processed frame %1 -> clip.avi_%2.bmp")
                                            .arg(r.frame)
                                            .arg(r.frame, 6, 10, QChar('0')));
        EXPECT_TRUE(test::bgrBytes(QImage(file)) ==
                    reference.frames[static_cast<std::size_t>(r.frame)])
            << file.toStdString();
        EXPECT_EQ(frame->Document().State(), STATE_PAUSED);
    }

    // Space starts, and the run goes to the end.
    frame->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame.get()));
    frame->ToolBar()->widgetForAction(frame->CommandAction(ID_ANALYSIS_START))->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_NE(frame->Document().State(), STATE_PAUSED) << "Space started the run";
    WaitForState(STATE_PAUSED);
    ASSERT_TRUE(waitUntil([&] { return view->statusText() == "Analyzing... Frame: 47/[0,47]"; }));
}

// Turned and anamorphic footage in the window: the picture is the upright frame, pixel for pixel
// (natural size), and non-square pixels are shown at the display aspect ratio.
// Shows `frame`, opens `path` in it and waits until it stands paused on the video's first frame.
bool showOpened(CMainFrame& frame, const std::string& path) {
    frame.show();
    frame.InitialUpdate();
    return frame.OpenDocumentFile(QString::fromStdString(path)) &&
           waitUntil([&] { return frame.Document().State() == STATE_PAUSED; },
                     std::chrono::seconds(60));
}

TEST(WindowRealWorld, ShowsTurnedFramesUprightAndWidensAnamorphicOnes) {
    struct Case {
        test::Media media;
        double aspect;
    } cases[] = {{test::Media::Rotate90, 1.0},
                 {test::Media::TurnAntiTranspose, 1.0},
                 {test::Media::Anamorphic, 16.0 / 11.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(test::spec(c.media).name);
        const std::string path = test::mediaPath(c.media);
        const test::RawVideo ref = test::referenceDecode(path);
        EnsureExtractSettings() = ExtractSettings{};
        CMainFrame frame;
        ASSERT_TRUE(showOpened(frame, path));
        ui::CTesselView* view = frame.View();
        const int k = 5;
        view->slider()->setValue(k);
        ASSERT_TRUE(waitUntil([&] {
            return view->statusText() ==
                       ui::CTesselView::FrameText(k, frame.Document().FrameCount()) &&
                   view->picture()->HasImage();
        }));
        EXPECT_EQ(view->picture()->PixelAspect(), c.aspect);
        const QRect client = view->picture()->contentsRect();
        const ui::PicRect d =
            ui::DestinationRect(ref.width, ref.height, client.width(), client.height(), c.aspect);
        const QImage shown = view->picture()->grab().toImage();
        if (c.aspect == 1.0) {
            ASSERT_EQ(d.width(), ref.width) << "natural size";
            const QImage shot =
                shown.copy(client.left() + d.left, client.top() + d.top, ref.width, ref.height);
            EXPECT_TRUE(test::bgrBytes(shot) == ref.frames[k]) << "the picture is not frame " << k;
        } else {
            // 176 pixels shown 256 wide: the columns just inside the widened picture are frame,
            // not ground.
            ASSERT_EQ(d.width(), 256);
            const QColor ground(128, 128, 128);
            const int y = client.top() + d.top + ref.height / 2;
            EXPECT_NE(shown.pixelColor(client.left() + d.left, y), ground);
            EXPECT_NE(shown.pixelColor(client.left() + d.right - 1, y), ground);
            EXPECT_EQ(shown.pixelColor(client.left() + d.left - 1, y), ground);
            EXPECT_EQ(shown.pixelColor(client.left() + d.right, y), ground);
        }
    }
}

// Frame facts, key-frame moves and Go to a time in the real window, by its keys, on variable-rate
// footage: each frame shown carries the picture type and key mark ffmpeg's decoder gives it.
TEST(WindowRealWorld, KeyFrameMovesPictureTypesAndGoToATimeByKeys) {
    const std::string path = test::mediaPath(test::Media::VariableRate);
    const std::vector<int> keys = test::referenceKeyFrames(path);
    const std::string types = test::referencePictureTypes(path);
    ASSERT_GE(keys.size(), 3u);
    EnsureExtractSettings() = ExtractSettings{};
    test::BoxAnswerer boxes;
    CMainFrame frame;
    ASSERT_TRUE(showOpened(frame, path));
    ASSERT_EQ(frame.Document().FrameCount(), static_cast<std::int64_t>(types.size()));
    frame.UpdateCommandUI();
    EXPECT_TRUE(frame.RatePane()->text().startsWith("variable, "))
        << frame.RatePane()->text().toStdString();
    EXPECT_TRUE(frame.RatePane()->text().endsWith(" fps mean"));
    ui::CTesselView* view = frame.View();
    const auto shows = [&](int k) {
        const QString status = ui::CTesselView::FrameText(k, frame.Document().FrameCount());
        const QString facts = ui::CTesselView::PictureText(
            types[static_cast<std::size_t>(k)], std::count(keys.begin(), keys.end(), k) == 1);
        const bool shown = waitUntil([&] {
            return view->statusText() == status && view->pictureFactsLabel()->text() == facts;
        });
        EXPECT_TRUE(shown) << view->statusText().toStdString() << " "
                           << view->pictureFactsLabel()->text().toStdString() << ", wanted frame "
                           << k << " " << facts.toStdString();
        return shown;
    };
    const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers) {
        frame.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
        view->picture()->setFocus();
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &frame, key,
                        modifiers);
    };
    ASSERT_TRUE(shows(0));
    for (std::size_t i = 1; i < keys.size(); ++i) {
        press(Qt::Key_Right, Qt::ControlModifier);
        ASSERT_TRUE(shows(keys[i])) << "key frame " << i;
    }
    press(Qt::Key_Left, Qt::ControlModifier);
    ASSERT_TRUE(shows(keys[keys.size() - 2]));
    press(Qt::Key_Right, Qt::NoModifier);
    ASSERT_TRUE(shows(keys[keys.size() - 2] + 1));

    // Ctrl+G with a time: the frame on screen then (frame 45 at 1.5 s, at 30 fps; frame 60 at
    // 2.0 s, where the rate falls to 10 fps; frame 70 at 3.0 s, frame 71 at 3.1 s).
    const std::pair<const char*, int> entries[] = {
        {"1.51s", 45}, {"0:02", 60}, {"0:00:03.050", 70}, {"3.1s", 71}, {"0:01.999", 59}};
    for (const auto& [entry, k] : entries) {
        bool asked = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&, entry = entry] {
            auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            if (dialog != nullptr && !asked) {
                asked = true;
                dialog->setTextValue(QString::fromLatin1(entry));
                dialog->accept();
            }
        });
        poll.start(5);
        press(Qt::Key_G, Qt::ControlModifier);
        EXPECT_TRUE(asked) << entry;
        EXPECT_TRUE(shows(k)) << entry;
    }
}

}  // namespace
}  // namespace kadrillo::app
