#pragma once
// CMainFrame: Kadrillo's main window. Menus, toolbar and status bar around the analysis view;
// owns the document, its message boxes and the AVI compressor question.
//
// Threads: user-interface thread. Every command's enabled and checked state comes from the
// document's update rule, refreshed on a short timer and whenever a menu opens, and the rule is
// evaluated again when the command is carried out, so a command that is not available never runs.

#include <QAction>
#include <QMainWindow>
#include <QString>
#include <QTimer>
#include <map>
#include <memory>
#include <optional>

#include "app/recent_files.h"
#include "processing/tessel_doc.h"
#include "ui/ui_thread_call.h"

class QActionGroup;
class QLabel;
class QMenu;
class QMimeData;
class QToolBar;

namespace kadrillo::ui {
class CTesselView;
class QtPrompter;
}  // namespace kadrillo::ui

namespace kadrillo::app {

class CKeysDlg;
class DialogCompressorChooser;
class LockKeyIndicators;

struct MainFrameOptions {
    // Opens a video's graph; empty: FFmpeg (decode::openMediaGraph).
    processing::GraphOpener opener;
    // Where the document's messages go; null: message boxes. Not owned.
    processing::Prompter* prompter = nullptr;
    // Who answers the AVI compressor question; null: the compressor dialog. Not owned.
    outputs::CompressorChooser* chooser = nullptr;
    // Period of the refresh of the commands' states.
    int commandUpdateMs = 100;
    // The clock that paced playback keeps time by; null: the steady clock.
    std::shared_ptr<processing::PaceClock> paceClock;
};

class CMainFrame : public QMainWindow {
    Q_OBJECT

  public:
    static constexpr int kInitialWidth = 900;
    static constexpr int kInitialHeight = 750;
    static constexpr int kInitialTop = 30;

    explicit CMainFrame(MainFrameOptions options = {});
    // Releases callers waiting for a message box, then the document (which joins its threads).
    ~CMainFrame() override;

    processing::CTesselDoc& Document() { return *m_doc; }
    ui::CTesselView* View() const { return m_view; }
    processing::Prompter& Prompter() const { return *m_prompter; }
    const RecentFileList& RecentFiles() const { return m_recent; }

    // Why `path` cannot be opened (it is missing, a folder, or unreadable), or nothing.
    static std::optional<QString> CannotOpen(const QString& path);

    // Makes `path` the document's video: checks that it can be read (else a "Kadrillo" message
    // naming it, and false). With `prepare` (File > Open) the document begins to open it in the
    // background and this returns at once: the status bar shows "Opening: N %", Esc calls the
    // open off, and once it has ended (opened or failed, not called off) the document's path and
    // title are the video's and it is at the top of the recent-file list. Without (start-up),
    // the path, title and list are set at once and the view's initial update opens it.
    bool OpenDocumentFile(const QString& path, bool prepare = true);

    // The idle pane's text while an open is under way (percent done).
    static QString OpeningText(int percent);

    // After the window is first shown: fits the window to the form and prepares the video.
    void InitialUpdate();

    // Applies the update rule of every command to its menu item and toolbar button, and brings
    // the status bar's facts (video size, rate, codec, conversion progress) up to date.
    void UpdateCommandUI();

    // The action of a document command (ID_ANALYSIS_START ...), or null.
    QAction* CommandAction(int command) const;
    QAction* OpenAction() const { return m_open; }
    QAction* SaveAction() const { return m_save; }
    QAction* ExitAction() const { return m_exit; }
    QAction* AboutAction() const { return m_about; }
    QAction* ToolbarAction() const { return m_showToolbar; }
    QAction* StatusBarAction() const { return m_showStatusBar; }
    QToolBar* ToolBar() const { return m_toolBar; }
    QMenu* FileMenu() const { return m_fileMenu; }
    // The File menu's recent-file entries that are shown now.
    QList<QAction*> RecentFileActions() const;
    QLabel* IdleIndicator() const { return m_ready; }
    QLabel* LockIndicator(int index) const;  // 0 CAP, 1 NUM, 2 SCRL
    // Status bar panes: the video's size, frame rate and codec; frames written by a conversion.
    QLabel* SizePane() const { return m_sizePane; }
    QLabel* RatePane() const { return m_ratePane; }
    QLabel* CodecPane() const { return m_codecPane; }
    QLabel* ProgressPane() const { return m_progressPane; }
    // The pixel under the pointer (the picture box's readout); empty off the picture.
    QLabel* PixelPane() const { return m_pixelPane; }

