#include "ui/pic_box.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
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

}  // namespace
}  // namespace kadrillo::ui
