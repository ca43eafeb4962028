/*
 * Builds the main window and ties its menus, toolbar, keys and status panes to one document and
 * one view. Document and zoom commands are actions kept in m_commands; a triggered one goes
 * through OnCommand to the document or to the window's own zoom, go-to and copy handlers, and
 * UpdateCommandUI then asks the document what is enabled and checked. Files come from the dialog,
 * the recent list or a drop and pass through OpenDocumentFile; an open that runs on in the
 * background is finished in OnOpenEnded. Closing shuts m_calls down before the document is
 * destroyed.
 */
#include "app/main_frame.h"

#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "app/about_box.h"
#include "app/compressor_dialog.h"
#include "app/keys_dialog.h"
#include "app/startup.h"
#include "app/toolbar_icons.h"
#include "decode/media_graph.h"
#include "processing/go_to_entry.h"
#include "settings/extract_settings.h"
#include "ui/pic_box.h"
#include "ui/qt_prompter.h"
#include "ui/tessel_view.h"

namespace kadrillo::app {

using namespace processing;

// The CAP, NUM and SCRL panes. Qt has no portable way to read the lock keys, so they follow
// what each key event carries: on X11 (the "xcb" platform) the event's native modifier state
// holds Caps Lock (LockMask) and, on the usual keyboard maps, Num Lock (Mod2Mask). Scroll Lock
// is in no modifier state, and other platforms give none of them: those panes stay grey.
class LockKeyIndicators : public QObject {
  public:
    // The status bar is the parent of this object and of the labels, so they all go with it. The
    // filter is installed on the application, not on one widget, and so sees key events whichever
    // control they are sent to.
    explicit LockKeyIndicators(QStatusBar* bar) : QObject(bar) {
        const char* names[] = {"CAP", "NUM", "SCRL"};
        for (int i = 0; i < 3; ++i) {
            m_panes[i] = new QLabel(QString::fromLatin1(names[i]), bar);
            m_panes[i]->setObjectName(QString::fromLatin1(names[i]));
            m_panes[i]->setAlignment(Qt::AlignCenter);
            // Each pane is at least as wide as the longest name plus 8 pixels, so the three come
            // out alike.
            m_panes[i]->setMinimumWidth(m_panes[i]->fontMetrics().horizontalAdvance("SCRL") + 8);
            m_panes[i]->setEnabled(false);  // grey: off, or not known
            bar->addPermanentWidget(m_panes[i]);
        }
        // Only under xcb do the native modifiers hold the X11 state bits that eventFilter tests.
        // Elsewhere the same bits may mean something else, so m_x11 keeps the filter from reading
        // them.
        m_x11 = QGuiApplication::platformName() == QLatin1String("xcb");
        const QString how = m_x11 ? QStringLiteral("as of the last key pressed")
                                  : QStringLiteral("not available on this platform");
        m_panes[0]->setToolTip(QStringLiteral("Caps Lock, ") + how);
        m_panes[1]->setToolTip(QStringLiteral("Num Lock, ") + how);
        m_panes[2]->setToolTip(QStringLiteral("Scroll Lock: not available"));
        qApp->installEventFilter(this);
    }
    QLabel* pane(int i) const { return i >= 0 && i < 3 ? m_panes[i] : nullptr; }

  protected:
    // X11 gives the state as it was just before the event, so the press of Caps Lock itself still
    // carries the old state and the pane catches up with a later key event. A state of 0x12 has
    // bits 1 and 4 set and lights both CAP and NUM. The event is only looked at: the base class
    // returns false and it goes on to its receiver.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (m_x11 && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)) {
            const auto state = static_cast<QKeyEvent*>(event)->nativeModifiers();
            constexpr quint32 kLockMask = 1u << 1;
            constexpr quint32 kMod2Mask = 1u << 4;
            m_panes[0]->setEnabled((state & kLockMask) != 0);
            m_panes[1]->setEnabled((state & kMod2Mask) != 0);
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QLabel* m_panes[3] = {};
    bool m_x11 = false;
};

// The order follows what each step needs: the view, prompter and chooser before the document built
// on them, the actions before the menus and toolbar that show them, and the panes before the first
// UpdateCommandUI, which writes into them.
CMainFrame::CMainFrame(MainFrameOptions options) {
    setObjectName("mainFrame");
    setWindowIcon(MakeToolIcon(ToolIcon::Application));

    m_view = new ui::CTesselView(this);
    m_view->setObjectName("view");
    setCentralWidget(m_view);

    m_prompter = options.prompter;
    // A prompter given in the options is borrowed and never deleted here; otherwise the window
    // makes its own and m_ownPrompter holds it. m_prompter points at whichever is in use. The
    // chooser below works the same way, and both stand-by dialogs share m_calls, which the
    // destructor shuts down.
    if (m_prompter == nullptr) {
        m_ownPrompter = std::make_unique<ui::QtPrompter>(m_calls, this);
        m_prompter = m_ownPrompter.get();
    }
    m_chooser = options.chooser;
    if (m_chooser == nullptr) {
        m_ownChooser = std::make_unique<DialogCompressorChooser>(m_calls, this);
        m_chooser = m_ownChooser.get();
    }
    GraphOpener opener = options.opener;
    if (!opener) {
        opener = [](const std::string& path, const decode::OpenControl& control) {
            return decode::openMediaGraph(path, control);
        };
    }
    m_doc = std::make_unique<CTesselDoc>(m_view, m_prompter, std::move(opener), m_chooser);
    if (options.paceClock) {
        m_doc->Pacer().setClock(options.paceClock);
    }
    m_view->SetDocument(m_doc.get());
    setAcceptDrops(true);  // a video or a job file dropped on the window is opened
    // m_ready is made only later, in CreateStatusBar. The lambda reads the member when the signal
    // arrives, so the connection can be made first as long as no open begins before the
    // constructor is done.
    connect(m_view, &ui::CTesselView::OpenProgressed, this,
            [this](int percent) { m_ready->setText(OpeningText(percent)); });
    connect(m_view, &ui::CTesselView::OpenEnded, this, &CMainFrame::OnOpenEnded);

    CreateActions();
    CreateMenus();
    CreateToolBar();
    CreateStatusBar();
    CreateReadoutPane();
    RebuildRecentFiles();
    UpdateTitle();

    // 900x750 at the top of the screen, centred across; shrunk to the form's size by the
    // initial update.
    int left = 0;
    // On a screen 1920 wide the left edge is (1920 - 900) / 2 = 510. A screen narrower than the
    // window would give a negative edge and gets 0, as does a system that reports no screen.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        left = std::max(0, (screen->availableGeometry().width() - kInitialWidth) / 2);
    }
    move(left, kInitialTop);
    resize(kInitialWidth, kInitialHeight);

