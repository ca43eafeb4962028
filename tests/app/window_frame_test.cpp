// The main window over the document and the scripted fake graph: its size, title, menus,
// toolbar, status bar, the state of every command in every document state, the recent-file
// list, Save, start-up, and the About box.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSettings>
#include <QSlider>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <atomic>
#include <cmath>
#include <map>
#include <thread>

#include "app/about_box.h"
#include "app/main_frame.h"
#include "app/tessel_app.h"
#include "settings/extract_settings.h"
#include "tests/ui/doc_fixture.h"
#include "tests/ui/qt_test_env.h"
#include "ui/tessel_view.h"

namespace kadrillo::app {
namespace {

using namespace processing;
using test::waitUntil;

// A window over fake graphs, with a folder of empty "videos" that it can open.
class Window : public ::testing::Test {
  protected:
    // The settings section of recent files is removed before the window is built, because a new
    // window reads the list back from it; otherwise a path left by an earlier test would take the
    // place of the placeholder that MenusAndShortcuts expects.
    void SetUp() override {
        QSettings().remove(RecentFileList::kSection);
        ASSERT_TRUE(folder.isValid());
        MainFrameOptions options;
        options.opener = fakes.opener();
        options.prompter = &prompter;
        frame = std::make_unique<CMainFrame>(options);
    }
    // Makes the file on the first call for a name and leaves it alone on later ones, so a test can
    // call this again just to get the path. The file is closed when `file` goes out of scope,
    // before the caller opens the path. After a test has deleted a video, calling this again would
    // bring it back.
    QString Video(const QString& name) {
        const QString path = folder.filePath(name);
        QFile file(path);
        if (!file.exists()) {
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("not really a video; the fake graph does not read it");
        }
        return path;
    }
    // Brings the window to the state most tests start from: shown, laid out, and paused on a
    // video. A failed ASSERT in here leaves only this helper, not the test that called it.
    void ShowAndOpen(const QString& name = "clip.avi") {
        frame->show();
        frame->InitialUpdate();
        ASSERT_TRUE(frame->OpenDocumentFile(Video(name)));
        WaitForState(STATE_PAUSED);
    }
    // Opens a video as File > Open does, and waits until the open in the background has ended.
    bool OpenAndWait(const QString& path) {
        // A true result from OpenDocumentFile only says that the open was started. The && skips
        // the wait when the file was refused outright. Waiting for Opening() to end, rather than
        // for a state, also works for a video such as broken.avi that never gets to the paused
        // state.
        return frame->OpenDocumentFile(path) &&
               waitUntil([&] { return !frame->Document().Opening(); });
    }
    void WaitForState(int state) {
        ASSERT_TRUE(waitUntil([&] { return frame->Document().State() == state; }))
            << "state " << frame->Document().State() << ", waiting for " << state;
        // Qt ignores trigger() on a disabled action, so the commands are brought up to date here,
        // before the caller triggers or inspects them.
        frame->UpdateCommandUI();
    }

