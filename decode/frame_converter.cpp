#include "decode/frame_converter.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kadrillo::decode {

namespace {

// A damaged stream can leave a colour tag outside its enumeration; such a value must not even be
// loaded as the enum type. The tag's bytes are read as an int and unknown values are taken as
// unspecified.
template <class Tag>
int tagValue(const Tag& tag) {
    static_assert(sizeof(Tag) == sizeof(int));
    int value;
    std::memcpy(&value, &tag, sizeof value);
    return value;
}

AVColorRange colorRangeOf(const AVFrame* frame) {
    const int v = tagValue(frame->color_range);
    return v >= 0 && v < AVCOL_RANGE_NB ? static_cast<AVColorRange>(v) : AVCOL_RANGE_UNSPECIFIED;
}

AVColorSpace colorSpaceOf(const AVFrame* frame) {
    const int v = tagValue(frame->colorspace);
    return v >= 0 && v < AVCOL_SPC_NB ? static_cast<AVColorSpace>(v) : AVCOL_SPC_UNSPECIFIED;
}

// The full-range "J" formats are the plain ones with a full range; swscale does the same swap
// itself, with a warning each time.
AVPixelFormat plainFormat(AVPixelFormat format, AVColorRange& range) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
            range = AVCOL_RANGE_JPEG;
            return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P:
            range = AVCOL_RANGE_JPEG;
            return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P:
            range = AVCOL_RANGE_JPEG;
            return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P:
            range = AVCOL_RANGE_JPEG;
            return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P:
            range = AVCOL_RANGE_JPEG;
            return AV_PIX_FMT_YUV411P;
        default:
            return format;
    }
}

// Allocates an aligned frame of the given format and size into `frame`; false with `error` set.
bool makeScratch(FramePtr& frame, AVPixelFormat format, int width, int height, std::string& error) {
    frame.reset(av_frame_alloc());
    if (!frame) {
        error = "out of memory";
        return false;
    }
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (const int r = av_frame_get_buffer(frame.get(), 0); r < 0) {
        frame.reset();
        error = compat::errorText(r);
        return false;
    }
    return true;
}

// Copies converted BGR rows [y0, y0 + rows) of `pixelBytes` a pixel from `from` (top-down,
// `linesize` apart) into their bottom-up places in `out`, zeroing the row padding.
void placeBottomUp(std::uint8_t* out, int width, int height, int pixelBytes,
                   const std::uint8_t* from, int linesize, int y0, int rows) {
    const int stride = paddedRowBytes(width, pixelBytes);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * pixelBytes;
    for (int y = y0; y < y0 + rows; ++y) {
        std::uint8_t* dst = out + static_cast<std::size_t>(height - 1 - y) * stride;
        std::memcpy(dst, from + static_cast<std::ptrdiff_t>(y - y0) * linesize, rowBytes);
        std::memset(dst + rowBytes, 0, static_cast<std::size_t>(stride) - rowBytes);
    }
}

// The same rows into their top-down places in `out`, rows of `width` pixels without padding.
void placeTopDown(std::uint8_t* out, int width, int pixelBytes, const std::uint8_t* from,
                  int linesize, int y0, int rows) {
    const std::size_t rowBytes = static_cast<std::size_t>(width) * pixelBytes;
    for (int y = y0; y < y0 + rows; ++y) {
        std::memcpy(out + static_cast<std::size_t>(y) * rowBytes,
                    from + static_cast<std::ptrdiff_t>(y - y0) * linesize, rowBytes);
    }
}

