// The converter on frames whose colour tags a damaged stream left outside their enumerations: they
// count as unspecified (found by fuzzing: loading such a tag as its enum type is undefined). And
// the turning of planes, strip by strip, against a sample-by-sample turn, on sizes that leave
// partial blocks and odd chroma planes.

#include "decode/frame_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kadrillo::decode {
namespace {

// The frame is plain grey with valid sizes and format, so the two tags are the only odd thing
// about it; the conversion must still succeed and give what an untagged frame gives.
TEST(FrameConverter, ColourTagsOutsideTheirEnumerationsCountAsUnspecified) {
    FramePtr frame(av_frame_alloc());
    ASSERT_TRUE(frame);
    frame->width = 16;
    frame->height = 8;
    frame->format = AV_PIX_FMT_YUV420P;
    ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? 8 : 4;
        // The fill covers the whole line size, padding included, so a scaler reading past the 16
        // visible samples still sees grey.
        std::memset(frame->data[plane], 128,
                    static_cast<std::size_t>(frame->linesize[plane]) * rows);
    }
    const int badSpace = 124;
    const int badRange = 77;
    // The numbers are copied over the fields as raw bytes. Casting 124 to the enum type and
    // assigning it would put the undefined behaviour into the test itself.
    std::memcpy(&frame->colorspace, &badSpace, sizeof badSpace);
    std::memcpy(&frame->color_range, &badRange, sizeof badRange);

    FrameConverter converter(16, 8);
    std::vector<std::uint8_t> out;
    std::string error;
    ASSERT_TRUE(converter.convert(frame.get(), out, error)) << error;
    ASSERT_EQ(out.size(), static_cast<std::size_t>(paddedRowBytes(16) * 8));
    // Mid grey, as an untagged limited-range frame converts: every channel alike.
    for (std::size_t i = 0; i + 2 < 16 * 3; i += 3) {
        // The loop covers the first 48 bytes, which are the 16 pixels of one stored row. Chroma
        // 128 is neutral, so blue, green and red must agree exactly.
        EXPECT_EQ(out[i], out[i + 1]);
        EXPECT_EQ(out[i], out[i + 2]);
        // Limited-range luma 128 expands to (128 - 16) * 255 / 219, about 130.4; the tolerance
        // leaves room for the scaler's rounding.
        EXPECT_NEAR(out[i], 130, 2);
    }
}

// The stored sample that upright sample (x, y) of a plane shows (the definition of a turn).
int storedSample(const AVFrame* f, int plane, int bytes, int uw, int uh, Orientation o, int x,
                 int y, int byte) {
    // The flips act on upright coordinates and the transpose comes after them; swapping the two
    // steps would describe another turn. With transpose and flipX on a 37x23 stored plane, uw is
    // 23 and uh is 37: upright (0, 0) gives u = 22, v = 0, so it shows stored column 0 of row 22,
    // the bottom left sample.
    const int u = o.flipX ? uw - 1 - x : x;
    const int v = o.flipY ? uh - 1 - y : y;
    const int sx = o.transpose ? v : u;
    const int sy = o.transpose ? u : v;
    return f->data[plane][static_cast<std::ptrdiff_t>(sy) * f->linesize[plane] + sx * bytes + byte];
}

