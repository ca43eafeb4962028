#include "app/tessel_app.h"

#include <QApplication>

#include "app/startup.h"
#include "settings/extract_settings.h"
#include "ui/tessel_view.h"

namespace kadrillo::app {

CTesselApp::CTesselApp(MainFrameOptions options) : m_options(std::move(options)) {
    QApplication::setOrganizationName(QString::fromLatin1(kOrganization));
    QApplication::setApplicationName(QString::fromLatin1(kApplication));
    // Ties the window to its installed desktop entry (its name and icon in docks and switchers).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.kadrillo.Kadrillo"));
}

bool CTesselApp::InitInstance(const std::vector<std::string>& args) {
    std::optional<std::string> document;
    if (namesJobFile(args)) {
        document = planWindowStartup(args, EnsureExtractSettings()).document;
    } else {
        document = documentToOpen(args, std::nullopt);
    }

    m_frame = std::make_unique<CMainFrame>(m_options);
    m_frame->show();
    if (!document) {
        m_frame->InitialUpdate();
        return true;
    }
    const QString path = QString::fromStdString(*document);
    if (const auto reason = CMainFrame::CannotOpen(path)) {
        // Named in the status line and in a message over the window, which stays open without a
        // video, ready for File > Open.
        m_frame->InitialUpdate();
        m_frame->View()->ShowNotice(QStringLiteral("Cannot open %1: %2").arg(path, *reason));
        m_frame->OpenDocumentFile(path, false);
        return true;
    }
    m_frame->OpenDocumentFile(path, false);
    m_frame->InitialUpdate();
    return true;
}

int runWindow(int& argc, char** argv) {
    QApplication application(argc, argv);
    // Qt has taken its own options (-platform, -style ...) out of argv by now.
    const std::vector<std::string> args(argv + 1, argv + argc);
    CTesselApp app;
    if (!app.InitInstance(args)) {
        return 1;
    }
    return QApplication::exec();
}

}  // namespace kadrillo::app
