#include "decode/orientation.h"

#include <cmath>

extern "C" {
#include <libavutil/display.h>
}

namespace kadrillo::decode {

int Orientation::rotation() const {
    // transpose, flipX, flipY -> clockwise turn (after the mirror, when mirrored()).
    if (!transpose) {
        return flipY ? 180 : 0;
    }
    return flipX ? 90 : 270;
}

bool Orientation::mirrored() const {
    // An odd number of reflections: a plain flip, or a transpose (itself a reflection) with
    // flips that add up to a turn by 180 degrees or none.
    return transpose ? flipX == flipY : flipX != flipY;
}

Orientation orientationFromDisplayMatrix(const std::int32_t* matrix) {
    Orientation o;
    if (!matrix) {
        return o;
    }
    // Clockwise degrees in [0, 360); NaN for a degenerate matrix (no case below matches).
    double theta = -std::round(av_display_rotation_get(matrix));
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    if (std::fabs(theta - 90) < 1.0) {
        o.transpose = true;
        o.flipX = !(matrix[3] > 0);  // turned clockwise, or transposed only
    } else if (std::fabs(theta - 180) < 1.0) {
        o.flipX = matrix[0] < 0;
        o.flipY = matrix[4] < 0;
    } else if (std::fabs(theta - 270) < 1.0) {
        o.transpose = true;
        o.flipX = matrix[3] < 0;  // transposed and mirrored both ways, or turned anticlockwise
        o.flipY = true;
    } else if (std::fabs(theta) < 1.0) {
        o.flipY = matrix[4] < 0;
    }
    return o;
}

}  // namespace kadrillo::decode