// Each format, size and orientation is turned in strips by turnRows, then compared byte by byte
// with storedSample, which works out one sample at a time and shares no code with the block-wise
// turn.
TEST(TurnRows, EveryOrientationAndPixelFormatMatchesTheTurnSampleBySample) {
    struct Format {
        AVPixelFormat format;
        // What moves as one unit within a plane. NV12's second plane holds pairs of chroma bytes,
        // so its unit is 2 bytes and a turn must keep each pair in order.
        int bytes[3];  // per plane
        int shift[3];  // log2 subsampling of planes 1 and 2 (both ways)
        int planes;
    } formats[] = {
        {AV_PIX_FMT_YUV420P, {1, 1, 1}, {0, 1, 1}, 3},
        {AV_PIX_FMT_YUV420P10LE, {2, 2, 2}, {0, 1, 1}, 3},
        {AV_PIX_FMT_NV12, {1, 2, 0}, {0, 1, 0}, 2},
        {AV_PIX_FMT_BGR24, {3, 0, 0}, {0, 0, 0}, 1},
    };
    // As upright heights these end in strips of different lengths: 37 is 16 + 16 + 5, 23 is 16 +
    // 7, 48 divides evenly, and 17 leaves a last strip of a single row.
    const int sizes[][2] = {{37, 23}, {64, 48}, {17, 40}};
    for (const Format& fmt : formats) {
        for (const auto& size : sizes) {
            const int w = size[0];
            const int h = size[1];
            FramePtr frame(av_frame_alloc());
            frame->width = w;
            frame->height = h;
            frame->format = fmt.format;
            ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
            for (int p = 0; p < fmt.planes; ++p) {
                // Subsampled planes round up: 23 luma rows have (23 + 1) >> 1 = 12 chroma rows,
                // the last of them covering one luma row only.
                const int rows = (h + (1 << fmt.shift[p]) - 1) >> fmt.shift[p];
                for (int i = 0; i < frame->linesize[p] * rows; ++i) {
                    // i * 7 alone repeats every 256 bytes, so rows that far apart would look
                    // alike; the i >> 8 term tells them apart, and p * 31 does so for the planes.
                    frame->data[p][i] = static_cast<std::uint8_t>(i * 7 + p * 31 + (i >> 8));
                }
            }
            for (int bits = 0; bits < 8; ++bits) {
                const Orientation o{(bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0};
                // A transpose swaps the sides, so the upright frame needs its own dimensions and
                // line sizes.
                const int uw = o.transpose ? h : w;
                const int uh = o.transpose ? w : h;
                FramePtr up(av_frame_alloc());
                up->width = uw;
                up->height = uh;
                up->format = fmt.format;
                ASSERT_GE(av_frame_get_buffer(up.get(), 0), 0);
                // In strips of 16 upright rows, each written from its own row 0, as the
                // converter does.
                for (int y0 = 0; y0 < uh; y0 += 16) {
                    // Entries for planes the format lacks stay null.
                    std::uint8_t* dst[4] = {};
                    for (int p = 0; p < fmt.planes; ++p) {
                        // Strips start at multiples of 16, so halving y0 is exact for chroma: the
                        // strip at luma row 16 starts at chroma row 8. An odd start would make two
                        // strips share a chroma row.
                        dst[p] = up->data[p] +
                                 static_cast<std::ptrdiff_t>(y0 >> fmt.shift[p]) * up->linesize[p];
                    }
                    turnRows(fmt.format, frame->data, frame->linesize, w, h, o, y0,
                             std::min(16, uh - y0), dst, up->linesize);
                }
                // Mismatches are counted, so that a broken turn gives one message per orientation
                // instead of one per byte.
                int wrong = 0;
                for (int p = 0; p < fmt.planes; ++p) {
                    // Only the samples of the upright plane are compared, not the line padding.
                    // The rounded-up plane size is also what storedSample flips about, so an odd
                    // chroma plane is mirrored within its own extent: 12 columns for a width of
                    // 23.
                    const int pw = (uw + (1 << fmt.shift[p]) - 1) >> fmt.shift[p];
                    const int ph = (uh + (1 << fmt.shift[p]) - 1) >> fmt.shift[p];
                    for (int y = 0; y < ph; ++y) {
                        for (int x = 0; x < pw; ++x) {
                            for (int b = 0; b < fmt.bytes[p]; ++b) {
                                const int got =
                                    up->data[p][static_cast<std::ptrdiff_t>(y) * up->linesize[p] +
                                                x * fmt.bytes[p] + b];
                                if (got != storedSample(frame.get(), p, fmt.bytes[p], pw, ph, o, x,
                                                        y, b)) {
                                    ++wrong;
                                }
                            }
                        }
                    }
                }
                EXPECT_EQ(wrong, 0)
                    << av_get_pix_fmt_name(fmt.format) << " " << w << "x" << h << " transpose "
                    << o.transpose << " flipX " << o.flipX << " flipY " << o.flipY;
            }
        }
    }
}

TEST(TurnRows, FormatsThatCannotBeTurnedSampleBySample) {
    EXPECT_EQ(turnedFormat(AV_PIX_FMT_YUV420P, true), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(turnedFormat(AV_PIX_FMT_YUV422P, false), AV_PIX_FMT_YUV422P);
    // 4:2:2 halves chroma across only. After a transpose the halving runs down the columns, which
    // is 4:4:0; the 10-bit format follows the same rule.
    EXPECT_EQ(turnedFormat(AV_PIX_FMT_YUV422P, true), AV_PIX_FMT_YUV440P);
    EXPECT_EQ(turnedFormat(AV_PIX_FMT_YUV422P10LE, true), AV_PIX_FMT_YUV440P10LE);
    EXPECT_EQ(turnedFormat(AV_PIX_FMT_YUYV422, false), AV_PIX_FMT_NONE);  // packed 4:2:2
    // A palette index means nothing without its table, and the next format packs eight pixels into
    // a byte. Both are refused even when no transpose is asked for.
    EXPECT_EQ(turnedFormat(AV_PIX_FMT_PAL8, false), AV_PIX_FMT_NONE);
    EXPECT_EQ(turnedFormat(AV_PIX_FMT_MONOBLACK, false), AV_PIX_FMT_NONE);
}

// A frame of `format` and size with every byte of its planes set from a seed (8-bit formats).
FramePtr patternFrame(AVPixelFormat format, int width, int height, unsigned seed) {
    FramePtr frame(av_frame_alloc());
    frame->width = width;
    frame->height = height;
    frame->format = format;
    // Callers must check for null before using the frame.
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return nullptr;
    }
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    for (int p = 0; p < 4 && frame->data[p]; ++p) {
        // Planes 1 and 2 are taken as chroma and their rows rounded up. Packed formats have plane
        // 0 alone, so the loop ends before this matters.
        const int rows = p == 1 || p == 2 ? AV_CEIL_RSHIFT(height, d->log2_chroma_h) : height;
        for (int i = 0; i < frame->linesize[p] * rows; ++i) {
            frame->data[p][i] =
                static_cast<std::uint8_t>((i * 131 + p * 71 + seed * 17) ^ (i >> 7));
        }
    }
    return frame;
}

// Into the caller's memory: the pixels of the graph's bottom-up padded rows, top-down without
// padding, or de-interleaved into planes; and not a byte written outside the frame's bytes, on
// odd sizes, turned, scaled and through the whole-frame path alike, at both depths.
TEST(FrameConverter, IntoCallerMemoryWritesTheSamePixelsAndNothingElse) {
    struct Case {
        const char* what;
        AVPixelFormat format;
        // Where the frame's size differs from the converter's, the picture has to be scaled as
        // well.
        int width, height;  // the converter's stored size
        int frameWidth, frameHeight;
        Orientation orientation;
    } cases[] = {
        {"odd 4:2:0", AV_PIX_FMT_YUV420P, 37, 23, 37, 23, {}},
        {"odd 4:2:0 turned", AV_PIX_FMT_YUV420P, 37, 23, 37, 23, {true, false, true}},
        {"odd 4:2:0 upside down", AV_PIX_FMT_YUV420P, 37, 23, 37, 23, {false, true, true}},
        {"tall strips", AV_PIX_FMT_NV12, 18, 90, 18, 90, {true, true, false}},
        {"another size: scaled whole", AV_PIX_FMT_YUV420P, 37, 23, 40, 30, {}},
        {"scaled whole, turned", AV_PIX_FMT_YUV420P, 37, 23, 40, 30, {true, false, true}},
        {"packed 4:2:2 turned: whole", AV_PIX_FMT_YUYV422, 34, 21, 34, 21, {true, false, true}},
    };
    const AVPixelFormat targets[] = {AV_PIX_FMT_BGR24, AV_PIX_FMT_BGR48, AV_PIX_FMT_RGB24,
                                     AV_PIX_FMT_RGB48};
    // Guard bytes lie on both sides of the output, holding a known value that shows any write that
    // changes them.
    constexpr std::size_t kGuard = 256;
    constexpr std::uint8_t kUntouched = 0xA5;
    for (const Case& c : cases) {
        FramePtr frame = patternFrame(c.format, c.frameWidth, c.frameHeight, 3);
        ASSERT_TRUE(frame) << c.what;
        for (const AVPixelFormat target : targets) {
            SCOPED_TRACE(std::string(c.what) + " to " + av_get_pix_fmt_name(target));
            // One converter serves convert and all four convertInto calls below, so state it keeps
            // between calls is exercised too.
            FrameConverter converter(c.width, c.height, c.orientation, target);
            const int w = converter.outputWidth();
            const int h = converter.outputHeight();
            const int bytes = converter.pixelBytes();
            ASSERT_EQ(converter.tightBytes(), static_cast<std::size_t>(w) * h * bytes);
            std::string error;
            std::vector<std::uint8_t> padded;
            ASSERT_TRUE(converter.convert(frame.get(), padded, error)) << error;
            std::vector<std::uint8_t> want;
            for (int y = 0; y < h; ++y) {
                // Upright row y is stored at row h - 1 - y: for 23 rows, row 0 is read from row
                // 22. Copying w * bytes leaves the padding behind. The reference therefore comes
                // from convert, and the test proves that the two paths agree.
                const auto row = padded.begin() +
                                 static_cast<std::ptrdiff_t>(h - 1 - y) * paddedRowBytes(w, bytes);
                want.insert(want.end(), row, row + w * bytes);
            }
            for (const auto layout :
                 {FrameConverter::Layout::Interleaved, FrameConverter::Layout::Planar}) {
                const bool planes = layout == FrameConverter::Layout::Planar;
                // Twice: the second time into memory of another alignment, after the scaler's
                // context was made.
                for (const std::size_t shift : {std::size_t{0}, std::size_t{1}}) {
                    // The extra byte keeps the rear guard at its full 256 bytes when the output is
                    // shifted by one. With 16-bit components that shift also puts them at odd
                    // addresses.
                    std::vector<std::uint8_t> memory(converter.tightBytes() + 2 * kGuard + 1,
                                                     kUntouched);
                    std::uint8_t* out = memory.data() + kGuard + shift;
                    ASSERT_TRUE(converter.convertInto(frame.get(), out, layout, error)) << error;
                    const std::vector<std::uint8_t> got(out, out + converter.tightBytes());
                    std::vector<std::uint8_t> expected = want;
                    if (planes) {
                        const int component = bytes / 3;
                        const std::size_t pixels = static_cast<std::size_t>(w) * h;
                        for (std::size_t p = 0; p < pixels; ++p) {
                            for (int k = 0; k < 3; ++k) {
                                // Plane k starts k * pixels components in. For 37x23, which is 851
                                // pixels, component 1 of pixel 2 moves from index 7 to index 853;
                                // the planes keep the target's own component order.
                                std::memcpy(&expected[(k * pixels + p) * component],
                                            &want[(p * 3 + k) * component], component);
                            }
                        }
                    }
                    EXPECT_TRUE(got == expected) << (planes ? "planes" : "rows");
                    int outside = 0;
                    for (std::size_t i = 0; i < memory.size(); ++i) {
                        const bool inside =
                            i >= kGuard + shift && i < kGuard + shift + converter.tightBytes();
                        // Adds one for each byte outside the output that no longer holds the
                        // marker.
                        outside += !inside && memory[i] != kUntouched;
                    }
                    EXPECT_EQ(outside, 0) << (planes ? "planes" : "rows");
                }
            }
        }
    }
}

// RGB is BGR with its first and last components swapped: the same numbers, in the other order.
TEST(FrameConverter, RgbAndBgrAreTheSameNumbersInTheOtherOrder) {
    FramePtr frame = patternFrame(AV_PIX_FMT_YUV420P, 37, 23, 9);
    ASSERT_TRUE(frame);
    for (const auto& [rgb, bgr] : {std::pair{AV_PIX_FMT_RGB24, AV_PIX_FMT_BGR24},
                                   std::pair{AV_PIX_FMT_RGB48, AV_PIX_FMT_BGR48}}) {
        FrameConverter toRgb(37, 23, {}, rgb);
        FrameConverter toBgr(37, 23, {}, bgr);
        std::vector<std::uint8_t> a(toRgb.tightBytes());
        std::vector<std::uint8_t> b(toBgr.tightBytes());
        std::string error;
        ASSERT_TRUE(
            toRgb.convertInto(frame.get(), a.data(), FrameConverter::Layout::Interleaved, error));
        ASSERT_TRUE(
            toBgr.convertInto(frame.get(), b.data(), FrameConverter::Layout::Interleaved, error));
        const int component = toRgb.pixelBytes() / 3;
        for (std::size_t p = 0; p < a.size(); p += 3 * component) {
            // Swaps the outer components of one pixel in place and leaves the middle one. At 16
            // bits a component, bytes 0-1 trade with bytes 4-5, and each component's own byte
            // order is kept.
            std::swap_ranges(&b[p], &b[p + component], &b[p + 2 * component]);
        }
        EXPECT_TRUE(a == b) << av_get_pix_fmt_name(rgb);
    }
}

}  // namespace
}  // namespace kadrillo::decode
