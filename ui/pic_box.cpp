/*
 * Keeps its own copy of one frame, three bytes a pixel, and paints it zoomed and scrolled. The
 * picture's place is not stored: CurrentViewport and CurrentRect derive it from header, pixels,
 * aspect, zoom and scroll, so painting, readout and mouse agree. SetImageFormat has to come before
 * SetImageData, which takes the size it needs from the stored header. Bars, dragging and the plain
 * wheel end in SetScroll, zooming in ZoomAround; both run LayOutBars, which clamps the scroll and
 * matches the bars to it. SetImageData asks for a repaint only when it clears the frame; new
 * pixels wait for RedrawImage.
 */
#include "ui/pic_box.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QWheelEvent>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ui/dest_rect.h"

namespace kadrillo::ui {

SPicBox::SPicBox(QWidget* parent)
    : QFrame(parent),
      m_hbar(new QScrollBar(Qt::Horizontal, this)),
      m_vbar(new QScrollBar(Qt::Vertical, this)) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setLineWidth(2);
    // Without tracking, Qt sends move events only while a button is held, and the readout would
    // not follow the pointer.
    setMouseTracking(true);
    m_hbar->setObjectName("pictureHBar");
    m_vbar->setObjectName("pictureVBar");
    m_hbar->hide();
    m_vbar->hide();
    // Each bar changes its own axis and passes the other one on from m_scroll. LayOutBars blocks
    // these signals while it sets the bars, so SetScroll is not entered again from within itself.
    connect(m_hbar, &QScrollBar::valueChanged, this, [this](int x) { SetScroll({x, m_scroll.y}); });
    connect(m_vbar, &QScrollBar::valueChanged, this, [this](int y) { SetScroll({m_scroll.x, y}); });
}

SPicBox::~SPicBox() = default;

std::int64_t SPicBox::RequiredSize() const {
    // The sign of biHeight gives only the row order, so the size uses its magnitude. It is widened
    // before llabs, and the product below is then taken in 64 bits.
    const std::int64_t rows = std::llabs(static_cast<long long>(m_header.biHeight));
    return outputs::RowStride(m_header.biWidth) * rows;
}

bool SPicBox::SetImageFormat(const outputs::BITMAPINFOHEADER* header) {
    if (header == nullptr) {
        return false;
    }
    m_header = *header;
    // The old pixels were sized for the old header; read with the new one they could be overrun.
    m_pixels.reset();
    // Another video (or the same one again): its first frame is shown from its centre, at the
    // zoom the user chose.
    m_centre = true;
    LayOutBars();
    repaint();
    UpdateReadout();
    return true;
}

bool SPicBox::SetImageData(const void* pixels, int size) {
    // Null clears the frame but leaves format, zoom and scroll alone. m_centre is not set here, so
    // after a pause the next frame comes back at the same place, unlike after SetImageFormat.
    if (pixels == nullptr) {
        m_pixels.reset();
        LayOutBars();
        repaint();
        UpdateReadout();
        return true;
    }
    const std::int64_t needed = RequiredSize();
    // A longer buffer is accepted and only the needed bytes are copied. On a short one the
    // previous frame stays in place.
    if (size < needed || needed < 0) {
        return false;
    }
    auto copy = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(needed));
    std::memcpy(copy.get(), pixels, static_cast<std::size_t>(needed));
    // Has to be read before the move below, which makes m_pixels non-null.
    const bool first = m_pixels == nullptr;
    m_pixels = std::move(copy);
    if (first) {
        if (m_centre && m_zoom.mode == ZoomMode::Percent) {
            const PicSize picture = ZoomedSize(m_header.biWidth, std::abs(m_header.biHeight),
                                               m_pixelAspect, m_zoom.percent);
            // Relies on m_pixels being set already: without a frame CurrentViewport reports no
            // bars. For a 1280x960 picture in 640x480 with 16-pixel bars the viewport is 624x464
            // and the scroll becomes (328, 248). A picture smaller than the viewport gives
            // negative values, which LayOutBars clamps.
            const Viewport v = CurrentViewport();
            m_scroll = {(picture.width - v.width) / 2, (picture.height - v.height) / 2};
        }
        m_centre = false;
        LayOutBars();
    }
    UpdateReadout();  // the same place may hold another colour now
    return true;
}

