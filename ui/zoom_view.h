#pragma once
// The picture box's zoom as pure functions of sizes: where the frame lies at each zoom and
// scroll position, how much of the box the scroll bars leave, which zoom a step in or out
// reaches, where the picture must scroll to keep a point under the pointer, and which frame pixel
// a point of the box shows. The widget only calls them.
//
// The frames that reach the picture box are already upright: the decoder turns a rotated stream
// (a phone's portrait video, stored 1920x1080 with a quarter turn, arrives 1080x1920) and gives
// the aspect of the upright pixel (its width and height swapped with the turn). W x H and
// `pixelAspect` here are always those of the picture as it is shown, and the pixel coordinates
// these functions give are the upright picture's, x to the right and y down from its top-left.

#include <optional>

#include "ui/dest_rect.h"

namespace kadrillo::ui {

enum class ZoomMode {
    Fit,      // DestinationRect: natural size, shrunk to fit the box (the default)
    Fill,     // FillRect: scaled up or down to the box, aspect kept
    Percent,  // a fixed scale of the natural size, scrolled when larger than the box
};

struct Zoom {
    ZoomMode mode = ZoomMode::Fit;
    int percent = 100;  // Percent only: one of kZoomPercents

    bool operator==(const Zoom& o) const {
        return mode == o.mode && (mode != ZoomMode::Percent || percent == o.percent);
    }
};

// The fixed scales, smallest first: at each one a frame pixel is a whole number of screen pixels
// square (for square pixels).
inline constexpr int kZoomPercents[] = {100, 200, 400, 800};

struct PicPoint {
    int x = 0;
    int y = 0;
    bool operator==(const PicPoint&) const = default;
};

// The whole picture at `percent` of its DisplaySize, rounded; empty when there is nothing to
// draw or the size would pass 1e8 pixels a side.
PicSize ZoomedSize(int W, int H, double pixelAspect, int percent);

// The part of a cw x ch box the picture is drawn in, and the scroll bars beside it. A picture
// larger than the box one way takes a bar of `bar` pixels off the other way (the horizontal bar
// along the bottom, the vertical one down the right), which may make it larger the other way too.
// Fit and Fill (an empty `picture`) always fit: the whole box, no bars.
struct Viewport {
    int width = 0;
    int height = 0;
    bool hbar = false;
    bool vbar = false;
    bool operator==(const Viewport&) const = default;
};
Viewport ViewportFor(PicSize picture, int cw, int ch, int bar);

// The scroll position (the viewport's top-left in picture pixels) kept within 0 .. picture -
// viewport on each axis; 0 on an axis where the picture fits.
PicPoint ClampScroll(PicSize picture, int vw, int vh, PicPoint scroll);

// Where the whole W x H frame lies in a vw x vh viewport, in viewport pixels (it may reach past
// the viewport's edges): Fit and Fill as DestinationRect and FillRect; Percent at ZoomedSize,
// centred on an axis where it fits and at -scroll (clamped) on an axis where it does not.
PicRect ZoomRect(int W, int H, int vw, int vh, double pixelAspect, Zoom zoom, PicPoint scroll);

// The zoom one step in (`direction` > 0) or out (< 0) from a picture shown at `scale` (screen
// pixels per pixel of its DisplaySize) where Fit would show it at `fitScale`: in, the smallest
// fixed percent above `scale` (at 800 % and beyond it stays at `current`); out, the largest
// fixed percent below `scale` that is still above `fitScale`, else Fit.
Zoom StepZoom(Zoom current, double scale, double fitScale, int direction);

// The scroll position that keeps the picture point under `anchor` (viewport pixels) where it is
// when the picture now at `from` (ZoomRect) is shown at `to` instead; clamped. An empty `from`
// (nothing shown yet) centres the picture.
PicPoint ScrollAround(PicRect from, PicSize to, int vw, int vh, PicPoint anchor);

// Which of `frameLength` frame pixels the screen pixel `offset` pixels into a picture drawn
// `shownLength` pixels long shows: the one under the screen pixel's centre, so that painting and
// the pixel readout agree to the pixel. `offset` must be in 0 .. shownLength - 1.
int SourceIndex(int offset, int shownLength, int frameLength);

// The frame pixel (upright x, y) under viewport point `point` for a W x H frame drawn at
// `picture`; nothing when the point is off the picture.
std::optional<PicPoint> PixelAt(PicRect picture, int W, int H, PicPoint point);

}  // namespace kadrillo::ui
