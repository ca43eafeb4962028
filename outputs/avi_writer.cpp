/*
 * Turns bottom-up 24-bit frames into an AVI file through libavformat and, unless they are stored
 * uncompressed, a libavcodec encoder. The constructor reserves a temporary file and opens the
 * muxer on it; the stream is made by CreateStream, called directly or by the first AddFrame, since
 * only then is the frame size known. Each frame then goes straight to the muxer, or is flipped,
 * converted and encoded first. Close drains the encoder, writes the trailer, patches header fields
 * in the finished file and only then renames it to the final name. A failed or abandoned file
 * never gets that name. AviStreams carries the state and the last error text between these calls.
 */
#include "outputs/avi_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "decode/ffmpeg_ptr.h"
#include "outputs/avi_codecs.h"
#include "outputs/bitmap_headers.h"
#include "outputs/pending_file.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace kadrillo::outputs {

using decode::compat::errorText;

// The writer's state behind CAviWriter; used by the thread that owns the writer.
struct AviStreams {
    std::string fileName;               // the final name
    std::unique_ptr<PendingFile> file;  // reserves the temporary name libavformat writes to
    CompressorChooser* chooser = nullptr;
    std::uint32_t rate = 0;  // dwRate, with dwScale 40000

    // Declared after `file`, so it is destroyed before it: when the constructor throws halfway,
    // the muxer context goes first and the temporary file's owner last.
    decode::OutputFormatPtr format;
    AVStream* stream = nullptr;  // owned by `format`
    const detail::AviCodecSpec* spec = nullptr;
    decode::CodecContextPtr encoder;  // null for uncompressed frames
    decode::SwsContextPtr scaler;
    decode::FramePtr upright;    // the frame top-down in BGR24, aligned for swscale
    decode::FramePtr converted;  // the frame in the encoder's pixel format
    decode::PacketPtr packet;
    int width = 0;
    int height = 0;
    // Set only once the AVI header is written. AddFrame refuses frames without it, and Close uses
    // it to decide whether there is a file to finish.
    bool streamReady = false;
    bool closed = false;
    // What the first Close returned; later calls repeat it. Abandon leaves it false.
    bool closeResult = false;
    std::string error;

    // Returns false so that callers can record a reason and leave in one statement, or use it on
    // the right of `||`. A later failure replaces the text of an earlier one.
    bool fail(const std::string& reason) {
        error = "'" + fileName + "': " + reason;
        return false;
    }
};

namespace {

// The stored rate is a multiple of 1/40000 fps: 25 fps becomes 1000000 over 40000.
constexpr std::uint32_t kScale = 40000;

// Reads the code from its low byte up, the order in which it stands in the file: 0x47504A4D gives
// "MJPG". Bytes outside printable ASCII become '?', so the text can go into a message.
std::string fourccText(std::uint32_t fourcc) {
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = static_cast<char>(fourcc >> shift);
        text += (c >= 32 && c < 127) ? c : '?';
    }
    return text;
}

// Rewrites header fields libavformat cannot be told: the exact dwRate/dwScale pair (its muxer
// divides both by their gcd), the suggested buffer sizes, the format's biSizeImage and the main
// header's frame duration. Walks the RIFF tree of the finished file; false with `error` set
// when the file is not shaped as expected.
class AviHeaderPatch {
  public:
    // "r+b" keeps the content and fails when the file is missing; apply reports that failure,
    // since a constructor has no result.
    explicit AviHeaderPatch(const std::string& path) : file_(std::fopen(path.c_str(), "r+b")) {}
    ~AviHeaderPatch() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    AviHeaderPatch(const AviHeaderPatch&) = delete;
    AviHeaderPatch& operator=(const AviHeaderPatch&) = delete;

