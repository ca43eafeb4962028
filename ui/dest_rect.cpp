/*
 * Works out, from sizes alone, the rectangle a frame takes in an area. The public functions reject
 * sizes that are not positive, which the later divisions rely on, and then let DisplayShape
 * replace W and H by the square-pixel shape. DestinationRect keeps that shape if it fits and
 * otherwise calls ScaledToArea, where FillRect goes straight away.
 */
#include "ui/dest_rect.h"

#include <algorithm>
#include <cmath>

namespace kadrillo::ui {

namespace {

// DisplaySize in place; false for a ratio no real stream has.
bool DisplayShape(int& W, int& H, double pixelAspect) {
    if (pixelAspect > 0 && std::isfinite(pixelAspect) && pixelAspect != 1.0) {
        const double w = pixelAspect > 1 ? W * pixelAspect : W;
        const double h = pixelAspect > 1 ? H : H / pixelAspect;
        // Tested while still a double, so the casts to int below cannot overflow; an infinite
        // product fails the test too.
        if (!(w < 1e8 && h < 1e8)) {
            return false;
        }
        W = std::max(1, static_cast<int>(std::lround(w)));
        H = std::max(1, static_cast<int>(std::lround(h)));
    }
    return true;
}

// A W x H shape scaled to the full width or the full height of cw x ch, centred the other way.
PicRect ScaledToArea(int W, int H, int cw, int ch) {
    const double a = static_cast<double>(H) / static_cast<double>(W);
    const double area = static_cast<double>(ch) / static_cast<double>(cw);
    if (a > area) {
        // The width is truncated and the right edge mirrors the left margin, so an odd remainder
        // makes the result one wider: 320x240 in 640x400 gives sw 533, x0 53 and right 587, which
        // is 534 across.
        const int sw = static_cast<int>(
            std::trunc(static_cast<double>(W) / static_cast<double>(H) * static_cast<double>(ch)));
        const int x0 = (cw - sw) / 2;
        return {x0, 0, cw - x0, ch};
    }
    const int sh = static_cast<int>(std::trunc(static_cast<double>(cw) * a));
    const int y0 = (ch - sh) / 2;
    return {0, y0, cw, ch - y0};
}

}  // namespace

PicRect DestinationRect(int W, int H, int cw, int ch, double pixelAspect) {
    if (W <= 0 || H <= 0 || cw <= 0 || ch <= 0 || !DisplayShape(W, H, pixelAspect)) {
        return {};
    }
    if (W <= cw && H <= ch) {
        const int x0 = (cw - W) / 2;
        const int y0 = (ch - H) / 2;
        return {x0, y0, x0 + W, y0 + H};
    }
    return ScaledToArea(W, H, cw, ch);
}

PicSize DisplaySize(int W, int H, double pixelAspect) {
    if (W <= 0 || H <= 0 || !DisplayShape(W, H, pixelAspect)) {
        return {};
    }
    return {W, H};
}

PicRect FillRect(int W, int H, int cw, int ch, double pixelAspect) {
    if (W <= 0 || H <= 0 || cw <= 0 || ch <= 0 || !DisplayShape(W, H, pixelAspect)) {
        return {};
    }
    return ScaledToArea(W, H, cw, ch);
}

}  // namespace kadrillo::ui
