#pragma once
// Where a frame is drawn inside the picture box: a pure function of the frame's size and the
// box's client size, kept apart from the widget so that it can be checked case by case.

namespace kadrillo::ui {

// A rectangle by its edges; `right` and `bottom` are exclusive.
struct PicRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool isEmpty() const { return right <= left || bottom <= top; }
    bool operator==(const PicRect&) const = default;
};

struct PicSize {
    int width = 0;
    int height = 0;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    bool operator==(const PicSize&) const = default;
};

// The shape a W x H frame is shown in at its natural size: W x H for square pixels; for
// non-square pixels (`pixelAspect` = a pixel's width over its height, not 1) W * pixelAspect x H
// when that is wider, W x H / pixelAspect when narrower (so no stored pixel is lost), rounded.
// Empty for a frame with no pixels or a ratio no real stream has; zero, negative and
// non-finite ratios count as square.
PicSize DisplaySize(int W, int H, double pixelAspect = 1.0);

// The destination of a W x H frame in a cw x ch client area.
// - It fits (W <= cw and H <= ch): natural size, centred.
// - It does not: scaled to the full width or the full height, keeping the frame's aspect ratio
//   and centred the other way. The frame's aspect H/W is compared with the area's ch/cw; a
//   taller frame fills the height, any other (equal ratios, or an area with no size) the width.
// Frames with no pixels, and areas with no size, give an empty rectangle (nothing is drawn).
// Non-square pixels: the frame is first taken at its DisplaySize, then placed as above.
PicRect DestinationRect(int W, int H, int cw, int ch, double pixelAspect = 1.0);

// The same frame scaled up or down to the area whatever its size: DestinationRect's rule for a
// frame that does not fit, applied to every frame (a small frame grows to the full width or the
// full height). Display shape and empty cases as DestinationRect.
PicRect FillRect(int W, int H, int cw, int ch, double pixelAspect = 1.0);

}  // namespace kadrillo::ui