void SPicBox::SetPixelAspect(double aspect) {
    m_pixelAspect = aspect;
    LayOutBars();
}

void SPicBox::RedrawImage() {
    repaint();
}

// --- geometry --------------------------------------------------------------------------------

Viewport SPicBox::CurrentViewport() const {
    const QRect contents = contentsRect();
    PicSize picture;
    // In the Fit and Fill modes, or with no frame, the picture stays empty, and ViewportFor then
    // gives the whole contents area with no bars.
    if (m_pixels && m_zoom.mode == ZoomMode::Percent) {
        picture = ZoomedSize(m_header.biWidth, std::abs(m_header.biHeight), m_pixelAspect,
                             m_zoom.percent);
    }
    return ViewportFor(picture, contents.width(), contents.height(),
                       style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this));
}

// The result is relative to the viewport's top-left corner, not the widget's; callers working in
// widget coordinates add contentsRect().topLeft(). It may reach beyond the viewport on any side
// when zoomed in.
PicRect SPicBox::CurrentRect(const Viewport& v) const {
    if (!m_pixels) {
        return {};
    }
    return ZoomRect(m_header.biWidth, std::abs(m_header.biHeight), v.width, v.height, m_pixelAspect,
                    m_zoom, m_scroll);
}

QRect SPicBox::ViewportRect() const {
    const Viewport v = CurrentViewport();
    return QRect(contentsRect().topLeft(), QSize(v.width, v.height));
}

QRect SPicBox::PictureRect() const {
    const PicRect r = CurrentRect(CurrentViewport());
    if (r.isEmpty()) {
        return {};
    }
    const QPoint o = contentsRect().topLeft();
    return QRect(o.x() + r.left, o.y() + r.top, r.width(), r.height());
}

// Measured from the rectangle really drawn, so it also holds for Fit and Fill: a 1080x1920 frame
// fitted into 640x480 is 270 wide, which gives 0.25. With nothing drawn, the chosen percentage or
// 1.0 stands in.
double SPicBox::ShownScale() const {
    const PicSize natural =
        DisplaySize(m_header.biWidth, std::abs(m_header.biHeight), m_pixelAspect);
    const PicRect r = CurrentRect(CurrentViewport());
    if (natural.isEmpty() || r.isEmpty()) {
        return m_zoom.mode == ZoomMode::Percent ? m_zoom.percent / 100.0 : 1.0;
    }
    return r.width() / static_cast<double>(natural.width);
}

bool SPicBox::Scrollable() const {
    const Viewport v = CurrentViewport();
    return m_pixels && (v.hbar || v.vbar);
}

void SPicBox::LayOutBars() {
    const Viewport v = CurrentViewport();
    const QRect contents = contentsRect();
    PicSize picture;
    if (m_pixels && m_zoom.mode == ZoomMode::Percent) {
        picture = ZoomedSize(m_header.biWidth, std::abs(m_header.biHeight), m_pixelAspect,
                             m_zoom.percent);
    }
    if (m_pixels) {  // with no frame (between runs, or before the first) the place is kept
        m_scroll = ClampScroll(picture, v.width, v.height, m_scroll);
    }
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    {
        // Setting the range or value would otherwise emit valueChanged and call SetScroll. With no
        // frame the range shrinks to 0..0 and the bar drops to 0; the blocker keeps that 0 from
        // overwriting the place kept in m_scroll.
        const QSignalBlocker blockH(m_hbar);
        // The range is set before the value, because QScrollBar clamps a value to its current
        // range. A picture 1280 wide in a viewport of 624 scrolls from 0 to 656.
        m_hbar->setRange(0, std::max(0, picture.width - v.width));
        m_hbar->setPageStep(std::max(1, v.width));
        m_hbar->setSingleStep(std::max(1, v.width / 20));
        m_hbar->setValue(m_scroll.x);
        m_hbar->setGeometry(contents.left(), contents.top() + v.height, v.width, bar);
    }
    {
        const QSignalBlocker blockV(m_vbar);
        m_vbar->setRange(0, std::max(0, picture.height - v.height));
        m_vbar->setPageStep(std::max(1, v.height));
        m_vbar->setSingleStep(std::max(1, v.height / 20));
        m_vbar->setValue(m_scroll.y);
        m_vbar->setGeometry(contents.left() + v.width, contents.top(), bar, v.height);
    }
    m_hbar->setVisible(v.hbar);
    m_vbar->setVisible(v.vbar);
    UpdateCursor();
}

