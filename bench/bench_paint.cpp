// What a paint of the picture box costs with a 4K frame at each zoom, against the way the box
// painted before it could zoom (the whole frame turned upright by a mirrored copy, then scaled
// into the box by QPainter without smoothing), measured in the same run on the same frame.
//
// The box is 1600x900 (contents), offscreen; the frame 3840x2160, bottom-up BGR as the decoder
// delivers it. Each line is the median of 40 paints (grab(), which runs the box's paintEvent),
// printed in milliseconds and as a ratio to the reference (the box's times include grab()'s own
// work, making a pixmap of the whole widget, which the reference has not). "800 %, scrolling"
// moves the picture
// 40 pixels between paints, as a drag does. The target: at 800 % a paint costs no more than the
// reference at Fit (only the visible part is drawn, whatever the zoom).
// Usage: QT_QPA_PLATFORM=offscreen bench_paint

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "outputs/bitmap_headers.h"
#include "ui/dest_rect.h"
#include "ui/pic_box.h"

namespace {

using Clock = std::chrono::steady_clock;

double MedianMs(int runs, const std::function<void(int)>& paint) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        paint(i);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    using namespace kadrillo;
    constexpr int W = 3840, H = 2160, kRuns = 40;
    const outputs::BITMAPINFOHEADER header = outputs::MakeBitmapInfoHeader(W, H);
    const auto stride = static_cast<std::size_t>(outputs::RowStride(W));
    std::vector<std::uint8_t> pixels(stride * H);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    }

    ui::SPicBox box;
    box.resize(1604, 904);
    box.SetImageFormat(&header);
    box.SetImageData(pixels.data(), static_cast<int>(pixels.size()));
    const QRect contents = box.contentsRect();

    // The reference: the paint as it was, into an image the size of the contents.
    const double reference = MedianMs(kRuns, [&](int) {
        QImage canvas(contents.size(), QImage::Format_RGB32);
        canvas.fill(QColor(128, 128, 128));
        const ui::PicRect d = ui::DestinationRect(W, H, contents.width(), contents.height());
        const QImage rows(pixels.data(), W, H, static_cast<qsizetype>(stride),
                          QImage::Format_BGR888);
        const QImage upright = rows.mirrored(false, true);
        QPainter painter(&canvas);
        painter.drawImage(QRect(d.left, d.top, d.width(), d.height()), upright);
    });
    std::printf("4K frame in a %dx%d box, median of %d paints\n", contents.width(),
                contents.height(), kRuns);
    std::printf("  %-28s %8.2f ms  1.00\n", "reference (fit, as before)", reference);

    struct Case {
        const char* what;
        ui::Zoom zoom;
        bool scrolling;
    } cases[] = {
        {"fit", {ui::ZoomMode::Fit}, false},
        {"fill", {ui::ZoomMode::Fill}, false},
        {"100 %", {ui::ZoomMode::Percent, 100}, false},
        {"400 %", {ui::ZoomMode::Percent, 400}, false},
        {"800 %", {ui::ZoomMode::Percent, 800}, false},
        {"800 %, scrolling", {ui::ZoomMode::Percent, 800}, true},
    };
    double worst = 0;
    for (const Case& c : cases) {
        box.SetZoom(c.zoom);
        box.SetScroll({14000, 8000});
        const double ms = MedianMs(kRuns, [&](int i) {
            if (c.scrolling) {
                box.SetScroll({14000 + 40 * i, 8000 + 20 * i});
            }
            (void)box.grab();
        });
        if (c.zoom.mode == ui::ZoomMode::Percent && c.zoom.percent == 800) {
            worst = std::max(worst, ms / reference);
        }
        std::printf("  %-28s %8.2f ms  %.2f\n", c.what, ms, ms / reference);
    }
    std::printf("800 %% against the reference: %.2f (target: 1.00 or less) %s\n", worst,
                worst <= 1.0 ? "ok" : "SLOWER");
    return 0;
}