    // The timer polls the document, so a change that no command or menu announces still reaches
    // the buttons and panes at the next tick. The direct call sets them before the first tick.
    connect(&m_updateTimer, &QTimer::timeout, this, &CMainFrame::UpdateCommandUI);
    m_updateTimer.start(options.commandUpdateMs);
    UpdateCommandUI();
}

// The order matters. With the timer stopped, no update can ask a document that is gone; the view
// then drops its pointer to the document, and only after that is the document destroyed. Resetting
// it first would leave the view with a dangling pointer.
CMainFrame::~CMainFrame() {
    m_updateTimer.stop();
    m_calls.Shutdown();  // a streaming thread held in a message box lets go
    m_view->SetDocument(nullptr);
    m_doc.reset();
}

// --- actions, menus, toolbar, status bar -------------------------------------------------------

QAction* CMainFrame::NewCommand(int command, const QString& text, const QString& tip,
                                const QString& prompt, bool checkable) {
    auto* action = new QAction(text, this);
    action->setToolTip(tip);
    action->setStatusTip(prompt);
    action->setCheckable(checkable);
    // triggered comes from a click or a shortcut but not from setChecked, so UpdateCommandUI,
    // OnCommand and ShowZoomCheck can set check marks without running the command again.
    connect(action, &QAction::triggered, this, [this, command]() { OnCommand(command); });
    // From here on UpdateCommandUI sets this action's state. A number registered twice would
    // replace the entry, and the first action would no longer be kept up to date.
    m_commands[command] = action;
    return action;
}

