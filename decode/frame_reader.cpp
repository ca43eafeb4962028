// The synchronous frame reader: a FrameDecoder driven on the caller's thread, as the media graph's
// streaming thread drives it (ffmpeg_media_graph.cpp), its frames converted straight into the
// caller's buffers.

#include "decode/frame_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "decode/failure_text.h"
#include "decode/frame_decoder.h"
#include "decode/index_cache.h"

namespace kadrillo::decode {

// The decoder's pending output: each frame made pending is converted into the buffer named for
// it. A picture a later frame shows again (a slot without a picture of its own) is kept too, when
// the next frame asked for shows it: the decoder then makes that frame pending without a write,
// and the caller's buffer it went to may be gone.
struct FrameReader::Output final : PendingOutput {
    Output(std::unique_ptr<FrameConverter> convertWith, FrameConverter::Layout laidOut)
        : converter(std::move(convertWith)), layout(laidOut) {}

    bool write(std::int64_t number, const AVFrame* picture, std::string& error) override {
        if (!destination) {
            error = "no buffer to write frame " + std::to_string(number) + " into";
            return false;
        }
        if (!converter->convertInto(picture, destination, layout, error)) {
            return false;
        }
        written = number;
        return true;
    }

    const std::unique_ptr<FrameConverter> converter;
    const FrameConverter::Layout layout;
    std::uint8_t* destination = nullptr;  // the buffer of the frame being reached
    std::int64_t written = -1;            // the picture written since `destination` was set
    std::vector<std::uint8_t> held;       // a copy of picture `heldPicture`, for repeats
    std::int64_t heldPicture = -1;

    void aim(std::uint8_t* out) {
        destination = out;
        written = -1;
    }
};

namespace {

AVPixelFormat targetFor(const ReaderOptions& o) {
    if (o.depth == 16) {
        return o.order == ComponentOrder::RGB ? AV_PIX_FMT_RGB48 : AV_PIX_FMT_BGR48;
    }
    return o.order == ComponentOrder::RGB ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_BGR24;
}

ReaderError argumentError(std::string message) {
    return {ReaderError::Kind::Argument, std::move(message)};
}

}  // namespace

std::unique_ptr<FrameReader> FrameReader::open(const std::string& path,
                                               const ReaderOptions& options, ReaderError& error) {
    error = {};
    if (options.depth != 8 && options.depth != 16) {
        error = argumentError("depth " + std::to_string(options.depth) +
                              ": frames are read at 8 or 16 bits per component");
        return nullptr;
    }
    if (options.threads < 0) {
        error = argumentError("threads " + std::to_string(options.threads) +
                              ": give 0 for the decoder's choice, or a number of threads");
        return nullptr;
    }
    GraphOptions graph;
    graph.threads = options.threads;
    // The index of this file as an earlier open left it, when the file has not changed since.
    const std::optional<FileStamp> stamp =
        options.indexCache ? stampOf(path) : std::optional<FileStamp>();
    IndexCache::Scan known = stamp ? IndexCache::shared().find(*stamp) : nullptr;
    OpenFailure failure = OpenFailure::None;
    std::string message;
    std::unique_ptr<FrameDecoder> decoder =
        FrameDecoder::open(path, failure, message, graph, known.get());
    if (!decoder && known) {
        // The index did not serve (frame 0 did not come first): the file is opened as new.
        known.reset();
        decoder = FrameDecoder::open(path, failure, message, graph);
    }
    if (!decoder) {
        error = {ReaderError::Kind::Open,
                 failedOpenLine(failure == OpenFailure::NoVideo, message, path)};
        return nullptr;
    }
    if (stamp && !known && stampOf(path) == stamp) {
        // Kept only when the file did not change while it was read.
        IndexCache::shared().keep(*stamp,
                                  std::make_shared<const FrameDecoder::Scan>(decoder->scan()));
    }

    std::unique_ptr<FrameReader> r(new FrameReader);
    r->options_ = options;
    r->path_ = path;
    const FrameIndex& index = decoder->index();
    ReaderFacts& f = r->facts_;
    f.width = decoder->width();
    f.height = decoder->height();
    f.frameCount = decoder->frameCount();
    if (index.duration() > 0) {
        f.averageRate =
            static_cast<double>(index.frameCount()) * 1e7 / static_cast<double>(index.duration());
    }
    if (index.frameRate().valid()) {
        f.nominalRate = static_cast<double>(index.frameRate().num) / index.frameRate().den;
    }
    f.durationSeconds = static_cast<double>(index.duration()) / 1e7;
    f.stream = decoder->facts();
    f.numbering = f.stream.decodeOrder ? "decode order" : "timestamps";
    f.indexFromMemory = known != nullptr;

    r->output_ = std::make_unique<Output>(decoder->makeConverter(targetFor(options)),
                                          options.layout == PixelLayout::CHW
                                              ? FrameConverter::Layout::Planar
                                              : FrameConverter::Layout::Interleaved);
    // The open left frame 0 pending in the graph's pixels: taken, the decoder stands after it.
    decoder->take();
    decoder->setPendingOutput(r->output_.get());
    r->lastTaken_ = 0;
    r->decoder_ = std::move(decoder);
    return r;
}

FrameReader::~FrameReader() = default;

std::size_t FrameReader::frameBytes() const {
    return static_cast<std::size_t>(facts_.width) * static_cast<std::size_t>(facts_.height) * 3 *
           static_cast<std::size_t>(options_.depth / 8);
}

std::int64_t FrameReader::frameCount() const {
    std::lock_guard lock(mutex_);
    return decoder_->frameCount();
}

std::vector<std::int64_t> FrameReader::keyFrames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> keys;
    for (const std::int64_t k : decoder_->index().keyFrames()) {
        if (k >= 0 && k < decoder_->frameCount()) {
            keys.push_back(k);
        }
    }
    return keys;
}

