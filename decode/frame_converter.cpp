#include "decode/frame_converter.h"

#include <cstring>

namespace kadrillo::decode {

FrameConverter::FrameConverter(int width, int height) : width_(width), height_(height) {}

bool FrameConverter::convert(const AVFrame* frame, std::vector<std::uint8_t>& out,
                             std::string& error) {
    if (!scratch_) {
        scratch_.reset(av_frame_alloc());
        if (!scratch_) {
            error = "out of memory";
            return false;
        }
        scratch_->format = AV_PIX_FMT_BGR24;
        scratch_->width = width_;
        scratch_->height = height_;
        if (const int r = av_frame_get_buffer(scratch_.get(), 0); r < 0) {
            scratch_.reset();
            error = compat::errorText(r);
            return false;
        }
    }
    // The full-range "J" formats are the plain ones with a full range; swscale does the same
    // swap itself, with a warning each time.
    auto source = static_cast<AVPixelFormat>(frame->format);
    AVColorRange range = frame->color_range;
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
    SwsContext* previous = sws_.get();
    sws_.reset(sws_getCachedContext(sws_.release(), frame->width, frame->height, source, width_,
                                    height_, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr,
                                    nullptr));
    if (!sws_) {
        const char* name = av_get_pix_fmt_name(source);
        error =
            std::string("cannot convert pixel format ") + (name ? name : "unknown") + " to BGR24";
        return false;
    }

    // Colour matrix from the frame's tag, range from the frame when it says, as the command line
    // does. Set again only when the context or the frame's tags change.
    const bool retag =
        sws_.get() != previous || frame->colorspace != colorspace_ || range != range_;
    colorspace_ = frame->colorspace;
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
        const int* coefficients = sws_getCoefficients(frame->colorspace);
        if (range != AVCOL_RANGE_UNSPECIFIED) {
            inFull = range == AVCOL_RANGE_JPEG;
        }
        sws_setColorspaceDetails(sws_.get(), coefficients, inFull, coefficients, outFull,
                                 brightness, contrast, saturation);
    }

    if (const int r = av_frame_make_writable(scratch_.get()); r < 0) {
        error = compat::errorText(r);
        return false;
    }
    sws_scale(sws_.get(), frame->data, frame->linesize, 0, frame->height, scratch_->data,
              scratch_->linesize);

    const int stride = paddedRowBytes(width_);
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 3;
    out.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height_));
    for (int y = 0; y < height_; ++y) {
        std::uint8_t* dst = out.data() + static_cast<std::size_t>(height_ - 1 - y) * stride;
        std::memcpy(dst, scratch_->data[0] + static_cast<std::ptrdiff_t>(y) * scratch_->linesize[0],
                    rowBytes);
        std::memset(dst + rowBytes, 0, static_cast<std::size_t>(stride) - rowBytes);
    }
    return true;
}

}  // namespace kadrillo::decode
