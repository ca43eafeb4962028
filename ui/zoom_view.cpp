#include "ui/zoom_view.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace kadrillo::ui {

namespace {

// One axis of a Percent picture: its first viewport pixel. Centred when it fits, else at
// -scroll with the scroll kept within the picture.
int AxisStart(int picture, int viewport, int scroll) {
    if (picture <= viewport) {
        return (viewport - picture) / 2;
    }
    return -std::clamp(scroll, 0, picture - viewport);
}

// Scales compared with a little room for rounding: 2.0000000001 is 200 %.
constexpr double kSlack = 1e-6;

}  // namespace

PicSize ZoomedSize(int W, int H, double pixelAspect, int percent) {
    const PicSize natural = DisplaySize(W, H, pixelAspect);
    if (natural.isEmpty() || percent <= 0) {
        return {};
    }
    const double w = std::round(natural.width * (percent / 100.0));
    const double h = std::round(natural.height * (percent / 100.0));
    if (!(w >= 1 && h >= 1 && w < 1e8 && h < 1e8)) {
        return {};
    }
    return {static_cast<int>(w), static_cast<int>(h)};
}

Viewport ViewportFor(PicSize picture, int cw, int ch, int bar) {
    Viewport v{std::max(0, cw), std::max(0, ch), false, false};
    if (picture.isEmpty()) {
        return v;
    }
    // Twice: a bar taken off one way can make the picture too large the other way.
    for (int pass = 0; pass < 2; ++pass) {
        v.hbar = picture.width > v.width;
        v.vbar = picture.height > v.height;
        v.width = std::max(0, cw - (v.vbar ? bar : 0));
        v.height = std::max(0, ch - (v.hbar ? bar : 0));
    }
    return v;
}

PicPoint ClampScroll(PicSize picture, int vw, int vh, PicPoint scroll) {
    return {std::clamp(scroll.x, 0, std::max(0, picture.width - vw)),
            std::clamp(scroll.y, 0, std::max(0, picture.height - vh))};
}

PicRect ZoomRect(int W, int H, int vw, int vh, double pixelAspect, Zoom zoom, PicPoint scroll) {
    switch (zoom.mode) {
        case ZoomMode::Fit:
            return DestinationRect(W, H, vw, vh, pixelAspect);
        case ZoomMode::Fill:
            return FillRect(W, H, vw, vh, pixelAspect);
        case ZoomMode::Percent:
            break;
    }
    const PicSize size = ZoomedSize(W, H, pixelAspect, zoom.percent);
    if (size.isEmpty() || vw <= 0 || vh <= 0) {
        return {};
    }
    const int left = AxisStart(size.width, vw, scroll.x);
    const int top = AxisStart(size.height, vh, scroll.y);
    return {left, top, left + size.width, top + size.height};
}

Zoom StepZoom(Zoom current, double scale, double fitScale, int direction) {
    if (direction > 0) {
        for (int p : kZoomPercents) {
            if (p / 100.0 > scale * (1 + kSlack)) {
                return {ZoomMode::Percent, p};
            }
        }
        return current;
    }
    if (direction < 0) {
        for (auto it = std::rbegin(kZoomPercents); it != std::rend(kZoomPercents); ++it) {
            const double s = *it / 100.0;
            if (s < scale * (1 - kSlack)) {
                return s > fitScale * (1 + kSlack) ? Zoom{ZoomMode::Percent, *it} : Zoom{};
            }
        }
        return Zoom{};
    }
    return current;
}

PicPoint ScrollAround(PicRect from, PicSize to, int vw, int vh, PicPoint anchor) {
    if (from.isEmpty()) {
        return ClampScroll(to, vw, vh, {(to.width - vw) / 2, (to.height - vh) / 2});
    }
    // The place of the anchor pixel's centre along the picture now, as a fraction (outside 0..1
    // off the picture), put under that centre again at the new size. The centre, because the
    // frame pixel a screen pixel shows is the one under its centre (SourceIndex).
    const double ax = anchor.x + 0.5;
    const double ay = anchor.y + 0.5;
    const double fx = (ax - from.left) / static_cast<double>(from.width());
    const double fy = (ay - from.top) / static_cast<double>(from.height());
    const double x = fx * to.width - ax;
    const double y = fy * to.height - ay;
    const auto toInt = [](double v) {
        return static_cast<int>(std::clamp(std::lround(v), -(1L << 30), 1L << 30));
    };
    return ClampScroll(to, vw, vh, {toInt(x), toInt(y)});
}

int SourceIndex(int offset, int shownLength, int frameLength) {
    // floor((offset + 1/2) * frameLength / shownLength), in integers.
    const std::int64_t i = (2 * static_cast<std::int64_t>(offset) + 1) * frameLength /
                           (2 * static_cast<std::int64_t>(shownLength));
    return static_cast<int>(std::clamp<std::int64_t>(i, 0, frameLength - 1));
}

std::optional<PicPoint> PixelAt(PicRect picture, int W, int H, PicPoint point) {
    if (picture.isEmpty() || W <= 0 || H <= 0 || point.x < picture.left ||
        point.x >= picture.right || point.y < picture.top || point.y >= picture.bottom) {
        return std::nullopt;
    }
    return PicPoint{SourceIndex(point.x - picture.left, picture.width(), W),
                    SourceIndex(point.y - picture.top, picture.height(), H)};
}

}  // namespace kadrillo::ui
