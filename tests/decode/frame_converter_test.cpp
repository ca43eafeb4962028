// The converter on frames whose colour tags a damaged stream left outside their enumerations: they
// count as unspecified (found by fuzzing: loading such a tag as its enum type is undefined). And
// the turning of planes, strip by strip, against a sample-by-sample turn, on sizes that leave
// partial blocks and odd chroma planes.

#include "decode/frame_converter.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kadrillo::decode {
namespace {

TEST(FrameConverter, ColourTagsOutsideTheirEnumerationsCountAsUnspecified) {
    FramePtr frame(av_frame_alloc());
    ASSERT_TRUE(frame);
    frame->width = 16;
    frame->height = 8;
    frame->format = AV_PIX_FMT_YUV420P;
    ASSERT_GE(av_frame_get_buffer(frame.get(), 0), 0);
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? 8 : 4;
        std::memset(frame->data[plane], 128,
                    static_cast<std::size_t>(frame->linesize[plane]) * rows);
    }
    const int badSpace = 124;
    const int badRange = 77;
    std::memcpy(&frame->colorspace, &badSpace, sizeof badSpace);
    std::memcpy(&frame->color_range, &badRange, sizeof badRange);

    FrameConverter converter(16, 8);
    std::vector<std::uint8_t> out;
    std::string error;
    ASSERT_TRUE(converter.convert(frame.get(), out, error)) << error;
    ASSERT_EQ(out.size(), static_cast<std::size_t>(paddedRowBytes(16) * 8));
    // Mid grey, as an untagged limited-range frame converts: every channel alike.
    for (std::size_t i = 0; i + 2 < 16 * 3; i += 3) {
        EXPECT_EQ(out[i], out[i + 1]);
        EXPECT_EQ(out[i], out[i + 2]);
        EXPECT_NEAR(out[i], 130, 2);
    }
}

// The stored sample that upright sample (x, y) of a plane shows (the definition of a turn).
int storedSample(const AVFrame* f, int plane, int bytes, int uw, int uh, Orientation o, int x,
                 int y, int byte) {
    const int u = o.flipX ? uw - 1 - x : x;
    const int v = o.flipY ? uh - 1 - y : y;
    const int sx = o.transpose ? v : u;
    const int sy = o.transpose ? u : v;
    return f->data[plane][static_cast<std::ptrdiff_t>(sy) * f->linesize[plane] + sx * bytes + byte];
}

TEST(TurnRows, EveryOrientationAndPixelFormatMatchesTheTurnSampleBySample) {
    struct Format {
        AVPixelFormat format;
        int bytes[3];  // per plane
        int shift[3];  // log2 subsampling of planes 1 and 2 (both ways)
        int planes;
    } formats[] = {
        {AV_PIX_FMT_YUV420P, {1, 1, 1}, {0, 1, 1}, 3},
        {AV_PIX_FMT_YUV420P10LE, {2, 2, 2}, {0, 1, 1}, 3},
        {AV_PIX_FMT_NV12, {1, 2, 0}, {0, 1, 0}, 2},
        {AV_PIX_FMT_BGR24, {3, 0, 0}, {0, 0, 0}, 1},
    };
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
                const int rows = (h + (1 << fmt.shift[p]) - 1) >> fmt.shift[p];
                for (int i = 0; i < frame->linesize[p] * rows; ++i) {
                    frame->data[p][i] = static_cast<std::uint8_t>(i * 7 + p * 31 + (i >> 8));
                }
            }
            for (int bits = 0; bits < 8; ++bits) {
                const Orientation o{(bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0};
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
                    std::uint8_t* dst[4] = {};
                    for (int p = 0; p < fmt.planes; ++p) {
                        dst[p] = up->data[p] +
                                 static_cast<std::ptrdiff_t>(y0 >> fmt.shift[p]) * up->linesize[p];
                    }
                    turnRows(fmt.format, frame->data, frame->linesize, w, h, o, y0,
                             std::min(16, uh - y0), dst, up->linesize);
                }
                int wrong = 0;
                for (int p = 0; p < fmt.planes; ++p) {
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
    EXPECT_EQ(turnedFormat(AV_PIX_FMT_YUV422P, true), AV_PIX_FMT_YUV440P);
    EXPECT_EQ(turnedFormat(AV_PIX_FMT_YUV422P10LE, true), AV_PIX_FMT_YUV440P10LE);
    EXPECT_EQ(turnedFormat(AV_PIX_FMT_YUYV422, false), AV_PIX_FMT_NONE);  // packed 4:2:2
    EXPECT_EQ(turnedFormat(AV_PIX_FMT_PAL8, false), AV_PIX_FMT_NONE);
    EXPECT_EQ(turnedFormat(AV_PIX_FMT_MONOBLACK, false), AV_PIX_FMT_NONE);
}

}  // namespace
}  // namespace kadrillo::decode