    // The window holds a pointer to the prompter and an opener taken from the fakes. Members are
    // destroyed in reverse order, so `frame` must stay last: it then goes first, while what it
    // uses still exists.
    test::RecordingPrompter prompter;
    test::FakeOpener fakes;
    QTemporaryDir folder;
    std::unique_ptr<CMainFrame> frame;
};

// The window has its starting size only until InitialUpdate, which fits it to the view's fixed
// form. The size and position are therefore checked before show(), and the form afterwards.
TEST_F(Window, StartsAt900x750ThenShrinksToTheFormAndIsTitledByItsDocument) {
    EXPECT_EQ(frame->size(), QSize(900, 750));
    EXPECT_EQ(frame->y(), 30);
    EXPECT_EQ(frame->windowTitle(), "Untitled - Kadrillo");
    frame->show();
    frame->InitialUpdate();
    EXPECT_EQ(frame->View()->size(),
              QSize(ui::CTesselView::kFormWidth, ui::CTesselView::kFormHeight));
    EXPECT_LT(frame->width(), 900);
    EXPECT_LT(frame->height(), 750);
    // Nothing open: no graph was asked for.
    EXPECT_FALSE(frame->Document().HasGraph());

    ASSERT_TRUE(OpenAndWait(Video("walk.avi")));
    EXPECT_EQ(frame->windowTitle(), "walk.avi - Kadrillo");
    EXPECT_TRUE(frame->Document().HasGraph());

    // A window already smaller than the form is not made larger.
    frame->resize(500, 400);
    // The size is read back instead of being taken as 500x400, since a window's minimum size can
    // keep it larger than was asked for. What counts is that the second InitialUpdate leaves it
    // unchanged.
    const QSize small = frame->size();
    frame->InitialUpdate();
    EXPECT_EQ(frame->size(), small);
}

TEST_F(Window, MenusAndShortcuts) {
    QStringList titles;
    for (QAction* a : frame->menuBar()->actions()) {
        titles << a->text();
    }
    EXPECT_EQ(titles,
              (QStringList{"&File", "&Edit", "&Analysis", "F&rame", "&Convert", "&View", "&Help"}));

    EXPECT_EQ(frame->OpenAction()->text(), "&Open...");
    EXPECT_EQ(frame->OpenAction()->shortcut(), QKeySequence("Ctrl+O"));
    EXPECT_EQ(frame->SaveAction()->text(), "&Save");
    EXPECT_EQ(frame->SaveAction()->shortcut(), QKeySequence("Ctrl+S"));
    EXPECT_EQ(frame->ExitAction()->text(), "E&xit");
    EXPECT_EQ(frame->AboutAction()->text(), "&About Kadrillo...");

    // File: Open, Cancel Opening (Esc), Save, separator, the recent files (here the empty list's
    // placeholder), separator, Exit.
    QStringList file;
    // Hidden actions are skipped, so the list is what a user would see. The "Recent File"
    // placeholder appears in it only because SetUp emptied the stored list.
    for (QAction* a : frame->FileMenu()->actions()) {
        if (a->isVisible()) {
            file << (a->isSeparator() ? "-" : a->text());
        }
    }
    EXPECT_EQ(file, (QStringList{"&Open...", "&Cancel Opening", "&Save", "-", "Recent File", "-",
                                 "E&xit"}));
    EXPECT_EQ(frame->CommandAction(ID_OPEN_CANCEL)->shortcut(), QKeySequence("Escape"));
    EXPECT_FALSE(frame->CommandAction(ID_OPEN_CANCEL)->isEnabled()) << "nothing to call off";

    EXPECT_TRUE(frame->CommandAction(ID_CONVERT_SEQUENCE)->isCheckable());
    EXPECT_TRUE(frame->CommandAction(ID_CONVERT_AVI)->isCheckable());
    EXPECT_FALSE(frame->CommandAction(ID_CONVERT_FRAME)->isCheckable());
    EXPECT_EQ(frame->CommandAction(ID_CONVERT_SEQUENCE)->text(),
              "Convert entire video to image sequence");
    EXPECT_EQ(frame->CommandAction(ID_CONVERT_AVI)->text(), "Reconvert entire video to AVI");
    EXPECT_EQ(frame->CommandAction(ID_CONVERT_FRAME)->text(), "Convert frame to image");
}

TEST_F(Window, ToolbarButtonsInGroupsEachWithATipAndAPrompt) {
    // The commands by button position. The 0 at the front only keeps the indexes in step: the
    // first button is Open, which has an accessor of its own and no entry here, so the comparison
    // below starts at 1.
    const std::vector<int> order = {0,
                                    ID_ANALYSIS_START,
                                    ID_ANALYSIS_PAUSE,
                                    ID_ANALYSIS_STOP,
                                    ID_FRAME_PREV,
                                    ID_FRAME_NEXT,
                                    ID_CONVERT_FRAME,
                                    ID_CONVERT_SEQUENCE,
                                    ID_CONVERT_AVI};
    QStringList layout;  // "B" a button, "|" a separator
    std::vector<QAction*> buttons;
    for (QAction* a : frame->ToolBar()->actions()) {
        layout << (a->isSeparator() ? "|" : "B");
        if (!a->isSeparator()) {
            buttons.push_back(a);
        }
    }
    // One button for Open, three for the run, two for stepping and three for converting: nine in
    // all, with separators between the groups but none at either end.
    EXPECT_EQ(layout.join(""), "B|BBB|BB|BBB");
    ASSERT_EQ(buttons.size(), 9u);
    EXPECT_EQ(buttons[0], frame->OpenAction());
    for (std::size_t i = 1; i < order.size(); ++i) {
        EXPECT_EQ(buttons[i], frame->CommandAction(order[i])) << i;
    }
    // The toolbar gives its buttons their final size when it is laid out, so the window has to be
    // shown before the 25x25 check.
    frame->show();
    for (QAction* a : buttons) {
        QWidget* button = frame->ToolBar()->widgetForAction(a);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->size(), QSize(25, 25));
        EXPECT_FALSE(a->icon().isNull());
        EXPECT_FALSE(button->toolTip().isEmpty()) << button->toolTip().toStdString();
        EXPECT_FALSE(a->statusTip().isEmpty()) << a->toolTip().toStdString();
    }
    EXPECT_EQ(frame->CommandAction(ID_FRAME_NEXT)->toolTip(), "Next frame (Right)");
    EXPECT_EQ(frame->CommandAction(ID_FRAME_PREV)->toolTip(), "Previous frame (Left)");
    EXPECT_EQ(frame->CommandAction(ID_ANALYSIS_START)->toolTip(), "Start");
    EXPECT_EQ(frame->CommandAction(ID_ANALYSIS_START)->statusTip(), "Start to analyse");
}

TEST(StatusFacts, Texts) {
    EXPECT_EQ(CMainFrame::SizeText(1920, 1080), QString::fromUtf8("1920 \u00d7 1080"));
    // The sign of the height is dropped: -144 reads as 144.
    EXPECT_EQ(CMainFrame::SizeText(176, -144), QString::fromUtf8("176 \u00d7 144"));
    // A constant rate has up to three decimals and no trailing zeros: 30000/1001 is 29.97003 and
    // reads 29.97, while 23.976 keeps all three. A negative rate stands for an assumed one and is
    // shown by its absolute value with a note. Zero and NaN give an empty text, not a number.
    const std::pair<double, const char*> rates[] = {
        {25.0, "25 fps"},   {30000.0 / 1001.0, "29.97 fps"}, {23.976, "23.976 fps"},
        {12.5, "12.5 fps"}, {-29.97, "29.97 fps (assumed)"}, {0.0, ""},
        {std::nan(""), ""},
    };
    for (const auto& [rate, text] : rates) {
        EXPECT_EQ(CMainFrame::RateText(rate), text) << rate;
    }
    // A rate that varies: its mean, said to be one (once "20.204 fps").
    const std::pair<double, const char*> variable[] = {
        {20.2040816, "variable, 20.20 fps mean"},
        {29.997, "variable, 30.00 fps mean"},
        {-29.97, "29.97 fps (assumed)"},  // an assumed rate is one rate
        {0.0, ""},
    };
    for (const auto& [rate, text] : variable) {
        EXPECT_EQ(CMainFrame::RateText(rate, true), text) << rate;
    }
    // Only the two conversions of a whole video have a progress text; with no output, or with a
    // snapshot, it is empty whatever the counts are.
    EXPECT_EQ(CMainFrame::ProgressText(OUTPUT_SEQUENCE, 12, 48), "Images: 12 of 48 frames written");
    EXPECT_EQ(CMainFrame::ProgressText(OUTPUT_AVI, 0, 250), "AVI: 0 of 250 frames written");
    EXPECT_EQ(CMainFrame::ProgressText(OUTPUT_NONE, 3, 250), "");
    EXPECT_EQ(CMainFrame::ProgressText(OUTPUT_SNAPSHOT, 3, 250), "");
}

TEST_F(Window, StatusBarShowsTheVideosFactsAndAConversionsProgress) {
    ShowAndOpen();  // 1000 frames of 64x48 at 25 fps
    EXPECT_EQ(frame->SizePane()->text(), QString::fromUtf8("64 \u00d7 48"));
    EXPECT_EQ(frame->RatePane()->text(), "25 fps");
    EXPECT_FALSE(frame->ProgressPane()->isVisible());
    frame->CommandAction(ID_CONVERT_SEQUENCE)->trigger();
    test::DeliverOnStreamingThread(fakes.graph(), {0, 1, 2});
    // A frame delivered is not yet a frame counted. Without this wait the pane could be refreshed
    // while files are still being written, and show fewer than 3.
    frame->Document().WaitForWrites();  // the encoders count the files they have written
    frame->UpdateCommandUI();
    EXPECT_TRUE(frame->ProgressPane()->isVisible());
    EXPECT_EQ(frame->ProgressPane()->text(), "Images: 3 of 1000 frames written");
    // No UpdateCommandUI follows: switching the conversion off has to hide the pane by itself.
    frame->CommandAction(ID_CONVERT_SEQUENCE)->trigger();  // off
    EXPECT_FALSE(frame->ProgressPane()->isVisible());
}

// With the image sequence on over several passes, the pane counts the pass in progress against
// what it can still write: never more images than frames (it once said "1009 of 750").
TEST_F(Window, TheImageCountIsThePassInProgress) {
    ShowAndOpen();  // 1000 frames
    frame->CommandAction(ID_CONVERT_SEQUENCE)->trigger();
    // The rows build on one another, as the count carries over from row to row. A frame after the
    // last one written continues the pass: 997 follows 2, so 3 + 3 = 6. A frame at or before it
    // starts a new pass: 0 after 999 sets the count back to 2. The total is what the pass can
    // reach from its first frame, so starting at 995 gives 1000 - 995 = 5.
    struct Pass {
        std::vector<int> frames;
        const char* text;
    } passes[] = {
        {{0, 1, 2}, "Images: 3 of 1000 frames written"},
        {{997, 998, 999}, "Images: 6 of 1000 frames written"},  // on in order: the same pass
        {{0, 1}, "Images: 2 of 1000 frames written"},           // Home, and on again
        {{998, 999}, "Images: 4 of 1000 frames written"},
        {{995, 996, 997, 998, 999}, "Images: 5 of 5 frames written"},  // back to 995
    };
    for (const Pass& p : passes) {
        test::DeliverOnStreamingThread(fakes.graph(), p.frames);
        frame->Document().WaitForWrites();
        frame->UpdateCommandUI();
        EXPECT_EQ(frame->ProgressPane()->text().toStdString(), p.text);
    }
}

TEST_F(Window, TheRateOfAVariableRateVideoIsItsMean) {
    // The fact is set before the open, so that the graph built for this video reports it.
    fakes.facts->variableRate = true;
    ShowAndOpen("phone.mp4");
    EXPECT_EQ(frame->RatePane()->text(), "variable, 25.00 fps mean");
    // Cleared for the second video: a mark left over from phone.mp4 would still read "variable" at
    // the end.
    fakes.facts->variableRate = false;
    // The document is already paused on the first video, so waiting for that state alone could
    // return at once with the old facts. OpenAndWait first lets the new open end.
    ASSERT_TRUE(OpenAndWait(Video("camera.mp4")));
    WaitForState(STATE_PAUSED);
    EXPECT_EQ(frame->RatePane()->text(), "25 fps");
}

TEST_F(Window, StatusBarShowsReadyAndTheLockPanesViewMenuHidesBars) {
    frame->show();
    EXPECT_EQ(frame->IdleIndicator()->text(), "Ready");
    EXPECT_TRUE(frame->IdleIndicator()->isVisible());
    EXPECT_EQ(frame->LockIndicator(0)->text(), "CAP");
    EXPECT_EQ(frame->LockIndicator(1)->text(), "NUM");
    EXPECT_EQ(frame->LockIndicator(2)->text(), "SCRL");
    // A prompt takes the place of "Ready" while it shows.
    frame->statusBar()->showMessage(frame->OpenAction()->statusTip());
    EXPECT_FALSE(frame->IdleIndicator()->isVisible());
    frame->statusBar()->clearMessage();
    EXPECT_TRUE(frame->IdleIndicator()->isVisible());

    // Each action is triggered twice, off and on again, so both directions are checked. The bars'
    // visibility can be tested only because the window itself is shown.
    EXPECT_TRUE(frame->ToolbarAction()->isChecked());
    frame->ToolbarAction()->trigger();
    EXPECT_FALSE(frame->ToolBar()->isVisible());
    frame->StatusBarAction()->trigger();
    EXPECT_FALSE(frame->statusBar()->isVisible());
    frame->ToolbarAction()->trigger();
    frame->StatusBarAction()->trigger();
    EXPECT_TRUE(frame->ToolBar()->isVisible());
    EXPECT_TRUE(frame->statusBar()->isVisible());
}

// What every command looks like in each state the document passes through. 'E' enabled,
// '-' disabled; for the two checkable ones 'C' enabled and checked.
struct Looks {
    // One field per command, each a string of one or two characters. The first tells whether the
    // command is enabled, and a second can add a check mark to a disabled command: "-C" is
    // disabled but still checked.
    const char* start;
    const char* pause;
    const char* stop;
    const char* prev;
    const char* next;
    const char* frame;
    const char* sequence;
    const char* avi;
};

// Compares the actions as they stand and refreshes nothing, so the window must have updated them
// before the call. A string in `want` must have at least one character: for "E" or "-", look[1] is
// the terminating zero, which is readable and simply not a 'C'.
void ExpectLooks(CMainFrame& frame, const Looks& want, const char* where) {
    const std::pair<int, const char*> rows[] = {
        {ID_ANALYSIS_START, want.start},      {ID_ANALYSIS_PAUSE, want.pause},
        {ID_ANALYSIS_STOP, want.stop},        {ID_FRAME_PREV, want.prev},
        {ID_FRAME_NEXT, want.next},           {ID_CONVERT_FRAME, want.frame},
        {ID_CONVERT_SEQUENCE, want.sequence}, {ID_CONVERT_AVI, want.avi},
    };
    for (const auto& [command, look] : rows) {
        QAction* a = frame.CommandAction(command);
        const std::string name = std::string(where) + ", command " + std::to_string(command);
        EXPECT_EQ(a->isEnabled(), look[0] != '-') << name;
        // The check mark is compared for the two conversions only. For them "E" means enabled and
        // not checked, "C" enabled and checked, and "-" disabled and not checked.
        if (a->isCheckable()) {
            EXPECT_EQ(a->isChecked(), look[0] == 'C' || look[1] == 'C') << name;
        }
    }
}

// The steps form one path through the document's states, and each starts from what the one before
// left behind, so none can be moved or dropped alone.
TEST_F(Window, EveryCommandFollowsTheDocumentThroughItsStates) {
    frame->show();
    frame->InitialUpdate();
    ExpectLooks(*frame, {"-", "-", "-", "-", "-", "-", "-", "-"}, "idle");

    // A video that cannot be built stays in the building state.
    ASSERT_TRUE(OpenAndWait(Video("broken.avi")));
    EXPECT_EQ(frame->Document().State(), STATE_BUILDING);
    ExpectLooks(*frame, {"E", "-", "-", "E", "E", "-", "E", "E"}, "building");

    // The document is still in the building state here, so the wait for the paused state can be
    // met only by clip.avi.
    ASSERT_TRUE(frame->OpenDocumentFile(Video("clip.avi")));
    WaitForState(STATE_PAUSED);
    ExpectLooks(*frame, {"E", "E", "E", "E", "E", "E", "E", "E"}, "paused");

    // Choosing a conversion only sets the output mode: the document stays paused. It also disables
    // "Convert frame", which is available again only once no conversion is chosen.
    frame->CommandAction(ID_CONVERT_SEQUENCE)->trigger();
    EXPECT_EQ(frame->Document().OutputMode(), OUTPUT_SEQUENCE);
    ExpectLooks(*frame, {"E", "E", "E", "E", "E", "-", "C", "E"}, "paused, sequence");

    frame->CommandAction(ID_ANALYSIS_START)->trigger();  // paused: resumes
    EXPECT_EQ(frame->Document().State(), STATE_RUNNING);
    // Running: the conversions' check marks are left as they were.
    ExpectLooks(*frame, {"-", "E", "E", "-", "-", "-", "-C", "-"}, "running, sequence");

    frame->CommandAction(ID_ANALYSIS_PAUSE)->trigger();
    WaitForState(STATE_PAUSED);
    frame->CommandAction(ID_CONVERT_AVI)->trigger();  // the other conversion replaces it
    EXPECT_EQ(frame->Document().OutputMode(), OUTPUT_AVI);
    ExpectLooks(*frame, {"E", "E", "E", "E", "E", "-", "E", "C"}, "paused, AVI");
    frame->CommandAction(ID_CONVERT_AVI)->trigger();  // and a second press turns it off
    EXPECT_EQ(frame->Document().OutputMode(), OUTPUT_NONE);
    ExpectLooks(*frame, {"E", "E", "E", "E", "E", "E", "E", "E"}, "paused again");

    // Stopping leaves nothing to press: every command in the table is disabled, as it was before a
    // video was opened.
    frame->CommandAction(ID_ANALYSIS_STOP)->trigger();
    EXPECT_EQ(frame->Document().State(), STATE_STOPPED);
    ExpectLooks(*frame, {"-", "-", "-", "-", "-", "-", "-", "-"}, "stopped");
}

TEST_F(Window, MenusRefreshWhenTheyOpenAndTheRuleIsAskedAgainBeforeACommandRuns) {
    frame->show();
    frame->InitialUpdate();
    QAction* stop = frame->CommandAction(ID_ANALYSIS_STOP);
    QAction* sequence = frame->CommandAction(ID_CONVERT_SEQUENCE);
    // Stale looks, as between two refreshes: the actions say enabled, the rule says no.
    stop->setEnabled(true);
    sequence->setEnabled(true);
    // The action is enabled, so Qt lets the trigger through, and only the window's own check can
    // refuse it. The state staying idle shows that it did.
    stop->trigger();
    EXPECT_EQ(frame->Document().State(), STATE_IDLE);
    // Triggering a checkable action flips its mark before the handler runs. A refusal therefore
    // has to put the mark back as well as leave the output mode alone, or the menu would show a
    // conversion that is not on.
    sequence->trigger();
    EXPECT_EQ(frame->Document().OutputMode(), OUTPUT_NONE);
    EXPECT_FALSE(sequence->isChecked());  // the refused toggle is taken back
    EXPECT_FALSE(stop->isEnabled());

    // Made stale once more, this time to be corrected by the menu. Emitting aboutToShow by hand
    // stands for opening the menu, without a popup that would have to be closed again.
    stop->setEnabled(true);
    for (QAction* menu : frame->menuBar()->actions()) {
        if (menu->text() == "&Analysis") {
            emit menu->menu()->aboutToShow();
        }
    }
    EXPECT_FALSE(stop->isEnabled());
}

TEST_F(Window, FrameStepsAndTheSliderSeekTheGraph) {
    ShowAndOpen();
    // Drops whatever calls the open made, so that the seeks collected below are those of the three
    // moves alone.
    fakes.graph().clearCalls();
    frame->CommandAction(ID_FRAME_NEXT)->trigger();
    frame->View()->slider()->setValue(30);
    frame->CommandAction(ID_FRAME_PREV)->trigger();
    std::vector<std::int64_t> seeks;
    for (const auto& c : fakes.graph().calls()) {
        // Other calls to the graph are passed over: only the positions asked for, and their order,
        // matter here.
        if (c.kind == decode::FakeMediaGraph::Call::SetPosition) {
            seeks.push_back(c.value);
        }
    }
    // Steps go from the frame last asked for: 0 when opened, then the slider's 30.
    EXPECT_EQ(seeks, (std::vector<std::int64_t>{1, 30, 29}));
}

// Answers Go to's question with `entry` (nothing: no question expected); returns its label.
QString AnswerGoTo(CMainFrame& frame, const char* entry) {
    QString label;
    bool asked = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        // The timer may fire again before the dialog has closed; `asked` keeps it from being
        // answered twice.
        if (dialog != nullptr && !asked) {
            asked = true;
            label = dialog->labelText();
            dialog->setTextValue(QString::fromUtf8(entry));
            dialog->accept();
        }
    });
    poll.start(5);
    frame.CommandAction(ID_FRAME_GOTO)->trigger();
    return label;
}

