#include "decode/frame_decoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/display.h>
}

namespace kadrillo::decode {
namespace {

std::string failureText(const std::string& path, const std::string& what, int error) {
    return path + ": " + what + " (" + compat::errorText(error) + ")";
}

int firstVideoStream(const AVFormatContext* format) {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* s = format->streams[i];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The turn the stream's display matrix asks for (identity without one).
Orientation orientationOf(const AVStream* stream) {
    std::size_t size = 0;
    const std::uint8_t* data = compat::streamSideData(stream, AV_PKT_DATA_DISPLAYMATRIX, size);
    if (!data || size < 9 * sizeof(std::int32_t)) {
        return {};
    }
    std::int32_t matrix[9];
    std::memcpy(matrix, data, sizeof matrix);
    return orientationFromDisplayMatrix(matrix);
}

// Width to height of a delivered pixel: the stream's (or its codec's) sample aspect ratio,
// swapped when the frame is turned on its side; 1:1 when unknown.
PixelAspect pixelAspectOf(AVFormatContext* format, AVStream* stream, Orientation o) {
    const AVRational sar = av_guess_sample_aspect_ratio(format, stream, nullptr);
    PixelAspect aspect;
    if (sar.num > 0 && sar.den > 0) {
        int num = 1;
        int den = 1;
        av_reduce(&num, &den, sar.num, sar.den, 1 << 20);
        aspect = o.transpose ? PixelAspect{den, num} : PixelAspect{num, den};
    }
    return aspect;
}

}  // namespace

std::unique_ptr<FrameDecoder> FrameDecoder::open(const std::string& path, OpenFailure& failure,
                                                 std::string& message) {
    std::unique_ptr<FrameDecoder> d(new FrameDecoder);
    d->path_ = path;
    auto fail = [&](OpenFailure why, std::string text) {
        failure = why;
        message = std::move(text);
        return nullptr;
    };

    AVFormatContext* raw = nullptr;
    if (const int r = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); r < 0) {
        return fail(OpenFailure::NoSource, failureText(path, "cannot open", r));
    }
    d->format_.reset(raw);
    if (const int r = avformat_find_stream_info(raw, nullptr); r < 0) {
        return fail(OpenFailure::NoSource, failureText(path, "cannot read stream information", r));
    }
    if (raw->nb_streams == 0) {
        return fail(OpenFailure::NoSource, failureText(path, "no streams", AVERROR_INVALIDDATA));
    }
    d->stream_ = firstVideoStream(raw);
    if (d->stream_ < 0) {
        return fail(OpenFailure::NoVideo,
                    failureText(path, "no video stream", AVERROR_STREAM_NOT_FOUND));
    }
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        if (static_cast<int>(i) != d->stream_) {
            raw->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    AVStream* stream = raw->streams[d->stream_];
    const AVCodecParameters* par = stream->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) {
        return fail(
            OpenFailure::Unsupported,
            failureText(
                path, std::string("no decoder for video codec ") + avcodec_get_name(par->codec_id),
                AVERROR_DECODER_NOT_FOUND));
    }
    if (par->width <= 0 || par->height <= 0) {
        return fail(OpenFailure::Unsupported,
                    failureText(path, "video has no frame size", AVERROR_INVALIDDATA));
    }
    const Orientation orientation = orientationOf(stream);
    d->width_ = orientation.transpose ? par->height : par->width;
    d->height_ = orientation.transpose ? par->width : par->height;
    d->facts_.codec = codec->name;
    d->facts_.rotation = orientation.rotation();
    d->facts_.mirrored = orientation.mirrored();
    d->facts_.pixelAspect = pixelAspectOf(raw, stream, orientation);

