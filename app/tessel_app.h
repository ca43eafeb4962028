#pragma once
// The window's start-up: the application object's names, the command line (a video, or a job
// file whose FILE_IN is opened with the job in force), the main window and its first document.
//
// Threads: user-interface thread (the thread that made the QApplication).

#include <memory>
#include <string>
#include <vector>

#include "app/main_frame.h"

namespace kadrillo::app {

class CTesselApp {
  public:
    static constexpr const char* kOrganization = "Local AppWizard-Generated Applications";
    static constexpr const char* kApplication = "Kadrillo";

    // Needs a QApplication; gives it Kadrillo's organisation and application names (which
    // place the recent-file list in the settings).
    explicit CTesselApp(MainFrameOptions options = {});

    // Decides what to open from `args` (the command line without the program name), makes and
    // shows the main window and prepares the document. A first argument naming a job file is
    // read (and the job record set up); any other command line leaves the job record alone.
    // A document that cannot be opened is named in a "Kadrillo" message and in the view's status
    // line, and the window stays open without a video. Returns true once the window is up.
    bool InitInstance(const std::vector<std::string>& args);

    CMainFrame* MainFrame() const { return m_frame.get(); }

  private:
    MainFrameOptions m_options;
    std::unique_ptr<CMainFrame> m_frame;
};

// The whole window program: QApplication, start-up, event loop. Returns the exit code.
int runWindow(int& argc, char** argv);

}  // namespace kadrillo::app