// Ctrl+G takes a frame number or a time, whole: what does not fit the video is refused with its
// range (once 800 went to frame 80, 99999 to 99 and -5 to 5, silently).
TEST_F(Window, GoToTakesAFrameOrATimeAndRefusesWhatDoesNotFit) {
    ShowAndOpen();  // 1000 frames of 40 ms: 0:00:40.000
    EXPECT_EQ(frame->CommandAction(ID_FRAME_GOTO)->shortcut(), QKeySequence("Ctrl+G"));
    // At 40 ms a frame, 0:00:05 is 5000 / 40 = frame 125. 12.5 s falls at 312.5, inside frame 312,
    // so the fraction is dropped. The end time itself, 0:40, would be frame 1000 and is taken as
    // the last one, 999; one frame later, 0:40.04, is refused. A bare 1000 is a frame number just
    // past the end and is refused too.
    struct Row {
        const char* entry;
        std::int64_t seek;  // -1: refused
    } rows[] = {
        {"123", 123},  {"0:00:05", 125}, {"1:02.5", -1}, {"12.5s", 312},
        {"800", 800},  {"1000", -1},     {"99999", -1},  {"-5", -1},
        {"0:40", 999}, {"0:40.04", -1},  {"abc", -1},
    };
    for (const Row& r : rows) {
        fakes.graph().clearCalls();
        // Messages pile up over the rows, so each row compares with the count before it: a seek
        // must add none, a refusal exactly one.
        const std::size_t messages = prompter.messages().size();
        const QString label = AnswerGoTo(*frame, r.entry);
        EXPECT_TRUE(label.contains("0 to 999")) << label.toStdString();
        EXPECT_TRUE(label.contains("0:00:00.000 to 0:00:40.000")) << label.toStdString();
        if (r.seek >= 0) {
            // A single call means that the move is one direct seek, with no step through other
            // frames on the way.
            ASSERT_EQ(fakes.graph().calls().size(), 1u) << r.entry;
            EXPECT_EQ(
                fakes.graph().calls()[0],
                (decode::FakeMediaGraph::Call{decode::FakeMediaGraph::Call::SetPosition, r.seek}))
                << r.entry;
            EXPECT_EQ(prompter.messages().size(), messages) << r.entry;
        } else {
            EXPECT_TRUE(fakes.graph().calls().empty()) << r.entry << ": nothing is cut to fit";
            ASSERT_EQ(prompter.messages().size(), messages + 1) << r.entry;
            EXPECT_NE(prompter.messages().back().find(
                          "The video has frames 0 to 999 and times 0:00:00.000 to 0:00:40.000."),
                      std::string::npos)
                << prompter.messages().back();
        }
    }
}

