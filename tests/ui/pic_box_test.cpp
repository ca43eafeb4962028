#include "ui/pic_box.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QScrollBar>
#include <QSignalSpy>
#include <QWheelEvent>
#include <vector>

#include "tests/ui/qt_test_env.h"

namespace kadrillo::ui {
namespace {

using outputs::BITMAPINFOHEADER;
using outputs::MakeBitmapInfoHeader;

// A bottom-up 24-bit frame built from an upright description: pixel(x, y) with y = 0 the top row.
template <typename F>
std::vector<std::uint8_t> BottomUpFrame(int w, int h, F pixel) {
    const auto stride = static_cast<int>(outputs::RowStride(w));
    std::vector<std::uint8_t> data(static_cast<std::size_t>(stride * h), 0xEE);  // padding
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = data.data() + static_cast<std::size_t>((h - 1 - y) * stride);
        for (int x = 0; x < w; ++x) {
            const QColor c = pixel(x, y);
            row[3 * x] = static_cast<std::uint8_t>(c.blue());
            row[3 * x + 1] = static_cast<std::uint8_t>(c.green());
            row[3 * x + 2] = static_cast<std::uint8_t>(c.red());
        }
    }
    return data;
}

// Counts paint events, to tell "repaints at once" from "waits for RedrawImage".
class CountingPicBox : public SPicBox {
  public:
    int paints = 0;

  protected:
    void paintEvent(QPaintEvent* e) override {
        ++paints;
        SPicBox::paintEvent(e);
    }
};

TEST(SPicBox, SetImageDataNeedsAWholeFrameOfPaddedRows) {
    struct Row {
        int w, h, size;
        bool accepted;
    } rows[] = {
        {320, 240, 230400, true}, {320, 240, 230399, false}, {320, 240, 300000, true},
        {321, 240, 231360, true}, {321, 240, 231359, false}, {1, 1, 4, true},
        {1, 1, 3, false},
    };
    for (const Row& r : rows) {
        SPicBox box;
        const BITMAPINFOHEADER header = MakeBitmapInfoHeader(r.w, r.h);
        ASSERT_TRUE(box.SetImageFormat(&header));
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(r.size), 7);
        EXPECT_EQ(box.SetImageData(pixels.data(), r.size), r.accepted)
            << r.w << "x" << r.h << " with " << r.size;
        EXPECT_EQ(box.HasImage(), r.accepted);
    }
}

TEST(SPicBox, RefusedDataKeepsTheOldFrameAndFormatDropsIt) {
    SPicBox box;
    box.resize(24, 24);  // contents 20x20 inside the 2-pixel frame
    const BITMAPINFOHEADER header = MakeBitmapInfoHeader(4, 4);
    box.SetImageFormat(&header);
    auto red = BottomUpFrame(4, 4, [](int, int) { return QColor(255, 0, 0); });
    ASSERT_TRUE(box.SetImageData(red.data(), static_cast<int>(red.size())));
    auto blue = BottomUpFrame(4, 4, [](int, int) { return QColor(0, 0, 255); });
    EXPECT_FALSE(box.SetImageData(blue.data(), static_cast<int>(blue.size()) - 1));
    // The copy is the box's own: changing the caller's buffer changes nothing on screen.
    std::fill(red.begin(), red.end(), 0);
    box.RedrawImage();
    EXPECT_EQ(box.grab().toImage().pixelColor(12, 12), QColor(255, 0, 0));

    box.SetImageFormat(&header);
    EXPECT_FALSE(box.HasImage());
    EXPECT_TRUE(box.SetImageData(nullptr, 0));
    EXPECT_FALSE(box.SetImageFormat(nullptr));
}

// Pixels twice as wide as tall: a 4x4 frame is shown 8x4, centred in the 20x20 contents.
TEST(SPicBox, NonSquarePixelsWidenThePicture) {
    SPicBox box;
    box.resize(24, 24);  // contents 20x20 from (2, 2)
    const BITMAPINFOHEADER header = MakeBitmapInfoHeader(4, 4);
    box.SetImageFormat(&header);
    auto red = BottomUpFrame(4, 4, [](int, int) { return QColor(255, 0, 0); });
    ASSERT_TRUE(box.SetImageData(red.data(), static_cast<int>(red.size())));
    const QColor grey(128, 128, 128);
    EXPECT_EQ(box.grab().toImage().pixelColor(15, 12), grey) << "square: 4 wide, from x = 10";
    box.SetPixelAspect(2.0);
    const QImage wide = box.grab().toImage();
    EXPECT_EQ(wide.pixelColor(8, 12), QColor(255, 0, 0)) << "8 wide, from x = 8";
    EXPECT_EQ(wide.pixelColor(15, 12), QColor(255, 0, 0));
    EXPECT_EQ(wide.pixelColor(16, 12), grey);
    EXPECT_EQ(wide.pixelColor(12, 9), grey) << "still 4 tall, from y = 10";
}