    // --- playback at the video's rate, copy, drop, Help > Keys ---
    // View > Play at normal speed (off by default) and View > Playback Speed's choices, in the
    // order of processing::kPlaybackSpeeds (1x chosen at first).
    QAction* NormalSpeedAction() const { return m_normalSpeed; }
    QList<QAction*> SpeedActions() const;
    QAction* KeysAction() const { return m_keys; }
    // The status bar pane of paced playback: its speed, and frames the display could not show.
    QLabel* PacePane() const { return m_pacePane; }
    // The Help > Keys window once it has been opened, else null.
    CKeysDlg* KeysWindow() const { return m_keysWindow; }
    // The action bound to a command of the key table, the window's own (ID_FILE_OPEN ...)
    // included; null when there is none.
    QAction* KeyAction(int command) const;
    // "¼×", "½×", "1×", "2×", "4×".
    static QString SpeedText(double speed);
    // The pace pane's text (pure): `playing` paced at `speed`; `skipped` frames the display never
    // showed and `slips` frames that came too late to keep the pace, in the run so far. Empty
    // when there is nothing to say.
    static QString PaceText(bool playing, double speed, std::int64_t skipped, std::int64_t slips);

    // Edit > Copy: puts the frame shown on the clipboard, full size and upright. False (and the
    // clipboard untouched) when no frame is shown.
    bool CopyFrame();
    // The local file that dropping `mime` would open, or an empty string.
    static QString DroppedFile(const QMimeData* mime);
    // Opens a dropped file: a job file (its name contains ".txt", as the command line judges
    // its first argument) is read and put in force, the current video stopped first, and the
    // video it names opened, as the command line does; any other file as File > Open opens it.
    // Returns whether an open began.
    bool OpenDropped(const QString& path);

    // Texts of the panes (pure). A rate of zero or less is the assumed rate of a video whose
    // frames are found by time; a `variable` rate is the mean of one that varies.
    static QString SizeText(int width, int height);
    static QString RateText(double frameRate, bool variable = false);
    static QString ProgressText(int outputMode, std::int64_t written, std::int64_t frameCount);

    // The File > Open dialog's filters.
    static QString OpenFilter();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void CreateActions();
    void CreateMenus();
    void CreateToolBar();
    void CreateStatusBar();
    void RebuildRecentFiles();
    void UpdateTitle();
    void OnFileOpen();
    void OnRecentFile(int index);
    void OnCommand(int command);
    void OnGoToFrame();
    void OnOpenEnded(processing::OpenOutcome outcome);
    void UpdateStatusFacts();
    void OnAppAbout();
    // View > Zoom: its commands, keys and submenu, the check on the zoom shown, and the pixel
    // readout's pane.
    void CreateZoomMenu(QMenu* view);
    void CreateReadoutPane();
    void OnZoomCommand(int command);
    void ShowZoomCheck();
    void OnHelpKeys();
    void OnPlaybackSpeed();
    QAction* NewCommand(int command, const QString& text, const QString& tip, const QString& prompt,
                        bool checkable);

    RecentFileList m_recent;
    ui::UiThreadCall m_calls;  // carries message boxes and dialogs to this thread
    std::unique_ptr<ui::QtPrompter> m_ownPrompter;
    std::unique_ptr<DialogCompressorChooser> m_ownChooser;
    processing::Prompter* m_prompter = nullptr;
    outputs::CompressorChooser* m_chooser = nullptr;

    ui::CTesselView* m_view = nullptr;  // the central widget
    QToolBar* m_toolBar = nullptr;
    QMenu* m_fileMenu = nullptr;
    QAction* m_open = nullptr;
    QAction* m_save = nullptr;
    QAction* m_exit = nullptr;
    QAction* m_about = nullptr;
    QAction* m_showToolbar = nullptr;
    QAction* m_showStatusBar = nullptr;
    QAction* m_recentPlaceholder = nullptr;
    QList<QAction*> m_recentActions;
    std::map<int, QAction*> m_commands;  // by command id
    QLabel* m_ready = nullptr;
    QLabel* m_sizePane = nullptr;
    QLabel* m_ratePane = nullptr;
    QLabel* m_codecPane = nullptr;
    QLabel* m_progressPane = nullptr;
    QLabel* m_pixelPane = nullptr;
    QLabel* m_pacePane = nullptr;
    QAction* m_normalSpeed = nullptr;
    QActionGroup* m_speeds = nullptr;
    QAction* m_keys = nullptr;
    CKeysDlg* m_keysWindow = nullptr;          // made on first use; a child of the window
    std::map<int, QAction*> m_windowCommands;  // the window's own keyed commands, by id
    LockKeyIndicators* m_locks = nullptr;
    QTimer m_updateTimer;

    std::unique_ptr<processing::CTesselDoc> m_doc;  // last: released first
};

}  // namespace kadrillo::app
