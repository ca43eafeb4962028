#include "ui/pic_box.h"

#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <cstring>

#include "ui/dest_rect.h"

namespace kadrillo::ui {

SPicBox::SPicBox(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setLineWidth(2);
}

std::int64_t SPicBox::RequiredSize() const {
    const std::int64_t rows = std::llabs(static_cast<long long>(m_header.biHeight));
    return outputs::RowStride(m_header.biWidth) * rows;
}

bool SPicBox::SetImageFormat(const outputs::BITMAPINFOHEADER* header) {
    if (header == nullptr) {
        return false;
    }
    m_header = *header;
    m_pixels.reset();
    repaint();
    return true;
}

bool SPicBox::SetImageData(const void* pixels, int size) {
    if (pixels == nullptr) {
        m_pixels.reset();
        repaint();
        return true;
    }
    const std::int64_t needed = RequiredSize();
    if (size < needed || needed < 0) {
        return false;
    }
    auto copy = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(needed));
    std::memcpy(copy.get(), pixels, static_cast<std::size_t>(needed));
    m_pixels = std::move(copy);
    return true;
}

void SPicBox::RedrawImage() {
    repaint();
}

void SPicBox::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);  // the sunken frame, and the empty look when there is no frame
    const QRect client = contentsRect();
    if (!m_pixels || client.isEmpty()) {
        return;
    }
    const int W = m_header.biWidth;
    const int H = std::abs(m_header.biHeight);
    QImage canvas(client.size(), QImage::Format_RGB32);
    canvas.fill(QColor(128, 128, 128));
    const PicRect dest = DestinationRect(W, H, client.width(), client.height(), m_pixelAspect);
    if (!dest.isEmpty()) {
        // A view of the stored rows, top row first in memory order; bottom-up frames are
        // turned upright by a mirrored copy.
        const QImage rows(m_pixels.get(), W, H, static_cast<qsizetype>(outputs::RowStride(W)),
                          QImage::Format_BGR888);
        const QImage upright = m_header.biHeight > 0 ? rows.mirrored(false, true) : rows;
        QPainter painter(&canvas);
        // No SmoothPixmapTransform: every screen pixel shows one frame pixel, as the frame
        // is for looking at pixels.
        painter.drawImage(QRect(dest.left, dest.top, dest.width(), dest.height()), upright);
    }
    QPainter widgetPainter(this);
    widgetPainter.drawImage(client.topLeft(), canvas);
}

QImage SPicBox::UprightImage() const {
    if (!m_pixels) {
        return QImage();
    }
    const int W = m_header.biWidth;
    const int H = std::abs(m_header.biHeight);
    const QImage rows(m_pixels.get(), W, H, static_cast<qsizetype>(outputs::RowStride(W)),
                      QImage::Format_BGR888);
    // Bottom-up rows are turned upright; both ways the result owns its pixels.
    return m_header.biHeight > 0 ? rows.mirrored(false, true) : rows.copy();
}

}  // namespace kadrillo::ui