// Makes two families of actions: the document's commands, through NewCommand, and the window's
// own, held in members. Only the first follow the document's rules in UpdateCommandUI. The zoom
// commands are missing here because CreateZoomMenu makes them.
void CMainFrame::CreateActions() {
    m_open = new QAction(MakeToolIcon(ToolIcon::Open), QStringLiteral("&Open..."), this);
    m_open->setToolTip(QStringLiteral("Open"));
    m_open->setStatusTip(QStringLiteral("Open a video file"));
    connect(m_open, &QAction::triggered, this, &CMainFrame::OnFileOpen);

    // Kadrillo's documents are the videos themselves, which it never changes: Save writes
    // nothing.
    m_save = new QAction(QStringLiteral("&Save"), this);
    m_save->setStatusTip(QStringLiteral("Save the active document"));

    m_exit = new QAction(QStringLiteral("E&xit"), this);
    m_exit->setStatusTip(QStringLiteral("Quit the application"));
    connect(m_exit, &QAction::triggered, this, &QWidget::close);

    auto icon = [](QAction* a, ToolIcon kind) {
        a->setIcon(MakeToolIcon(kind));
        return a;
    };
    icon(NewCommand(ID_ANALYSIS_START, QStringLiteral("&Start"), QStringLiteral("Start"),
                    QStringLiteral("Start to analyse"), false),
         ToolIcon::Start);
    icon(NewCommand(ID_ANALYSIS_PAUSE, QStringLiteral("&Pause/Resume"),
                    QStringLiteral("Pause/Resume"),
                    QStringLiteral("Pause the analysis, or resume it (Space)"), false),
         ToolIcon::Pause);
    icon(NewCommand(ID_ANALYSIS_STOP, QStringLiteral("S&top"), QStringLiteral("Stop"),
                    QStringLiteral("Stop the analysis"), false),
         ToolIcon::Stop);
    // The frame steps and the other keys of frame-by-frame work (their keys come from the
    // document's key table, below). Every button says what it does.
    icon(NewCommand(ID_FRAME_PREV, QStringLiteral("&Previous Frame"),
                    QStringLiteral("Previous frame (Left)"),
                    QStringLiteral("Step one frame back (Left; Shift+Left: 10 frames)"), false),
         ToolIcon::FramePrev);
    icon(NewCommand(
             ID_FRAME_NEXT, QStringLiteral("&Next Frame"), QStringLiteral("Next frame (Right)"),
             QStringLiteral("Step one frame forward (Right; Shift+Right: 10 frames)"), false),
         ToolIcon::FrameNext);
    NewCommand(ID_FRAME_PREV_10, QStringLiteral("Back 10 Frames"), QString(),
               QStringLiteral("Step ten frames back"), false);
    NewCommand(ID_FRAME_NEXT_10, QStringLiteral("Forward 10 Frames"), QString(),
               QStringLiteral("Step ten frames forward"), false);
    NewCommand(ID_FRAME_FIRST, QStringLiteral("&First Frame"), QString(),
               QStringLiteral("Go to the first frame"), false);
    NewCommand(ID_FRAME_LAST, QStringLiteral("&Last Frame"), QString(),
               QStringLiteral("Go to the last frame"), false);
    NewCommand(ID_FRAME_GOTO, QStringLiteral("&Go to Frame or Time..."), QString(),
               QStringLiteral("Go to a frame by its number, or to the frame on screen at a time"),
               false);
    // Key-frame moves: exact frames, as every step.
    NewCommand(ID_FRAME_PREV_KEY, QStringLiteral("Previous &Key Frame"), QString(),
               QStringLiteral("Go to the previous key frame (Ctrl+Left)"), false);
    NewCommand(ID_FRAME_NEXT_KEY, QStringLiteral("Next K&ey Frame"), QString(),
               QStringLiteral("Go to the next key frame (Ctrl+Right)"), false);
    NewCommand(ID_ANALYSIS_PLAY, QStringLiteral("Start/Pause/Resume"), QString(),
               QStringLiteral("Start, pause or resume the analysis"), false);
    NewCommand(ID_OPEN_CANCEL, QStringLiteral("&Cancel Opening"), QString(),
               QStringLiteral("Stop opening the video; the one before stays (Esc)"), false);
    icon(NewCommand(ID_CONVERT_FRAME, QStringLiteral("Convert frame to image"),
                    QStringLiteral("Convert frame to image"),
                    QStringLiteral("Save the frame shown as a bitmap next to the video (while "
                                   "running: the next frame)"),
                    false),
         ToolIcon::ConvertFrame);
    icon(NewCommand(ID_CONVERT_SEQUENCE, QStringLiteral("Convert entire video to image sequence"),
                    QStringLiteral("Convert to image sequence"),
                    QStringLiteral("Save every frame as a numbered image while the video runs"),
                    true),
         ToolIcon::ConvertSequence);
    icon(NewCommand(ID_CONVERT_AVI, QStringLiteral("Reconvert entire video to AVI"),
                    QStringLiteral("Reconvert to AVI"),
                    QStringLiteral("Write every frame into a new AVI file while the video runs"),
                    true),
         ToolIcon::ConvertAvi);

    m_showToolbar = new QAction(QStringLiteral("&Toolbar"), this);
    m_showToolbar->setCheckable(true);
    m_showToolbar->setChecked(true);
    m_showToolbar->setStatusTip(QStringLiteral("Show or hide the toolbar"));

    m_showStatusBar = new QAction(QStringLiteral("&Status Bar"), this);
    m_showStatusBar->setCheckable(true);
    m_showStatusBar->setChecked(true);
    m_showStatusBar->setStatusTip(QStringLiteral("Show or hide the status bar"));

    m_about = new QAction(QStringLiteral("&About Kadrillo..."), this);
    m_about->setStatusTip(QStringLiteral("Display program information and version"));
    connect(m_about, &QAction::triggered, this, &CMainFrame::OnAppAbout);

    m_recentPlaceholder = new QAction(QStringLiteral("Recent File"), this);
    m_recentPlaceholder->setEnabled(false);
    // A fixed set of kSize actions is made once; RebuildRecentFiles only retitles, shows and hides
    // them. Each captures its position, not a path, so it opens whatever file stands there when it
    // is clicked.
    for (int i = 0; i < RecentFileList::kSize; ++i) {
        auto* action = new QAction(this);
        action->setStatusTip(QStringLiteral("Open this document"));
        connect(action, &QAction::triggered, this, [this, i]() { OnRecentFile(i); });
        m_recentActions << action;
    }

    // --- playback at the video's rate, copy, Help > Keys ---
    NewCommand(ID_EDIT_COPY, QStringLiteral("&Copy"), QString(),
               QStringLiteral("Copy the frame shown to the clipboard, at its full size, upright"),
               false);
    m_normalSpeed = new QAction(QStringLiteral("Play at &normal speed"), this);
    m_normalSpeed->setCheckable(true);
    m_normalSpeed->setChecked(false);  // Start runs as fast as the video decodes
    m_normalSpeed->setStatusTip(
        QStringLiteral("Run at the video's own rate, by its frames' times, at the speed chosen"));
    // This check mark and the speed group lead to the same handler, which reads both, so it makes
    // no difference which of the two the user sets first. toggled also fires when code changes the
    // mark, unlike the group's triggered.
    connect(m_normalSpeed, &QAction::toggled, this, &CMainFrame::OnPlaybackSpeed);
    m_speeds = new QActionGroup(this);
    m_speeds->setExclusive(true);
    for (const double speed : kPlaybackSpeeds) {
        QAction* action = m_speeds->addAction(SpeedText(speed));
        action->setCheckable(true);
        action->setChecked(speed == 1.0);
        // The speed travels in the action's data, from which OnPlaybackSpeed reads it back; the
        // text is for display only and is never parsed.
        action->setData(speed);
        action->setStatusTip(
            QStringLiteral("Play at %1 the video's rate (with Play at normal speed)")
                .arg(SpeedText(speed)));
    }
    connect(m_speeds, &QActionGroup::triggered, this, &CMainFrame::OnPlaybackSpeed);
    m_keys = new QAction(QStringLiteral("&Keys..."), this);
    m_keys->setStatusTip(QStringLiteral("List every key and mouse action of the window"));
    connect(m_keys, &QAction::triggered, this, &CMainFrame::OnHelpKeys);
    // Commands the window handles itself, listed by number so that KeyAction can find them. In
    // m_commands their state would be overwritten by the document's rules at each update.
    m_windowCommands = {{ID_FILE_OPEN, m_open}, {ID_FILE_SAVE, m_save}, {ID_HELP_KEYS, m_keys}};

    // Every key comes from the one key table, which Help > Keys lists. The keys act whichever
    // control has the focus (the slider's own arrow keys included).
    for (const KeyBinding& k : KeyBindings()) {
        // Rows for the zoom commands find no action yet and are skipped; CreateZoomMenu binds
        // those later. setShortcut replaces the key already set, so if a command had two rows here
        // the later one would stand, whereas the zoom menu adds to the list.
        if (QAction* action = KeyAction(k.command)) {
            action->setShortcut(QKeySequence(QString::fromLatin1(k.keys)));
            action->setShortcutContext(Qt::WindowShortcut);
        }
    }

    const QList<QAction*> all = {m_open, m_save, m_exit, m_showToolbar, m_showStatusBar, m_about};
    const char* names[] = {"actionOpen",    "actionSave",      "actionExit",
                           "actionToolbar", "actionStatusBar", "actionAbout"};
    // The two lists run in parallel: an action added to one needs its name at the same place in
    // the other, or the later names shift to the wrong actions.
    for (int i = 0; i < all.size(); ++i) {
        all[i]->setObjectName(QString::fromLatin1(names[i]));
    }
}

// Each command placed in a menu must have been made by CreateActions before this runs: operator[]
// on the map would add a null entry for an unknown number, and UpdateCommandUI would later call
// through it.
void CMainFrame::CreateMenus() {
    m_fileMenu = menuBar()->addMenu(QStringLiteral("&File"));
    m_fileMenu->addAction(m_open);
    m_fileMenu->addAction(m_commands[ID_OPEN_CANCEL]);
    m_fileMenu->addAction(m_save);
    m_fileMenu->addSeparator();
    m_fileMenu->addAction(m_recentPlaceholder);
    m_fileMenu->addActions(m_recentActions);
    m_fileMenu->addSeparator();
    m_fileMenu->addAction(m_exit);

    QMenu* edit = menuBar()->addMenu(QStringLiteral("&Edit"));
    edit->addAction(m_commands[ID_EDIT_COPY]);

    QMenu* analysis = menuBar()->addMenu(QStringLiteral("&Analysis"));
    analysis->addAction(m_commands[ID_ANALYSIS_START]);
    analysis->addAction(m_commands[ID_ANALYSIS_PAUSE]);
    analysis->addAction(m_commands[ID_ANALYSIS_STOP]);
    analysis->addSeparator();
    analysis->addAction(m_commands[ID_ANALYSIS_PLAY]);

    QMenu* frames = menuBar()->addMenu(QStringLiteral("F&rame"));
    for (int command : {ID_FRAME_PREV, ID_FRAME_NEXT, ID_FRAME_PREV_10, ID_FRAME_NEXT_10,
                        ID_FRAME_FIRST, ID_FRAME_LAST, ID_FRAME_GOTO}) {
        frames->addAction(m_commands[command]);
    }
    frames->addSeparator();
    frames->addAction(m_commands[ID_FRAME_PREV_KEY]);
    frames->addAction(m_commands[ID_FRAME_NEXT_KEY]);

    QMenu* convert = menuBar()->addMenu(QStringLiteral("&Convert"));
    convert->addAction(m_commands[ID_CONVERT_FRAME]);
    convert->addAction(m_commands[ID_CONVERT_SEQUENCE]);
    convert->addAction(m_commands[ID_CONVERT_AVI]);

    QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
    view->addAction(m_showToolbar);
    view->addAction(m_showStatusBar);
    // The zoom actions come into being in this call, so they exist only once the menus have been
    // built.
    CreateZoomMenu(view);
    // Playback at the video's rate.
    view->addSeparator();
    view->addAction(m_normalSpeed);
    QMenu* speed = view->addMenu(QStringLiteral("Playback S&peed"));
    speed->addActions(m_speeds->actions());

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->addAction(m_keys);
    help->addAction(m_about);

    // aboutToShow comes before the menu is drawn, so its entries are right at the moment they are
    // seen, even between two ticks of the timer.
    for (QMenu* menu : {m_fileMenu, edit, analysis, frames, convert, view, help}) {
        connect(menu, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommandUI);
    }
}