TEST(SPicBox, FormatAndClearRepaintAtOnceNewDataWaitsForRedraw) {
    CountingPicBox box;
    box.resize(24, 24);
    box.show();
    ASSERT_TRUE(test::waitUntil([&] { return box.paints > 0; }));
    const BITMAPINFOHEADER header = MakeBitmapInfoHeader(4, 4);

    int before = box.paints;
    box.SetImageFormat(&header);
    EXPECT_EQ(box.paints, before + 1);

    auto frame = BottomUpFrame(4, 4, [](int, int) { return QColor(1, 2, 3); });
    before = box.paints;
    box.SetImageData(frame.data(), static_cast<int>(frame.size()));
    EXPECT_EQ(box.paints, before);
    box.RedrawImage();
    EXPECT_EQ(box.paints, before + 1);

    before = box.paints;
    box.SetImageData(nullptr, 0);
    EXPECT_EQ(box.paints, before + 1);
}

// The painting, pixel by pixel at the places where mistakes show: the grey ground, the upright
// order of bottom-up rows, the letterbox edges, and no blending between frame pixels.
TEST(SPicBox, PaintsTheFrameUprightUnsmoothedOnGrey) {
    const QColor grey(128, 128, 128);
    SPicBox box;
    box.resize(24, 24);
    const QPoint o = box.contentsRect().topLeft();
    ASSERT_EQ(box.contentsRect().size(), QSize(20, 20));

    // 40x20 quadrants, upright: red | green over blue | white. Scaled to 20x10 at rows 5..14.
    const BITMAPINFOHEADER wide = MakeBitmapInfoHeader(40, 20);
    box.SetImageFormat(&wide);
    auto quads = BottomUpFrame(40, 20, [](int x, int y) {
        if (y < 10) {
            return x < 20 ? QColor(255, 0, 0) : QColor(0, 255, 0);
        }
        return x < 20 ? QColor(0, 0, 255) : QColor(255, 255, 255);
    });
    ASSERT_TRUE(box.SetImageData(quads.data(), static_cast<int>(quads.size())));
    box.RedrawImage();
    QImage shot = box.grab().toImage();
    struct Probe {
        int x, y;
        QColor want;
    } probes[] = {
        {10, 2, grey},
        {10, 4, grey},
        {0, 5, QColor(255, 0, 0)},
        {9, 9, QColor(255, 0, 0)},
        {10, 5, QColor(0, 255, 0)},
        {19, 9, QColor(0, 255, 0)},
        {0, 10, QColor(0, 0, 255)},
        {19, 14, QColor(255, 255, 255)},
        {10, 15, grey},
        {10, 19, grey},
    };
    for (const Probe& p : probes) {
        EXPECT_EQ(shot.pixelColor(o + QPoint(p.x, p.y)), p.want) << p.x << "," << p.y;
    }

    // 2x1 black | white fits: natural size at (9,9)-(11,10), one pixel each, grey around.
    const BITMAPINFOHEADER tiny = MakeBitmapInfoHeader(2, 1);
    box.SetImageFormat(&tiny);
    auto pair = BottomUpFrame(2, 1, [](int x, int) { return x == 0 ? Qt::black : Qt::white; });
    ASSERT_TRUE(box.SetImageData(pair.data(), static_cast<int>(pair.size())));
    box.RedrawImage();
    shot = box.grab().toImage();
    EXPECT_EQ(shot.pixelColor(o + QPoint(9, 9)), QColor(Qt::black));
    EXPECT_EQ(shot.pixelColor(o + QPoint(10, 9)), QColor(Qt::white));
    EXPECT_EQ(shot.pixelColor(o + QPoint(8, 9)), grey);
    EXPECT_EQ(shot.pixelColor(o + QPoint(11, 9)), grey);
    EXPECT_EQ(shot.pixelColor(o + QPoint(9, 10)), grey);

    // One-pixel stripes, 30 wide, shrunk to 20: a smoothing scaler would blend neighbours
    // into greys; nearest-neighbour keeps every screen pixel pure black or pure white.
    const BITMAPINFOHEADER stripes = MakeBitmapInfoHeader(30, 4);
    box.SetImageFormat(&stripes);
    auto bars = BottomUpFrame(30, 4, [](int x, int) { return x % 2 ? Qt::white : Qt::black; });
    ASSERT_TRUE(box.SetImageData(bars.data(), static_cast<int>(bars.size())));
    box.RedrawImage();
    shot = box.grab().toImage();
    const int row = o.y() + 9;  // 20x2 at rows 9..10 (sh = trunc(20 * 4 / 30) = 2)
    EXPECT_EQ(shot.pixelColor(o.x(), o.y() + 8), grey);
    int blacks = 0, whites = 0;
    for (int x = 0; x < 20; ++x) {
        const QColor c = shot.pixelColor(o.x() + x, row);
        blacks += c == QColor(Qt::black);
        whites += c == QColor(Qt::white);
    }
    EXPECT_EQ(blacks + whites, 20);
    EXPECT_GT(blacks, 0);
    EXPECT_GT(whites, 0);
}