// Without a video, and after an open that failed, Go to says there is none instead of offering
// the range of the video before.
TEST_F(Window, GoToWithoutAVideoSaysSo) {
    frame->show();
    frame->InitialUpdate();
    frame->UpdateCommandUI();
    // The command is enabled even with nothing open. That is deliberate to check: the trigger must
    // get through to the handler, which then gives the message instead of the question.
    ASSERT_TRUE(frame->CommandAction(ID_FRAME_GOTO)->isEnabled());
    EXPECT_EQ(AnswerGoTo(*frame, "5"), QString()) << "no question asked";
    ASSERT_FALSE(prompter.messages().empty());
    EXPECT_EQ(prompter.messages().back(), "No video is open.");

    // A good video comes first so that there is an old range to offer by mistake; the failed open
    // after it must have cleared that range.
    ASSERT_TRUE(OpenAndWait(Video("clip.avi")));
    WaitForState(STATE_PAUSED);
    ASSERT_TRUE(OpenAndWait(Video("broken.avi")));
    frame->UpdateCommandUI();
    const std::size_t messages = prompter.messages().size();
    ASSERT_TRUE(frame->CommandAction(ID_FRAME_GOTO)->isEnabled());
    EXPECT_EQ(AnswerGoTo(*frame, "5"), QString()) << "the old video's range offered";
    ASSERT_EQ(prompter.messages().size(), messages + 1);
    EXPECT_EQ(prompter.messages().back(), "No video is open.");
    // The document refuses the move as well, so the rule does not depend on the window's question.
    EXPECT_FALSE(frame->Document().GoToFrame(5));
}