    // Call it once, after the muxer has closed the file: it closes the handle itself on success.
    // Chunks are found by walking, not at fixed offsets, and fields are overwritten in place, so
    // no chunk changes size.
    bool apply(std::uint32_t rate, double fps, int width, int height, std::string& error) {
        if (file_ == nullptr) {
            error = std::strerror(errno);
            return false;
        }
        const std::uint32_t frameBytes = static_cast<std::uint32_t>(width) * height * 3;
        const std::uint32_t microSeconds = MicroSecondsPerFrame(fps);
        std::uint32_t riffSize = 0;
        if (!expect(0, "RIFF") || !read32(4, riffSize) || !expect(8, "AVI ")) {
            error = "not an AVI file";
            return false;
        }
        long hdrlStart = 0;
        long hdrlEnd = 0;
        // The walk starts at 12, past "RIFF", the size and "AVI ". The RIFF size counts from
        // offset 8, hence the 8 added to find the end.
        if (!findList(12, 8 + static_cast<long>(riffSize), "hdrl", hdrlStart, hdrlEnd)) {
            error = "no header list";
            return false;
        }
        bool patchedStream = false;
        for (long pos = hdrlStart; pos + 8 <= hdrlEnd;) {
            std::uint32_t size = 0;
            if (!read32(pos + 4, size)) {
                break;
            }
            const long data = pos + 8;
            if (expect(pos, "avih") && size >= 56) {
                // The first field is the frame duration, the one at 28 the suggested buffer size,
                // here room for two frames: 640x480 gives 921600 bytes a frame and 1843200 stored.
                // Once a write has failed, `ok_` stays false and the remaining writes are skipped.
                ok_ = ok_ && write32(data + 0, microSeconds) && write32(data + 28, frameBytes * 2);
            } else if (expect(pos, "LIST") && expect(data, "strl")) {
                // The call stands left of `||` so that it runs for each stream list, even after
                // one was patched.
                patchedStream =
                    patchStreamList(data + 4, data + size, rate, frameBytes) || patchedStream;
            }
            // RIFF chunks start at even offsets, and the pad byte is not counted in the size: a
            // chunk of 5 bytes is followed by the next one 6 bytes after its data.
            pos = data + size + (size & 1);
        }
        if (!ok_ || !patchedStream) {
            error = "no video stream header";
            return false;
        }
        // Written out and closed here, where a failure can still be told.
        const bool flushed = std::fflush(file_) == 0;
        // Kept before fclose, which may overwrite errno; the message must give the reason of
        // whichever call failed first.
        const int err = errno;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!flushed || !closed) {
            error = std::strerror(flushed ? errno : err);
            return false;
        }
        return true;
    }

  private:
    // Relies on the stream header coming before the format chunk, as it does in an AVI stream
    // list: `strf` is touched only once a `vids` header has been seen. Returns whether this was a
    // video stream; failed writes are told through `ok_`.
    bool patchStreamList(long pos, long end, std::uint32_t rate, std::uint32_t frameBytes) {
        bool isVideo = false;
        while (pos + 8 <= end) {
            std::uint32_t size = 0;
            if (!read32(pos + 4, size)) {
                return false;
            }
            const long data = pos + 8;
            if (expect(pos, "strh") && size >= 48 && expect(data, "vids")) {
                isVideo = true;
                ok_ = ok_ && write32(data + 20, kScale) && write32(data + 24, rate) &&
                      write32(data + 36, frameBytes * 2);
            } else if (isVideo && expect(pos, "strf") && size >= 40) {
                ok_ = ok_ && write32(data + 20, frameBytes);
            }
            pos = data + size + (size & 1);
        }
        return isVideo;
    }

    // Looks through sibling chunks only, without entering them. On success `start` is the first
    // chunk after the list's type and `stop` the end of the list, whose size includes the 4 bytes
    // of the type.
    bool findList(long pos, long end, const char* type, long& start, long& stop) {
        while (pos + 12 <= end) {
            std::uint32_t size = 0;
            if (!read32(pos + 4, size)) {
                return false;
            }
            if (expect(pos, "LIST") && expect(pos + 8, type)) {
                start = pos + 12;
                stop = pos + 8 + size;
                return true;
            }
            pos += 8 + size + (size & 1);
        }
        return false;
    }

    // Seeks before it reads, as read32 and write32 do. So the helpers can be called in any order,
    // and the stream gets the repositioning C demands between a read and a write on the same FILE.
    // A short read counts as no match.
    bool expect(long offset, const char* id) {
        char bytes[4];
        return std::fseek(file_, offset, SEEK_SET) == 0 && std::fread(bytes, 1, 4, file_) == 4 &&
               std::memcmp(bytes, id, 4) == 0;
    }
    bool read32(long offset, std::uint32_t& value) {
        unsigned char b[4];
        if (std::fseek(file_, offset, SEEK_SET) != 0 || std::fread(b, 1, 4, file_) != 4) {
            return false;
        }
        // Built byte by byte, so the result does not depend on the machine's byte order. The top
        // byte is widened to unsigned first, because shifting it as an int could reach the sign
        // bit.
        value = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        return true;
    }
    bool write32(long offset, std::uint32_t value) {
        const unsigned char b[4] = {
            static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
        return std::fseek(file_, offset, SEEK_SET) == 0 && std::fwrite(b, 1, 4, file_) == 4;
    }

    std::FILE* file_;
    bool ok_ = true;
};

}  // namespace