// A frame whose every pixel says where it is: R = 4x, G = 4y (upright), B = 77.
QColor Where(int x, int y) {
    return QColor(4 * x, 4 * y, 77);
}

void Move(QWidget& w, QPoint at, Qt::MouseButtons buttons = Qt::NoButton) {
    QMouseEvent e(QEvent::MouseMove, QPointF(at), w.mapToGlobal(QPointF(at)), Qt::NoButton, buttons,
                  Qt::NoModifier);
    QApplication::sendEvent(&w, &e);
}

void Button(QWidget& w, QEvent::Type type, QPoint at) {
    QMouseEvent e(type, QPointF(at), w.mapToGlobal(QPointF(at)), Qt::LeftButton,
                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &e);
}

void Wheel(QWidget& w, QPoint at, int notches, Qt::KeyboardModifiers modifiers) {
    QWheelEvent e(QPointF(at), w.mapToGlobal(QPointF(at)), QPoint(), QPoint(0, 120 * notches),
                  Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&w, &e);
}

// At every zoom, each screen pixel of the viewport shows the frame pixel the readout names
// there (so the readout can be trusted), grey off the picture, and at a fixed zoom the frame
// pixel a point shows is (point - picture's corner) / scale.
TEST(SPicBox, EveryZoomPaintsThePixelTheReadoutNames) {
    struct Row {
        const char* what;
        int W, H;
        double par;
        Zoom zoom;
        PicPoint scroll;
    } rows[] = {
        {"fit, natural size", 40, 30, 1.0, {ZoomMode::Fit}, {}},
        {"fit, shrunk", 60, 50, 1.0, {ZoomMode::Fit}, {}},  // into 50 x 50
        {"fill", 40, 30, 1.0, {ZoomMode::Fill}, {}},
        {"200 %", 40, 30, 1.0, {ZoomMode::Percent, 200}, {}},
        {"400 %, scrolled", 40, 30, 1.0, {ZoomMode::Percent, 400}, {37, 21}},
        {"800 %, far corner", 40, 30, 1.0, {ZoomMode::Percent, 800}, {9999, 9999}},
        {"anamorphic 16:11 at 400 %", 22, 18, 16.0 / 11.0, {ZoomMode::Percent, 400}, {10, 3}},
        {"tall pixels at 200 %", 20, 10, 0.5, {ZoomMode::Percent, 200}, {}},
    };
    const QColor grey(128, 128, 128);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SPicBox box;
        box.resize(54, 54);  // contents 50 x 50 from (2, 2)
        const BITMAPINFOHEADER header = MakeBitmapInfoHeader(r.W, r.H);
        box.SetPixelAspect(r.par);
        box.SetImageFormat(&header);
        auto frame = BottomUpFrame(r.W, r.H, Where);
        ASSERT_TRUE(box.SetImageData(frame.data(), static_cast<int>(frame.size())));
        box.SetZoom(r.zoom);
        box.SetScroll(r.scroll);
        const QImage shot = box.grab().toImage();
        const QRect viewport = box.ViewportRect();
        const QRect picture = box.PictureRect();
        ASSERT_FALSE(picture.isEmpty());
        int onPicture = 0;
        for (int y = viewport.top(); y <= viewport.bottom(); ++y) {
            for (int x = viewport.left(); x <= viewport.right(); ++x) {
                const auto reading = box.ReadingAt({x, y});
                const QColor painted = shot.pixelColor(x, y);
                if (!reading) {
                    ASSERT_FALSE(picture.contains(x, y)) << x << "," << y;
                    ASSERT_EQ(painted, grey) << x << "," << y;
                    continue;
                }
                ++onPicture;
                ASSERT_EQ(painted, Where(reading->x, reading->y)) << x << "," << y;
                ASSERT_EQ(QColor(reading->r, reading->g, reading->b), painted) << x << "," << y;
                if (r.zoom.mode == ZoomMode::Percent && r.par == 1.0) {
                    const int scale = r.zoom.percent / 100;
                    ASSERT_EQ(reading->x, (x - picture.left()) / scale) << x << "," << y;
                    ASSERT_EQ(reading->y, (y - picture.top()) / scale) << x << "," << y;
                }
            }
        }
        EXPECT_GT(onPicture, 0);
        EXPECT_FALSE(box.ReadingAt({0, 0})) << "the frame's border is no picture";
    }
}