    // The scan: every video packet's timestamps, position and key flag, without decoding.
    d->packet_.reset(av_packet_alloc());
    d->frame_.reset(av_frame_alloc());
    if (!d->packet_ || !d->frame_) {
        return fail(OpenFailure::NoSource, failureText(path, "out of memory", AVERROR(ENOMEM)));
    }
    std::vector<PacketInfo> packets;
    AVPacket* pkt = d->packet_.get();
    while (av_read_frame(raw, pkt) >= 0) {
        // A read error ends the scan like the end of the file: what was read is playable.
        if (pkt->stream_index == d->stream_ && !(pkt->flags & AV_PKT_FLAG_DISCARD)) {
            packets.push_back(
                {pkt->pts, pkt->dts, pkt->pos, pkt->duration, (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        }
        av_packet_unref(pkt);
    }
    if (packets.empty()) {
        return fail(OpenFailure::Unsupported,
                    failureText(path, "video stream has no frames", AVERROR_INVALIDDATA));
    }
    Rational rate{stream->avg_frame_rate.num, stream->avg_frame_rate.den};
    if (!rate.valid()) {
        rate = {stream->r_frame_rate.num, stream->r_frame_rate.den};
    }
    d->index_ =
        FrameIndex::build(std::move(packets), {stream->time_base.num, stream->time_base.den}, rate);
    d->facts_.variableRate = d->index_.variableRate();

    AVCodecContext* context = avcodec_alloc_context3(codec);
    d->codec_.reset(context);
    if (!context) {
        return fail(OpenFailure::NoSource, failureText(path, "out of memory", AVERROR(ENOMEM)));
    }
    if (const int r = avcodec_parameters_to_context(context, par); r < 0) {
        return fail(OpenFailure::Unsupported, failureText(path, "bad codec parameters", r));
    }
    // As many threads as the machine has, frame threads too: FedSlot naming counts the frames
    // they hold back (compat::reorderDelay).
    context->thread_count = 0;
    context->pkt_timebase = stream->time_base;
    if (const int r = avcodec_open2(context, codec, nullptr); r < 0) {
        return fail(OpenFailure::Unsupported,
                    failureText(path, std::string("cannot open decoder ") + codec->name, r));
    }
    d->converter_ = std::make_unique<FrameConverter>(par->width, par->height, orientation);

    if (!d->seekTo(0)) {
        return fail(OpenFailure::Unsupported,
                    path + ": cannot decode the first frame (" + d->error_ + ")");
    }
    failure = OpenFailure::None;
    message.clear();
    return d;
}

double FrameDecoder::pendingSeconds() const {
    return index_.seconds(pendingFrame_);
}

std::int64_t FrameDecoder::nameOf(const AVFrame* frame) {
    std::int64_t n = -1;
    if (index_.naming() == FrameNaming::Pts) {
        const std::int64_t ts =
            frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
        if (ts != AV_NOPTS_VALUE) {
            n = index_.frameOfPts(ts);
        }
    } else if (!demuxEnded_ && fedSlot_ != namedSlot_) {
        // The first frame out after feeding slot s is frame s - delay; the decoder holds back
        // `delay` frames for reordering, and frame threads one less than their number. Frames
        // dropped after a seek (leading frames of an open GOP) only delay the next one out, which
        // still comes out on its own slot.
        namedSlot_ = fedSlot_;
        n = fedSlot_ - compat::reorderDelay(codec_.get());
    }
    if (n < 0) {
        // Nothing to go by (typically the frames drained at the end): the one after the last.
        n = lastNamed_ == kUnknown ? kUnknown : lastNamed_ + 1;
    }
    return n;
}

std::int64_t FrameDecoder::decodeOne() {
    AVCodecContext* codec = codec_.get();
    for (;;) {
        int r = avcodec_receive_frame(codec, frame_.get());
        if (r == 0) {
            lastNamed_ = nameOf(frame_.get());
            return lastNamed_;
        }
        if (r == AVERROR_EOF) {
            return kEnd;
        }
        if (r != AVERROR(EAGAIN)) {
            error_ = "decoding failed: " + compat::errorText(r);
            return kEnd;
        }
        if (demuxEnded_) {
            return kEnd;
        }
        if (!havePacket_) {
            r = av_read_frame(format_.get(), packet_.get());
            if (r < 0) {
                demuxEnded_ = true;
                avcodec_send_packet(codec, nullptr);  // drain the frames held back
                continue;
            }
            if (packet_->stream_index != stream_) {
                av_packet_unref(packet_.get());
                continue;
            }
            havePacket_ = true;
        }
        r = avcodec_send_packet(codec, packet_.get());
        if (r == AVERROR(EAGAIN)) {
            continue;  // take a frame out first; the packet stays
        }
        if (!(packet_->flags & AV_PKT_FLAG_DISCARD)) {
            ++fedSlot_;  // counted even when the packet is refused: its frame is just missing
        }
        av_packet_unref(packet_.get());
        havePacket_ = false;
        // Any other error: a damaged packet is skipped as the command line does.
    }
}

bool FrameDecoder::readPacket() {
    AVPacket* pkt = packet_.get();
    av_packet_unref(pkt);
    havePacket_ = false;
    while (av_read_frame(format_.get(), pkt) >= 0) {
        if (pkt->stream_index == stream_) {
            havePacket_ = true;
            return true;
        }
        av_packet_unref(pkt);
    }
    return false;
}

bool FrameDecoder::readToKey(const PacketInfo& key) {
    // A key packet with the key frame's pts; a later key packet means it was passed. (Decode
    // timestamps are no use here: MPEG demuxers fill in missing ones differently after a seek.)
    while (readPacket()) {
        if (!(packet_->flags & AV_PKT_FLAG_KEY) || packet_->pts == AV_NOPTS_VALUE) {
            continue;
        }
        if (packet_->pts == key.pts) {
            return true;
        }
        if (packet_->pts > key.pts) {
            break;
        }
    }
    av_packet_unref(packet_.get());
    havePacket_ = false;
    return false;
}

bool FrameDecoder::readToPos(std::int64_t pos) {
    while (readPacket()) {
        if (packet_->pos == pos) {
            return true;
        }
        if (packet_->pos > pos) {
            break;
        }
    }
    av_packet_unref(packet_.get());
    havePacket_ = false;
    return false;
}

bool FrameDecoder::countOn(std::int64_t from, std::int64_t to) {
    while (from < to) {
        if (!readPacket()) {
            return false;
        }
        if (!(packet_->flags & AV_PKT_FLAG_DISCARD)) {
            ++from;
        }
    }
    return to == 0 || (packet_->flags & AV_PKT_FLAG_KEY);
}

bool FrameDecoder::seekToStart() {
    AVFormatContext* format = format_.get();
    const PacketInfo& first = index_.packet(0);
    const std::int64_t ts = first.dts != AV_NOPTS_VALUE ? first.dts : first.pts;
    return (ts != AV_NOPTS_VALUE &&
            av_seek_frame(format, stream_, ts, AVSEEK_FLAG_BACKWARD) >= 0) ||
           (!(format->iformat->flags & AVFMT_NO_BYTE_SEEK) &&
            av_seek_frame(format, stream_, 0, AVSEEK_FLAG_BYTE) >= 0);
}

bool FrameDecoder::positionAt(std::int64_t keySlot) {
    AVFormatContext* format = format_.get();
    av_packet_unref(packet_.get());
    havePacket_ = false;
    const bool byteSeek = !(format->iformat->flags & AVFMT_NO_BYTE_SEEK);
    error_.clear();

    if (keySlot == 0) {
        // From the start of the stream, keeping whatever packets precede the first frame shown
        // (an edit list may hide the key frame it needs).
        if (seekToStart()) {
            return true;
        }
        error_ = "cannot seek to the start";
        return false;
    }

    if (index_.naming() == FrameNaming::Pts) {
        // The key packet by its timestamp (dts: on MPEG program and transport streams a pts
        // search lands a GOP late), then by its byte position, then from the start.
        const PacketInfo& key = index_.packet(keySlot);
        const std::int64_t ts = key.dts != AV_NOPTS_VALUE ? key.dts : key.pts;
        if ((ts != AV_NOPTS_VALUE &&
             av_seek_frame(format, stream_, ts, AVSEEK_FLAG_BACKWARD) >= 0 && readToKey(key)) ||
            (byteSeek && key.pos >= 0 &&
             av_seek_frame(format, stream_, key.pos, AVSEEK_FLAG_BYTE) >= 0 && readToKey(key)) ||
            (seekToStart() && readToKey(key))) {
            return true;
        }
    } else {
        // Timestamps are not to be trusted: the nearest packet at or before the key that has a
        // byte position of its own (MPEG program streams give one only to a frame that starts a
        // PES packet), then packets are counted on to the key.
        std::int64_t anchor = keySlot;
        while (anchor > 0 && index_.packet(anchor).pos < 0) {
            --anchor;
        }
        const PacketInfo& a = index_.packet(anchor);
        const std::int64_t ts = a.dts != AV_NOPTS_VALUE ? a.dts : a.pts;
        if (anchor > 0 &&
            ((ts != AV_NOPTS_VALUE &&
              av_seek_frame(format, stream_, ts, AVSEEK_FLAG_BACKWARD) >= 0 && readToPos(a.pos) &&
              countOn(anchor, keySlot)) ||
             (byteSeek && av_seek_frame(format, stream_, a.pos, AVSEEK_FLAG_BYTE) >= 0 &&
              readToPos(a.pos) && countOn(anchor, keySlot)))) {
            return true;
        }
        if (seekToStart() && readPacket() && countOn(0, keySlot)) {
            return true;
        }
    }
    error_ = "cannot seek to the key frame at decode slot " + std::to_string(keySlot);
    return false;
}

bool FrameDecoder::reachFrom(std::int64_t keySlot, std::int64_t target) {
    if (!positionAt(keySlot)) {
        return false;
    }
    avcodec_flush_buffers(codec_.get());
    demuxEnded_ = false;
    fedSlot_ = keySlot - 1;
    namedSlot_ = fedSlot_;
    // From the very start frames can be counted; from elsewhere they must be named.
    lastNamed_ = keySlot == 0 ? -1 : kUnknown;
    for (;;) {
        const std::int64_t n = decodeOne();
        if (n == kEnd || n == kUnknown) {
            return false;
        }
        if (n == target) {
            return makePending(n);
        }
        if (n > target) {
            return false;  // it was dropped: leading frames of an open GOP
        }
    }
}

bool FrameDecoder::makePending(std::int64_t number) {
    const bool ok = converter_->convert(frame_.get(), pixels_, error_);
    av_frame_unref(frame_.get());
    if (!ok) {
        return false;
    }
    pending_ = true;
    pendingFrame_ = number;
    return true;
}

bool FrameDecoder::seekTo(std::int64_t target) {
    pending_ = false;
    target = std::max<std::int64_t>(target, 0);
    if (target >= index_.frameCount()) {
        return false;
    }
    // The last key frame shown at or before the target, then earlier ones (open GOPs, or a
    // timestamp that cannot be trusted), then the very start.
    const auto& keys = index_.keySlots();
    const std::size_t first = index_.startKeyFor(target);
    std::vector<std::int64_t> tries;
    for (std::size_t back = 0; back < 3 && back <= first; ++back) {
        tries.push_back(keys[first - back]);
    }
    tries.push_back(0);
    tries.erase(std::unique(tries.begin(), tries.end()), tries.end());
    for (const std::int64_t slot : tries) {
        if (reachFrom(slot, target)) {
            return true;
        }
    }
    error_ = "frame " + std::to_string(target) + " cannot be decoded" +
             (error_.empty() ? "" : ": " + error_);
    return false;
}

bool FrameDecoder::fill() {
    if (pending_) {
        return true;
    }
    const std::int64_t last = pendingFrame_;  // the frame taken last
    for (;;) {
        const std::int64_t n = decodeOne();
        if (n == kEnd || n == kUnknown || n >= index_.frameCount()) {
            return false;
        }
        if (n > last) {
            return makePending(n);
        }
        // A frame at or before the one taken last would be a double: skip it.
    }
}

}  // namespace kadrillo::decode