void CMainFrame::CreateToolBar() {
    m_toolBar = addToolBar(QStringLiteral("Standard"));
    m_toolBar->setObjectName("toolBar");
    m_toolBar->setIconSize(QSize(16, 16));
    // Open | run, pause, stop | frame back, frame forward | one frame, sequence, AVI.
    const QList<QList<QAction*>> groups = {
        {m_open},
        {m_commands[ID_ANALYSIS_START], m_commands[ID_ANALYSIS_PAUSE],
         m_commands[ID_ANALYSIS_STOP]},
        {m_commands[ID_FRAME_PREV], m_commands[ID_FRAME_NEXT]},
        {m_commands[ID_CONVERT_FRAME], m_commands[ID_CONVERT_SEQUENCE], m_commands[ID_CONVERT_AVI]},
    };
    for (int g = 0; g < groups.size(); ++g) {
        if (g > 0) {
            m_toolBar->addSeparator();
        }
        for (QAction* action : groups[g]) {
            m_toolBar->addAction(action);
            // The button exists only once the action is on this toolbar, so its size is set after
            // addAction. The accessible names below depend on the same order.
            QWidget* button = m_toolBar->widgetForAction(action);
            button->setFixedSize(25, 25);
        }
    }
    m_toolBar->widgetForAction(m_commands[ID_FRAME_PREV])
        ->setAccessibleName(QStringLiteral("Previous frame"));
    m_toolBar->widgetForAction(m_commands[ID_FRAME_NEXT])
        ->setAccessibleName(QStringLiteral("Next frame"));

    // The check mark and the toolbar drive each other, so the mark also follows when the toolbar
    // is hidden by other means than the menu. This does not loop: setting a state that already
    // holds sends no signal.
    connect(m_showToolbar, &QAction::toggled, m_toolBar, &QToolBar::setVisible);
    connect(m_toolBar, &QToolBar::visibilityChanged, m_showToolbar, &QAction::setChecked);
}

void CMainFrame::CreateStatusBar() {
    QStatusBar* bar = statusBar();
    // A normal pane: the status bar hides it while it shows a menu or toolbar prompt.
    m_ready = new QLabel(QStringLiteral("Ready"), bar);
    m_ready->setObjectName("ready");
    bar->addWidget(m_ready, 1);
    // The video's facts, then a conversion's progress (shown only while one is on).
    const std::pair<QLabel**, const char*> panes[] = {{&m_pacePane, "pace"},
                                                      {&m_progressPane, "progress"},
                                                      {&m_sizePane, "size"},
                                                      {&m_ratePane, "rate"},
                                                      {&m_codecPane, "codec"}};
    // Each entry holds the address of a member, so one loop can create the label, store it in that
    // member and name it. Permanent widgets line up in the order they are added: the array's order
    // is the order on screen, and the lock panes follow it.
    for (const auto& [pane, name] : panes) {
        *pane = new QLabel(bar);
        (*pane)->setObjectName(QString::fromLatin1(name));
        bar->addPermanentWidget(*pane);
    }
    // These two stay hidden until UpdateStatusFacts has a text for them.
    m_progressPane->setVisible(false);
    m_pacePane->setVisible(false);
    m_locks = new LockKeyIndicators(bar);
    connect(m_showStatusBar, &QAction::toggled, bar, &QStatusBar::setVisible);
}

QLabel* CMainFrame::LockIndicator(int index) const {
    return m_locks->pane(index);
}

// Uses find and not operator[], so an unknown number gives nullptr and adds no entry to the map.
QAction* CMainFrame::CommandAction(int command) const {
    auto it = m_commands.find(command);
    return it == m_commands.end() ? nullptr : it->second;
}

// Looks among the registered commands first, then among the window's own. nullptr means that the
// command has no action, and the key loop in CreateActions then leaves that key unbound.
QAction* CMainFrame::KeyAction(int command) const {
    if (QAction* action = CommandAction(command)) {
        return action;
    }
    auto it = m_windowCommands.find(command);
    return it == m_windowCommands.end() ? nullptr : it->second;
}

// Visibility is the record of which positions are in use, since RebuildRecentFiles hides the ones
// beyond the end of the list.
QList<QAction*> CMainFrame::RecentFileActions() const {
    QList<QAction*> shown;
    for (QAction* a : m_recentActions) {
        if (a->isVisible()) {
            shown << a;
        }
    }
    return shown;
}

void CMainFrame::RebuildRecentFiles() {
    const QStringList& files = m_recent.Files();
    for (int i = 0; i < m_recentActions.size(); ++i) {
        QAction* action = m_recentActions[i];
        if (i < files.size()) {
            // A single & in a menu text marks the access key, so one inside a path is doubled. For
            // the first file, /a/R&D.avi becomes "&1 /a/R&&D.avi", which the menu shows as "1
            // /a/R&D.avi" with 1 as its key.
            action->setText(QStringLiteral("&%1 %2").arg(i + 1).arg(
                QDir::toNativeSeparators(files[i]).replace('&', QStringLiteral("&&"))));
            action->setVisible(true);
        } else {
            action->setVisible(false);
        }
    }
    m_recentPlaceholder->setVisible(files.isEmpty());
}