// Splits `width` pixels of three components of `bytes` bytes each (1 or 2) from `from` into the
// three rows `to[0..2]`, from pixel `x0` on.
void splitPixels(const std::uint8_t* from, std::uint8_t* const to[3], int bytes, int x0,
                 int width) {
    if (bytes == 1) {
        for (int x = x0; x < width; ++x) {
            to[0][x] = from[3 * x];
            to[1][x] = from[3 * x + 1];
            to[2][x] = from[3 * x + 2];
        }
        return;
    }
    for (int x = x0; x < width; ++x) {
        for (int c = 0; c < 3; ++c) {
            std::memcpy(to[c] + 2 * x, from + 2 * (3 * x + c), 2);
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The byte shuffles that gather one component from 48 bytes of pixels held in three vectors:
// masks[bytes - 1][component][vector], 0x80 for the bytes another vector gives.
struct SplitMasks {
    alignas(16) std::uint8_t masks[2][3][3][16];
};

SplitMasks splitMasks() {
    SplitMasks k{};
    for (int bytes = 1; bytes <= 2; ++bytes) {
        for (int c = 0; c < 3; ++c) {
            for (int v = 0; v < 3; ++v) {
                for (int j = 0; j < 16; ++j) {
                    const int from = bytes == 1 ? 3 * j + c : (3 * (j / 2) + c) * 2 + j % 2;
                    k.masks[bytes - 1][c][v][j] =
                        static_cast<std::uint8_t>(from / 16 == v ? from % 16 : 0x80);
                }
            }
        }
    }
    return k;
}

// splitPixels() 48 bytes at a time with SSSE3's byte shuffle (five times as fast at 8 bits);
// returns the pixels it split, the rest are left to splitPixels(). Reads and writes only within
// the rows.
__attribute__((target("ssse3"))) int splitPixelsSsse3(const std::uint8_t* from,
                                                      std::uint8_t* const to[3], int bytes,
                                                      int width) {
    static const SplitMasks k = splitMasks();
    __m128i m[3][3];
    for (int c = 0; c < 3; ++c) {
        for (int v = 0; v < 3; ++v) {
            m[c][v] = _mm_load_si128(reinterpret_cast<const __m128i*>(k.masks[bytes - 1][c][v]));
        }
    }
    const int blocks = width * 3 * bytes / 48;
    for (int b = 0; b < blocks; ++b) {
        const std::uint8_t* s = from + static_cast<std::ptrdiff_t>(b) * 48;
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
        for (int c = 0; c < 3; ++c) {
            const __m128i out = _mm_or_si128(
                _mm_or_si128(_mm_shuffle_epi8(a0, m[c][0]), _mm_shuffle_epi8(a1, m[c][1])),
                _mm_shuffle_epi8(a2, m[c][2]));
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(to[c] + static_cast<std::ptrdiff_t>(b) * 16), out);
        }
    }
    return blocks * 16 / bytes;
}
#endif

// The same rows de-interleaved into three planes of `width` x `height` components of `bytes`
// bytes, component c of each pixel into plane c. The planes in `out` need no alignment.
void placePlanes(std::uint8_t* out, int width, int height, int bytes, const std::uint8_t* from,
                 int linesize, int y0, int rows) {
    const std::size_t plane = static_cast<std::size_t>(width) * height * bytes;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * bytes;
#if defined(__x86_64__) || defined(__i386__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
#endif
    for (int y = y0; y < y0 + rows; ++y) {
        const std::uint8_t* src = from + static_cast<std::ptrdiff_t>(y - y0) * linesize;
        std::uint8_t* const dst[3] = {out + static_cast<std::size_t>(y) * rowBytes,
                                      out + plane + static_cast<std::size_t>(y) * rowBytes,
                                      out + 2 * plane + static_cast<std::size_t>(y) * rowBytes};
        int x0 = 0;
#if defined(__x86_64__) || defined(__i386__)
        if (ssse3) {
            x0 = splitPixelsSsse3(src, dst, bytes, width);
        }
#endif
        splitPixels(src, dst, bytes, x0, width);
    }
}

// One plane of a pixel format: bytes per sample (all components the plane holds) and its
// subsampling against the picture (log2).
struct PlaneShape {
    int bytes = 0;
    int shiftW = 0;
    int shiftH = 0;
};

// False for formats whose planes cannot be turned sample by sample.
bool planeShapes(const AVPixFmtDescriptor* d, PlaneShape shapes[4], int& planes) {
    if (!d ||
        (d->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL))) {
        return false;
    }
    const bool subsampled = d->log2_chroma_w != 0 || d->log2_chroma_h != 0;
    if (subsampled && !(d->flags & AV_PIX_FMT_FLAG_PLANAR)) {
        return false;  // packed 4:2:2 and the like: two pixels share one chroma sample
    }
    planes = 0;
    for (int i = 0; i < d->nb_components; ++i) {
        const AVComponentDescriptor& c = d->comp[i];
        if (c.plane < 0 || c.plane > 3 || c.step <= 0) {
            return false;
        }
        PlaneShape& s = shapes[c.plane];
        s.bytes = std::max(s.bytes, c.step);
        if ((i == 1 || i == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB)) {
            s.shiftW = d->log2_chroma_w;
            s.shiftH = d->log2_chroma_h;
        }
        planes = std::max(planes, c.plane + 1);
    }
    return planes > 0;
}

// Copies `count` samples of `Bytes` bytes from `from` to `to`, reversed when asked.
template <int Bytes>
void copySamples(const std::uint8_t* from, std::uint8_t* to, int count, bool reverse) {
    if (!reverse) {
        std::memcpy(to, from, static_cast<std::size_t>(count) * Bytes);
        return;
    }
    const std::uint8_t* s = from + static_cast<std::ptrdiff_t>(count - 1) * Bytes;
    for (int i = 0; i < count; ++i, s -= Bytes, to += Bytes) {
        std::memcpy(to, s, Bytes);
    }
}

// Upright rows [r0, r1) of a transposed plane: upright row r is stored column sx(r), upright
// column c is stored row sy(c). Reads each stored row once, over the strip's few columns.
template <int Bytes>
void transposeRows(const std::uint8_t* src, int srcLinesize, int storedRows, std::uint8_t* dst,
                   int dstLinesize, int uprightRows, Orientation o, int r0, int r1) {
    const int uprightCols = storedRows;
    for (int sy = 0; sy < storedRows; ++sy) {
        const int c = o.flipX ? uprightCols - 1 - sy : sy;
        const std::uint8_t* row = src + static_cast<std::ptrdiff_t>(sy) * srcLinesize;
        std::uint8_t* col = dst + static_cast<std::ptrdiff_t>(c) * Bytes;
        for (int r = r0; r < r1; ++r) {
            const int sx = o.flipY ? uprightRows - 1 - r : r;
            std::memcpy(col + static_cast<std::ptrdiff_t>(r - r0) * dstLinesize,
                        row + static_cast<std::ptrdiff_t>(sx) * Bytes, Bytes);
        }
    }
}

// The stored rows [fromRow, storedRows) of upright rows [ra, rb) of a transposed 8-bit plane,
// sample by sample (the part that does not fill an 8x8 block). `dst` holds upright row r0 first.
void transposeTail(const std::uint8_t* src, int srcLinesize, int storedRows, std::uint8_t* dst,
                   int dstLinesize, int uprightRows, Orientation o, int r0, int ra, int rb,
                   int fromRow) {
    for (int sy = fromRow; sy < storedRows; ++sy) {
        const int c = o.flipX ? storedRows - 1 - sy : sy;
        const std::uint8_t* row = src + static_cast<std::ptrdiff_t>(sy) * srcLinesize;
        for (int r = ra; r < rb; ++r) {
            const int sx = o.flipY ? uprightRows - 1 - r : r;
            dst[static_cast<std::ptrdiff_t>(r - r0) * dstLinesize + c] = row[sx];
        }
    }
}

// Transposes an 8x8 block of bytes held as eight little-endian rows: byte j of x[i] becomes
// byte i of x[j]. Swaps the off-diagonal quarters, then within them, as three rounds of masks.
inline void transpose8x8(std::uint64_t x[8]) {
    auto swap = [&](int i, int k, int shift, std::uint64_t mask) {
        const std::uint64_t t = ((x[i] >> shift) ^ x[k]) & mask;
        x[i] ^= t << shift;
        x[k] ^= t;
    };
    for (int i = 0; i < 4; ++i) {
        swap(i, i + 4, 32, 0x00000000FFFFFFFFull);
    }
    for (const int i : {0, 1, 4, 5}) {
        swap(i, i + 2, 16, 0x0000FFFF0000FFFFull);
    }
    for (const int i : {0, 2, 4, 6}) {
        swap(i, i + 1, 8, 0x00FF00FF00FF00FFull);
    }
}

// transposeRows<1> by 8x8 blocks (the common case: 8-bit planes), the edges sample by sample.
void transposeRowsOfBytes(const std::uint8_t* src, int srcLinesize, int storedRows,
                          std::uint8_t* dst, int dstLinesize, int uprightRows, Orientation o,
                          int r0, int r1) {
    if constexpr (std::endian::native != std::endian::little) {
        transposeRows<1>(src, srcLinesize, storedRows, dst, dstLinesize, uprightRows, o, r0, r1);
        return;
    }
    const int blockRows = storedRows / 8 * 8;
    int r = r0;
    for (; r + 8 <= r1; r += 8) {
        // Upright rows r..r+7 are the stored columns from sx0 on (backwards when flipped).
        const int sx0 = o.flipY ? uprightRows - (r + 8) : r;
        for (int sy = 0; sy < blockRows; sy += 8) {
            std::uint64_t x[8];
            for (int i = 0; i < 8; ++i) {
                std::memcpy(&x[i], src + static_cast<std::ptrdiff_t>(sy + i) * srcLinesize + sx0,
                            8);
            }
            transpose8x8(x);  // x[j]: stored column sx0 + j, rows sy..sy+7
            const int c = o.flipX ? storedRows - 8 - sy : sy;
            for (int j = 0; j < 8; ++j) {
                const int row = o.flipY ? 7 - j : j;
                const std::uint64_t v = o.flipX ? __builtin_bswap64(x[j]) : x[j];
                std::memcpy(dst + static_cast<std::ptrdiff_t>(r - r0 + row) * dstLinesize + c, &v,
                            8);
            }
        }
        if (blockRows < storedRows) {
            transposeTail(src, srcLinesize, storedRows, dst, dstLinesize, uprightRows, o, r0, r,
                          r + 8, blockRows);
        }
    }
    if (r < r1) {
        transposeRows<1>(src, srcLinesize, storedRows,
                         dst + static_cast<std::ptrdiff_t>(r - r0) * dstLinesize, dstLinesize,
                         uprightRows, o, r, r1);
    }
}

template <int Bytes>
void turnPlane(const std::uint8_t* src, int srcLinesize, int storedW, int storedH,
               std::uint8_t* dst, int dstLinesize, Orientation o, int r0, int r1) {
    if (o.transpose) {
        if constexpr (Bytes == 1) {
            transposeRowsOfBytes(src, srcLinesize, storedH, dst, dstLinesize, storedW, o, r0, r1);
        } else {
            transposeRows<Bytes>(src, srcLinesize, storedH, dst, dstLinesize, storedW, o, r0, r1);
        }
        return;
    }
    for (int r = r0; r < r1; ++r) {
        const int sy = o.flipY ? storedH - 1 - r : r;
        copySamples<Bytes>(src + static_cast<std::ptrdiff_t>(sy) * srcLinesize,
                           dst + static_cast<std::ptrdiff_t>(r - r0) * dstLinesize, storedW,
                           o.flipX);
    }
}

using TurnPlaneFn = void (*)(const std::uint8_t*, int, int, int, std::uint8_t*, int, Orientation,
                             int, int);

TurnPlaneFn turnPlaneFor(int bytes) {
    switch (bytes) {
        case 1:
            return turnPlane<1>;
        case 2:
            return turnPlane<2>;
        case 3:
            return turnPlane<3>;
        case 4:
            return turnPlane<4>;
        case 6:
            return turnPlane<6>;
        case 8:
            return turnPlane<8>;
        default:
            return nullptr;
    }
}

}  // namespace