// 25 fps gives 40000 and 29.97 gives 33367. Zero, negative and NaN rates give 0, since the negated
// comparison catches NaN too. Very slow rates are capped before the cast, which would be undefined
// out of range: 0.0001 fps would need 10000000000.
std::uint32_t MicroSecondsPerFrame(double fps) {
    constexpr double kLongest = std::numeric_limits<std::uint32_t>::max();
    if (!(fps > 0)) {
        return 0;
    }
    const double microSeconds = std::round(1e6 / fps);
    return microSeconds >= kLongest ? std::numeric_limits<std::uint32_t>::max()
                                    : static_cast<std::uint32_t>(microSeconds);
}

CAviWriter::CAviWriter(const char* fileName, double fps, int codec, CompressorChooser* chooser)
    : m_dFps(fps), m_nCodec(codec) {
    auto streams = std::make_unique<AviStreams>();
    streams->fileName = fileName != nullptr ? fileName : "";
    streams->chooser = chooser;
    const double rate = std::trunc(fps * kScale);
    // Written as a negated range so that NaN is refused as well. The upper limit is that of int
    // because the rate later becomes the denominator of an AVRational. The check comes before any
    // file is reserved.
    if (!(rate >= 1 && rate <= std::numeric_limits<int>::max())) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "a frame rate of %g fps cannot be stored; an AVI file holds %g to %g fps",
                      fps, 1.0 / kScale, std::numeric_limits<int>::max() / double{kScale});
        throw AviFileError("'" + streams->fileName + "': " + text);
    }
    streams->rate = static_cast<std::uint32_t>(rate);

    streams->file = std::make_unique<PendingFile>(streams->fileName);
    // The descriptor is closed because libavformat opens the temporary file again by name; only
    // the reserved name is needed from here on.
    if (!streams->file->isOpen() || !streams->file->closeDescriptor()) {
        throw AviFileError("'" + streams->fileName + "': " + streams->file->error());
    }
    const std::string& temporary = streams->file->temporaryName();
    AVFormatContext* format = nullptr;
    int result = avformat_alloc_output_context2(&format, nullptr, "avi", temporary.c_str());
    if (result < 0) {
        throw AviFileError("'" + streams->fileName + "': " + errorText(result));
    }
    // Handed to its owner before the next step that can throw, so that the context is freed on
    // each later error path.
    streams->format.reset(format);
    result = avio_open(&format->pb, temporary.c_str(), AVIO_FLAG_WRITE);
    if (result < 0) {
        throw AviFileError("'" + streams->fileName + "': " + errorText(result));
    }
    streams->packet.reset(av_packet_alloc());
    if (!streams->packet) {
        throw AviFileError("'" + streams->fileName + "': out of memory");
    }
    m_pStreams = std::move(streams);
}