void CMainFrame::UpdateTitle() {
    const std::string& title = m_doc->GetTitle();
    setWindowTitle(
        QStringLiteral("%1 - Kadrillo")
            .arg(title.empty() ? QStringLiteral("Untitled") : QString::fromStdString(title)));
}

// --- commands ----------------------------------------------------------------------------------

void CMainFrame::UpdateCommandUI() {
    // The document alone decides what may run now. `checked` is optional: a command whose answer
    // has none keeps the mark it already has.
    for (const auto& [command, action] : m_commands) {
        const CommandUpdate u = m_doc->Update(command);
        action->setEnabled(u.enabled);
        if (u.checked) {
            action->setChecked(*u.checked);
        }
    }
    // Copy needs a frame on screen as well.
    if (!m_view->picture()->HasImage()) {
        // This has to follow the loop, which would otherwise enable Copy again by the document's
        // rule alone.
        m_commands[ID_EDIT_COPY]->setEnabled(false);
    }
    UpdateStatusFacts();
}

// A bitmap header stores a negative height for rows that run from the top down, so only the
// magnitude is shown: 1920 and -1080 give "1920 × 1080".
QString CMainFrame::SizeText(int width, int height) {
    return QStringLiteral("%1 \u00d7 %2").arg(width).arg(std::abs(height));
}

// The sign carries a fact: a negative rate is an assumed one, with its magnitude as the value.
// Zero, infinity and NaN give an empty text and so an empty pane.
QString CMainFrame::RateText(double frameRate, bool variable) {
    if (frameRate == 0 || !std::isfinite(frameRate)) {
        return QString();
    }
    // A rate that varies has no one value: the mean, said to be one, at a precision that does
    // not pretend to more.
    if (variable && frameRate > 0) {
        return QStringLiteral("variable, %1 fps mean").arg(frameRate, 0, 'f', 2);
    }
    // Three decimals, then the idle zeros go: 25 passes through "25.000" and "25." to "25", and
    // 29.97 stays "29.97". The point ends the loop, so zeros before it survive and 100 stays
    // "100". A rate of -30 reads "30 fps (assumed)".
    QString number = QString::number(std::fabs(frameRate), 'f', 3);
    while (number.endsWith('0')) {
        number.chop(1);
    }
    if (number.endsWith('.')) {
        number.chop(1);
    }
    return frameRate > 0 ? number + QStringLiteral(" fps")
                         : number + QStringLiteral(" fps (assumed)");
}

// A mode other than the two conversions gives an empty string, which makes UpdateStatusFacts hide
// the pane. OUTPUT_AVI with 12 of 250 reads "AVI: 12 of 250 frames written".
QString CMainFrame::ProgressText(int outputMode, std::int64_t written, std::int64_t frameCount) {
    const char* what = outputMode == OUTPUT_SEQUENCE ? "Images"
                       : outputMode == OUTPUT_AVI    ? "AVI"
                                                     : nullptr;
    if (what == nullptr) {
        return QString();
    }
    return QStringLiteral("%1: %2 of %3 frames written")
        .arg(QString::fromLatin1(what))
        .arg(written)
        .arg(frameCount);
}

// Runs at the end of each UpdateCommandUI and rebuilds every pane it owns from the document, so no
// pane keeps state of its own. Without a video the texts are emptied, which clears the facts of
// the one before.
void CMainFrame::UpdateStatusFacts() {
    const bool video = m_doc->HasGraph();
    const auto& bmi = m_doc->InfoHeader();
    m_sizePane->setText(video ? SizeText(bmi.biWidth, bmi.biHeight) : QString());
    m_ratePane->setText(video ? RateText(m_doc->FrameRate(), m_doc->StreamFacts().variableRate)
                              : QString());
    m_codecPane->setText(video ? QString::fromStdString(m_doc->StreamFacts().codec) : QString());
    const int mode = m_doc->OutputMode();
    // An image sequence counts the pass in progress against the frames it can still write, so
    // that passes over the video one after another never add up beyond it.
    std::int64_t written = m_doc->AviFramesWritten();
    std::int64_t of = m_doc->FrameCount();
    if (mode == OUTPUT_SEQUENCE) {
        const SequencePass::Progress pass = m_doc->SequenceProgress();
        written = pass.written;
        of = pass.canWrite;
    }
    const QString progress = video ? ProgressText(mode, written, of) : QString();
    m_progressPane->setText(progress);
    m_progressPane->setVisible(!progress.isEmpty());
    // Paced playback: shown while the run is paced, and afterwards while it has something to say.
    QString pace;
    // A speed of 0 means that the run is not paced, and the pane is then empty. The skipped and
    // slip counts are passed on even when nothing plays, which is how they can still be read after
    // the run; a conversion does not count as playing.
    if (video && m_doc->PlaybackSpeed() > 0) {
        const bool playing = m_doc->State() == STATE_RUNNING && m_doc->Pacer().active() &&
                             mode != OUTPUT_SEQUENCE && mode != OUTPUT_AVI;
        pace =
            PaceText(playing, m_doc->PlaybackSpeed(), m_doc->DisplaySkipped(), m_doc->PaceSlips());
    }
    m_pacePane->setText(pace);
    m_pacePane->setVisible(!pace.isEmpty());
}

void CMainFrame::OnCommand(int command) {
    QAction* action = CommandAction(command);
    // A check mark toggles before the command runs; it is put back when the rule refuses.
    const bool toggled = action && action->isCheckable();
    // The zoom numbers are taken as one unbroken range from ID_VIEW_ZOOM_FIT to ID_VIEW_ZOOM_OUT:
    // a new zoom command has to be numbered inside it and another kind outside it. Zoom, go-to and
    // copy are handled by the window, and what is left goes to the document.
    if (command >= ID_VIEW_ZOOM_FIT && command <= ID_VIEW_ZOOM_OUT) {
        OnZoomCommand(command);
    } else if (command == ID_FRAME_GOTO) {
        OnGoToFrame();
    } else if (command == ID_EDIT_COPY) {
        CopyFrame();
    } else if (!m_doc->Execute(command) && toggled) {
        action->setChecked(!action->isChecked());
    }
    UpdateCommandUI();
}