std::int64_t FrameReader::frameAtSeconds(double seconds) const {
    if (!(seconds >= 0)) {
        return -1;  // before the first frame (or not a time at all)
    }
    // In the index's 100-ns units, as Go to reads a time: digits finer than a unit dropped. A
    // frame's own time (FrameInfo::seconds) comes back as that frame though the division by 1e7
    // left it a hair short.
    const double units = seconds * 1e7 + 1e-3;
    const std::int64_t t = units >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                                           : static_cast<std::int64_t>(units);
    std::lock_guard lock(mutex_);
    return std::min(decoder_->index().frameOnScreen(t), decoder_->frameCount() - 1);
}

ReaderError FrameReader::rangeError(std::int64_t k) const {
    const std::int64_t n = decoder_->frameCount();
    return {ReaderError::Kind::Range,
            oneLineMessage(path_ + ": there is no frame " + std::to_string(k) +
                           (n > 0 ? "; the video has frames 0 to " + std::to_string(n - 1)
                                  : "; the video has no frames"))};
}

ReaderError FrameReader::failedAt(std::int64_t k) {
    lastTaken_ = -1;
    // A read the system failed or a decoder error: the headless run's words for its exit 4.
    if (const std::string why = decoder_->takeFailure(); !why.empty()) {
        return {ReaderError::Kind::Read, oneLineMessage(why)};
    }
    // The stream ended before it: the count has fallen.
    if (k >= decoder_->frameCount()) {
        return rangeError(k);
    }
    return {ReaderError::Kind::Read,
            oneLineMessage(path_ + ": " +
                           (decoder_->lastError().empty()
                                ? "frame " + std::to_string(k) + " cannot be decoded"
                                : decoder_->lastError()))};
}

ReaderError FrameReader::deliver(std::uint8_t* out, FrameInfo* info, std::int64_t nextTarget) {
    Output& o = *output_;
    const FrameIndex& index = decoder_->index();
    const std::int64_t k = decoder_->pendingFrame();
    const std::int64_t picture = index.shownPicture(k);
    const std::size_t bytes = frameBytes();
    if (o.written < 0) {
        // Made pending without a write: the frame shows the picture written before it.
        if (o.heldPicture == picture && o.held.size() == bytes) {
            std::memcpy(out, o.held.data(), bytes);
        } else {
            // Not kept (the picture went to a buffer before this reader's first read): sought.
            decoder_->take();
            o.aim(out);
            if (decoder_->seekTo(k) != FrameDecoder::Reach::Done || decoder_->pendingFrame() != k) {
                return failedAt(k);
            }
        }
    }
    if (o.written >= 0 && index.repeatsPictures()) {
        // Kept when the next frame asked for, or the next frame of the stream, shows it again.
        const auto showsIt = [&](std::int64_t n) {
            return n > k && n < decoder_->frameCount() && index.shownPicture(n) == picture;
        };
        if (showsIt(k + 1) || showsIt(nextTarget)) {
            o.held.assign(out, out + bytes);
            o.heldPicture = picture;
        }
    }
    if (info) {
        const PictureFacts& p = decoder_->pendingPicture();
        info->frame = k;
        info->seconds = decoder_->pendingSeconds();
        info->pts = p.pts;
        info->key = p.key;
        info->type = p.type;
    }
    decoder_->take();
    lastTaken_ = k;
    return {};
}

ReaderError FrameReader::read(std::int64_t k, std::uint8_t* out, FrameInfo* info) {
    std::lock_guard lock(mutex_);
    if (!out) {
        return argumentError("no buffer to read frame " + std::to_string(k) + " into");
    }
    if (k < 0 || k >= decoder_->frameCount()) {
        return rangeError(k);
    }
    output_->aim(out);
    if (decoder_->seekTo(k) != FrameDecoder::Reach::Done) {
        return failedAt(k);
    }
    if (decoder_->pendingFrame() != k) {
        // The decoder cannot give it and the next frame that exists stands in: not frame k.
        decoder_->take();
        lastTaken_ = -1;
        return {ReaderError::Kind::Read,
                oneLineMessage(path_ + ": frame " + std::to_string(k) + " cannot be decoded")};
    }
    ReaderError e = deliver(out, info, -1);
    if (!e) {
        next_ = k + 1;
    }
    return e;
}

