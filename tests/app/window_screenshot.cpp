// Test-only tool: opens the real window on a video, seeks to a frame with the slider, and saves
// a picture of the window as PNG (for the README). Run it under a display, such as xvfb-run.
// With ZOOM (100, 200, 400 or 800) the picture is shown at that zoom, scrolled so that frame
// pixel X,Y is at the middle of the picture box, and the pointer is put there, so the status bar
// reads that pixel out.
// Usage: window_screenshot VIDEO OUT.png [FRAME [ZOOM X,Y]]

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QScreen>
#include <QSlider>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/tessel_app.h"
#include "processing/tessel_doc.h"
#include "ui/pic_box.h"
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
        std::fprintf(stderr, "usage: window_screenshot VIDEO OUT.png [FRAME [ZOOM X,Y]]\n");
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
    if (argc > 5) {
        const int zoom = std::atoi(argv[4]);
        int x = 0, y = 0;
        if (std::sscanf(argv[5], "%d,%d", &x, &y) != 2) {
            std::fprintf(stderr, "X,Y: two numbers and a comma, not %s\n", argv[5]);
            return 64;
        }
        int command = 0;
        for (int c = kadrillo::processing::ID_VIEW_ZOOM_100;
             c <= kadrillo::processing::ID_VIEW_ZOOM_800; ++c) {
            if (100 << (c - kadrillo::processing::ID_VIEW_ZOOM_100) == zoom) {
                command = c;
            }
        }
        if (command == 0) {
            std::fprintf(stderr, "ZOOM: 100, 200, 400 or 800, not %s\n", argv[4]);
            return 64;
        }
        frame->CommandAction(command)->trigger();
        kadrillo::ui::SPicBox* box = view->picture();
        const QRect viewport = box->ViewportRect();
        const int scale = zoom / 100;  // the screenshot's videos have square pixels
        box->SetScroll({x * scale + scale / 2 - viewport.width() / 2,
                        y * scale + scale / 2 - viewport.height() / 2});
        const QRect picture = box->PictureRect();
        const QPoint at(picture.left() + x * scale + scale / 2,
                        picture.top() + y * scale + scale / 2);
        QMouseEvent move(QEvent::MouseMove, QPointF(at), box->mapToGlobal(QPointF(at)),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(box, &move);
        const auto reading = box->ReadingAt(at);
        if (!reading || reading->x != x || reading->y != y) {
            std::fprintf(stderr, "pixel %d,%d is not on the picture (%dx%d at %d%%)\n", x, y,
                         picture.width(), picture.height(), zoom);
            return 3;
        }
        std::printf("%s\n", kadrillo::ui::SPicBox::ReadoutText(reading).toUtf8().constData());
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