void SPicBox::UpdateCursor() {
    if (m_dragFrom) {
        setCursor(Qt::ClosedHandCursor);
    } else if (Scrollable()) {
        setCursor(Qt::OpenHandCursor);
    } else {
        unsetCursor();
    }
}

// --- zoom and scrolling ------------------------------------------------------------------------

void SPicBox::SetZoom(Zoom zoom) {
    const Viewport v = CurrentViewport();
    const QPoint o = contentsRect().topLeft();
    // The anchor is in viewport coordinates. It is the centre unless the pointer is over the
    // viewport, so a zoom chosen from elsewhere grows around the middle.
    PicPoint anchor{v.width / 2, v.height / 2};
    if (m_pointer && ViewportRect().contains(*m_pointer)) {
        anchor = {m_pointer->x() - o.x(), m_pointer->y() - o.y()};
    }
    ZoomAround(zoom, anchor);
}

void SPicBox::StepZoomBy(int direction) {
    const Viewport v = CurrentViewport();
    // The scale Fit would give in the current viewport, whatever the mode is now. StepZoom
    // compares the fixed scales with it to decide when a step out should end in Fit.
    // DestinationRect does not enlarge, so this is at most 1.0.
    const double fit = [&] {
        const PicSize natural =
            DisplaySize(m_header.biWidth, std::abs(m_header.biHeight), m_pixelAspect);
        const PicRect r = DestinationRect(m_header.biWidth, std::abs(m_header.biHeight), v.width,
                                          v.height, m_pixelAspect);
        return natural.isEmpty() || r.isEmpty() ? 1.0
                                                : r.width() / static_cast<double>(natural.width);
    }();
    SetZoom(StepZoom(m_zoom, ShownScale(), fit, direction));
}

void SPicBox::ZoomAround(Zoom zoom, PicPoint anchor) {
    // Has to be taken before m_zoom changes, since CurrentRect reads it; the viewport below is
    // taken after the change, so that it allows for the bars of the new zoom.
    const PicRect from = CurrentRect(CurrentViewport());
    const bool changed = !(zoom == m_zoom);
    m_zoom = zoom;
    if (zoom.mode == ZoomMode::Percent && m_pixels) {
        const PicSize to =
            ZoomedSize(m_header.biWidth, std::abs(m_header.biHeight), m_pixelAspect, zoom.percent);
        const Viewport v = CurrentViewport();
        // Bars that appear or go move the viewport's edges, not its top-left: the anchor holds.
        m_scroll = ScrollAround(from, to, v.width, v.height, anchor);
    } else {
        m_scroll = {};
    }
    LayOutBars();
    update();
    UpdateReadout();
    // Sent last, when scroll and bars already match the new zoom. Choosing the same zoom again
    // still moves the picture to the anchor but sends no signal.
    if (changed) {
        emit ZoomChanged(m_zoom);
    }
}

void SPicBox::SetScroll(PicPoint scroll) {
    const PicPoint before = m_scroll;
    m_scroll = scroll;
    LayOutBars();  // clamps, and moves the bars to the new place
    // Compared after clamping, so pushing on against an edge causes no repaint.
    if (!(m_scroll == before)) {
        update();
        UpdateReadout();
    }
}

void SPicBox::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    LayOutBars();
}