CAviWriter::~CAviWriter() {
    if (m_pStreams && !m_pStreams->closed) {
        // A writer that was never closed is finished here and its file still gets the final name,
        // but the result is lost. Call Close to learn it, or Abandon to drop the file.
        Close();
    }
}

// Success does not clear the text: after a refused frame it stays even if Close succeeds, so go by
// the return values first.
const std::string& CAviWriter::lastError() const {
    return m_pStreams->error;
}

bool CAviWriter::CreateStream(int width, int height) {
    AviStreams& s = *m_pStreams;
    if (s.streamReady || s.closed) {
        return s.fail("the stream exists already");
    }
    // Half of the int range leaves room for the doubled frame size in the headers and for a
    // packet's int size. A 20000x20000 frame needs 1200000000 bytes, over the limit of 1073741823,
    // and is refused although each side is allowed.
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535 ||
        RowStride(width) * height > std::numeric_limits<int>::max() / 2) {
        return s.fail("cannot store " + std::to_string(width) + "x" + std::to_string(height) +
                      " frames");
    }

    // The compressor: asked for by code, or chosen by the user. Cancelling (or having nobody to
    // ask) leaves the options untouched, and untouched options mean uncompressed frames.
    std::optional<AviCompressor> compressor;
    // Stays -1 when nobody chose a quality, which is so for a compressor asked for by code; the
    // encoder setup below then uses its defaults.
    int quality = -1;
    if (m_nCodec < 0) {
        std::optional<CompressorChoice> choice;
        if (s.chooser != nullptr) {
            choice = s.chooser->choose(availableAviCompressors());
        }
        if (choice) {
            compressor = choice->compressor;
            quality = choice->quality;
        } else {
            compressor = findAviCompressor(0);
        }
    } else {
        compressor = findAviCompressor(static_cast<std::uint32_t>(m_nCodec));
        if (!compressor) {
            return s.fail("no encoder on this machine for the code '" +
                          fourccText(static_cast<std::uint32_t>(m_nCodec)) + "'");
        }
    }
    s.spec = detail::findAviCodecSpec(compressor->encoderName);
    if (s.spec == nullptr) {
        return s.fail("unknown compressor '" + compressor->encoderName + "'");
    }
    // A negative request is replaced by the code really used.
    m_nCodec = static_cast<int>(compressor->fourcc);
    s.width = width;
    s.height = height;

    s.stream = avformat_new_stream(s.format.get(), nullptr);
    if (s.stream == nullptr) {
        return s.fail("cannot add a stream");
    }
    // One tick is one frame: 40000/1000000 of a second at 25 fps. Timestamps are therefore plain
    // sample indexes.
    s.stream->time_base = AVRational{static_cast<int>(kScale), static_cast<int>(s.rate)};
    AVCodecParameters* par = s.stream->codecpar;
    int result = 0;

    if (compressor->encoderName == "rawvideo") {
        // Frames go to the file as they come: bottom-up rows padded to 4 bytes, which is the
        // layout an AVI's uncompressed DIB stream has; the height is declared positive.
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_RAWVIDEO;
        par->codec_tag = 0;
        par->format = AV_PIX_FMT_BGR24;
        par->bits_per_coded_sample = 24;
        par->width = width;
        par->height = height;
    } else {
        const AVCodec* codec = avcodec_find_encoder_by_name(compressor->encoderName.c_str());
        if (codec == nullptr) {
            return s.fail("no encoder '" + compressor->encoderName + "'");
        }
        s.encoder.reset(avcodec_alloc_context3(codec));
        if (!s.encoder) {
            return s.fail("out of memory");
        }
        AVCodecContext* enc = s.encoder.get();
        const bool odd = (width | height) & 1;
        enc->width = width;
        enc->height = height;
        enc->pix_fmt = odd && s.spec->oddSizePixelFormat != AV_PIX_FMT_NONE
                           ? s.spec->oddSizePixelFormat
                           : s.spec->pixelFormat;
        // The encoder gets its own approximation of the rate, with terms up to 65535. Its tick is
        // one frame as well, so packet timestamps pass to the stream without rescaling.
        enc->framerate = av_d2q(m_dFps, 65535);
        enc->time_base = av_inv_q(enc->framerate);
        enc->gop_size = 1;  // every frame a key frame
        enc->max_b_frames = 0;
        enc->thread_count = 0;
        // Slice threads where the encoder has them: frame threads copy every frame and did not
        // pay off for MJPEG on a 2-core machine.
        if (codec->capabilities & AV_CODEC_CAP_SLICE_THREADS) {
            enc->thread_type = FF_THREAD_SLICE;
        }
        if (s.spec->fullRangeYuv) {
            enc->color_range = AVCOL_RANGE_JPEG;
        }
        AVDictionary* rawOptions = nullptr;
        if (s.spec->quality == detail::QualityControl::QScale) {
            // Maps 0..100, best at 100, onto the quantiser's 31..1: 100 gives 1, 75 gives 9, 0
            // gives 31. Without a choice it is 3.
            const int q = quality < 0 ? 3 : 31 - std::min(quality, 100) * 30 / 100;
            enc->flags |= AV_CODEC_FLAG_QSCALE;
            enc->global_quality = q * FF_QP2LAMBDA;
        } else if (s.spec->quality == detail::QualityControl::Crf && quality >= 0) {
            // The same scale turned into 51..0: 100 gives 0, 50 gives 26. Without a choice the
            // option is left out and the encoder keeps its own default.
            av_dict_set_int(&rawOptions, "crf", 51 - std::min(quality, 100) * 51 / 100, 0);
        }
        // Holds the address of the pointer, not its value, because avcodec_open2 replaces the
        // dictionary with one of the options it did not use. That one is freed on every way out.
        std::unique_ptr<AVDictionary*, void (*)(AVDictionary**)> options(&rawOptions, av_dict_free);
        result = avcodec_open2(enc, codec, options.get());
        if (result < 0) {
            return s.fail("cannot open the " + compressor->displayName + " encoder for " +
                          std::to_string(width) + "x" + std::to_string(height) + ": " +
                          errorText(result));
        }
        result = avcodec_parameters_from_context(par, enc);
        if (result < 0) {
            return s.fail(errorText(result));
        }
        // Must follow the copy from the encoder context, which would overwrite the tag.
        par->codec_tag = compressor->fourcc;

        s.upright.reset(av_frame_alloc());
        s.converted.reset(av_frame_alloc());
        if (!s.upright || !s.converted) {
            return s.fail("out of memory");
        }
        s.upright->format = AV_PIX_FMT_BGR24;
        s.converted->format = enc->pix_fmt;
        for (AVFrame* frame : {s.upright.get(), s.converted.get()}) {
            frame->width = width;
            frame->height = height;
            if ((result = av_frame_get_buffer(frame, 0)) < 0) {
                return s.fail(errorText(result));
            }
        }
        // Ranges are set before the context initialises: some of swscale's fast paths fix
        // their tables at initialisation.
        s.scaler.reset(sws_alloc_context());
        // BGR input is full range; the output range follows the spec, so that the values agree
        // with the range declared to the encoder.
        SwsContext* scaler = s.scaler.get();
        if (scaler == nullptr || av_opt_set_int(scaler, "srcw", width, 0) < 0 ||
            av_opt_set_int(scaler, "srch", height, 0) < 0 ||
            av_opt_set_int(scaler, "src_format", AV_PIX_FMT_BGR24, 0) < 0 ||
            av_opt_set_int(scaler, "dstw", width, 0) < 0 ||
            av_opt_set_int(scaler, "dsth", height, 0) < 0 ||
            av_opt_set_int(scaler, "dst_format", enc->pix_fmt, 0) < 0 ||
            av_opt_set_int(scaler, "sws_flags", SWS_BILINEAR, 0) < 0 ||
            av_opt_set_int(scaler, "src_range", 1, 0) < 0 ||
            av_opt_set_int(scaler, "dst_range", s.spec->fullRangeYuv ? 1 : 0, 0) < 0 ||
            sws_init_context(scaler, nullptr, nullptr) < 0) {
            return s.fail("cannot convert frames to the encoder's pixel format");
        }
    }

    AVDictionary* rawMuxOptions = nullptr;
    // Tells the muxer that raw RGB rows already run bottom-up, so it need not mark the picture as
    // top-down with a negative height.
    av_dict_set(&rawMuxOptions, "flipped_raw_rgb", "1", 0);
    std::unique_ptr<AVDictionary*, void (*)(AVDictionary**)> muxOptions(&rawMuxOptions,
                                                                        av_dict_free);
    result = avformat_write_header(s.format.get(), muxOptions.get());
    if (result < 0) {
        return s.fail("cannot write the AVI header: " + errorText(result));
    }
    s.streamReady = true;
    return true;
}