AVPixelFormat turnedFormat(AVPixelFormat format, bool transpose) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    PlaneShape shapes[4] = {};
    int planes = 0;
    if (!planeShapes(d, shapes, planes)) {
        return AV_PIX_FMT_NONE;
    }
    for (int p = 0; p < planes; ++p) {
        if (!turnPlaneFor(shapes[p].bytes)) {
            return AV_PIX_FMT_NONE;
        }
    }
    if (!transpose || d->log2_chroma_w == d->log2_chroma_h) {
        return format;
    }
    // The format that differs only by its subsampling, swapped.
    for (const AVPixFmtDescriptor* t = av_pix_fmt_desc_next(nullptr); t;
         t = av_pix_fmt_desc_next(t)) {
        if (t->nb_components != d->nb_components || t->flags != d->flags ||
            t->log2_chroma_w != d->log2_chroma_h || t->log2_chroma_h != d->log2_chroma_w) {
            continue;
        }
        bool same = true;
        for (int i = 0; i < d->nb_components && same; ++i) {
            const AVComponentDescriptor& a = d->comp[i];
            const AVComponentDescriptor& b = t->comp[i];
            same = a.plane == b.plane && a.step == b.step && a.offset == b.offset &&
                   a.shift == b.shift && a.depth == b.depth;
        }
        if (same) {
            return av_pix_fmt_desc_get_id(t);
        }
    }
    return AV_PIX_FMT_NONE;
}