// Shows the entry box, has ReadGoToEntry turn the text into a frame, and hands that frame to the
// document. The box runs an event loop of its own, so the timer and other events go on while it
// waits for an answer.
void CMainFrame::OnGoToFrame() {
    if (!m_doc->Update(ID_FRAME_GOTO).enabled) {
        return;
    }
    // The entry is read as text and checked whole: a number or time that does not fit the video
    // is refused with its range, never cut to fit. The range is the video's that is open now (a
    // failed open leaves none).
    if (!m_doc->HasGraph() || m_doc->FrameCount() <= 0) {
        // Called with an empty entry and no frames just to get its refusal, so the wording for
        // this case stays in one place with the other refusals.
        m_prompter->showMessage(ReadGoToEntry("", 0, {}, 0).refusal, MessageKind::Info);
        return;
    }
    const std::int64_t count = m_doc->FrameCount();
    const std::int64_t duration = m_doc->Duration();
    bool ok = false;
    // Frames count from 0, so the last number offered is count - 1: a video of 250 frames asks for
    // 0 to 249. A negative duration is shown as time 0, and the field starts with the document's
    // AskedFrame.
    const QString text = QInputDialog::getText(
        this, QStringLiteral("Go to Frame or Time"),
        QStringLiteral("Frame number (0 to %1), or time (%2 to %3; 1:02.5, 0:01:02.500, 62.5s):")
            .arg(count - 1)
            .arg(QString::fromStdString(GoToTimeText(0)),
                 QString::fromStdString(GoToTimeText(std::max<std::int64_t>(0, duration)))),
        QLineEdit::Normal, QString::number(m_doc->AskedFrame()), &ok);
    if (!ok) {
        return;
    }
    const GoToAnswer answer =
        ReadGoToEntry(text.toStdString(), count, m_doc->FrameTimes(), duration);
    // No frame means the entry was refused, and `refusal` then holds the text to show.
    if (!answer.frame) {
        m_prompter->showMessage(answer.refusal, MessageKind::Error);
        return;
    }
    m_doc->GoToFrame(*answer.frame);  // the rule is asked again: the state may have changed
}

// Gives the reason a path cannot be opened, or no value when it can. The order matters: a folder
// is also not a regular file, so it is tested first to get its own message, and the trial open
// comes last, once FIFOs and devices are ruled out. That open only reads, and the file closes
// again on return.
std::optional<QString> CMainFrame::CannotOpen(const QString& path) {
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists()) {
        return QStringLiteral("The file does not exist.");
    }
    if (info.isDir()) {
        return QStringLiteral("It is a folder, not a file.");
    }
    // Opening a FIFO would wait for a writer, with the window frozen; a device may never end.
    if (!info.isFile()) {
        return QStringLiteral("It is not a regular file (a FIFO, a device or a socket).");
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return file.errorString();
    }
    return std::nullopt;
}

// With `prepare` the open only begins here, and OnOpenEnded later updates the recent list and the
// title; without it the path is set and both are updated at once. true means that the file passed
// CannotOpen and was handed to the document, not that its video could be decoded.
bool CMainFrame::OpenDocumentFile(const QString& path, bool prepare) {
    if (const auto reason = CannotOpen(path)) {
        m_prompter->showMessage(QStringLiteral("Cannot open %1\n%2")
                                    .arg(QDir::toNativeSeparators(path), *reason)
                                    .toStdString(),
                                MessageKind::Error);
        return false;
    }
    // Made absolute before it is stored, so the document's path and the recent entry still hold if
    // the working directory changes.
    const QString full = QFileInfo(path).absoluteFilePath();
    if (prepare) {
        // The scan of a large file takes seconds: the window goes on meanwhile.
        m_doc->BeginOpen(full.toStdString());
        m_ready->setText(OpeningText(0));
    } else {
        m_doc->SetPathName(full.toStdString());
        m_recent.Add(full);
        RebuildRecentFiles();
        UpdateTitle();
    }
    UpdateCommandUI();
    return true;
}

QString CMainFrame::OpeningText(int percent) {
    return QStringLiteral("Opening: %1 %").arg(percent);
}

// Ends what OpenDocumentFile began with `prepare`. A replaced open touches nothing, because the
// status text now belongs to the newer one. A cancelled open only puts "Ready" back and leaves the
// title and the recent list as they were. The other outcomes, failure included, record the path.
void CMainFrame::OnOpenEnded(OpenOutcome outcome) {
    if (outcome == OpenOutcome::Replaced) {
        return;  // the newer open goes on with its own progress
    }
    m_ready->setText(QStringLiteral("Ready"));
    if (outcome != OpenOutcome::Cancelled) {
        // The document's path is the video's now, opened or not (as a failed open always left
        // it, so that Start tries again).
        m_recent.Add(QString::fromStdString(m_doc->GetPathName()));
        RebuildRecentFiles();
        UpdateTitle();
    }
    UpdateCommandUI();
}

void CMainFrame::InitialUpdate() {
    m_view->OnInitialUpdate();
    UpdateCommandUI();
}

// Qt splits this text at ";;" into separate filters and takes the patterns from the parentheses,
// so a new extension goes inside the first pair.
QString CMainFrame::OpenFilter() {
    // The five kinds Kadrillo always offered, then the common ones of today's cameras, phones
    // and the web.
    return QStringLiteral(
        "Video Files  (*.avi *.wmv *.mpeg *.mxf *.mpg *.vob *.mp4 *.m4v *.mov *.mkv *.webm *.ts "
        "*.mts "
        "*.m2ts *.3gp *.flv *.ogv);;All Files (*.*)");
}

// The dialog starts in the folder of the document's path, or with no folder given when the
// document has none. Cancelling returns an empty path, and the open video is then left alone.
void CMainFrame::OnFileOpen() {
    QString folder;
    if (!m_doc->GetPathName().empty()) {
        folder = QFileInfo(QString::fromStdString(m_doc->GetPathName())).absolutePath();
    }
    const QString path =
        QFileDialog::getOpenFileName(this, QStringLiteral("Open"), folder, OpenFilter());
    if (!path.isEmpty()) {
        OpenDocumentFile(path);
    }
}

void CMainFrame::OnRecentFile(int index) {
    // The index is a fixed menu position, so it is checked against the list as it is now.
    if (index < 0 || index >= m_recent.Files().size()) {
        return;
    }
    // Taken as a copy, because the calls below may change the list it comes from. Only a file that
    // OpenDocumentFile turns down at once is dropped from the list; one that fails later, while it
    // is being opened, stays.
    const QString path = m_recent.Files()[index];
    if (!OpenDocumentFile(path)) {
        m_recent.Remove(path);
        RebuildRecentFiles();
    }
}

// --- zoom and pixel readout ---------------------------------------------------------------------

