#pragma once
// Converts decoded frames to 24-bit BGR, rows bottom-up, each row padded to a multiple of 4 bytes.
// Used by one thread at a time (the graph's streaming thread).

#include <cstdint>
#include <string>
#include <vector>

#include "decode/ffmpeg_ptr.h"

namespace kadrillo::decode {

// Bytes in one padded BGR row of `width` pixels.
inline int paddedRowBytes(int width) {
    return (width * 3 + 3) & ~3;
}

class FrameConverter {
  public:
    // Output shape; frames of another size are scaled to it.
    FrameConverter(int width, int height);

    // Writes `frame` into `out` (resized to paddedRowBytes(width) * height). On failure returns
    // false and sets `error`.
    bool convert(const AVFrame* frame, std::vector<std::uint8_t>& out, std::string& error);

  private:
    int width_;
    int height_;
    SwsContextPtr sws_;
    static constexpr int kStripRows = 16;
    // sws_scale writes whole SIMD blocks, past the end of a tightly sized row, so it writes into
    // these aligned frames and the rows are copied from there to their bottom-up places.
    FramePtr scratch_;      // a strip of 2 * kStripRows rows, for frames of the output size
    FramePtr fullScratch_;  // a whole frame, made only when a frame of another size comes
    int sourceWidth_ = 0;   // source shape sws_ was made for
    int sourceHeight_ = 0;
    AVPixelFormat sourceFormat_ = AV_PIX_FMT_NONE;
    AVColorSpace colorspace_ = AVCOL_SPC_UNSPECIFIED;  // tags the context was last set up for
    AVColorRange range_ = AVCOL_RANGE_UNSPECIFIED;
};

}  // namespace kadrillo::decode