void turnRows(AVPixelFormat format, const std::uint8_t* const src[4], const int srcLinesize[4],
              int width, int height, Orientation o, int y0, int rows, std::uint8_t* const dst[4],
              const int dstLinesize[4]) {
    PlaneShape shapes[4] = {};
    int planes = 0;
    if (!planeShapes(av_pix_fmt_desc_get(format), shapes, planes)) {
        return;
    }
    for (int p = 0; p < planes; ++p) {
        const PlaneShape& s = shapes[p];
        const TurnPlaneFn turn = turnPlaneFor(s.bytes);
        if (!turn || !src[p] || !dst[p]) {
            continue;
        }
        const int storedW = AV_CEIL_RSHIFT(width, s.shiftW);
        const int storedH = AV_CEIL_RSHIFT(height, s.shiftH);
        const int uprightH = o.transpose ? storedW : storedH;
        const int shift = o.transpose ? s.shiftW : s.shiftH;  // upright rows per plane row
        const int r0 = y0 >> shift;
        const int r1 = std::min(uprightH, AV_CEIL_RSHIFT(y0 + rows, shift));
        turn(src[p], srcLinesize[p], storedW, storedH, dst[p], dstLinesize[p], o, r0, r1);
    }
}

FrameConverter::FrameConverter(int width, int height, Orientation orientation, AVPixelFormat target)
    : width_(width),
      height_(height),
      orientation_(orientation),
      outWidth_(orientation.transpose ? height : width),
      outHeight_(orientation.transpose ? width : height),
      target_(target == AV_PIX_FMT_BGR48 || target == AV_PIX_FMT_RGB24 || target == AV_PIX_FMT_RGB48
                  ? target
                  : AV_PIX_FMT_BGR24),
      pixelBytes_(target_ == AV_PIX_FMT_BGR48 || target_ == AV_PIX_FMT_RGB48 ? 6 : 3) {}