ReaderError FrameReader::readList(const std::vector<std::int64_t>& targets, const BufferFor& out,
                                  const Written& done) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (i > 0 && targets[i] <= targets[i - 1]) {
            return argumentError("the frames of a list must be ascending without repeats: frame " +
                                 std::to_string(targets[i]) + " comes after frame " +
                                 std::to_string(targets[i - 1]));
        }
    }
    if (targets.empty()) {
        return {};
    }
    if (targets.front() < 0) {
        return rangeError(targets.front());
    }
    if (targets.back() >= decoder_->frameCount()) {
        return rangeError(targets.back());
    }
    const auto bufferFor = [&](std::size_t i, std::uint8_t*& buffer) -> ReaderError {
        buffer = out ? out(i) : nullptr;
        if (!buffer) {
            return argumentError("no buffer to read frame " + std::to_string(targets[i]) + " into");
        }
        return {};
    };
    std::size_t i = 0;
    ReaderError error;
    if (lastTaken_ < 0 || lastTaken_ >= targets.front()) {
        // The decoder stands past the first target (or nowhere known): it is sought, as the graph
        // seeks before a run, and the run goes on from there.
        std::uint8_t* buffer = nullptr;
        if ((error = bufferFor(0, buffer))) {
            return error;
        }
        output_->aim(buffer);
        if (decoder_->seekTo(targets[0]) != FrameDecoder::Reach::Done) {
            return failedAt(targets[0]);
        }
        if (decoder_->pendingFrame() != targets[0]) {
            decoder_->take();
            lastTaken_ = -1;
            return {ReaderError::Kind::Read,
                    oneLineMessage(path_ + ": frame " + std::to_string(targets[0]) +
                                   " cannot be decoded")};
        }
        FrameInfo info;
        if ((error = deliver(buffer, &info, targets.size() > 1 ? targets[1] : -1))) {
            return error;
        }
        if (done) {
            done(0, info);
        }
        i = 1;
    }
    if (i < targets.size()) {
        decoder_->setTargets(std::make_shared<const std::vector<std::int64_t>>(
                                 targets.begin() + static_cast<std::ptrdiff_t>(i), targets.end()),
                             false);
        for (; i < targets.size(); ++i) {
            std::uint8_t* buffer = nullptr;
            if ((error = bufferFor(i, buffer))) {
                break;
            }
            output_->aim(buffer);
            if (decoder_->fill() != FrameDecoder::Reach::Done) {
                error = failedAt(targets[i]);
                break;
            }
            if (decoder_->pendingFrame() != targets[i]) {
                // The decoder passed over it (it cannot give it): the list stops here.
                decoder_->take();
                lastTaken_ = -1;
                error = {ReaderError::Kind::Read,
                         oneLineMessage(path_ + ": frame " + std::to_string(targets[i]) +
                                        " cannot be decoded")};
                break;
            }
            FrameInfo info;
            if ((error = deliver(buffer, &info, i + 1 < targets.size() ? targets[i + 1] : -1))) {
                break;
            }
            if (done) {
                done(i, info);
            }
        }
        decoder_->setTargets(nullptr, true);
    }
    if (lastTaken_ >= 0) {
        next_ = lastTaken_ + 1;
    }
    return error;
}

ReaderError FrameReader::start(std::int64_t k) {
    std::lock_guard lock(mutex_);
    if (k < 0 || k > decoder_->frameCount()) {
        return rangeError(k);
    }
    next_ = k;
    return {};
}

bool FrameReader::next(std::uint8_t* out, FrameInfo* info, ReaderError& error) {
    std::lock_guard lock(mutex_);
    error = {};
    if (!out) {
        error = argumentError("no buffer to read frame " + std::to_string(next_) + " into");
        return false;
    }
    if (next_ >= decoder_->frameCount()) {
        return false;  // the end
    }
    output_->aim(out);
    // Decoding on from the frame delivered last, as a run does; else from a seek, as a run after
    // one.
    const bool onFrom = lastTaken_ >= 0 && lastTaken_ + 1 == next_;
    const FrameDecoder::Reach reached = onFrom ? decoder_->fill() : decoder_->seekTo(next_);
    if (reached != FrameDecoder::Reach::Done) {
        const std::int64_t k = next_;
        error = failedAt(k);
        if (error.kind == ReaderError::Kind::Range) {
            error = {};  // the stream ended before the count said: the end
            next_ = decoder_->frameCount();
        }
        return false;
    }
    if ((error = deliver(out, info, -1))) {
        return false;
    }
    next_ = lastTaken_ + 1;
    return true;
}

}  // namespace kadrillo::decode