// Ctrl+Right and Ctrl+Left: the next and previous key frame of the graph's frame index (a graph
// without one, as this scripted one, moves nowhere); in the Frame menu with their keys.
TEST_F(Window, KeyFrameMovesHaveTheirKeysAndMenuItems) {
    ShowAndOpen();
    EXPECT_EQ(frame->CommandAction(ID_FRAME_NEXT_KEY)->shortcut(), QKeySequence("Ctrl+Right"));
    EXPECT_EQ(frame->CommandAction(ID_FRAME_PREV_KEY)->shortcut(), QKeySequence("Ctrl+Left"));
    QMenu* frames = nullptr;
    for (QAction* a : frame->menuBar()->actions()) {
        if (a->text() == "F&rame") {
            frames = a->menu();
        }
    }
    // The pointer is null if no menu has this title, and the next lines use it, so the test stops
    // here in that case.
    ASSERT_NE(frames, nullptr);
    EXPECT_TRUE(frames->actions().contains(frame->CommandAction(ID_FRAME_NEXT_KEY)));
    EXPECT_TRUE(frames->actions().contains(frame->CommandAction(ID_FRAME_PREV_KEY)));
    frame->UpdateCommandUI();
    EXPECT_TRUE(frame->CommandAction(ID_FRAME_NEXT_KEY)->isEnabled());
    fakes.graph().clearCalls();
    frame->CommandAction(ID_FRAME_NEXT_KEY)->trigger();
    // The command is enabled, so the trigger does reach the document; the empty call list shows
    // that no seek came of it.
    EXPECT_TRUE(fakes.graph().calls().empty()) << "no key frames known: no move";
}