TEST(SPicBox, DraggingAndTheBarsScrollAndTheWheelZoomsAroundThePointer) {
    SPicBox box;
    box.resize(204, 204);  // contents 200 x 200
    const BITMAPINFOHEADER header = MakeBitmapInfoHeader(64, 48);
    box.SetImageFormat(&header);
    auto frame = BottomUpFrame(64, 48, Where);
    ASSERT_TRUE(box.SetImageData(frame.data(), static_cast<int>(frame.size())));
    QSignalSpy zooms(&box, &SPicBox::ZoomChanged);

    // Fit: the frame fits, nothing to scroll, no bars, dragging does nothing.
    EXPECT_FALSE(box.HorizontalBar()->isVisibleTo(&box));
    EXPECT_FALSE(box.VerticalBar()->isVisibleTo(&box));
    Button(box, QEvent::MouseButtonPress, {100, 100});
    Move(box, {60, 60}, Qt::LeftButton);
    Button(box, QEvent::MouseButtonRelease, {60, 60});
    EXPECT_EQ(box.Scroll(), (PicPoint{0, 0}));

    // Ctrl+wheel one notch up at a point: 200 % (128 x 96 still fits, so it is centred).
    const QPoint at(90, 110);
    Wheel(box, at, 1, Qt::ControlModifier);
    EXPECT_TRUE(box.CurrentZoom() == (Zoom{ZoomMode::Percent, 200}));
    EXPECT_EQ(zooms.count(), 1);
    const auto before = box.ReadingAt(at);
    ASSERT_TRUE(before);
    // A notch of two: 400 % then 800 %, which scroll (512 x 384), and the pixel under the
    // pointer stays under it.
    Wheel(box, at, 2, Qt::ControlModifier);
    EXPECT_TRUE(box.CurrentZoom() == (Zoom{ZoomMode::Percent, 800}));
    EXPECT_EQ(zooms.count(), 3);
    EXPECT_EQ(box.ReadingAt(at), before);
    EXPECT_TRUE(box.HorizontalBar()->isVisibleTo(&box));
    EXPECT_TRUE(box.VerticalBar()->isVisibleTo(&box));
    const QRect viewport = box.ViewportRect();
    EXPECT_EQ(box.HorizontalBar()->maximum(), 512 - viewport.width());
    EXPECT_EQ(box.VerticalBar()->maximum(), 384 - viewport.height());
    EXPECT_EQ(box.HorizontalBar()->value(), box.Scroll().x);
    EXPECT_EQ(box.VerticalBar()->value(), box.Scroll().y);

    // A drag moves the picture with the pointer: 30 left and 20 up scrolls 30 right, 20 down.
    const PicPoint start = box.Scroll();
    Button(box, QEvent::MouseButtonPress, {100, 100});
    Move(box, {70, 80}, Qt::LeftButton);
    Button(box, QEvent::MouseButtonRelease, {70, 80});
    EXPECT_EQ(box.Scroll(), (PicPoint{start.x + 30, start.y + 20}));
    EXPECT_EQ(box.HorizontalBar()->value(), start.x + 30);
    // The bars scroll too, and a drag past the edge stops there.
    box.HorizontalBar()->setValue(5);
    box.VerticalBar()->setValue(7);
    EXPECT_EQ(box.Scroll(), (PicPoint{5, 7}));
    EXPECT_EQ(box.PictureRect().topLeft(), box.ViewportRect().topLeft() - QPoint(5, 7));
    Button(box, QEvent::MouseButtonPress, {50, 50});
    Move(box, {150, 150}, Qt::LeftButton);
    Button(box, QEvent::MouseButtonRelease, {150, 150});
    EXPECT_EQ(box.Scroll(), (PicPoint{0, 0}));
    // The plain wheel scrolls down the page.
    Wheel(box, at, -1, Qt::NoModifier);
    EXPECT_EQ(box.Scroll(), (PicPoint{0, 120}));

    // The zoom and the place hold across frames; back out to Fit step by step (400, 200, Fit).
    auto other = BottomUpFrame(64, 48, [](int, int) { return QColor(9, 9, 9); });
    ASSERT_TRUE(box.SetImageData(other.data(), static_cast<int>(other.size())));
    EXPECT_TRUE(box.CurrentZoom() == (Zoom{ZoomMode::Percent, 800}));
    EXPECT_EQ(box.Scroll(), (PicPoint{0, 120}));
    Wheel(box, at, -3, Qt::ControlModifier);
    EXPECT_TRUE(box.CurrentZoom() == (Zoom{ZoomMode::Fit}));
    EXPECT_FALSE(box.HorizontalBar()->isVisibleTo(&box));
    EXPECT_EQ(zooms.count(), 6);

    // A new format is shown from its centre at the zoom chosen.
    box.SetZoom({ZoomMode::Percent, 400});
    box.SetImageFormat(&header);
    ASSERT_TRUE(box.SetImageData(frame.data(), static_cast<int>(frame.size())));
    const QRect v = box.ViewportRect();
    EXPECT_EQ(box.Scroll(), (PicPoint{(256 - v.width()) / 2, (192 - v.height()) / 2}));
}