void SPicBox::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && Scrollable() &&
        ViewportRect().contains(event->position().toPoint())) {
        m_dragFrom = event->position().toPoint();
        // The scroll at the press is kept beside the press point, because mouseMoveEvent works
        // from both.
        m_dragScroll = m_scroll;
        UpdateCursor();
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

void SPicBox::mouseMoveEvent(QMouseEvent* event) {
    m_pointer = event->position().toPoint();
    if (m_dragFrom) {
        const QPoint moved = *m_pointer - *m_dragFrom;
        // Counted from the start of the drag, not from the last move, so what clamping cuts off at
        // an edge does not add up: back at the press point, the picture is where it was. From
        // scroll 142, moving 30 pixels right gives 112.
        SetScroll({m_dragScroll.x - moved.x(), m_dragScroll.y - moved.y()});
    }
    UpdateReadout();
    QFrame::mouseMoveEvent(event);
}

void SPicBox::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && m_dragFrom) {
        m_dragFrom.reset();
        UpdateCursor();
        event->accept();
        return;
    }
    QFrame::mouseReleaseEvent(event);
}

void SPicBox::leaveEvent(QEvent* event) {
    // With no pointer the readout becomes empty and SetZoom falls back to the viewport's centre.
    m_pointer.reset();
    UpdateReadout();
    QFrame::leaveEvent(event);
}

void SPicBox::wheelEvent(QWheelEvent* event) {
    const QPoint delta = event->angleDelta();
    if (event->modifiers() & Qt::ControlModifier) {
        // One step a notch (120 eighths of a degree); a touchpad's small deltas add up to one.
        m_wheelRest += delta.y() != 0 ? delta.y() : delta.x();
        // StepZoomBy reaches SetZoom, which anchors on m_pointer, so the wheel's own position has
        // to be stored before the loop.
        m_pointer = event->position().toPoint();
        // Whole notches are taken out and the remainder waits for the next event: three deltas of
        // 50 make 150, one step with 30 left over. A turn the other way first uses up that
        // remainder.
        while (std::abs(m_wheelRest) >= 120) {
            const int direction = m_wheelRest > 0 ? 1 : -1;
            m_wheelRest -= 120 * direction;
            StepZoomBy(direction);
        }
        event->accept();
        return;
    }
    if (Scrollable()) {
        // The wheel scrolls the picture as it would a page: down the page, or across with Shift
        // (or a sideways wheel).
        const bool across = (event->modifiers() & Qt::ShiftModifier) || delta.y() == 0;
        // The delta serves directly as screen pixels, so a notch of 120 moves the picture by 120.
        // It is subtracted because a positive delta means scrolling back towards the top or left.
        const int amount = delta.y() != 0 ? delta.y() : delta.x();
        if (across) {
            SetScroll({m_scroll.x - amount, m_scroll.y});
        } else {
            SetScroll({m_scroll.x, m_scroll.y - amount});
        }
        event->accept();
        return;
    }
    QFrame::wheelEvent(event);
}

// --- readout -----------------------------------------------------------------------------------

std::optional<PixelReading> SPicBox::ReadingAt(QPoint pos) const {
    // The viewport is checked as well as the picture, since a zoomed picture's rectangle continues
    // beneath the scroll bars.
    if (!m_pixels || !ViewportRect().contains(pos)) {
        return std::nullopt;
    }
    const int W = m_header.biWidth;
    const int H = std::abs(m_header.biHeight);
    const QPoint o = contentsRect().topLeft();
    const auto at =
        PixelAt(CurrentRect(CurrentViewport()), W, H, {pos.x() - o.x(), pos.y() - o.y()});
    if (!at) {
        return std::nullopt;
    }
    // Rows are stored bottom-up when the height is positive.
    const int row = m_header.biHeight > 0 ? H - 1 - at->y : at->y;
    // Pixels lie blue, green, red, so red is read from p[2]. In a bottom-up frame 240 rows high,
    // the shown row 0 is the stored row 239.
    const std::uint8_t* p = m_pixels.get() + static_cast<std::size_t>(row) * outputs::RowStride(W) +
                            static_cast<std::size_t>(at->x) * 3;
    return PixelReading{at->x, at->y, p[2], p[1], p[0]};
}