void CMainFrame::CreateZoomMenu(QMenu* view) {
    struct Item {
        int command;
        const char* text;
        const char* prompt;
    };
    static constexpr Item kItems[] = {
        {ID_VIEW_ZOOM_FIT, "&Fit", "Natural size, shrunk to fit the window (Ctrl+0)"},
        {ID_VIEW_ZOOM_FILL, "F&ill", "Scaled up or down to fill the window, aspect kept"},
        {ID_VIEW_ZOOM_100, "&100 %", "One video pixel to one screen pixel"},
        {ID_VIEW_ZOOM_200, "&200 %", "Each video pixel two screen pixels wide and tall"},
        {ID_VIEW_ZOOM_400, "&400 %", "Each video pixel four screen pixels wide and tall"},
        {ID_VIEW_ZOOM_800, "&800 %", "Each video pixel eight screen pixels wide and tall"},
        {ID_VIEW_ZOOM_IN, "Zoom &In", "Zoom in one step, around the pointer (Ctrl++, Ctrl+wheel)"},
        {ID_VIEW_ZOOM_OUT, "Zoom &Out",
         "Zoom out one step, around the pointer (Ctrl+-, Ctrl+wheel)"},
    };
    QMenu* zoom = view->addMenu(QStringLiteral("&Zoom"));
    zoom->setObjectName("zoomMenu");
    // In an exclusive group, checking one level clears the one before, so ShowZoomCheck needs to
    // set just one mark. Zoom In and Zoom Out are steps, not states: they are not checkable and
    // stay out of the group.
    auto* levels = new QActionGroup(this);
    levels->setExclusive(true);
    for (const Item& item : kItems) {
        const bool level = item.command != ID_VIEW_ZOOM_IN && item.command != ID_VIEW_ZOOM_OUT;
        QAction* action = NewCommand(item.command, QString::fromUtf8(item.text), QString(),
                                     QString::fromUtf8(item.prompt), level);
        if (level) {
            levels->addAction(action);
        } else if (item.command == ID_VIEW_ZOOM_IN) {
            // The separator falls before Zoom In and so parts the levels from the steps. That
            // depends on the order in kItems, where Zoom In is the first entry after the levels.
            zoom->addSeparator();
        }
        zoom->addAction(action);
    }
    // Keys from the key table; a command may have more than one (Ctrl++ and Ctrl+=).
    for (const KeyBinding& k : KeyBindings()) {
        if (k.command >= ID_VIEW_ZOOM_FIT && k.command <= ID_VIEW_ZOOM_OUT) {
            // The action is there because the loop above made one for each entry of kItems, so a
            // new number in the zoom range needs an entry there before it gets a key. The present
            // keys are read back and extended, as setShortcuts replaces the whole list.
            QAction* action = CommandAction(k.command);
            QList<QKeySequence> keys = action->shortcuts();
            keys << QKeySequence(QString::fromLatin1(k.keys));
            action->setShortcuts(keys);
            action->setShortcutContext(Qt::WindowShortcut);
        }
    }
    // CreateMenus connects only the top menus, so this submenu asks for its own refresh.
    connect(zoom, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommandUI);
    // The zoom can also change in the picture itself, as with Ctrl+wheel, without passing through
    // OnCommand; this signal brings the check mark along.
    connect(m_view->picture(), &ui::SPicBox::ZoomChanged, this, &CMainFrame::ShowZoomCheck);
    ShowZoomCheck();
}

void CMainFrame::CreateReadoutPane() {
    // A normal pane after "Ready", left of the video's facts (a menu's prompt covers it, as the
    // pointer is then on the menu, not the picture); as wide as a long reading, so that the
    // panes do not jump as the pointer moves.
    m_pixelPane = new QLabel(statusBar());
    m_pixelPane->setObjectName("pixel");
    m_pixelPane->setToolTip(
        QStringLiteral("The video pixel under the pointer: x and y in the frame as shown, and "
                       "its red, green and blue values"));
    m_pixelPane->setMinimumWidth(m_pixelPane->fontMetrics().horizontalAdvance(
        QStringLiteral("x 00000, y 00000: R 000 G 000 B 000")));
    statusBar()->addWidget(m_pixelPane);
    // The picture sends its reading as finished text, so the pane only displays it.
    connect(m_view->picture(), &ui::SPicBox::PixelReadout, m_pixelPane, &QLabel::setText);
}

void CMainFrame::OnZoomCommand(int command) {
    ui::SPicBox* box = m_view->picture();
    switch (command) {
        case ID_VIEW_ZOOM_FIT:
            box->SetZoom({ui::ZoomMode::Fit});
            break;
        case ID_VIEW_ZOOM_FILL:
            box->SetZoom({ui::ZoomMode::Fill});
            break;
        case ID_VIEW_ZOOM_100:
        case ID_VIEW_ZOOM_200:
        case ID_VIEW_ZOOM_400:
        case ID_VIEW_ZOOM_800:
            // Right only while the four levels are numbered one after another in rising order:
            // ID_VIEW_ZOOM_400 is 2 above ID_VIEW_ZOOM_100, and 100 << 2 is 400.
            box->SetZoom({ui::ZoomMode::Percent, 100 << (command - ID_VIEW_ZOOM_100)});
            break;
        case ID_VIEW_ZOOM_IN:
            box->StepZoomBy(1);
            break;
        case ID_VIEW_ZOOM_OUT:
            box->StepZoomBy(-1);
            break;
        default:
            break;
    }
    ShowZoomCheck();  // a level chosen again, or a step that went nowhere, keeps its mark right
}

// Reads the zoom back from the picture and does not go by the last command, so changes made with
// the wheel are covered too. setChecked does not trigger the action, so the zoom is not set a
// second time.
void CMainFrame::ShowZoomCheck() {
    const ui::Zoom zoom = m_view->picture()->CurrentZoom();
    int command = ID_VIEW_ZOOM_FIT;
    if (zoom.mode == ui::ZoomMode::Fill) {
        command = ID_VIEW_ZOOM_FILL;
    } else if (zoom.mode == ui::ZoomMode::Percent) {
        for (int c = ID_VIEW_ZOOM_100; c <= ID_VIEW_ZOOM_800; ++c) {
            // The reverse of the shift in OnZoomCommand: 800 percent matches at the fourth level,
            // where 100 << 3 is 800.
            if (100 << (c - ID_VIEW_ZOOM_100) == zoom.percent) {
                command = c;
            }
        }
    }
    if (QAction* action = CommandAction(command)) {
        action->setChecked(true);
    }
}

void CMainFrame::OnAppAbout() {
    CAboutDlg about(this);
    // Modal: exec returns only when the box is closed, so the box can live on the stack.
    about.exec();
}

