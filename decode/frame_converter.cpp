#include "decode/frame_converter.h"

#include <algorithm>
#include <cstring>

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

// Allocates an aligned BGR24 frame of the given size into `frame`; false with `error` set.
bool makeScratch(FramePtr& frame, int width, int height, std::string& error) {
    frame.reset(av_frame_alloc());
    if (!frame) {
        error = "out of memory";
        return false;
    }
    frame->format = AV_PIX_FMT_BGR24;
    frame->width = width;
    frame->height = height;
    if (const int r = av_frame_get_buffer(frame.get(), 0); r < 0) {
        frame.reset();
        error = compat::errorText(r);
        return false;
    }
    return true;
}

}  // namespace

FrameConverter::FrameConverter(int width, int height) : width_(width), height_(height) {}

bool FrameConverter::convert(const AVFrame* frame, std::vector<std::uint8_t>& out,
                             std::string& error) {
    if (!scratch_ && !makeScratch(scratch_, width_, 2 * kStripRows, error)) {
        return false;
    }
    // The full-range "J" formats are the plain ones with a full range; swscale does the same
    // swap itself, with a warning each time.
    auto source = static_cast<AVPixelFormat>(frame->format);
    AVColorRange range = colorRangeOf(frame);
    switch (source) {
        case AV_PIX_FMT_YUVJ420P:
            source = AV_PIX_FMT_YUV420P;
            range = AVCOL_RANGE_JPEG;
            break;
        case AV_PIX_FMT_YUVJ422P:
            source = AV_PIX_FMT_YUV422P;
            range = AVCOL_RANGE_JPEG;
            break;
        case AV_PIX_FMT_YUVJ444P:
            source = AV_PIX_FMT_YUV444P;
            range = AVCOL_RANGE_JPEG;
            break;
        case AV_PIX_FMT_YUVJ440P:
            source = AV_PIX_FMT_YUV440P;
            range = AVCOL_RANGE_JPEG;
            break;
        case AV_PIX_FMT_YUVJ411P:
            source = AV_PIX_FMT_YUV411P;
            range = AVCOL_RANGE_JPEG;
            break;
        default:
            break;
    }
    // Same flags as the ffmpeg command line's automatic conversion, so frames match it exactly.
    const bool rebuild = !sws_ || frame->width != sourceWidth_ || frame->height != sourceHeight_ ||
                         source != sourceFormat_;
    if (rebuild) {
        sws_.reset(sws_alloc_context());
        sourceWidth_ = frame->width;
        sourceHeight_ = frame->height;
        sourceFormat_ = source;
        // Same flags as the ffmpeg command line's automatic conversion, so frames match it
        // exactly.
        SwsContext* s = sws_.get();
        if (!s || av_opt_set_int(s, "srcw", frame->width, 0) < 0 ||
            av_opt_set_int(s, "srch", frame->height, 0) < 0 ||
            av_opt_set_int(s, "src_format", source, 0) < 0 ||
            av_opt_set_int(s, "dstw", width_, 0) < 0 || av_opt_set_int(s, "dsth", height_, 0) < 0 ||
            av_opt_set_int(s, "dst_format", AV_PIX_FMT_BGR24, 0) < 0 ||
            av_opt_set_int(s, "sws_flags", SWS_BICUBIC, 0) < 0 ||
            sws_init_context(s, nullptr, nullptr) < 0) {
            sws_.reset();
        }
    }
    if (!sws_) {
        const char* name = av_get_pix_fmt_name(source);
        error =
            std::string("cannot convert pixel format ") + (name ? name : "unknown") + " to BGR24";
        return false;
    }

    // Colour matrix from the frame's tag, range from the frame when it says, as the command line
    // does. Set again only when the context or the frame's tags change.
    const AVColorSpace colorspace = colorSpaceOf(frame);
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

    const int stride = paddedRowBytes(width_);
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 3;
    out.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height_));
    // Copies converted rows [y0, y0 + rows) from `from` (top-down, `linesize` apart) into their
    // bottom-up places, zeroing the row padding.
    auto place = [&](const std::uint8_t* from, int linesize, int y0, int rows) {
        for (int y = y0; y < y0 + rows; ++y) {
            std::uint8_t* dst = out.data() + static_cast<std::size_t>(height_ - 1 - y) * stride;
            std::memcpy(dst, from + static_cast<std::ptrdiff_t>(y - y0) * linesize, rowBytes);
            std::memset(dst + rowBytes, 0, static_cast<std::size_t>(stride) - rowBytes);
        }
    };

    if (frame->width == width_ && frame->height == height_) {
        // Same size: in strips of kStripRows source rows, each converted into the small scratch
        // (it stays in cache, so copying out costs little). Output rows come out in order, at
        // most a few behind the source rows because of vertical chroma filtering; the scratch
        // has room for twice a strip.
        const int scratchLinesize = scratch_->linesize[0];
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(source);
        int done = 0;
        for (int y = 0; y < height_; y += kStripRows) {
            const int rows = std::min(kStripRows, height_ - y);
            std::uint8_t* const dst[4] = {
                scratch_->data[0] - static_cast<std::ptrdiff_t>(done) * scratchLinesize, nullptr,
                nullptr, nullptr};
            const int dstStride[4] = {scratchLinesize, 0, 0, 0};
            // swscale takes the source slice from its first row.
            const std::uint8_t* src[4] = {};
            for (int plane = 0; plane < 4; ++plane) {
                if (!frame->data[plane]) {
                    continue;
                }
                const bool palette = plane == 1 && (desc->flags & AV_PIX_FMT_FLAG_PAL);
                const int row = palette                      ? 0
                                : (plane == 1 || plane == 2) ? y >> desc->log2_chroma_h
                                                             : y;
                src[plane] =
                    frame->data[plane] + static_cast<std::ptrdiff_t>(row) * frame->linesize[plane];
            }
            const int produced =
                sws_scale(sws_.get(), src, frame->linesize, y, rows, dst, dstStride);
            if (produced < 0 || done + produced > height_ || produced > 2 * kStripRows) {
                error = "conversion failed";
                return false;
            }
            place(scratch_->data[0], scratchLinesize, done, produced);
            done += produced;
        }
        if (done != height_) {
            error = "conversion produced " + std::to_string(done) + " of " +
                    std::to_string(height_) + " rows";
            return false;
        }
        return true;
    }

    // Another size (the stream changed shape): the whole frame through a full-size scratch.
    if (!fullScratch_ && !makeScratch(fullScratch_, width_, height_, error)) {
        return false;
    }
    if (sws_scale(sws_.get(), frame->data, frame->linesize, 0, frame->height, fullScratch_->data,
                  fullScratch_->linesize) != height_) {
        error = "conversion failed";
        return false;
    }
    place(fullScratch_->data[0], fullScratch_->linesize[0], 0, height_);
    return true;
}

}  // namespace kadrillo::decode
