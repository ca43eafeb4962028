#include "decode/frame_decoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
}

#include "decode/sample_table.h"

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

using ByteRanges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Byte ranges of the video stream's sample data that the scan need not read, from the index the
// demuxer holds after opening, for the containers whose demuxer reads a sample by seeking to its
// index entry: MP4/MOV (an entry is the sample) and AVI (an entry is the chunk, its data after an
// 8-byte header). Empty elsewhere. (MP4/MOV come here only when the sample table alone does not
// do, see sample_table.h: a single frame, or fragments found while reading.)
// Where FFmpeg runs a parser over the stream while demuxing (H.264, HEVC, MPEG-4 part 2, ...), the
// parser reads the frames' headers for key flags and, in AVI, for the presentation timestamps it
// fills in. In MP4/MOV the timestamps are the container's own, and key flags come from key frames'
// data, so only frames that the index does not mark as key are skipped (a key frame every few
// seconds is read); in AVI such streams are read whole, as are DV (demuxed from the data).
// The last sample is always read: the AVI demuxer checks the last MPEG-4 frame's key flag in it.
// Null when the container's index is not to be used.
std::optional<ByteRanges> sampleRanges(const AVFormatContext* format, AVStream* stream) {
    const std::string name = format->iformat->name;
    const bool parsed = av_stream_get_parser(stream) != nullptr;
    const int entries = avformat_index_get_entries_count(stream);
    std::int64_t header = 0;
    if (name == "avi") {
        header = 8;
        if (parsed) {
            return std::nullopt;
        }
    } else if (name.rfind("mov,", 0) != 0) {
        return std::nullopt;
    }
    if (stream->codecpar->codec_id == AV_CODEC_ID_DVVIDEO || entries <= 0) {
        return std::nullopt;
    }
    ByteRanges ranges;
    for (int i = 0; i + 1 < entries; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(stream, i);
        if (e && e->pos >= 0 && e->size > 0 && !(parsed && (e->flags & AVINDEX_KEYFRAME))) {
            ranges.emplace_back(e->pos + header, e->pos + header + e->size);
        }
    }
    return ranges;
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

// An open's progress as OpenControl promises it: rising, each percent at most once; and its
// cancel flag. The opening thread only.
class OpenProgress {
  public:
    explicit OpenProgress(const OpenControl& control) : control_(control) {}
    void report(int percent) {
        if (control_.progress && percent > last_) {
            last_ = percent;
            control_.progress(percent);
        }
    }
    // The scan's share: 1 % to 98 % as `read` of `size` bytes are behind it.
    void scanned(std::int64_t read, std::int64_t size) {
        if (size > 0 && read >= 0) {
            report(1 + static_cast<int>(97 * std::min(read, size) / size));
        }
    }
    bool cancelled() const { return control_.cancel && control_.cancel->load(); }

  private:
    const OpenControl& control_;
    int last_ = -1;
};

std::unique_ptr<FrameDecoder> FrameDecoder::open(const std::string& path, OpenFailure& failure,
                                                 std::string& message, const GraphOptions& options,
                                                 const Scan* known) {
    std::unique_ptr<FrameDecoder> d(new FrameDecoder);
    d->path_ = path;
    d->counters_ = options.counters;
    d->onDecoded_ = options.onDecoded;
    d->reuseFrames_ = options.reuseFrames;
    d->jumpKeeps_ = std::max<std::int64_t>(options.jumpKeeps, 0);
    auto fail = [&](OpenFailure why, std::string text) {
        failure = why;
        message = std::move(text);
        return nullptr;
    };
    OpenProgress progress(options.open);
    progress.report(0);
    const auto cancelled = [&] {
        return fail(OpenFailure::Cancelled, path + ": opening cancelled");
    };

    int openError = 0;
    std::string refusal;
    d->input_ = FileInput::open(path, openError, refusal);
    if (!d->input_) {
        return fail(OpenFailure::NoSource, refusal.empty()
                                               ? failureText(path, "cannot open", openError)
                                               : path + ": cannot open (" + refusal + ")");
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        return fail(OpenFailure::NoSource, failureText(path, "out of memory", AVERROR(ENOMEM)));
    }
    raw->pb = d->input_->context();
    if (const int r = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); r < 0) {
        return fail(OpenFailure::NoSource, d->input_->readError() != 0
                                               ? d->readFailureText()
                                               : failureText(path, "cannot open", r));
    }
    d->format_.reset(raw);
    if (progress.cancelled()) {
        return cancelled();
    }
    if (const int r = avformat_find_stream_info(raw, nullptr); r < 0) {
        return fail(OpenFailure::NoSource,
                    d->input_->readError() != 0
                        ? d->readFailureText()
                        : failureText(path, "cannot read stream information", r));
    }
    if (progress.cancelled()) {
        return cancelled();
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
    d->orientation_ = orientation;
    d->storedWidth_ = par->width;
    d->storedHeight_ = par->height;
    d->width_ = orientation.transpose ? par->height : par->width;
    d->height_ = orientation.transpose ? par->width : par->height;
    d->facts_.codec = codec->name;
    d->facts_.rotation = orientation.rotation();
    d->facts_.mirrored = orientation.mirrored();
    d->facts_.pixelAspect = pixelAspectOf(raw, stream, orientation);
    d->facts_.timeBaseNum = stream->time_base.num;
    d->facts_.timeBaseDen = stream->time_base.den;

    d->packet_.reset(av_packet_alloc());
    d->frame_.reset(av_frame_alloc());
    if (!d->packet_ || !d->frame_) {
        return fail(OpenFailure::NoSource, failureText(path, "out of memory", AVERROR(ENOMEM)));
    }
    if (known) {
        d->index_ = known->index;
        d->firstPacket_ = known->firstPacket;
        d->leadSlots_ = known->leadSlots;
        d->fileCut_ = known->fileCut;
        d->indexSource_ = known->source;
    } else {
        std::int64_t onlyFrameTicks = 0;
        std::vector<PacketInfo> packets =
            d->scanPackets(options.containerIndex, onlyFrameTicks, progress);
        if (progress.cancelled()) {
            return cancelled();
        }
        if (d->input_->readError() != 0) {
            // Not the end of the file: an index of what was read would pass for the whole video.
            return fail(OpenFailure::NoSource, d->readFailureText());
        }
        if (packets.empty()) {
            return fail(OpenFailure::Unsupported,
                        failureText(path, "video stream has no frames", AVERROR_INVALIDDATA));
        }
        Rational rate{stream->avg_frame_rate.num, stream->avg_frame_rate.den};
        if (!rate.valid()) {
            rate = {stream->r_frame_rate.num, stream->r_frame_rate.den};
        }
        // An AVI's timestamps count its chunks, the empty ones too (FrameIndex::build), where a
        // tick is a frame of the rate its timestamps show (not an AVI that stores a variable rate
        // as milliseconds); the frames the decoder holds back for reordering say at which slot
        // each frame out is shown.
        const AVRational shown = stream->r_frame_rate;
        const bool ticksAreSlots = std::string(raw->iformat->name) == "avi" && shown.num > 0 &&
                                   static_cast<std::int64_t>(shown.num) * stream->time_base.num ==
                                       static_cast<std::int64_t>(shown.den) * stream->time_base.den;
        d->index_ =
            FrameIndex::build(std::move(packets), {stream->time_base.num, stream->time_base.den},
                              rate, onlyFrameTicks, ticksAreSlots, par->video_delay);
        d->firstPacket_ = d->index_.packet(0);
    }
    d->reachedFrames_ = d->index_.frameCount();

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
    context->thread_count = std::max(0, options.threads);
    if (!options.frameThreads) {
        context->thread_type = FF_THREAD_SLICE;
    }
    context->pkt_timebase = stream->time_base;
    if (const int r = avcodec_open2(context, codec, nullptr); r < 0) {
        return fail(OpenFailure::Unsupported,
                    failureText(path, std::string("cannot open decoder ") + codec->name, r));
    }
    d->converter_ = std::make_unique<FrameConverter>(par->width, par->height, orientation);
    // The depth of the stream's pixel format, as the stream's parameters give it (the decoder's,
    // where they do not say).
    const AVPixelFormat streamFormat =
        par->format != AV_PIX_FMT_NONE ? static_cast<AVPixelFormat>(par->format) : context->pix_fmt;
    if (const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(streamFormat)) {
        d->facts_.bitsPerComponent = desc->comp[0].depth;
    }
    const DeepPixels deep = options.open.deepPixels;
    if (deep == DeepPixels::Always ||
        (deep == DeepPixels::WhenDeep && d->facts_.bitsPerComponent > 8)) {
        d->deepConverter_ = std::make_unique<FrameConverter>(par->width, par->height, orientation,
                                                             AV_PIX_FMT_BGR48);
    }

    if (progress.cancelled()) {
        return cancelled();
    }
    // A known index was trimmed by the open that scanned the file: frame 0 must still come first.
    const bool decoded =
        known ? d->seekTo(0) == Reach::Done && d->pendingFrame_ == 0
              : d->seekTo(0) == Reach::Done && d->dropLeadingFrames() && d->dropTrailingFrames();
    if (!decoded) {
        return fail(OpenFailure::Unsupported,
                    path + ": cannot decode the first frame (" + d->error_ + ")");
    }
    d->facts_.variableRate = d->index_.variableRate();
    d->facts_.decodeOrder = !d->index_.numberedByTimestamps();
    d->facts_.truncated = d->fileCut_;
    // The cache's budget, from the size of a decoded frame (known now that one was decoded).
    std::int64_t budget = options.cacheBudget;
    if (!options.reuseFrames) {
        budget = 0;
    } else if (budget <= 0) {
        // What a frame like the decoded ones takes in the cache.
        const FramePtr like(av_frame_alloc());
        if (!like) {
            return fail(OpenFailure::NoSource, failureText(path, "out of memory", AVERROR(ENOMEM)));
        }
        like->format = context->pix_fmt;
        like->width = context->width;
        like->height = context->height;
        budget = defaultCacheBudget(FrameCache::bytesFor(like.get()), physicalMemoryBytes());
    }
    d->cache_.setBudget(budget, 0);
    if (d->counters_) {
        d->counters_->cacheBudget = budget;
    }
    progress.report(99);
    failure = OpenFailure::None;
    message.clear();
    return d;
}

bool FrameDecoder::dropLeadingFrames() {
    // A stream cut mid-GOP begins with packets that need pictures the file does not hold, and an
    // open GOP's first key frame with frames shown before it that need the GOP before. The
    // decoder gives none of them, as ffmpeg's decode does not: the first frame out of a decode
    // from the start is frame 0, so that a run, a jump and a step all count from it.
    const std::int64_t lead = pendingFrame_;
    if (lead <= 0) {
        return true;
    }
    FrameIndex whole = index_;
    if (startOver(index_.withoutLeading(lead),
                  index_.naming() == FrameNaming::FedSlot ? index_.slotOfFrame(lead) : 0)) {
        return true;
    }
    // Frame 0 did not come again as the first that decodes (a stream that decodes differently
    // from the start the second time): the frames stay as the scan numbered them.
    return startOver(std::move(whole), 0);
}

bool FrameDecoder::startOver(FrameIndex index, std::int64_t leadSlots) {
    index_ = std::move(index);
    reachedFrames_ = index_.frameCount();
    leadSlots_ = leadSlots;
    pending_ = false;
    pendingFrame_ = 0;
    canContinue_ = false;
    cache_.clear();
    return index_.frameCount() > 0 && seekTo(0) == Reach::Done && pendingFrame_ == 0;
}

bool FrameDecoder::dropTrailingFrames() {
    if (!fileCut_) {
        return true;
    }
    // A cut file's last packets may hold too little to decode; only a decode tells which frames
    // that costs. The last two GOPs are decoded to the end (the frames shown before the last key
    // frame included), and the frames among them that do not come out are left out of the index:
    // the count is then what a run reaches, and frame k is ffmpeg's frame k, as in a file that
    // ends where this one does.
    const auto& keys = index_.keySlots();
    const std::size_t from = keys.size() >= 2 ? keys.size() - 2 : 0;
    tailOut_.clear();
    collectTail_ = true;
    reachFrom(keys[from], index_.frameCount(), Keep::None, {});
    collectTail_ = false;
    std::sort(tailOut_.begin(), tailOut_.end());
    tailOut_.erase(std::unique(tailOut_.begin(), tailOut_.end()), tailOut_.end());
    std::vector<std::int64_t> lost;
    if (!tailOut_.empty()) {
        // By timestamps: every frame from the first out that did not come; by slot: those after
        // the last out (FrameIndex::withoutFrames).
        const std::int64_t first =
            index_.naming() == FrameNaming::Pts ? tailOut_.front() : tailOut_.back() + 1;
        for (std::int64_t k = std::max<std::int64_t>(first, 0); k < index_.frameCount(); ++k) {
            // (A slot without a packet never comes out of the decoder: it shows the picture
            // before it.)
            if (index_.shownPicture(k) == k &&
                !std::binary_search(tailOut_.begin(), tailOut_.end(), k)) {
                lost.push_back(k);
            }
        }
    }
    tailOut_ = {};
    FrameIndex whole = index_;
    if (!lost.empty() && static_cast<std::int64_t>(lost.size()) < index_.frameCount() &&
        startOver(index_.withoutFrames(lost), leadSlots_)) {
        return true;
    }
    return startOver(std::move(whole), leadSlots_);
}

std::vector<PacketInfo> FrameDecoder::scanPackets(bool useContainerIndex,
                                                  std::int64_t& onlyFrameTicks,
                                                  OpenProgress& progress) {
    AVFormatContext* format = format_.get();
    AVStream* stream = format->streams[stream_];
    onlyFrameTicks = 0;
    if (useContainerIndex) {
        if (auto packets = packetsFromSampleTable(path_, format, stream_)) {
            indexSource_ = IndexSource::SampleTable;
            return std::move(*packets);
        }
    }
    const std::optional<ByteRanges> samples =
        useContainerIndex ? sampleRanges(format, stream) : std::nullopt;
    std::int64_t indexed = 0;
    if (samples) {
        input_->skipRanges(*samples);
        indexed = avformat_index_get_entries_count(stream);
    }
    // Every video packet's timestamps, position and key flag, without decoding.
    std::vector<PacketInfo> packets;
    std::int64_t read = 0;
    AVPacket* pkt = packet_.get();
    const std::int64_t fileBytes = avio_size(format->pb);
    while (av_read_frame(format, pkt) >= 0) {
        if (progress.cancelled()) {
            av_packet_unref(pkt);
            return {};
        }
        progress.scanned(avio_tell(format->pb), fileBytes);
        // A read the system fails ends the scan too; open() tells it from the end of the file.
        if (pkt->stream_index == stream_) {
            ++read;
            if (!(pkt->flags & AV_PKT_FLAG_DISCARD)) {
                packets.push_back(
                    {pkt->pts, pkt->dts, pkt->pos, (pkt->flags & AV_PKT_FLAG_KEY) != 0, pkt->size});
                onlyFrameTicks = packets.size() == 1 ? pkt->duration : 0;
                // The demuxer marks a packet whose data the end of the file cut short.
                fileCut_ = (pkt->flags & AV_PKT_FLAG_CORRUPT) != 0;
            }
        }
        av_packet_unref(pkt);
    }
    // Packets that the container's index names but the file does not hold: it ends before them.
    if (read < avformat_index_get_entries_count(stream)) {
        fileCut_ = true;
    }
    if (!samples) {
        return packets;
    }
    input_->skipRanges({});
    // The demuxer gave one packet for every entry of its index, as a scan does; anything else
    // (an index that grows while reading, as fragmented MP4's) is read again, whole.
    if (read == indexed && avformat_index_get_entries_count(stream) == indexed) {
        indexSource_ = IndexSource::ContainerIndex;
        return packets;
    }
    // Back to the first packet by its timestamp: after the end of a cut file the MP4 demuxer
    // reads nothing more after a seek to the earliest time there is, but does after this one.
    const std::int64_t firstTs =
        packets.empty() ? AV_NOPTS_VALUE
                        : (packets[0].dts != AV_NOPTS_VALUE ? packets[0].dts : packets[0].pts);
    if (!(firstTs != AV_NOPTS_VALUE &&
          av_seek_frame(format, stream_, firstTs, AVSEEK_FLAG_BACKWARD) >= 0) &&
        !seekToStartOfFile()) {
        return {};
    }
    return scanPackets(false, onlyFrameTicks, progress);
}

std::string FrameDecoder::takeFailure() {
    if (failure_.empty() && input_->readError() != 0) {
        failure_ = readFailureText();
    }
    input_->clearReadError();
    return std::exchange(failure_, std::string());
}

std::string FrameDecoder::readFailureText() const {
    return path_ + ": cannot read at byte " + std::to_string(input_->readErrorAt()) + " (" +
           compat::errorText(AVERROR(input_->readError())) + ")";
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
            if (index_.leftOut(ts)) {
                return kLeading;
            }
            n = index_.frameOfPts(ts);
        }
    } else if (!demuxEnded_ && fedSlot_ != namedSlot_) {
        // The first frame out after feeding slot s is frame s - delay; the decoder holds back
        // `delay` frames for reordering, and frame threads one less than their number. Frames
        // dropped after a seek (leading frames of an open GOP) only delay the next one out, which
        // still comes out on its own slot.
        namedSlot_ = fedSlot_;
        n = fedSlot_ - compat::reorderDelay(codec_.get());
        if (n < 0 && leadSlots_ > 0) {
            return kLeading;
        }
        n = index_.frameOfSlot(n);  // where decode timestamps count slots, the slot it names
    }
    if (n < 0) {
        // Nothing to go by (typically the frames drained at the end): the one after the last
        // (that has a picture of its own).
        n = lastNamed_ == kUnknown ? kUnknown : index_.pictureAfter(lastNamed_);
    }
    return n;
}

