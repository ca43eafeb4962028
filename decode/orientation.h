#pragma once
// How a stored frame is turned to be shown upright, from the stream's display matrix. Plain data;
// any thread.

#include <cstdint>

namespace kadrillo::decode {

// A turn by a multiple of 90 degrees, possibly mirrored, as three steps applied in this order to
// the stored picture: swap rows and columns, then mirror left-right, then turn upside down.
struct Orientation {
    bool transpose = false;
    bool flipX = false;
    bool flipY = false;

    bool identity() const { return !transpose && !flipX && !flipY; }
    // The same turn said the way people say it: clockwise degrees (0, 90, 180, 270) after an
    // optional left-right mirror of the stored picture.
    int rotation() const;
    bool mirrored() const;
    bool operator==(const Orientation&) const = default;
};

// The turn a display matrix (FFmpeg's layout: 3x3, 16.16 fixed point for the 2x2 part) asks
// for, decided as the ffmpeg command line decides it, so frames match its decode. Null (no
// matrix), or a turn that is not a multiple of 90 degrees, gives the identity.
Orientation orientationFromDisplayMatrix(const std::int32_t* matrix);

}  // namespace kadrillo::decode