void FrameConverter::placeRows(const Destination& to, const std::uint8_t* from, int linesize,
                               int y0, int rows) const {
    switch (to.kind) {
        case Destination::Kind::BottomUpPadded:
            placeBottomUp(to.data, outWidth_, outHeight_, pixelBytes_, from, linesize, y0, rows);
            return;
        case Destination::Kind::Interleaved:
            placeTopDown(to.data, outWidth_, pixelBytes_, from, linesize, y0, rows);
            return;
        case Destination::Kind::Planar:
            placePlanes(to.data, outWidth_, outHeight_, pixelBytes_ / 3, from, linesize, y0, rows);
            return;
    }
}

bool FrameConverter::prepareScaler(const Picture& source, int width, int height,
                                   AVColorSpace colorspace, AVColorRange range,
                                   std::string& error) {
    const bool rebuild = !sws_ || source.width != sourceWidth_ || source.height != sourceHeight_ ||
                         source.format != sourceFormat_ || width != targetWidth_ ||
                         height != targetHeight_;
    if (rebuild) {
        sws_.reset(sws_alloc_context());
        sourceWidth_ = source.width;
        sourceHeight_ = source.height;
        sourceFormat_ = source.format;
        targetWidth_ = width;
        targetHeight_ = height;
        // Same flags as the ffmpeg command line's automatic conversion, so frames match it
        // exactly.
        SwsContext* s = sws_.get();
        if (!s || av_opt_set_int(s, "srcw", source.width, 0) < 0 ||
            av_opt_set_int(s, "srch", source.height, 0) < 0 ||
            av_opt_set_int(s, "src_format", source.format, 0) < 0 ||
            av_opt_set_int(s, "dstw", width, 0) < 0 || av_opt_set_int(s, "dsth", height, 0) < 0 ||
            av_opt_set_int(s, "dst_format", target_, 0) < 0 ||
            av_opt_set_int(s, "sws_flags", SWS_BICUBIC, 0) < 0 ||
            sws_init_context(s, nullptr, nullptr) < 0) {
            sws_.reset();
        }
    }
    if (!sws_) {
        const char* name = av_get_pix_fmt_name(source.format);
        const char* to = target_ == AV_PIX_FMT_BGR48   ? " to BGR48"
                         : target_ == AV_PIX_FMT_RGB24 ? " to RGB24"
                         : target_ == AV_PIX_FMT_RGB48 ? " to RGB48"
                                                       : " to BGR24";
        error = std::string("cannot convert pixel format ") + (name ? name : "unknown") + to;
        return false;
    }

    // Colour matrix from the frame's tag, range from the frame when it says, as the command line
    // does. Set again only when the context or the frame's tags change.
    const bool retag = rebuild || colorspace != colorspace_ || range != range_;
    colorspace_ = colorspace;
    range_ = range;
    int* inTable = nullptr;
    int* outTable = nullptr;
    int inFull = 0;
    int outFull = 0;
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    if (retag && sws_getColorspaceDetails(sws_.get(), &inTable, &inFull, &outTable, &outFull,
                                          &brightness, &contrast, &saturation) >= 0) {
        const int* coefficients = sws_getCoefficients(colorspace);
        if (range != AVCOL_RANGE_UNSPECIFIED) {
            inFull = range == AVCOL_RANGE_JPEG;
        }
        sws_setColorspaceDetails(sws_.get(), coefficients, inFull, coefficients, outFull,
                                 brightness, contrast, saturation);
    }
    return true;
}