namespace {

// Hands a packet to the muxer. The muxer writes through a buffer and does not always pass on a
// write of that buffer that failed (a full disk), so the buffer's own error counts too.
int writePacket(AviStreams& s, AVPacket* packet) {
    const int result = av_write_frame(s.format.get(), packet);
    // av_write_frame leaves the packet with its caller. Unreferencing resets it for the next use;
    // for an uncompressed frame it holds no buffer reference, so the caller's pixels are not
    // freed.
    av_packet_unref(packet);
    return result < 0 ? result : std::min(0, s.format->pb->error);
}

// Writes every packet the encoder has ready; each packet's pts is its frame's sample index.
bool writeEncodedPackets(AviStreams& s) {
    for (;;) {
        int result = avcodec_receive_packet(s.encoder.get(), s.packet.get());
        // Neither is a failure: EAGAIN means the encoder wants another frame, EOF that it is
        // drained after Close.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return true;
        }
        if (result < 0) {
            return s.fail("encoding failed: " + errorText(result));
        }
        AVPacket* packet = s.packet.get();
        packet->stream_index = s.stream->index;
        // Without B-frames the decoding order is the display order.
        packet->dts = packet->pts;
        packet->duration = 1;
        result = writePacket(s, packet);
        if (result < 0) {
            return s.fail("cannot write a frame: " + errorText(result));
        }
    }
}

}  // namespace

