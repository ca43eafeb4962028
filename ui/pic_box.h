#pragma once
// SPicBox: the picture box. Keeps its own copy of one frame (24-bit BGR, rows padded to 4 bytes,
// bottom-up when the height is positive) and its info header, and paints it scaled to fit,
// without smoothing, on a mid-grey ground.
//
// Threads: user-interface thread only.

#include <QFrame>
#include <QImage>
#include <cstdint>
#include <memory>

#include "outputs/bitmap_headers.h"

namespace kadrillo::ui {

class SPicBox : public QFrame {
    Q_OBJECT

  public:
    explicit SPicBox(QWidget* parent = nullptr);

    // Copies the header, drops the pixels and repaints at once. Returns false (and changes
    // nothing) only for a null header.
    bool SetImageFormat(const outputs::BITMAPINFOHEADER* header);

    // Null `pixels`: drops the copy and repaints at once. Otherwise the first RequiredSize()
    // bytes of `pixels` replace the copy (a new allocation each time), without a repaint; a
    // `size` below RequiredSize() is refused (false) and the old copy stays.
    bool SetImageData(const void* pixels, int size);

    // Width over height of one frame pixel; frames are shown at their display aspect ratio (see
    // DestinationRect). Takes effect with the next paint. 1 (square) until set.
    void SetPixelAspect(double aspect) { m_pixelAspect = aspect; }
    double PixelAspect() const { return m_pixelAspect; }

    // Paints now (not at the next idle moment).
    void RedrawImage();

    bool HasImage() const { return m_pixels != nullptr; }
    // The frame held, as an image of its own pixels: full size (one image pixel a frame pixel,
    // whatever the pixel aspect), upright, top row first. A null image when none is held.
    QImage UprightImage() const;
    const outputs::BITMAPINFOHEADER& ImageFormat() const { return m_header; }
    // Bytes one frame of the current format takes: padded row times the number of rows.
    std::int64_t RequiredSize() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    outputs::BITMAPINFOHEADER m_header{};
    std::unique_ptr<std::uint8_t[]> m_pixels;  // RequiredSize() bytes, or null
    double m_pixelAspect = 1.0;
};

}  // namespace kadrillo::ui
