/*
 * Draws the toolbar and window icons as vector shapes at whatever pixel size is asked for.
 * MakeToolIcon calls RenderToolIcon once per size, which sets up a painter scaled to a 16-unit
 * grid and hands it to Draw, where each kind is composed from the small shape helpers. The helpers
 * share the painter's state: they outline with whatever pen is current and leave their own brush
 * behind, so the pen must be set before Draw runs.
 */
#include "app/toolbar_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>

namespace kadrillo::app {

namespace {

const QColor kOutline(0x30, 0x30, 0x38);
const QColor kGreen(0x3a, 0x9a, 0x45);
const QColor kBlue(0x3a, 0x6f, 0xc4);
const QColor kRed(0xc8, 0x42, 0x3a);
const QColor kTeal(0x2f, 0x86, 0x8f);
const QColor kAmber(0xe3, 0xb0, 0x45);
const QColor kAmberLight(0xf5, 0xd2, 0x7a);
const QColor kSky(0xa8, 0xd4, 0xf5);
const QColor kHill(0x4c, 0xa0, 0x52);
const QColor kSun(0xf7, 0xd0, 0x3c);
const QColor kPaper(0xfa, 0xfa, 0xfa);
const QColor kFilm(0x3a, 0x3a, 0x44);

void Shape(QPainter& p, const QPolygonF& polygon, const QColor& fill) {
    p.setBrush(fill);
    p.drawPolygon(polygon);
}

void Box(QPainter& p, const QRectF& r, const QColor& fill) {
    p.setBrush(fill);
    p.drawRect(r);
}

// A small landscape picture in `r`: sky, a hill, a sun; the mark of a saved frame.
void Picture(QPainter& p, const QRectF& r) {
    Box(p, r, kSky);
    // The save covers the outline pen and the unclipped state, both of which the final border
    // needs back after the hill and sun are painted without outlines.
    p.save();
    p.setClipRect(r);
    p.setPen(Qt::NoPen);
    p.setBrush(kHill);
    QPainterPath hill;
    hill.moveTo(r.left(), r.bottom());
    hill.lineTo(r.left(), r.bottom() - r.height() * 0.35);
    // The control point only pulls the curve upwards. In a picture 10 units high the hill starts
    // 3.5 above the bottom, ends 3 above it, and is about 5.6 high midway, although the control
    // point lies at 8.
    hill.quadTo(r.left() + r.width() * 0.45, r.top() + r.height() * 0.2, r.right(),
                r.bottom() - r.height() * 0.3);
    hill.lineTo(r.right(), r.bottom());
    p.drawPath(hill);
    p.setBrush(kSun);
    const double d = r.height() * 0.3;
    p.drawEllipse(QRectF(r.right() - d - r.width() * 0.12, r.top() + r.height() * 0.14, d, d));
    p.restore();
    // The restore brings back the sky brush, so without NoBrush this second rectangle would paint
    // over the picture. It is drawn again because the hill covers the inner half of the first
    // border.
    p.setBrush(Qt::NoBrush);
    p.drawRect(r);
}

// A strip of film in `r` with sprocket holes above and below the frame window.
void FilmStrip(QPainter& p, const QRectF& r, const QColor& window) {
    Box(p, r, kFilm);
    p.setPen(Qt::NoPen);
    p.setBrush(kPaper);
    const double hole = r.height() / 8.0;
    // Holes and gaps are equally wide. For a strip 13 by 11 units a hole is 1.375, the step 2.75,
    // and four holes fit in each row.
    for (double x = r.left() + 1.5; x + hole <= r.right() - 0.5; x += hole * 2) {
        p.drawRect(QRectF(x, r.top() + 1, hole, hole));
        p.drawRect(QRectF(x, r.bottom() - 1 - hole, hole, hole));
    }
    p.setPen(QPen(kOutline, 1));
    const QRectF frame(r.left() + 2, r.top() + hole + 2, r.width() - 4, r.height() - 2 * hole - 4);
    Box(p, frame, window);
}

void Draw(QPainter& p, ToolIcon kind) {
    switch (kind) {
        case ToolIcon::Open:
            Shape(p,
                  QPolygonF(
                      {{1.5, 3.5}, {6.0, 3.5}, {7.5, 5.0}, {14.5, 5.0}, {14.5, 13.5}, {1.5, 13.5}}),
                  kAmber);
            Shape(p, QPolygonF({{4.0, 7.5}, {15.5, 7.5}, {13.5, 13.5}, {1.5, 13.5}}), kAmberLight);
            break;
        case ToolIcon::Start:
            Shape(p, QPolygonF({{4.5, 2.5}, {13.5, 8.0}, {4.5, 13.5}}), kGreen);
            break;
        case ToolIcon::Pause:
            Box(p, QRectF(3.5, 2.5, 3, 11), kBlue);
            Box(p, QRectF(9.5, 2.5, 3, 11), kBlue);
            break;
        case ToolIcon::Stop:
            Box(p, QRectF(3.5, 3.5, 9, 9), kRed);
            break;
        case ToolIcon::FramePrev:
            Box(p, QRectF(2.5, 3.5, 2, 9), kTeal);
            Shape(p, QPolygonF({{13.5, 3.0}, {6.0, 8.0}, {13.5, 13.0}}), kTeal);
            break;
        case ToolIcon::FrameNext:
            Box(p, QRectF(11.5, 3.5, 2, 9), kTeal);
            Shape(p, QPolygonF({{2.5, 3.0}, {10.0, 8.0}, {2.5, 13.0}}), kTeal);
            break;
        case ToolIcon::ConvertFrame:
            Picture(p, QRectF(1.5, 3.5, 13, 10));
            break;
        case ToolIcon::ConvertSequence:
            // Painted back to front, each sheet two units further left and down, so the later ones
            // cover the earlier.
            Box(p, QRectF(5.5, 1.5, 9, 7), kPaper);
            Box(p, QRectF(3.5, 3.5, 9, 7), kPaper);
            Picture(p, QRectF(1.5, 5.5, 9, 7));
            break;
        case ToolIcon::ConvertAvi:
            FilmStrip(p, QRectF(1.5, 2.5, 13, 11), kSky);
            break;
        case ToolIcon::Application:
            FilmStrip(p, QRectF(0.5, 1.5, 15, 13), kSun);
            break;
    }
}

}  // namespace

QPixmap RenderToolIcon(ToolIcon kind, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Dividing by 16.0 keeps fractions: 24 pixels gives a scale of 1.5, which also widens the
    // one-unit outline to 1.5 pixels.
    p.scale(size / 16.0, size / 16.0);
    p.setPen(QPen(kOutline, 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    Draw(p, kind);
    return pixmap;
}

QIcon MakeToolIcon(ToolIcon kind) {
    QIcon icon;
    for (int size : {16, 24, 32, 48}) {
        icon.addPixmap(RenderToolIcon(kind, size));
    }
    if (kind == ToolIcon::Application) {
        // The window manager, the task switcher and the dock ask for larger ones.
        for (int size : {64, 128, 256}) {
            icon.addPixmap(RenderToolIcon(kind, size));
        }
    }
    return icon;
}

}  // namespace kadrillo::app