bool FrameConverter::convert(const AVFrame* frame, std::vector<std::uint8_t>& out,
                             std::string& error) {
    out.resize(static_cast<std::size_t>(paddedRowBytes(outWidth_, pixelBytes_)) *
               static_cast<std::size_t>(outHeight_));
    return convertTo(frame, {Destination::Kind::BottomUpPadded, out.data()}, error);
}

bool FrameConverter::convertInto(const AVFrame* frame, std::uint8_t* out, Layout layout,
                                 std::string& error) {
    return convertTo(
        frame,
        {layout == Layout::Planar ? Destination::Kind::Planar : Destination::Kind::Interleaved,
         out},
        error);
}

bool FrameConverter::convertTo(const AVFrame* frame, const Destination& out, std::string& error) {
    AVColorRange range = colorRangeOf(frame);
    Picture stored;
    stored.format = plainFormat(static_cast<AVPixelFormat>(frame->format), range);
    stored.width = frame->width;
    stored.height = frame->height;
    for (int p = 0; p < 4; ++p) {
        stored.data[p] = frame->data[p];
        stored.linesize[p] = frame->linesize[p];
    }
    const AVColorSpace colorspace = colorSpaceOf(frame);

    if (frame->width == width_ && frame->height == height_) {
        if (orientation_.identity()) {
            return prepareScaler(stored, outWidth_, outHeight_, colorspace, range, error) &&
                   convertStrips(stored, false, out, error);
        }
        // Turned before the conversion, as the command line turns frames, so that chroma is
        // interpolated along the same axes and pixels match its decode.
        Picture upright;
        upright.format = turnedFormat(stored.format, orientation_.transpose);
        upright.width = outWidth_;
        upright.height = outHeight_;
        if (upright.format != AV_PIX_FMT_NONE) {
            return prepareScaler(upright, outWidth_, outHeight_, colorspace, range, error) &&
                   convertStrips(stored, true, out, error);
        }
    }
    return prepareScaler(stored, width_, height_, colorspace, range, error) &&
           convertWhole(stored, out, error);
}