TEST(SPicBox, ReadoutFollowsThePointerAndTheFrame) {
    SPicBox box;
    box.resize(54, 54);
    const BITMAPINFOHEADER header = MakeBitmapInfoHeader(10, 10);
    box.SetImageFormat(&header);
    auto frame = BottomUpFrame(10, 10, Where);
    ASSERT_TRUE(box.SetImageData(frame.data(), static_cast<int>(frame.size())));
    box.SetZoom({ZoomMode::Percent, 400});  // 40 x 40 at (5, 5) in the contents, (7, 7) here
    QSignalSpy spy(&box, &SPicBox::PixelReadout);

    Move(box, {7 + 4 * 3 + 2, 7 + 4 * 8});  // pixel (3, 8)
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.back().at(0).toString(), "x 3, y 8: R 12 G 32 B 77");
    Move(box, {7 + 4 * 3 + 3, 7 + 4 * 8 + 1});  // the same pixel: nothing new to say
    EXPECT_EQ(spy.count(), 1);
    // A new frame under the still pointer: its colour.
    auto red = BottomUpFrame(10, 10, [](int, int) { return QColor(255, 0, 0); });
    ASSERT_TRUE(box.SetImageData(red.data(), static_cast<int>(red.size())));
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.back().at(0).toString(), "x 3, y 8: R 255 G 0 B 0");
    // Off the picture (the grey around it), then out of the box: nothing.
    Move(box, {5, 30});
    ASSERT_EQ(spy.count(), 3);
    EXPECT_EQ(spy.back().at(0).toString(), "");
    Move(box, {30, 30});
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&box, &leave);
    ASSERT_EQ(spy.count(), 5);
    EXPECT_EQ(spy.back().at(0).toString(), "");
    EXPECT_EQ(SPicBox::ReadoutText(PixelReading{1919, 1079, 0, 128, 255}),
              "x 1919, y 1079: R 0 G 128 B 255");
}

}  // namespace
}  // namespace kadrillo::ui