// File > Open: the dialog offers the video types and everything; the file chosen becomes the
// document (the same document object) and is prepared at once.
TEST_F(Window, FileOpenAsksForAVideoAndReusesTheDocument) {
    ShowAndOpen("first.avi");
    // Kept to compare addresses after the open: the window must load the new video into the same
    // object, not replace it.
    CTesselDoc* const doc = &frame->Document();
    const QString second = Video("second.mpg");
    QStringList filters;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // The list of filters doubles as the mark that the dialog has been dealt with: it is
        // filled on the first visit, and later ticks then do nothing.
        if (dialog != nullptr && filters.isEmpty()) {
            filters = dialog->nameFilters();
            dialog->selectFile(second);
            // QFileDialog::accept is protected, so it is called by name through the meta-object.
            QMetaObject::invokeMethod(dialog, "accept");
        }
    });
    poll.start(5);
    frame->OpenAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return !frame->Document().Opening(); }));
    // The dialog shows the filters with their blanks simplified ("Video Files  (" is given).
    EXPECT_EQ(filters, (QStringList{"Video Files (*.avi *.wmv *.mpeg *.mxf *.mpg *.vob *.mp4 *.m4v "
                                    "*.mov "
                                    "*.mkv *.webm *.ts *.mts *.m2ts *.3gp *.flv *.ogv)",
                                    "All Files (*.*)"}));
    EXPECT_EQ(&frame->Document(), doc);
    EXPECT_EQ(doc->GetPathName(), QFileInfo(second).absoluteFilePath().toStdString());
    EXPECT_EQ(frame->windowTitle(), "second.mpg - Kadrillo");
    WaitForState(STATE_PAUSED);
    EXPECT_EQ(frame->RecentFiles().Files().value(0), QFileInfo(second).absoluteFilePath());
}