std::int64_t FrameDecoder::decodeOne() {
    AVCodecContext* codec = codec_.get();
    for (;;) {
        int r = avcodec_receive_frame(codec, frame_.get());
        if (r == 0) {
            const std::int64_t n = nameOf(frame_.get());
            if (n == kLeading) {
                av_frame_unref(frame_.get());
                continue;
            }
            lastNamed_ = n;
            if (counters_) {
                ++counters_->decoded;
            }
            if (onDecoded_) {
                onDecoded_(lastNamed_);
            }
            return lastNamed_;
        }
        if (r == AVERROR_EOF) {
            // The end of a decode whose frames are what they are named: no decode gives a frame
            // after the last one out, so the count falls to what is reached. Not where reading
            // failed: that is not the video's end.
            if (trusted_ && lastNamed_ >= 0 && lastNamed_ + 1 < reachedFrames_ &&
                failure_.empty() && input_->readError() == 0) {
                reachedFrames_ = lastNamed_ + 1;
            }
            return kEnd;
        }
        if (r == AVERROR_INVALIDDATA) {
            continue;  // a damaged frame the decoder gives up: a gap, as the command line leaves
        }
        if (r != AVERROR(EAGAIN)) {
            error_ = "decoding failed: " + compat::errorText(r);
            if (failure_.empty()) {
                failure_ = path_ + ": decoding failed after frame " + std::to_string(lastNamed_) +
                           " (" + compat::errorText(r) + ")";
            }
            return kEnd;
        }
        if (demuxEnded_) {
            return kEnd;
        }
        if (!havePacket_) {
            r = av_read_frame(format_.get(), packet_.get());
            if (r < 0) {
                // The end of the file, or of what can be read of it; a read the system failed
                // is told apart (takeFailure()), as is a lack of memory.
                if (r == AVERROR(ENOMEM) && failure_.empty()) {
                    failure_ = path_ + ": reading failed (" + compat::errorText(r) + ")";
                }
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
        if (packet_->size == 0) {
            // A packet of no bytes ("no change") holds no picture: the command line does not
            // give it to the decoder, and given, it would start the decoder's drain. Its frame
            // shows the picture before it (FrameIndex::shownPicture).
            if (!(packet_->flags & AV_PKT_FLAG_DISCARD)) {
                ++fedSlot_;
            }
            av_packet_unref(packet_.get());
            havePacket_ = false;
            continue;
        }
        if (skipping_) {
            // Frame threads copy the setting to the worker a packet goes to as it is sent, so it
            // holds for this packet alone.
            const bool wanted =
                std::binary_search(targetPts_.begin(), targetPts_.end(), packet_->pts);
            codec->skip_frame = wanted ? AVDISCARD_DEFAULT : AVDISCARD_NONREF;
            skipFed_ = skipFed_ || !wanted;
        } else if (codec->skip_frame != AVDISCARD_DEFAULT) {
            codec->skip_frame = AVDISCARD_DEFAULT;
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
    // A demuxer may also label the packets it reads after a seek with timestamps of its own
    // index, shifted where that index misses an entry: the packet must also lie where the scan
    // found it, when both positions are known.
    while (readPacket()) {
        if (!(packet_->flags & AV_PKT_FLAG_KEY) || packet_->pts == AV_NOPTS_VALUE) {
            continue;
        }
        if (packet_->pts == key.pts) {
            if (key.pos < 0 || packet_->pos < 0 || packet_->pos == key.pos) {
                return true;
            }
            break;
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
    const PacketInfo& first = firstPacket_;
    const std::int64_t ts = first.dts != AV_NOPTS_VALUE ? first.dts : first.pts;
    // The first packet read must not lie past the first one the scan found: a seek by timestamp
    // lands on the last of several packets that share it (a stream whose timestamps are all 0).
    const auto landed = [&] {
        return readPacket() && (first.pos < 0 || packet_->pos < 0 || packet_->pos <= first.pos);
    };
    return (ts != AV_NOPTS_VALUE && av_seek_frame(format, stream_, ts, AVSEEK_FLAG_BACKWARD) >= 0 &&
            landed()) ||
           (seekToStartOfFile() && landed()) ||
           (!(format->iformat->flags & AVFMT_NO_BYTE_SEEK) &&
            av_seek_frame(format, stream_, 0, AVSEEK_FLAG_BYTE) >= 0 && landed()) ||
           (reopenDemuxer() && landed());
}

bool FrameDecoder::reopenDemuxer() {
    // The new one is opened before the old one goes: on failure the old one stays, and a later
    // seek puts the input where it needs it.
    AVIOContext* io = input_->context();
    if (avio_seek(io, 0, SEEK_SET) < 0) {
        return false;
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        return false;
    }
    raw->pb = io;
    if (avformat_open_input(&raw, path_.c_str(), nullptr, nullptr) < 0) {
        return false;  // raw is freed
    }
    FormatContextPtr fresh(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0 ||
        static_cast<unsigned>(stream_) >= raw->nb_streams ||
        raw->streams[stream_]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
        return false;
    }
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        if (static_cast<int>(i) != stream_) {
            raw->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    format_ = std::move(fresh);
    return true;
}

bool FrameDecoder::seekToStartOfFile() {
    AVFormatContext* format = format_.get();
    return avformat_seek_file(format, stream_, INT64_MIN, INT64_MIN, INT64_MIN, 0) >= 0 ||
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
            return true;  // packet_ holds the first packet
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
        if (seekToStart() && countOn(-leadSlots_, keySlot)) {
            return true;
        }
    }
    error_ = "cannot seek to the key frame at decode slot " + std::to_string(keySlot);
    return false;
}

FrameDecoder::Reach FrameDecoder::reachFrom(std::int64_t keySlot, std::int64_t target, Keep keep,
                                            const Interrupt& interrupt) {
    canContinue_ = false;
    if (counters_) {
        ++counters_->restarts;
    }
    if (!positionAt(keySlot)) {
        return Reach::Failed;
    }
    avcodec_flush_buffers(codec_.get());
    skipFed_ = false;
    demuxEnded_ = false;
    fedSlot_ = keySlot - 1 - (keySlot == 0 ? leadSlots_ : 0);
    namedSlot_ = fedSlot_;
    // From the very start frames can be counted; from elsewhere they must be named, and the
    // first frame out is checked before any is trusted (see admit()).
    lastNamed_ = keySlot == 0 ? -1 : kUnknown;
    trusted_ = keySlot == 0;
    restartKey_ = index_.frameOfSlot(keySlot);
    if (index_.naming() == FrameNaming::Pts) {
        restartKey_ = index_.frameOfPts(index_.packet(keySlot).pts);
    }
    canContinue_ = true;
    return decodeUntil(target, keep, interrupt);
}

FrameDecoder::Admit FrameDecoder::admit(std::int64_t n) {
    if (trusted_) {
        return Admit::Trusted;
    }
    // A key flag says where the container believes decoding can start, and a timestamp which
    // frame a packet is; neither is always so (a placeholder flagged key, a demuxer's own index
    // off by a missing entry). What comes out of the decoder first after a restart is checked:
    // it must be a picture decodable on its own (a key frame or an intra picture), named as the
    // frame the key packet is shown as (by its timestamp) or, where frames are named by their
    // slot, not before it.
    const AVFrame* f = frame_.get();
    const bool intra = f->key_frame || f->pict_type == AV_PICTURE_TYPE_I;
    if (index_.naming() == FrameNaming::Pts && n >= 0 && n < restartKey_) {
        return Admit::Skip;  // a leading frame of an open GOP, shown before its key frame
    }
    const bool named = index_.naming() == FrameNaming::Pts ? n == restartKey_ : n >= restartKey_;
    if (intra && named) {
        trusted_ = true;
        return Admit::Trusted;
    }
    return Admit::Wrong;
}

FrameDecoder::Reach FrameDecoder::decodeUntil(std::int64_t target, Keep keep,
                                              const Interrupt& interrupt) {
    for (;;) {
        // Between frames: a decode that a newer seek made pointless stops here. The decoder stays
        // where it is, so the newer target may still be reached by decoding on.
        if (interrupt && interrupt()) {
            if (counters_) {
                ++counters_->abandoned;
            }
            return Reach::Abandoned;
        }
        // The last frame out before this one, when it was trusted: a decode that has passed it
        // stands before the target.
        const std::int64_t before = trusted_ ? lastNamed_ : kUnknown;
        const std::int64_t n = decodeOne();
        if (n == kEnd || n == kUnknown) {
            canContinue_ = false;
            av_frame_unref(frame_.get());
            return Reach::Failed;
        }
        const Admit admitted = admit(n);
        if (admitted != Admit::Trusted) {
            av_frame_unref(frame_.get());
            if (admitted == Admit::Skip) {
                continue;
            }
            canContinue_ = false;
            if (counters_) {
                ++counters_->refusedRestarts;
            }
            return Reach::Failed;  // not the frame the restart was to begin with
        }
        if (collectTail_) {
            tailOut_.push_back(n);
        }
        if (skipping_ && before >= 0 && n > before + 1 && counters_) {
            counters_->skippedUndecoded += n - before - 1;  // passed over, not references
        }
        if (n == target) {
            return makePending(n, frame_.get(), keep != Keep::None) ? Reach::Done : Reach::Failed;
        }
        if (n > target) {
            if (before != kUnknown && before < target) {
                // The decode went from a frame before the target to one after it: the decoder
                // cannot give the target (a damaged frame it skips). The next frame that exists
                // stands in; the target stays a gap.
                return makePending(n, frame_.get(), keep != Keep::None) ? Reach::Done
                                                                        : Reach::Failed;
            }
            av_frame_unref(frame_.get());
            return Reach::Failed;  // the restart began past it: leading frames of an open GOP
        }
        if (keep == Keep::Passed || (keep == Keep::Target && n >= target - jumpKeeps_)) {
            this->keep(n, frame_.get(), target);
        }
        av_frame_unref(frame_.get());
    }
}

void FrameDecoder::keep(std::int64_t number, const AVFrame* frame, std::int64_t centre) {
    // Frames far from the position go only into memory at hand: a GOP decode that put all its
    // frames into fresh memory would spend more on first touches than on decoding.
    cache_.offer(number, frame, centre, std::abs(number - centre) <= kFreshFrames);
    countCache();
}

void FrameDecoder::countCache() {
    if (counters_) {
        counters_->cacheBytes = cache_.bytes();
        counters_->cacheFrames = static_cast<std::int64_t>(cache_.size());
        const std::int64_t memory = cache_.bytes() + cache_.spareBytes();
        if (memory > counters_->cacheMemoryPeak) {
            counters_->cacheMemoryPeak = memory;
        }
    }
}

bool FrameDecoder::makePending(std::int64_t number, const AVFrame* source, bool keep) {
    const bool decoded = source == frame_.get();
    if (keep && decoded) {
        this->keep(number, source, number);
    }
    const bool ok =
        output_ ? output_->write(number, source, error_)
                : converter_->convert(source, pixels_, error_) &&
                      (!deepConverter_ || deepConverter_->convert(source, deepPixels_, error_));
    PictureFacts picture{av_get_picture_type_char(source->pict_type), source->key_frame != 0};
    if (source->pts != AV_NOPTS_VALUE) {
        picture.pts = source->pts;
    } else if (source->best_effort_timestamp != AV_NOPTS_VALUE) {
        picture.pts = source->best_effort_timestamp;
    }
    if (decoded) {
        av_frame_unref(frame_.get());
    }
    if (!ok) {
        return false;
    }
    if (counters_) {
        ++counters_->converted;
    }
    pending_ = true;
    pendingFrame_ = number;
    pendingPicture_ = picture;  // read before the decoded frame was released
    return true;
}

FrameDecoder::Reach FrameDecoder::seekTo(std::int64_t target, const Interrupt& interrupt) {
    target = std::max<std::int64_t>(target, 0);
    if (pending_ && pendingFrame_ == target) {
        return Reach::Done;
    }
    // A step (a frame or two from the one shown) keeps every frame decoded on the way, for the
    // steps after it; a jump keeps its own frame and the few just before it (jumpKeeps_), for
    // the first steps back from there, so that scrubbing does not fill the cache with frames
    // nobody asked for.
    const bool step = std::abs(target - pendingFrame_) <= kStepFrames;
    pending_ = false;
    dropSkipped();
    if (target >= frameCount()) {
        return Reach::Failed;
    }
    // A slot without a packet of its own shows the picture before it: that picture is reached
    // and delivered under the slot's number. When that picture cannot be given, the frame that
    // stands in for it (the next that exists) comes under its own number.
    const std::int64_t picture = index_.shownPicture(target);
    const Reach r = reach(picture, step ? Keep::Passed : Keep::Target, interrupt);
    if (r == Reach::Done && pendingFrame_ == picture) {
        pendingFrame_ = target;
    }
    return r;
}

bool FrameDecoder::warmCache() {
    const bool warmed = reuseFrames_ && cache_.warm(kSpareFrames);
    countCache();
    return warmed;
}

FrameDecoder::Reach FrameDecoder::reach(std::int64_t target, Keep keep, const Interrupt& interrupt,
                                        std::optional<bool> decodeOn) {
    if (const AVFrame* cached = cache_.find(target)) {
        if (counters_) {
            ++counters_->cacheHits;
        }
        return makePending(target, cached, false) ? Reach::Done : Reach::Failed;
    }
    if (reuseFrames_ && canContinue_ &&
        decodeOn.value_or(index_.reachedByDecodingOn(lastNamed_, target))) {
        const Reach r = decodeUntil(target, keep, interrupt);
        if (r != Reach::Failed) {
            return r;
        }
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
        const Reach r = reachFrom(slot, target, keep, interrupt);
        if (r != Reach::Failed) {
            return r;
        }
    }
    error_ = "frame " + std::to_string(target) + " cannot be decoded" +
             (error_.empty() ? "" : ": " + error_);
    return Reach::Failed;
}

FrameDecoder::Reach FrameDecoder::fill(const Interrupt& interrupt) {
    if (pending_) {
        return Reach::Done;
    }
    if (targets_) {
        skipping_ = skipNonRef_;
        const Reach r = fillTarget(interrupt);
        skipping_ = false;
        return r;
    }
    dropSkipped();
    const std::int64_t last = pendingFrame_;  // the frame taken last
    if (last + 1 < frameCount() && index_.shownPicture(last + 1) != last + 1) {
        // A slot without a packet of its own: the picture taken last is on screen there too, and
        // its converted pixels are still at hand.
        pending_ = true;
        pendingFrame_ = last + 1;
        return Reach::Done;
    }
    if (!(canContinue_ && trusted_ && lastNamed_ == index_.shownPicture(last))) {
        // The frame taken last came from the cache, away from where the decoder stands.
        if (last + 1 >= frameCount()) {
            return Reach::Failed;
        }
        return reach(last + 1, Keep::None, interrupt);
    }
    for (;;) {
        const std::int64_t n = decodeOne();
        if (n == kEnd || n == kUnknown || n >= index_.frameCount()) {
            canContinue_ = false;
            av_frame_unref(frame_.get());
            return Reach::Failed;
        }
        if (n > last) {
            return makePending(n, frame_.get(), false) ? Reach::Done : Reach::Failed;
        }
        av_frame_unref(frame_.get());
        // A frame at or before the one taken last would be a double: skip it.
    }
}

}  // namespace kadrillo::decode
