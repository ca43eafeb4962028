#pragma once
// SPicBox: the picture box. Keeps its own copy of one frame (24-bit BGR, rows padded to 4 bytes,
// bottom-up when the height is positive) and its info header, and paints it without smoothing on
// a mid-grey ground: scaled to fit by default, or at the zoom the user chose (see zoom_view.h).
// At a fixed zoom larger than the box it scrolls, by its scroll bars or by dragging the picture;
// Ctrl+wheel steps the zoom around the pointer. Under the pointer it reads out the frame pixel's
// position and colour (PixelReadout).
//
// Everything it paints and reads out comes from its own copy: zoom, scrolling and the readout
// never wait for the streaming thread. A paint touches only the viewport's pixels (the part of the
// frame that is visible), whatever the zoom.
//
// Threads: user-interface thread only.

#include <QFrame>
#include <QImage>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

#include "outputs/bitmap_headers.h"
#include "ui/zoom_view.h"

class QScrollBar;

namespace kadrillo::ui {

// One frame pixel under the pointer: its upright position and its colour.
struct PixelReading {
    int x = 0;
    int y = 0;
    int r = 0;
    int g = 0;
    int b = 0;
    bool operator==(const PixelReading&) const = default;
};

class SPicBox : public QFrame {
    Q_OBJECT

  public:
    explicit SPicBox(QWidget* parent = nullptr);
    ~SPicBox() override;

    // Copies the header, drops the pixels and repaints at once. Returns false (and changes
    // nothing) only for a null header.
    bool SetImageFormat(const outputs::BITMAPINFOHEADER* header);

    // Null `pixels`: drops the copy and repaints at once. Otherwise the first RequiredSize()
    // bytes of `pixels` replace the copy (a new allocation each time), without a repaint; a
    // `size` below RequiredSize() is refused (false) and the old copy stays.
    bool SetImageData(const void* pixels, int size);

    // Width over height of one frame pixel; frames are shown at their display aspect ratio (see
    // DestinationRect). Takes effect with the next paint. 1 (square) until set.
    void SetPixelAspect(double aspect);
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

    // --- zoom and scrolling (they hold across frames; a new format re-centres the picture) ---
    // Shows the picture at `zoom`, keeping the picture point under the pointer where it is (the
    // viewport's centre when the pointer is elsewhere). Repaints at the next idle moment and
    // emits ZoomChanged when the zoom changes.
    void SetZoom(Zoom zoom);
    // One step in (+1) or out (-1) from the scale shown now (StepZoom), around the pointer.
    void StepZoomBy(int direction);
    Zoom CurrentZoom() const { return m_zoom; }
    // Viewport's top-left in picture pixels (0, 0 when the picture fits).
    PicPoint Scroll() const { return m_scroll; }
    void SetScroll(PicPoint scroll);
    // Where the whole picture lies, in this widget's coordinates (it may reach past the box);
    // empty with no frame.
    QRect PictureRect() const;
    // The part of the widget the picture is drawn in: the contents less the scroll bars shown.
    QRect ViewportRect() const;
    QScrollBar* HorizontalBar() const { return m_hbar; }
    QScrollBar* VerticalBar() const { return m_vbar; }

    // --- pixel readout ---
    // The frame pixel at widget point `pos`: nothing off the picture or with no frame.
    std::optional<PixelReading> ReadingAt(QPoint pos) const;
    // The status bar's words for a reading ("x 12, y 34: R 255 G 128 B 0"); empty for none.
    static QString ReadoutText(const std::optional<PixelReading>& reading);

  signals:
    // The pixel under the pointer changed (it moved, the frame or the zoom changed, or it left
    // the picture: then `text` is empty). `text` is ReadoutText of the reading.
    void PixelReadout(const QString& text);
    void ZoomChanged(kadrillo::ui::Zoom zoom);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    Viewport CurrentViewport() const;
    PicRect CurrentRect(const Viewport& v) const;  // in viewport coordinates
    double ShownScale() const;                     // screen pixels per natural-size pixel
    void ZoomAround(Zoom zoom, PicPoint anchor);   // anchor in viewport coordinates
    void LayOutBars();                             // bars shown, placed and set to m_scroll
    void UpdateReadout();
    void UpdateCursor();
    bool Scrollable() const;

    outputs::BITMAPINFOHEADER m_header{};
    std::unique_ptr<std::uint8_t[]> m_pixels;  // RequiredSize() bytes, or null
    double m_pixelAspect = 1.0;
    Zoom m_zoom;
    PicPoint m_scroll;                 // kept clamped by LayOutBars while there is a frame
    bool m_centre = false;             // a new format: its first frame is shown from its centre
    QScrollBar* m_hbar;                // child; shown only when the picture is wider than the box
    QScrollBar* m_vbar;                // child; shown only when it is taller
    std::optional<QPoint> m_pointer;   // over this widget, from the last mouse move
    std::optional<QPoint> m_dragFrom;  // where a drag of the picture began
    PicPoint m_dragScroll;             // the scroll position when it began
    int m_wheelRest = 0;               // Ctrl+wheel's eighths of a degree not yet a step
    QString m_readout;                 // the last text emitted
};

}  // namespace kadrillo::ui