TEST_F(Window, RecentFilesKeepTheFourLatestMostRecentFirst) {
    const QStringList names = {"a.avi", "b.avi", "c.avi", "d.avi", "e.avi", "f.avi"};
    for (const QString& n : names) {
        ASSERT_TRUE(OpenAndWait(Video(n)));
        // Checked after every open, so the list may not grow past four even for a moment; the
        // fifth and sixth files push out the oldest.
        EXPECT_LE(frame->RecentFiles().Files().size(), 4);
    }
    ASSERT_TRUE(OpenAndWait(Video("d.avi")));  // back to the top
    // After a to f the list is f, e, d, c. Opening d again moves it to the front without a second
    // entry, which gives d, f, e, c and loses none of the others.
    const QStringList want = {Video("d.avi"), Video("f.avi"), Video("e.avi"), Video("c.avi")};
    EXPECT_EQ(frame->RecentFiles().Files(), want);

    QSettings settings;
    settings.beginGroup(RecentFileList::kSection);
    // The stored keys are numbered from 1 while the list counts from 0, so File1 holds want[0].
    // Exactly four keys also means that no entry of an older, longer list is left behind.
    EXPECT_EQ(settings.childKeys().size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(settings.value(QString("File%1").arg(i + 1)).toString(), want[i]);
    }
    settings.endGroup();

    const QList<QAction*> entries = frame->RecentFileActions();
    ASSERT_EQ(entries.size(), 4);
    EXPECT_EQ(entries[0]->text(), "&1 " + QDir::toNativeSeparators(want[0]));

    // A file that has gone is taken off the list when chosen, with a message naming it.
    ASSERT_TRUE(QFile::remove(want[1]));
    entries[1]->trigger();
    EXPECT_EQ(frame->RecentFiles().Files(), (QStringList{want[0], want[2], want[3]}));
    ASSERT_FALSE(prompter.messages().empty());
    EXPECT_NE(prompter.messages().back().find("f.avi"), std::string::npos);

    // The next window reads the list back.
    MainFrameOptions options;
    options.opener = fakes.opener();
    options.prompter = &prompter;
    // Built while the first window still exists, so the shortened list must already be in the
    // settings, not written only on closing.
    CMainFrame second(options);
    EXPECT_EQ(second.RecentFiles().Files(), frame->RecentFiles().Files());
}

// Everything on disk that Kadrillo could write to: the folder of the video and the settings.
std::map<QString, QByteArray> Snapshot(const QStringList& roots) {
    std::map<QString, QByteArray> files;
    for (const QString& root : roots) {
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            files[path] = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("?");
        }
    }
    return files;
}

TEST_F(Window, SaveWritesNothing) {
    ShowAndOpen();
    const QStringList roots = {folder.path(), test::settingsFolder()};
    // QSettings may hold changes back before writing them. They are flushed first, as the
    // recent-file entry of this open could otherwise reach the disk after the first snapshot and
    // look like the work of Save.
    QSettings().sync();
    const auto before = Snapshot(roots);
    // Two empty snapshots would be equal and prove nothing.
    ASSERT_FALSE(before.empty());
    frame->SaveAction()->trigger();
    // Gives anything that Save might have queued the chance to run, and the sync after it brings
    // any changed setting to disk before the comparison.
    QApplication::processEvents();
    QSettings().sync();
    EXPECT_EQ(Snapshot(roots), before);
    EXPECT_TRUE(prompter.messages().empty());
}

TEST_F(Window, AFileThatCannotBeReadIsNamedAndLeavesTheDocumentAlone) {
    ShowAndOpen("first.avi");
    const std::string before = frame->Document().GetPathName();
    struct Row {
        // Two ways to fail: a path where nothing exists, and a folder, which exists but is not a
        // file to read.
        QString path;
    } rows[] = {{folder.filePath("missing.avi")}, {folder.path()}};
    for (const Row& r : rows) {
        EXPECT_FALSE(frame->OpenDocumentFile(r.path));
        ASSERT_FALSE(prompter.messages().empty());
        EXPECT_NE(prompter.messages().back().find(QDir::toNativeSeparators(r.path).toStdString()),
                  std::string::npos);
        EXPECT_EQ(prompter.kinds().back(), MessageKind::Error);
        EXPECT_EQ(frame->Document().GetPathName(), before);
    }
    EXPECT_EQ(frame->windowTitle(), "first.avi - Kadrillo");
}

TEST_F(Window, AboutBoxNamesFfmpeg) {
    QString title, text;
    // Set before the trigger, which does not return until the box is closed. The timer fires in
    // the box's own event loop, reads it and closes it.
    QTimer::singleShot(0, [&] {
        auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(about, nullptr);
        title = about->windowTitle();
        for (QLabel* l : about->findChildren<QLabel*>()) {
            text += l->text() + "\n";
        }
        about->accept();
    });
    frame->AboutAction()->trigger();
    EXPECT_EQ(title, "About Kadrillo");
    EXPECT_TRUE(text.contains("FFmpeg")) << text.toStdString();
    EXPECT_FALSE(text.contains("DirectShow"));
}

// Closing the window lets go of a streaming thread held in a message box that was never shown,
// so that the document can join its threads.
TEST(WindowClosing, ReleasesAStreamingThreadHeldInAMessageBox) {
    QTemporaryDir folder;
    const QString video = folder.filePath("clip.avi");
    QFile f(video);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    test::FakeOpener fakes;
    MainFrameOptions options;
    options.opener = fakes.opener();  // the message boxes are the real ones
    // Declared after the folder and the fakes, so that it is destroyed before them.
    CMainFrame frame(options);
    frame.show();
    frame.InitialUpdate();
    ASSERT_TRUE(frame.OpenDocumentFile(video));
    ASSERT_TRUE(waitUntil([&] { return frame.Document().State() == STATE_PAUSED; }));
    frame.UpdateCommandUI();
    frame.CommandAction(ID_CONVERT_FRAME)->trigger();  // the next frame is saved, then a message

    std::atomic<bool> released{false};
    std::thread streaming([&] {
        // Does not return until the frame has been dealt with: the snapshot is written, then its
        // message is asked for, and the thread is held there.
        fakes.graph().deliver(test::SampleTimeOf(3));
        released = true;
    });
    // The message is queued to this thread, which does not serve it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(released.load());
    // Closing has to come before the join. This thread serves no events while it joins, so a
    // message still waiting to be shown would hold both threads for good.
    frame.close();
    streaming.join();
    EXPECT_TRUE(released.load());
    // Frame 3, its number padded to six digits: the picture was saved although its message was
    // never seen.
    EXPECT_TRUE(QFile::exists(video + "_000003.bmp"));
}

