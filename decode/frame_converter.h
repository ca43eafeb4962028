#pragma once
// Converts decoded frames to 24-bit BGR (or 48-bit BGR, for 16-bit image files), rows bottom-up,
// each row padded to a multiple of 4 bytes, turned upright as the stream is meant to be shown; or,
// for a reader that hands frames to its caller, to 24- or 48-bit RGB or BGR straight into the
// caller's memory, rows top-down and unpadded, interleaved or as three planes.
// Used by one thread at a time (the graph's streaming thread, or the reader's caller).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/ffmpeg_ptr.h"
#include "decode/orientation.h"

namespace kadrillo::decode {

// Bytes in one padded BGR row of `width` pixels.
inline int paddedRowBytes(int width) {
    return (width * 3 + 3) & ~3;
}

// Bytes in one padded row of `width` pixels of `bytesPerPixel` bytes (3: BGR24, 6: BGR48).
inline int paddedRowBytes(int width, int bytesPerPixel) {
    return (width * bytesPerPixel + 3) & ~3;
}

class FrameConverter {
  public:
    // `width` x `height`: the stored frame size; frames of another size are scaled to it. Frames
    // are then turned by `orientation` (a transpose swaps width and height). `target` is
    // AV_PIX_FMT_BGR24, AV_PIX_FMT_BGR48, AV_PIX_FMT_RGB24 or AV_PIX_FMT_RGB48 (the 48-bit ones in
    // the machine's byte order; anything else is taken as BGR24); all come out of the same steps,
    // so a frame's pictures differ only in their depth and the order of their components.
    FrameConverter(int width, int height, Orientation orientation = {},
                   AVPixelFormat target = AV_PIX_FMT_BGR24);

    int outputWidth() const { return outWidth_; }
    int outputHeight() const { return outHeight_; }
    AVPixelFormat target() const { return target_; }
    // Bytes of one converted pixel: 3 (24-bit) or 6 (48-bit).
    int pixelBytes() const { return pixelBytes_; }

    // Writes `frame` into `out` (resized to paddedRowBytes(outputWidth(), bytes a pixel) *
    // outputHeight()), rows bottom-up. On failure returns false and sets `error`.
    bool convert(const AVFrame* frame, std::vector<std::uint8_t>& out, std::string& error);

    // How convertInto() lays a frame out in the caller's memory; both top-down, without padding.
    enum class Layout {
        Interleaved,  // outputHeight() rows of outputWidth() pixels, a pixel's components together
        Planar,       // three planes of outputHeight() x outputWidth() components, one for each
                      // component in the target's order (R, G, B for RGB): the interleaved
                      // pixels, de-interleaved
    };
    // Bytes convertInto() writes: outputWidth() * outputHeight() * pixelBytes().
    std::size_t tightBytes() const {
        return static_cast<std::size_t>(outWidth_) * static_cast<std::size_t>(outHeight_) *
               static_cast<std::size_t>(pixelBytes_);
    }
    // Writes `frame` into `out` (tightBytes() bytes, any alignment; a 16-bit component is a
    // uint16 in the machine's byte order), the same pixels convert() gives, as `layout` says.
    // Writes no byte outside those; on failure returns false, sets `error`, and leaves the bytes'
    // contents unspecified.
    bool convertInto(const AVFrame* frame, std::uint8_t* out, Layout layout, std::string& error);

  private:
    // Source picture of one conversion: the pixel format swscale is told, planes, size.
    struct Picture {
        AVPixelFormat format = AV_PIX_FMT_NONE;
        const std::uint8_t* data[4] = {};
        int linesize[4] = {};
        int width = 0;
        int height = 0;
    };
    // Where the converted rows go: the graph's buffer (bottom-up, padded) or the caller's memory.
    struct Destination {
        enum class Kind { BottomUpPadded, Interleaved, Planar };
        Kind kind = Kind::BottomUpPadded;
        std::uint8_t* data = nullptr;
    };
    // Copies converted rows [y0, y0 + rows) (top-down, `linesize` apart, each outWidth_ pixels)
    // from `from` into their places in `to`.
    void placeRows(const Destination& to, const std::uint8_t* from, int linesize, int y0,
                   int rows) const;
    bool convertTo(const AVFrame* frame, const Destination& to, std::string& error);
    // (Re)makes sws_ for `source` to target_ at `width` x `height` and sets its colour details.
    bool prepareScaler(const Picture& source, int width, int height, AVColorSpace colorspace,
                       AVColorRange range, std::string& error);
    // Converts `source` (of the output size) in strips of kStripRows rows into `to`; with
    // `turned`, the strips are first gathered turned into turnStrip_, kTurnRows rows at a time
    // (source is the stored picture, swscale sees the upright one).
    bool convertStrips(const Picture& source, bool turned, const Destination& to,
                       std::string& error);
    // Frames of another size, or pixel formats that cannot be turned before conversion: scaled
    // whole to the stored size, then turned as BGR (or RGB).
    bool convertWhole(const Picture& source, const Destination& to, std::string& error);

    int width_;  // stored size
    int height_;
    Orientation orientation_;
    int outWidth_;  // delivered size
    int outHeight_;
    AVPixelFormat target_;  // BGR24, BGR48, RGB24 or RGB48
    int pixelBytes_;        // 3 or 6
    SwsContextPtr sws_;
    static constexpr int kStripRows = 16;
    static constexpr int kTurnRows = 4 * kStripRows;
    // sws_scale writes whole SIMD blocks, past the end of a tightly sized row, so it writes into
    // these aligned frames and the rows are copied from there to their places.
    FramePtr scratch_;      // a strip of 2 * kStripRows rows, for frames of the output size
    FramePtr fullScratch_;  // a whole stored-size frame, made only when convertWhole() runs
    FramePtr turnedWhole_;  // the same turned upright, when convertWhole() writes planes
    FramePtr turnStrip_;    // kTurnRows upright rows in the turned pixel format
    int sourceWidth_ = 0;   // what sws_ was made for
    int sourceHeight_ = 0;
    AVPixelFormat sourceFormat_ = AV_PIX_FMT_NONE;
    int targetWidth_ = 0;
    int targetHeight_ = 0;
    AVColorSpace colorspace_ = AVCOL_SPC_UNSPECIFIED;  // tags the context was last set up for
    AVColorRange range_ = AVCOL_RANGE_UNSPECIFIED;
};

// The pixel format of a picture in `format` after a transpose: the same, or the one with its
// chroma subsampling swapped (4:2:2 becomes 4:4:0); AV_PIX_FMT_NONE when the planes cannot be
// turned sample by sample (palettes, bit-packed or packed subsampled formats, no such format).
AVPixelFormat turnedFormat(AVPixelFormat format, bool transpose);

// Planes of a picture in `format` (stored size `width` x `height`) turned by `o`: writes the
// upright rows [y0, y0 + rows) to `dst` (its row 0 is upright row y0). `format` must be one that
// turnedFormat() accepts. Rows of `dst` may run backwards (negative line sizes).
void turnRows(AVPixelFormat format, const std::uint8_t* const src[4], const int srcLinesize[4],
              int width, int height, Orientation o, int y0, int rows, std::uint8_t* const dst[4],
              const int dstLinesize[4]);

}  // namespace kadrillo::decode