bool FrameConverter::convertStrips(const Picture& source, bool turned, const Destination& out,
                                   std::string& error) {
    if (!scratch_ && !makeScratch(scratch_, target_, outWidth_, 2 * kStripRows, error)) {
        return false;
    }
    if (turned && (!turnStrip_ || turnStrip_->format != sourceFormat_) &&
        !makeScratch(turnStrip_, sourceFormat_, outWidth_, kTurnRows, error)) {
        return false;
    }
    // In strips of kStripRows source rows, each converted into the small scratch (it stays in
    // cache, so copying out costs little). Output rows come out in order, at most a few behind
    // the source rows because of vertical chroma filtering; the scratch has room for twice a
    // strip.
    const int scratchLinesize = scratch_->linesize[0];
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(sourceFormat_);
    const int* srcLinesize = turned ? turnStrip_->linesize : source.linesize;
    int done = 0;
    for (int y = 0; y < outHeight_; y += kStripRows) {
        const int rows = std::min(kStripRows, outHeight_ - y);
        std::uint8_t* const dst[4] = {
            scratch_->data[0] - static_cast<std::ptrdiff_t>(done) * scratchLinesize, nullptr,
            nullptr, nullptr};
        const int dstStride[4] = {scratchLinesize, 0, 0, 0};
        // A turned picture is gathered kTurnRows upright rows at a time (whole cache lines of
        // the stored columns it reads), into turnStrip_.
        const std::uint8_t* const* base = source.data;
        int baseRow = y;
        if (turned) {
            if (y % kTurnRows == 0) {
                turnRows(source.format, source.data, source.linesize, width_, height_, orientation_,
                         y, std::min(kTurnRows, outHeight_ - y), turnStrip_->data,
                         turnStrip_->linesize);
            }
            base = turnStrip_->data;
            baseRow = y % kTurnRows;
        }
        // swscale takes the source slice from its first row.
        const std::uint8_t* src[4] = {};
        for (int plane = 0; plane < 4; ++plane) {
            if (!base[plane]) {
                continue;
            }
            const bool palette = plane == 1 && (desc->flags & AV_PIX_FMT_FLAG_PAL);
            const int row = palette                      ? 0
                            : (plane == 1 || plane == 2) ? baseRow >> desc->log2_chroma_h
                                                         : baseRow;
            src[plane] = base[plane] + static_cast<std::ptrdiff_t>(row) * srcLinesize[plane];
        }
        const int produced = sws_scale(sws_.get(), src, srcLinesize, y, rows, dst, dstStride);
        if (produced < 0 || done + produced > outHeight_ || produced > 2 * kStripRows) {
            error = "conversion failed";
            return false;
        }
        placeRows(out, scratch_->data[0], scratchLinesize, done, produced);
        done += produced;
    }
    if (done != outHeight_) {
        error = "conversion produced " + std::to_string(done) + " of " +
                std::to_string(outHeight_) + " rows";
        return false;
    }
    return true;
}

bool FrameConverter::convertWhole(const Picture& source, const Destination& out,
                                  std::string& error) {
    if (!fullScratch_ && !makeScratch(fullScratch_, target_, width_, height_, error)) {
        return false;
    }
    if (sws_scale(sws_.get(), source.data, source.linesize, 0, source.height, fullScratch_->data,
                  fullScratch_->linesize) != height_) {
        error = "conversion failed";
        return false;
    }
    if (orientation_.identity()) {
        placeRows(out, fullScratch_->data[0], fullScratch_->linesize[0], 0, outHeight_);
        return true;
    }
    const std::uint8_t* const src[4] = {fullScratch_->data[0], nullptr, nullptr, nullptr};
    const std::size_t rowBytes = static_cast<std::size_t>(outWidth_) * pixelBytes_;
    if (out.kind == Destination::Kind::Interleaved) {
        // Turned straight into place: the turn writes every sample's bytes and nothing else.
        std::uint8_t* const dst[4] = {out.data, nullptr, nullptr, nullptr};
        const int dstLinesize[4] = {static_cast<int>(rowBytes), 0, 0, 0};
        turnRows(target_, src, fullScratch_->linesize, width_, height_, orientation_, 0, outHeight_,
                 dst, dstLinesize);
        return true;
    }
    if (out.kind == Destination::Kind::Planar) {
        // Turned into a frame of the upright size, then de-interleaved from there.
        if ((!turnedWhole_ || turnedWhole_->width != outWidth_) &&
            !makeScratch(turnedWhole_, target_, outWidth_, outHeight_, error)) {
            return false;
        }
        turnRows(target_, src, fullScratch_->linesize, width_, height_, orientation_, 0, outHeight_,
                 turnedWhole_->data, turnedWhole_->linesize);
        placeRows(out, turnedWhole_->data[0], turnedWhole_->linesize[0], 0, outHeight_);
        return true;
    }
    // Bottom-up: upright row 0 is the last row of `out`.
    const int stride = paddedRowBytes(outWidth_, pixelBytes_);
    std::uint8_t* const dst[4] = {out.data + static_cast<std::ptrdiff_t>(outHeight_ - 1) * stride,
                                  nullptr, nullptr, nullptr};
    const int dstLinesize[4] = {-stride, 0, 0, 0};
    turnRows(target_, src, fullScratch_->linesize, width_, height_, orientation_, 0, outHeight_,
             dst, dstLinesize);
    for (int y = 0; y < outHeight_; ++y) {
        std::memset(out.data + static_cast<std::size_t>(y) * stride + rowBytes, 0,
                    static_cast<std::size_t>(stride) - rowBytes);
    }
    return true;
}

}  // namespace kadrillo::decode
