// Test-only tool: opens the real window on a video, seeks to a frame with the slider, and saves
// a picture of the window as PNG (for the README). Run it under a display, such as xvfb-run.
// Usage: window_screenshot VIDEO OUT.png [FRAME]

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QSlider>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/tessel_app.h"
#include "processing/tessel_doc.h"
#include "ui/tessel_view.h"

namespace {

bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return done();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: window_screenshot VIDEO OUT.png [FRAME]\n");
        return 64;
    }
    const std::string video = argv[1];
    const QString out = QString::fromLocal8Bit(argv[2]);
    const int frameIndex = argc > 3 ? std::atoi(argv[3]) : 50;

    kadrillo::app::CTesselApp app;
    if (!app.InitInstance({video})) {
        return 1;
    }
    kadrillo::app::CMainFrame* frame = app.MainFrame();
    auto& doc = frame->Document();
    if (!WaitFor([&] { return doc.State() == kadrillo::processing::STATE_PAUSED; })) {
        std::fprintf(stderr, "the video did not open\n");
        return 2;
    }
    kadrillo::ui::CTesselView* view = frame->View();
    view->slider()->setValue(frameIndex);
    const QString want = kadrillo::ui::CTesselView::FrameText(frameIndex, doc.FrameCount());
    if (!WaitFor([&] { return view->statusText() == want && view->picture()->HasImage(); })) {
        std::fprintf(stderr, "frame %d was not shown\n", frameIndex);
        return 3;
    }
    frame->UpdateCommandUI();
    WaitFor([] { return false; }, 300);  // let the last paints land on the screen

    QPixmap shot;
    if (QScreen* screen = frame->screen()) {
        const QRect r = frame->frameGeometry();
        shot = screen->grabWindow(0, r.x(), r.y(), r.width(), r.height());
    }
    if (shot.isNull()) {
        shot = frame->grab();
    }
    if (!shot.save(out, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 4;
    }
    std::printf("%s: %dx%d\n", argv[2], shot.width(), shot.height());
    return 0;
}
