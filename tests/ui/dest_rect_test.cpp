#include "ui/dest_rect.h"

#include <gtest/gtest.h>

namespace kadrillo::ui {
namespace {

struct Case {
    int W, H, cw, ch;
    PicRect want;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.W << "x" << c.H << " in " << c.cw << "x" << c.ch;
}

class DestinationRectTest : public ::testing::TestWithParam<Case> {};

TEST_P(DestinationRectTest, PlacesTheFrame) {
    const Case& c = GetParam();
    const PicRect r = DestinationRect(c.W, c.H, c.cw, c.ch);
    EXPECT_EQ(r.left, c.want.left);
    EXPECT_EQ(r.top, c.want.top);
    EXPECT_EQ(r.right, c.want.right);
    EXPECT_EQ(r.bottom, c.want.bottom);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DestinationRectTest,
    ::testing::Values(
        // Natural size, centred.
        Case{320, 240, 640, 400, {160, 80, 480, 320}}, Case{640, 480, 640, 480, {0, 0, 640, 480}},
        Case{3, 3, 4, 4, {0, 0, 3, 3}},  // odd margins round down on the left/top
        // Wider than the area: full width, letterboxed.
        Case{640, 480, 320, 400, {0, 80, 320, 320}},
        // Taller (relative to the area): full height, pillarboxed.
        Case{640, 480, 800, 300, {200, 0, 600, 300}},
        // Equal ratios take the full-width branch.
        Case{640, 480, 320, 240, {0, 0, 320, 240}},
        // Truncation of the scaled side, then the centring of what is left.
        Case{720, 576, 500, 300, {62, 0, 438, 300}}, Case{352, 288, 351, 500, {0, 106, 351, 394}},
        // Two pixels too wide is already scaled: 478 rows, one grey row above and below.
        Case{642, 480, 640, 480, {0, 1, 640, 479}}));

// Non-square pixels: the frame is shown at its display aspect ratio, never losing a stored pixel.
TEST(DestinationRect, NonSquarePixelsTakeTheDisplayShape) {
    struct Aspect {
        int W, H, cw, ch;
        double par;
        PicRect want;
    } cases[] = {
        // PAL 4:3 (pixels 16:15): 720x576 is shown 768x576, natural size when it fits ...
        {720, 576, 800, 600, 16.0 / 15.0, {16, 12, 784, 588}},
        // ... and letterboxed at 4:3 when it does not (640x480 exactly).
        {720, 576, 640, 480, 16.0 / 15.0, {0, 0, 640, 480}},
        // Anamorphic 16:9 in 720x576 (pixels 64:45): 1024x576 into 640x480 gives 640x360.
        {720, 576, 640, 480, 64.0 / 45.0, {0, 60, 640, 420}},
        // Tall pixels (1:2) double the height: 100x50 is shown 100x100.
        {100, 50, 200, 200, 0.5, {50, 50, 150, 150}},
        // Square, zero and nonsense ratios change nothing.
        {100, 50, 200, 200, 1.0, {50, 75, 150, 125}},
        {100, 50, 200, 200, 0.0, {50, 75, 150, 125}},
    };
    for (const Aspect& c : cases) {
        EXPECT_EQ(DestinationRect(c.W, c.H, c.cw, c.ch, c.par), c.want)
            << c.W << "x" << c.H << " at " << c.par << " in " << c.cw << "x" << c.ch;
    }
}

TEST(DestinationRect, NothingToDrawGivesAnEmptyRectangle) {
    const int sizes[][4] = {
        {640, 480, 0, 0},   {640, 480, 0, 300}, {640, 480, 300, 0},
        {0, 480, 640, 480}, {640, 0, 640, 480}, {640, 480, -5, 10},
    };
    for (const auto& s : sizes) {
        const PicRect r = DestinationRect(s[0], s[1], s[2], s[3]);
        EXPECT_TRUE(r.isEmpty()) << s[0] << "x" << s[1] << " in " << s[2] << "x" << s[3];
    }
}

}  // namespace
}  // namespace kadrillo::ui