// --- playback at the video's rate, copy, drop, Help > Keys ---------------------------------------

QList<QAction*> CMainFrame::SpeedActions() const {
    return m_speeds->actions();
}

// 0.25 and 0.5 are exact in binary, so comparing with == is dependable for them. They get the
// signs ¼ and ½; other speeds are written as plain numbers, so 2 gives "2×".
QString CMainFrame::SpeedText(double speed) {
    if (speed == 0.25) {
        return QStringLiteral("\u00bc\u00d7");
    }
    if (speed == 0.5) {
        return QStringLiteral("\u00bd\u00d7");
    }
    return QString::number(speed) + QStringLiteral("\u00d7");
}

// Each part appears only when it has something to tell, and with no part the empty text hides the
// pane. Playing at 1 with 3 skipped and no slips gives "Playing at 1×; display behind: 3 frames
// not shown". The number of slips is never shown; it only switches its part on.
QString CMainFrame::PaceText(bool playing, double speed, std::int64_t skipped, std::int64_t slips) {
    QStringList parts;
    if (playing) {
        parts << QStringLiteral("Playing at %1").arg(SpeedText(speed));
    }
    if (skipped > 0) {
        parts << QStringLiteral("display behind: %1 frame%2 not shown")
                     .arg(skipped)
                     .arg(skipped == 1 ? QString() : QStringLiteral("s"));
    }
    if (slips > 0) {
        parts << QStringLiteral("decoding behind: slower than %1").arg(SpeedText(speed));
    }
    return parts.join(QStringLiteral("; "));
}

// 0 tells the document not to pace the run, so a chosen speed counts only while "Play at normal
// speed" is checked; picked earlier, it simply waits for that mark. With no speed checked, 1 is
// used.
void CMainFrame::OnPlaybackSpeed() {
    const QAction* chosen = m_speeds->checkedAction();
    const double speed = chosen ? chosen->data().toDouble() : 1.0;
    m_doc->SetPlaybackSpeed(m_normalSpeed->isChecked() ? speed : 0);
    UpdateCommandUI();
}

bool CMainFrame::CopyFrame() {
    // The rule is asked here as well, so the answer does not depend on the action being grey. The
    // null test below covers the other half: the document may allow a copy while no picture is on
    // screen.
    if (!m_doc->Update(ID_EDIT_COPY).enabled) {
        return false;
    }
    const QImage image = m_view->picture()->UprightImage();
    if (image.isNull()) {
        return false;
    }
    QGuiApplication::clipboard()->setImage(image);
    // The message covers the ordinary panes, "Ready" among them, for 3000 ms, after which they
    // return by themselves.
    statusBar()->showMessage(
        QStringLiteral("Frame copied (%1 \u00d7 %2)").arg(image.width()).arg(image.height()), 3000);
    return true;
}

void CMainFrame::OnHelpKeys() {
    // Made at the first request and then kept. Closing it only hides it, as it is not set to be
    // deleted on close, so the pointer stays good and show brings the same window back. raise and
    // activateWindow count when it is already open behind another window.
    if (m_keysWindow == nullptr) {
        m_keysWindow = new CKeysDlg(this);
    }
    m_keysWindow->show();
    m_keysWindow->raise();
    m_keysWindow->activateWindow();
}

// An empty result means that the drag holds nothing to open, and the drag and drop handlers test
// just that. A link dragged from a web page has a URL but no local file, and so is turned down.
QString CMainFrame::DroppedFile(const QMimeData* mime) {
    if (mime == nullptr || !mime->hasUrls()) {
        return QString();
    }
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) {
            return url.toLocalFile();  // the first file; a window holds one video
        }
    }
    return QString();
}

bool CMainFrame::OpenDropped(const QString& path) {
    // Only the file's name is tested, without its folder, so a folder's name cannot make a video
    // look like a job file.
    if (!namesJobFile({QFileInfo(path).fileName().toStdString()})) {
        return OpenDocumentFile(path);
    }
    // A job file, as the command line's first argument: read, then its FILE_IN opened with the
    // job in force. The reader's remarks (values refused) are shown, as the command line prints
    // them.
    ExtractSettings job;
    std::ostringstream remarks;
    // The job is read into a local object, so a file that cannot be read leaves the settings in
    // force untouched. Remarks do not stop the job by themselves; only a false result does.
    const bool read = job.ReadExtractSettings(path.toStdString(), remarks);
    if (!read) {
        m_prompter->showMessage(QStringLiteral("Cannot read the job file %1\n%2")
                                    .arg(QDir::toNativeSeparators(path),
                                         QString::fromStdString(remarks.str()).trimmed())
                                    .toStdString(),
                                MessageKind::Error);
        return false;
    }
    if (!remarks.str().empty()) {
        m_prompter->showMessage(remarks.str(), MessageKind::Info);
    }
    // The video running now was opened for the job before: it stops before the new job is put
    // in force (a batch job would otherwise write its frames).
    if (m_doc->Update(ID_ANALYSIS_STOP).enabled) {
        m_doc->Execute(ID_ANALYSIS_STOP);
    }
    // From here on the job is in force whatever becomes of its video: neither return below puts
    // the earlier settings back.
    ReplaceExtractSettings(job);
    if (!job.fileIn || job.fileIn->empty()) {
        m_view->ShowNotice(QStringLiteral("The job file %1 names no video (FILE_IN)")
                               .arg(QDir::toNativeSeparators(path)));
        UpdateCommandUI();
        return false;
    }
    return OpenDocumentFile(QString::fromStdString(*job.fileIn));
}

// Qt offers the later moves and the drop only to a window that accepted the drag on entry.
void CMainFrame::dragEnterEvent(QDragEnterEvent* event) {
    if (!DroppedFile(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    }
}

// Gives the same answer as on entry, so that the drag stays accepted all the way to the drop.
void CMainFrame::dragMoveEvent(QDragMoveEvent* event) {
    if (!DroppedFile(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    }
}

void CMainFrame::dropEvent(QDropEvent* event) {
    const QString path = DroppedFile(event->mimeData());
    if (path.isEmpty()) {
        return;
    }
    event->acceptProposedAction();
    OpenDropped(path);
}

// The document lives on until the destructor, which stops the timer and shuts m_calls down once
// more, so both steps must bear being done twice.
void CMainFrame::closeEvent(QCloseEvent* event) {
    // From here on nothing may wait for this thread: messages still coming are dropped.
    m_updateTimer.stop();
    m_calls.Shutdown();
    event->accept();
}

}  // namespace kadrillo::app
