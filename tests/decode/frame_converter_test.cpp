// The converter on frames whose colour tags a damaged stream left outside their enumerations: they
// count as unspecified (found by fuzzing: loading such a tag as its enum type is undefined).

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

}  // namespace
}  // namespace kadrillo::decode