// --- start-up ---------------------------------------------------------------------------------

class StartUp : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }
    // Each test builds its own CTesselApp from these, because the command line differs. The app is
    // a local of the test body and so is gone before the prompter and fakes that the options refer
    // to.
    MainFrameOptions Options() {
        MainFrameOptions options;
        options.opener = fakes.opener();
        options.prompter = &prompter;
        return options;
    }
    test::RecordingPrompter prompter;
    test::FakeOpener fakes;
    QTemporaryDir folder;
};

TEST_F(StartUp, NamesAndNothingToOpen) {
    // The job record is a global of the whole process, and the last check needs it to be still
    // null, which cannot hold once another test has set it.
    if (g_pExtractSettings != nullptr) {
        GTEST_SKIP() << "an earlier test in this process has set up the job record";
    }
    CTesselApp app(Options());
    EXPECT_EQ(QApplication::organizationName(), "Local AppWizard-Generated Applications");
    EXPECT_EQ(QApplication::applicationName(), "Kadrillo");
    // Words beginning with "-" or "/" are passed over as switches, not taken for the name of a
    // video, so the window comes up untitled.
    ASSERT_TRUE(app.InitInstance({"-x", "/dde"}));
    EXPECT_TRUE(app.MainFrame()->isVisible());
    EXPECT_EQ(app.MainFrame()->windowTitle(), "Untitled - Kadrillo");
    EXPECT_EQ(g_pExtractSettings, nullptr);  // no job file: no job record
}

TEST_F(StartUp, AVideoIsOpenedAndPreparedLaterNamesIgnored) {
    const QString video = folder.filePath("take.avi");
    QFile f(video);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    CTesselApp app(Options());
    // other.avi is never created. Trying to open it would leave a message, so the empty message
    // list at the end shows that it was not tried.
    ASSERT_TRUE(
        app.InitInstance({video.toStdString(), folder.filePath("other.avi").toStdString()}));
    EXPECT_EQ(app.MainFrame()->Document().GetPathName(), video.toStdString());
    EXPECT_EQ(app.MainFrame()->windowTitle(), "take.avi - Kadrillo");
    EXPECT_TRUE(waitUntil([&] { return app.MainFrame()->Document().State() == STATE_PAUSED; }));
    EXPECT_TRUE(app.MainFrame()->Document().HasGraph());
    EXPECT_TRUE(prompter.messages().empty());
}

TEST_F(StartUp, AMissingVideoIsNamedInTheWindowWhichStaysOpen) {
    const QString video = folder.filePath("gone.avi");
    CTesselApp app(Options());
    // Start-up still reports success: a video that cannot be opened is no reason to end the
    // program.
    ASSERT_TRUE(app.InitInstance({video.toStdString()}));
    ASSERT_NE(app.MainFrame(), nullptr);
    EXPECT_TRUE(app.MainFrame()->isVisible());
    EXPECT_EQ(app.MainFrame()->windowTitle(), "Untitled - Kadrillo");
    ASSERT_EQ(prompter.messages().size(), 1u);
    EXPECT_NE(prompter.messages()[0].find(video.toStdString()), std::string::npos);
    // The path is also left in the view's status line, where it can be read after the message is
    // gone.
    EXPECT_TRUE(app.MainFrame()->View()->statusText().contains(video))
        << app.MainFrame()->View()->statusText().toStdString();
    EXPECT_TRUE(app.MainFrame()->OpenAction()->isEnabled());
}

TEST_F(StartUp, AJobFileOpensItsVideoWithTheJobInForce) {
    const QString video = folder.filePath("job_video.avi");
    QFile v(video);
    ASSERT_TRUE(v.open(QIODevice::WriteOnly));
    v.close();
    const QString job = folder.filePath("job.txt");
    QFile j(job);
    ASSERT_TRUE(j.open(QIODevice::WriteOnly));
    // One setting to a line, its name followed by its value. The file is closed before the app
    // starts, so that all of it is on disk when it is read.
    j.write(QString("FILE_IN %1\nOUT_FORMAT png\nFIRST_FRAME 5\n").arg(video).toUtf8());
    j.close();
    CTesselApp app(Options());
    ASSERT_TRUE(app.InitInstance({job.toStdString()}));
    ASSERT_NE(g_pExtractSettings, nullptr);
    // Both values come from the job file alone, which shows that it was read as a job and not
    // opened as a video itself; the document below holds the path given by FILE_IN.
    EXPECT_EQ(g_pExtractSettings->outFormat, "png");
    EXPECT_EQ(g_pExtractSettings->firstFrame, 5);
    EXPECT_EQ(app.MainFrame()->Document().GetPathName(), video.toStdString());
}

}  // namespace
}  // namespace kadrillo::app
