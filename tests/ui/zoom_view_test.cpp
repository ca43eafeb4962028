// The zoom's geometry as tables: where the picture lies at each zoom and scroll position, the
// viewport the scroll bars leave, the zoom steps, zooming around a point, and the pointer-to-pixel
// mapping.
//
// Rotation never reaches these functions: the decoder turns a rotated stream before its frames
// reach the picture box, and gives the upright pixel's aspect (the stored one inverted by a
// quarter turn). So a portrait phone clip stored 1920x1080 with a quarter turn is a 1080x1920
// frame here, and an anamorphic 720x576 clip with 64:45 pixels turned a quarter is a 576x720 frame
// with 45:64 pixels; the rows below say which ones stand for such streams.

#include "ui/zoom_view.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace kadrillo::ui {

// For gtest's messages (found by argument-dependent lookup, so outside the anonymous namespace).
void PrintTo(const PicRect& r, std::ostream* os) {
    *os << "{" << r.left << "," << r.top << "," << r.right << "," << r.bottom << "}";
}

namespace {

constexpr Zoom kFit{ZoomMode::Fit};
constexpr Zoom kFill{ZoomMode::Fill};
constexpr Zoom Percent(int p) {
    return {ZoomMode::Percent, p};
}

TEST(ZoomRect, PlacesThePictureAtEveryZoom) {
    struct Case {
        const char* what;
        int W, H;
        double par;
        int vw, vh;
        Zoom zoom;
        PicPoint scroll;
        PicRect want;
    } cases[] = {
        // Fit is DestinationRect, whatever the scroll position says.
        {"fit, fits", 320, 240, 1.0, 640, 400, kFit, {50, 50}, {160, 80, 480, 320}},
        {"fit, shrunk", 640, 480, 1.0, 320, 400, kFit, {}, {0, 80, 320, 320}},
        // Fill grows a small frame to the full width (or height), aspect kept.
        {"fill grows", 320, 240, 1.0, 640, 400, kFill, {}, {53, 0, 587, 400}},
        {"fill shrinks like fit", 640, 480, 1.0, 320, 400, kFill, {}, {0, 80, 320, 320}},
        {"fill, equal ratio", 160, 120, 1.0, 640, 480, kFill, {}, {0, 0, 640, 480}},
        // A fixed zoom that fits is centred, the scroll position ignored.
        {"100 % fits", 320, 240, 1.0, 640, 400, Percent(100), {9, 9}, {160, 80, 480, 320}},
        {"200 % fits exactly", 320, 200, 1.0, 640, 400, Percent(200), {5, 5}, {0, 0, 640, 400}},
        // Larger than the viewport: at -scroll, the scroll kept within the picture.
        {"400 % at the top-left", 320, 240, 1.0, 640, 400, Percent(400), {}, {0, 0, 1280, 960}},
        {"400 % scrolled",
         320,
         240,
         1.0,
         640,
         400,
         Percent(400),
         {100, 37},
         {-100, -37, 1180, 923}},
        {"400 % scrolled too far",
         320,
         240,
         1.0,
         640,
         400,
         Percent(400),
         {9999, 9999},
         {-640, -560, 640, 400}},
        {"400 % scrolled back too far",
         320,
         240,
         1.0,
         640,
         400,
         Percent(400),
         {-5, -5},
         {0, 0, 1280, 960}},
        // Larger one way only: scrolled that way, centred the other.
        {"800 % of a strip", 100, 10, 1.0, 640, 400, Percent(800), {60, 60}, {-60, 160, 740, 240}},
        // 4K at 800 %: 30720 x 17280, no overflow, the far corner reachable.
        {"4K at 800 %",
         3840,
         2160,
         1.0,
         1900,
         1000,
         Percent(800),
         {28820, 16280},
         {-28820, -16280, 1900, 1000}},
        // Non-square pixels keep the display shape at every zoom: PAL 4:3 (16:15) is 768x576 at
        // 100 %, anamorphic 16:9 (64:45) 1024x576.
        {"PAL 4:3 at 100 %", 720, 576, 16.0 / 15.0, 800, 600, Percent(100), {}, {16, 12, 784, 588}},
        {"anamorphic at 200 %",
         720,
         576,
         64.0 / 45.0,
         800,
         600,
         Percent(200),
         {},
         {0, 0, 2048, 1152}},
        {"anamorphic, fill", 720, 576, 64.0 / 45.0, 800, 800, kFill, {}, {0, 175, 800, 625}},
        // Tall pixels (1:2) double the height.
        {"tall pixels at 400 %", 100, 50, 0.5, 1000, 1000, Percent(400), {}, {300, 300, 700, 700}},
        // A portrait clip turned upright by the decoder (stored 1920x1080, a quarter turn).
        {"portrait, fit", 1080, 1920, 1.0, 640, 480, kFit, {}, {185, 0, 455, 480}},
        {"portrait at 100 %",
         1080,
         1920,
         1.0,
         640,
         480,
         Percent(100),
         {220, 720},
         {-220, -720, 860, 1200}},
        // Anamorphic turned a quarter: 576x720 with 45:64 pixels, shown 576x1024.
        {"anamorphic turned, 100 %",
         576,
         720,
         45.0 / 64.0,
         1000,
         1100,
         Percent(100),
         {},
         {212, 38, 788, 1062}},
        // Nothing to draw.
        {"no frame", 0, 0, 1.0, 640, 480, Percent(400), {}, {}},
        {"no viewport", 320, 240, 1.0, 0, 480, Percent(400), {}, {}},
        {"no viewport, fill", 320, 240, 1.0, 640, 0, kFill, {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZoomRect(c.W, c.H, c.vw, c.vh, c.par, c.zoom, c.scroll), c.want) << c.what;
    }
}

TEST(ZoomedSize, IsTheDisplayShapeTimesTheZoom) {
    struct Case {
        int W, H;
        double par;
        int percent;
        PicSize want;
    } cases[] = {
        {176, 144, 1.0, 400, {704, 576}},
        {176, 144, 16.0 / 11.0, 100, {256, 144}},  // the test media's anamorphic clip
        {176, 144, 16.0 / 11.0, 800, {2048, 1152}},
        {144, 176, 11.0 / 16.0, 200, {288, 512}},  // the same turned a quarter
        {3840, 2160, 1.0, 800, {30720, 17280}},
        {0, 144, 1.0, 100, {}},
        {176, 144, 1.0, 0, {}},
        {100000000, 1, 1.0, 800, {}},  // past 1e8 a side
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZoomedSize(c.W, c.H, c.par, c.percent), c.want)
            << c.W << "x" << c.H << " at " << c.percent << " %";
    }
}

TEST(ViewportFor, ScrollBarsTakeTheirRoomOnlyWhenThePictureIsLarger) {
    struct Case {
        const char* what;
        PicSize picture;
        int cw, ch;
        Viewport want;
    } cases[] = {
        {"fit or fill", {}, 640, 480, {640, 480, false, false}},
        {"fits", {640, 480}, 640, 480, {640, 480, false, false}},
        {"wider", {641, 300}, 640, 480, {640, 464, true, false}},
        {"taller", {300, 481}, 640, 480, {624, 480, false, true}},
        {"both", {2000, 2000}, 640, 480, {624, 464, true, true}},
        // The horizontal bar makes it too tall as well, and the vertical one then stays.
        {"one bar brings the other", {700, 470}, 640, 480, {624, 464, true, true}},
        {"width only, fits under the bar", {700, 464}, 640, 480, {640, 464, true, false}},
        {"box smaller than a bar", {100, 100}, 10, 10, {0, 0, true, true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ViewportFor(c.picture, c.cw, c.ch, 16), c.want) << c.what;
    }
}

TEST(StepZoom, GoesThroughTheFixedScalesAndOutToFit) {
    struct Case {
        const char* what;
        Zoom current;
        double scale, fit;
        int direction;
        Zoom want;
    } cases[] = {
        {"in from a shrunk fit", kFit, 0.35, 0.35, +1, Percent(100)},
        {"in from fit at natural size", kFit, 1.0, 1.0, +1, Percent(200)},
        {"in", Percent(200), 2.0, 0.5, +1, Percent(400)},
        {"in, rounding", Percent(200), 2.0000000001, 0.5, +1, Percent(400)},
        {"in at the top", Percent(800), 8.0, 0.5, +1, Percent(800)},
        {"in from fill between scales", kFill, 2.3, 1.0, +1, Percent(400)},
        {"in from fill beyond 800 %", kFill, 9.5, 1.0, +1, kFill},
        {"out", Percent(400), 4.0, 0.5, -1, Percent(200)},
        {"out to 100 %", Percent(200), 2.0, 0.5, -1, Percent(100)},
        {"out below the last scale", Percent(100), 1.0, 0.5, -1, kFit},
        {"out to a scale fit would not reach", Percent(400), 4.0, 2.5, -1, kFit},
        {"out from fill", kFill, 2.3, 1.0, -1, Percent(200)},
        {"out from fit", kFit, 0.35, 0.35, -1, kFit},
        {"no direction", Percent(400), 4.0, 0.5, 0, Percent(400)},
    };
    for (const Case& c : cases) {
        const Zoom z = StepZoom(c.current, c.scale, c.fit, c.direction);
        EXPECT_TRUE(z == c.want) << c.what << ": mode " << static_cast<int>(z.mode) << " "
                                 << z.percent;
    }
}

// The frame pixel under the anchor before a zoom is the one under it after, unless the scroll
// position had to be clamped.
TEST(ScrollAround, KeepsThePixelUnderTheAnchor) {
    struct Case {
        const char* what;
        int W, H;
        double par;
        int vw, vh;
        Zoom from;
        PicPoint scroll;
        Zoom to;
        PicPoint anchor;
        PicPoint want;  // the scroll position after
    } cases[] = {
        // 320x240 shown at natural size (160,120)-(480,360) in 640x480; the pointer on pixel
        // (100, 60) at (260, 180), its centre 100.5 and 60.5 pixels into the picture: at 400 %
        // that point is 402 and 242 pixels in, and goes under the anchor's centre (260.5, 180.5).
        {"fit to 400 %", 320, 240, 1.0, 640, 480, kFit, {}, Percent(400), {260, 180}, {142, 62}},
        {"400 % to 800 %",
         320,
         240,
         1.0,
         640,
         480,
         Percent(400),
         {142, 62},
         Percent(800),
         {260, 180},
         {545, 305}},
        {"800 % back to 200 %",
         320,
         240,
         1.0,
         640,
         480,
         Percent(800),
         {545, 305},
         Percent(200),
         {260, 180},
         {0, 0}},  // 640x480: fits, nothing to scroll
        // Near a corner the picture cannot scroll past its edge: clamped.
        {"at the corner", 320, 240, 1.0, 640, 480, kFit, {}, Percent(800), {165, 125}, {0, 0}},
        {"far corner", 320, 240, 1.0, 640, 480, kFit, {}, Percent(800), {479, 359}, {1920, 1440}},
        // Anamorphic 16:11 (176x144 shown 256x144) in 256x144: pixel (88, 72) under the centre.
        {"anamorphic",
         176,
         144,
         16.0 / 11.0,
         256,
         144,
         kFit,
         {},
         Percent(400),
         {128, 72},
         {386, 218}},
        // A portrait clip, upright (1080x1920), 100 % from fit in 640x480 (270x480 at 185): the
        // pixel under the anchor's centre when shrunk, (542, 962), stays under it.
        {"portrait", 1080, 1920, 1.0, 640, 480, kFit, {}, Percent(100), {320, 240}, {222, 722}},
    };
    for (const Case& c : cases) {
        const PicRect before = ZoomRect(c.W, c.H, c.vw, c.vh, c.par, c.from, c.scroll);
        const PicSize size = ZoomedSize(c.W, c.H, c.par, c.to.percent);
        const PicPoint scroll = ScrollAround(before, size, c.vw, c.vh, c.anchor);
        EXPECT_EQ(scroll, c.want) << c.what << ": " << scroll.x << "," << scroll.y;
        const PicRect after = ZoomRect(c.W, c.H, c.vw, c.vh, c.par, c.to, scroll);
        const bool clamped = scroll.x == 0 || scroll.y == 0 || scroll.x == size.width - c.vw ||
                             scroll.y == size.height - c.vh;
        if (!clamped) {
            EXPECT_EQ(PixelAt(after, c.W, c.H, c.anchor), PixelAt(before, c.W, c.H, c.anchor))
                << c.what;
        }
    }
    // Nothing shown before (no frame yet): the centre.
    EXPECT_EQ(ScrollAround({}, {1280, 960}, 640, 480, {10, 10}), (PicPoint{320, 240}));
}

TEST(PixelAt, MapsTheScreenPixelToTheFramePixelItShows) {
    using P = std::optional<PicPoint>;
    struct Case {
        const char* what;
        int W, H;
        double par;
        int vw, vh;
        Zoom zoom;
        PicPoint scroll;
        PicPoint point;
        P want;
    } cases[] = {
        // Natural size at (160, 120): one to one.
        {"fit, first pixel", 320, 240, 1.0, 640, 480, kFit, {}, {160, 120}, PicPoint{0, 0}},
        {"fit, last pixel", 320, 240, 1.0, 640, 480, kFit, {}, {479, 359}, PicPoint{319, 239}},
        {"fit, left of it", 320, 240, 1.0, 640, 480, kFit, {}, {159, 200}, P{}},
        {"fit, below it", 320, 240, 1.0, 640, 480, kFit, {}, {200, 360}, P{}},
        // 400 %: four screen pixels a frame pixel, from the scroll position.
        {"400 %, square's first",
         320,
         240,
         1.0,
         640,
         480,
         Percent(400),
         {100, 40},
         {0, 0},
         PicPoint{25, 10}},
        {"400 %, square's last",
         320,
         240,
         1.0,
         640,
         480,
         Percent(400),
         {100, 40},
         {3, 3},
         PicPoint{25, 10}},
        {"400 %, next square",
         320,
         240,
         1.0,
         640,
         480,
         Percent(400),
         {100, 40},
         {4, 3},
         PicPoint{26, 10}},
        {"800 %, far corner",
         320,
         240,
         1.0,
         640,
         480,
         Percent(800),
         {9999, 9999},
         {639, 479},
         PicPoint{319, 239}},
        // Shrunk (640x480 in 320x240): every other pixel, the one under each screen pixel's
        // centre.
        {"shrunk", 640, 480, 1.0, 320, 240, kFit, {}, {10, 7}, PicPoint{21, 15}},
        // Anamorphic 16:11 at 100 %: 176 frame pixels across 256 screen pixels.
        {"anamorphic, x stretched",
         176,
         144,
         16.0 / 11.0,
         256,
         144,
         Percent(100),
         {},
         {255, 143},
         PicPoint{175, 143}},
        {"anamorphic, middle",
         176,
         144,
         16.0 / 11.0,
         256,
         144,
         Percent(100),
         {},
         {128, 72},
         PicPoint{88, 72}},
        // Tall pixels (1:2) at 200 %: 100x50 drawn 200x200, four rows a frame row.
        {"tall pixels", 100, 50, 0.5, 200, 200, Percent(200), {}, {3, 7}, PicPoint{1, 1}},
        // A portrait clip, upright: x along its 1080 columns, y down its 1920 rows.
        {"portrait at 100 %",
         1080,
         1920,
         1.0,
         640,
         480,
         Percent(100),
         {220, 720},
         {0, 479},
         PicPoint{220, 1199}},
        // Anamorphic turned a quarter (576x720, 45:64): rows stretched, not columns.
        {"anamorphic turned",
         576,
         720,
         45.0 / 64.0,
         576,
         1024,
         Percent(100),
         {},
         {575, 1023},
         PicPoint{575, 719}},
        {"anamorphic turned, row",
         576,
         720,
         45.0 / 64.0,
         576,
         1024,
         Percent(100),
         {},
         {0, 512},
         PicPoint{0, 360}},
        {"no frame", 0, 0, 1.0, 640, 480, kFit, {}, {0, 0}, P{}},
    };
    for (const Case& c : cases) {
        const PicRect r = ZoomRect(c.W, c.H, c.vw, c.vh, c.par, c.zoom, c.scroll);
        const P got = PixelAt(r, c.W, c.H, c.point);
        EXPECT_EQ(got, c.want) << c.what << ": got "
                               << (got ? std::to_string(got->x) + "," + std::to_string(got->y)
                                       : std::string("nothing"));
    }
}

// SourceIndex covers every frame pixel once when the picture is drawn larger, and never reaches
// past the frame at any size.
TEST(SourceIndex, StaysInTheFrameAndMissesNoPixelWhenEnlarged) {
    for (const auto& [shown, frame] : {std::pair{1280, 320},
                                       {256, 176},
                                       {1152, 144},
                                       {7, 7},
                                       {30720, 3840},
                                       {20, 30},
                                       {1, 1000}}) {
        int last = -1;
        for (int i = 0; i < shown; ++i) {
            const int s = SourceIndex(i, shown, frame);
            ASSERT_GE(s, 0);
            ASSERT_LT(s, frame);
            ASSERT_GE(s, last) << "goes back at " << i;
            if (shown >= frame) {
                ASSERT_LE(s, last + 1) << "skips a pixel at " << i << " of " << shown;
            }
            last = s;
        }
        if (shown >= frame) {
            EXPECT_EQ(last, frame - 1) << shown << " for " << frame;
        }
    }
}

}  // namespace
}  // namespace kadrillo::ui