QString SPicBox::ReadoutText(const std::optional<PixelReading>& reading) {
    if (!reading) {
        return QString();
    }
    return QStringLiteral("x %1, y %2: R %3 G %4 B %5")
        .arg(reading->x)
        .arg(reading->y)
        .arg(reading->r)
        .arg(reading->g)
        .arg(reading->b);
}

void SPicBox::UpdateReadout() {
    const QString text = ReadoutText(m_pointer ? ReadingAt(*m_pointer) : std::nullopt);
    // Callers may run this after any change, since only a new text is sent. An empty text is sent
    // once when the pointer leaves the picture.
    if (text != m_readout) {
        m_readout = text;
        emit PixelReadout(m_readout);
    }
}

// --- painting ----------------------------------------------------------------------------------

void SPicBox::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);  // the sunken frame, and the empty look when there is no frame
    const Viewport v = CurrentViewport();
    if (!m_pixels || v.width <= 0 || v.height <= 0) {
        return;
    }
    const int W = m_header.biWidth;
    const int H = std::abs(m_header.biHeight);
    QImage canvas(v.width, v.height, QImage::Format_RGB32);
    canvas.fill(QColor(128, 128, 128));
    const PicRect dest = CurrentRect(v);
    // Only the screen pixels the viewport shows are drawn, each from the frame pixel under its
    // centre (SourceIndex, as the readout reads it): no smoothing, and the cost of a paint is
    // the viewport's, not the zoomed picture's.
    const int x0 = std::max(0, dest.left);
    const int x1 = std::min(v.width, dest.right);
    const int y0 = std::max(0, dest.top);
    const int y1 = std::min(v.height, dest.bottom);
    if (x0 < x1 && y0 < y1) {
        // Byte offsets into a frame row, worked out once and used for all rows. For a 320-wide
        // frame at 400 % scrolled by 100, dest.left is -100, so screen column 0 shows pixel 25 and
        // its offset is 75.
        std::vector<int> column(static_cast<std::size_t>(x1 - x0));
        for (int x = x0; x < x1; ++x) {
            column[static_cast<std::size_t>(x - x0)] =
                3 * SourceIndex(x - dest.left, dest.width(), W);
        }
        const std::int64_t stride = outputs::RowStride(W);
        // No row has index -1, so the first screen row is always drawn in full and the copy from y
        // - 1 below never reaches above y0.
        int lastRow = -1;
        for (int y = y0; y < y1; ++y) {
            auto* out = reinterpret_cast<QRgb*>(canvas.scanLine(y)) + x0;
            const int row = SourceIndex(y - dest.top, dest.height(), H);
            if (row == lastRow) {  // a zoomed frame row covers several screen rows
                std::memcpy(out, reinterpret_cast<const QRgb*>(canvas.constScanLine(y - 1)) + x0,
                            sizeof(QRgb) * static_cast<std::size_t>(x1 - x0));
                continue;
            }
            lastRow = row;
            const int stored = m_header.biHeight > 0 ? H - 1 - row : row;
            const std::uint8_t* in = m_pixels.get() + stride * stored;
            for (int i = 0; i < x1 - x0; ++i) {
                const std::uint8_t* p = in + column[static_cast<std::size_t>(i)];
                out[i] = qRgb(p[2], p[1], p[0]);
            }
        }
    }
    QPainter widgetPainter(this);
    widgetPainter.drawImage(contentsRect().topLeft(), canvas);
}

QImage SPicBox::UprightImage() const {
    if (!m_pixels) {
        return QImage();
    }
    const int W = m_header.biWidth;
    const int H = std::abs(m_header.biHeight);
    // This QImage only wraps m_pixels, so it must not be returned itself: the next frame frees
    // that buffer. The picture has the stored W x H size, with neither pixel aspect nor zoom
    // applied.
    const QImage rows(m_pixels.get(), W, H, static_cast<qsizetype>(outputs::RowStride(W)),
                      QImage::Format_BGR888);
    // Bottom-up rows are turned upright; both ways the result owns its pixels.
    return m_header.biHeight > 0 ? rows.mirrored(false, true) : rows.copy();
}

}  // namespace kadrillo::ui