bool CAviWriter::AddFrame(const void* pixels, int width, int height) {
    AviStreams& s = *m_pStreams;
    // Counted before any check, so a refused frame still uses up its index: if frame 3 fails, the
    // next one is stamped 4. It also means that only the first call tries to create the stream.
    const int sample = m_nFrameCount++;
    if (sample == 0 && !s.streamReady && !s.closed && !CreateStream(width, height)) {
        return false;
    }
    if (!s.streamReady || s.closed) {
        // Keeps the reason the stream could not be made, when there is one.
        return s.error.empty() ? s.fail("no stream to add frames to") : false;
    }
    if (pixels == nullptr || width != s.width || height != s.height) {
        return s.fail("frame " + std::to_string(sample) + " is not a " + std::to_string(s.width) +
                      "x" + std::to_string(s.height) + " frame");
    }
    const auto stride = static_cast<int>(RowStride(width));
    const auto* bottomUp = static_cast<const std::uint8_t*>(pixels);
    AVPacket* packet = s.packet.get();

    if (!s.encoder) {
        // Uncompressed: the buffer already is the sample; libavformat does not keep it.
        packet->data = const_cast<std::uint8_t*>(bottomUp);
        packet->size = stride * height;
        packet->flags = AV_PKT_FLAG_KEY;
        packet->pts = packet->dts = sample;
        packet->duration = 1;
        packet->stream_index = s.stream->index;
        const int result = writePacket(s, packet);
        return result >= 0 ||
               s.fail("cannot write frame " + std::to_string(sample) + ": " + errorText(result));
    }

    // Turn the frame upright into an aligned scratch frame, then convert. The encoder may still
    // hold the previous converted frame (frame threads), so that one is made writable first.
    AVFrame* upright = s.upright.get();
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    for (int row = 0; row < height; ++row) {
        // Output row 0 comes from the last input row, 479 in a frame 480 high. Rows are copied
        // singly because the two strides can differ, and without the padding.
        std::memcpy(upright->data[0] + static_cast<std::ptrdiff_t>(row) * upright->linesize[0],
                    bottomUp + static_cast<std::ptrdiff_t>(height - 1 - row) * stride, rowBytes);
    }
    AVFrame* converted = s.converted.get();
    int result = av_frame_make_writable(converted);
    if (result < 0) {
        return s.fail(errorText(result));
    }
    result = sws_scale(s.scaler.get(), upright->data, upright->linesize, 0, height, converted->data,
                       converted->linesize);
    if (result != height) {
        return s.fail("cannot convert frame " + std::to_string(sample) + " for the encoder" +
                      (result < 0 ? ": " + errorText(result) : std::string()));
    }
    converted->pts = sample;
    converted->pict_type = AV_PICTURE_TYPE_I;
    // With the fixed quantiser flag the quality is read from each frame, so it has to be set here
    // as well as on the context.
    converted->quality = s.encoder->global_quality;
    result = avcodec_send_frame(s.encoder.get(), converted);
    if (result < 0) {
        return s.fail("cannot encode frame " + std::to_string(sample) + ": " + errorText(result));
    }
    return writeEncodedPackets(s);
}

void CAviWriter::Abandon() {
    AviStreams& s = *m_pStreams;
    if (s.closed) {
        return;
    }
    s.closed = true;
    s.closeResult = false;
    if (s.format) {
        // Closed by hand, as freeing a format context does not close an output opened with
        // avio_open. No trailer is written.
        avio_closep(&s.format->pb);
    }
    s.format.reset();
    s.encoder.reset();
    s.scaler.reset();
    s.file.reset();  // removes the temporary file
    // An earlier failure explains more than the abandoning, so it is kept.
    if (s.error.empty()) {
        s.fail("abandoned; no file written");
    }
}

bool CAviWriter::Close() {
    AviStreams& s = *m_pStreams;
    if (s.closed) {
        return s.closeResult;
    }
    // Set before the work, so that a failing Close is not run a second time by the destructor.
    s.closed = true;
    if (!s.streamReady) {
        s.format.reset();
        s.file.reset();  // removes the temporary file
        return s.fail("no frame was added; no file written");
    }
    bool ok = true;
    if (s.encoder) {
        // A null frame starts draining: the encoder gives up the packets it held back, which must
        // reach the muxer before the trailer.
        const int result = avcodec_send_frame(s.encoder.get(), nullptr);
        ok = (result >= 0 || s.fail("cannot finish encoding: " + errorText(result))) &&
             writeEncodedPackets(s);
    }
    // Written even when draining failed, since it also ends what avformat_write_header began; `ok`
    // stays false then.
    int result = av_write_trailer(s.format.get());
    if (result < 0) {
        ok = s.fail("cannot finish the file: " + errorText(result));
    }
    // Closing flushes the last buffered bytes, so a full disk may show only here. An earlier
    // reason is not overwritten.
    result = avio_closep(&s.format->pb);
    if (result < 0 && ok) {
        ok = s.fail("cannot finish the file: " + errorText(result));
    }
    s.format.reset();
    s.encoder.reset();
    s.scaler.reset();
    if (ok) {
        std::string reason;
        // Opens the file by name, so the muxer's handle has to be closed by now.
        AviHeaderPatch patch(s.file->temporaryName());
        if (!patch.apply(s.rate, m_dFps, s.width, s.height, reason)) {
            ok = s.fail("cannot complete the headers: " + reason);
        }
    }
    // Comes last, so the final name only ever gets a file whose trailer and headers are complete.
    if (ok && !s.file->commit()) {
        ok = s.fail(s.file->error());
    }
    s.file.reset();  // removes the temporary file unless it was renamed
    s.closeResult = ok;
    return ok;
}

}  // namespace kadrillo::outputs
