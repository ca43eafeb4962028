#pragma once
// A synchronous reader of one video's frames, for callers that want frames as arrays in their
// own memory (the Python module, tools): no streaming thread, no sink, no Qt. It stands on the
// same decoder as the media graph (frame_decoder.h): the same frame index, the same numbering
// of cut files, mid-GOP starts, empty AVI chunks and packed B-frames, the same sparse plan for
// lists of targets, the same turn upright as the stream is meant to be shown. Frame k it writes
// is the frame the graph delivers as frame k, and ffmpeg's decode of frame k.
//
// Threads: every method may be called from any thread; one reader serves one call at a time
// (a mutex inside orders them; a second caller waits for the first). Readers share only the
// index cache (index_cache.h, locked on its own for the moment of a look-up): several readers on
// several threads decode in parallel. Every call returns within the decode of the frames it asks
// for: a position past the frames the stream really has fails at once (the count only falls, see
// FrameDecoder::frameCount()), never waits for more.
//
// Memory: read() keeps the frames just before its target in the decoder's frame cache, as the
// graph's seeks do (steps back then cost no GOP decode), within the cache's budget (see
// defaultCacheBudget: 160 frames, at most 512 MiB and an eighth of the machine's memory); lists
// and sequential reading keep none.
//
// Pixels go straight from the decoder's picture into the caller's buffer, converted there
// through a scratch of a few rows (no intermediate copy of the whole frame; a frame that shows
// the picture before it again, an empty AVI chunk, is a copy of that picture, kept for it). The
// pixels are those the graph gives, in another order. A buffer is frameBytes() bytes:
//   HWC: height rows top-down, each width * 3 components, no padding; RGB or BGR order;
//   CHW: three planes (R, G, B or B, G, R) of height * width components each, rows top-down;
// a component is a uint8 at depth 8, a uint16 in the machine's byte order at depth 16 (the
// full 16-bit range, as ffmpeg's rgb48 gives it).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "decode/media_graph.h"

namespace kadrillo::decode {

class FrameDecoder;
class FrameIndex;

enum class ComponentOrder { RGB, BGR };
enum class PixelLayout { HWC, CHW };

struct ReaderOptions {
    int depth = 8;  // bits per component: 8 or 16
    ComponentOrder order = ComponentOrder::RGB;
    PixelLayout layout = PixelLayout::HWC;
    // Decoder threads: 0 lets the decoder choose (as many as the machine has), N that many (1
    // decodes on the calling thread alone). Negative is refused.
    int threads = 0;
    // Opening a file this process opened before (same path, size and modification time) takes
    // its frame index from memory instead of scanning its packets again, and skips the decodes
    // that trimmed it (frames before the first that decodes, the last frames of a cut file); only
    // frame 0 is decoded to check it. The frames are the same. Bounded: the last 8 files
    // (index_cache.h).
    bool indexCache = true;
};

// Why a reader could not be made, or a read did not give its frame.
struct ReaderError {
    enum class Kind {
        None,
        Open,      // the file cannot be opened as a usable video (the headless run's exit 3)
        Read,      // the stream failed: a read the system failed, a decoder error (exit 4)
        Range,     // a frame number outside 0 .. frameCount() - 1
        Argument,  // options or arguments that make no sense (a depth of 12, a list not sorted)
    };
    Kind kind = Kind::None;
    // One line, in the headless run's words where it has them (the file named, control
    // characters escaped).
    std::string message;
    explicit operator bool() const { return kind != Kind::None; }
};

// What the stream says of itself; fixed for the life of the reader.
struct ReaderFacts {
    int width = 0;  // of a delivered frame: upright
    int height = 0;
    // Frames a read can give, as the open counted them (FrameReader::frameCount() says it as it
    // falls, when a decode finds fewer).
    std::int64_t frameCount = 0;
    double averageRate = 0;  // frames a second over the whole stream (0 when unknown)
    double nominalRate = 0;  // the rate the stream states (0 when it states none)
    double durationSeconds = 0;
    StreamFacts stream;  // codec, rotation, mirror, pixel aspect, variable rate, depth, time base,
                         // truncated
    // How frames are numbered: "timestamps" (each frame by its presentation timestamp) or
    // "decode order" (by the packet fed, where timestamps are missing or out of order), as the
    // dry run says it.
    std::string numbering;
    // This open took its frame index from the index cache (ReaderOptions::indexCache).
    bool indexFromMemory = false;
};

// What the decoder said of one frame written.
struct FrameInfo {
    std::int64_t frame = 0;  // its number
    double seconds = 0;      // its time from the stream's first frame, as the index holds it
    std::int64_t pts = PictureFacts::kNoPts;  // in ReaderFacts::stream's time base
    bool key = false;
    char type = '?';  // 'I', 'P', 'B', ...; '?' when the decoder does not say
};

class FrameReader {
  public:
    // Opens `path` (UTF-8) and builds its frame index on the calling thread; null with `error`
    // set (Kind::Open, or Kind::Argument for bad options) on failure.
    static std::unique_ptr<FrameReader> open(const std::string& path, const ReaderOptions& options,
                                             ReaderError& error);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    const ReaderFacts& facts() const { return facts_; }
    const ReaderOptions& options() const { return options_; }
    // Bytes one frame takes in the caller's buffer.
    std::size_t frameBytes() const;
    // Frames a read can give now: facts().frameCount, or fewer once a decode that reached the
    // end found the stream's last frames missing.
    std::int64_t frameCount() const;
    // The key frames' numbers, ascending (the index's, as Ctrl+Right steps through them).
    std::vector<std::int64_t> keyFrames() const;
    // The frame on screen at `seconds` from the first frame: the last frame whose time is at or
    // before it (exact on variable rate); -1 before the first frame, the last frame past the
    // end of the stream.
    std::int64_t frameAtSeconds(double seconds) const;

    // Frame `k` (0 .. frameCount() - 1) into `out` (frameBytes() bytes); `info` may be null.
    // A frame the decoder cannot give (a damaged picture it drops) fails as Kind::Read. On
    // failure the contents of `out` are unspecified.
    ReaderError read(std::int64_t k, std::uint8_t* out, FrameInfo* info);

    // The frames `targets` (ascending, no repeats, each within range), decoded through the sparse
    // plan: only what they need, in one pass, going on from where the reader stands when the
    // first target lies ahead of the frame written last. `out(i)` names the buffer for
    // targets[i] and is called just before it is written; `done(i, info)` (may be empty) is
    // called after. Both are called on the calling thread inside the call (the reader's lock is
    // held: they must not call the reader). A failure stops at the target that failed (its
    // buffer's contents unspecified); the targets before it are written.
    using BufferFor = std::function<std::uint8_t*(std::size_t i)>;
    using Written = std::function<void(std::size_t i, const FrameInfo& info)>;
    ReaderError readList(const std::vector<std::int64_t>& targets, const BufferFor& out,
                         const Written& done = {});

    // Sequential reading: start(k) (0 .. frameCount()) stands the reader before frame k (a seek
    // only when needed); next() writes the frame after the one written last (by next(), read()
    // or readList(); frame 0 after the open) and false at the end of the stream or on failure
    // (`error` set then; Kind::None at the end). Where the decoder cannot give a frame, next()
    // writes the one after it: FrameInfo::frame says which frame was written.
    ReaderError start(std::int64_t k);
    bool next(std::uint8_t* out, FrameInfo* info, ReaderError& error);

  private:
    FrameReader() = default;
    // After the decoder made a frame pending: its pixels into `out` (written there, or the picture
    // written before shown again), `info` filled, the frame taken. `nextTarget`: the next frame a
    // list asks for (-1: none).
    ReaderError deliver(std::uint8_t* out, FrameInfo* info, std::int64_t nextTarget);
    // Why frame `k` was not reached (after the decoder failed to reach it).
    ReaderError failedAt(std::int64_t k);
    ReaderError rangeError(std::int64_t k) const;

    ReaderOptions options_;
    ReaderFacts facts_;
    std::string path_;
    mutable std::mutex mutex_;  // held by every call for its whole length
    // Guarded by mutex_.
    std::unique_ptr<FrameDecoder> decoder_;
    struct Output;  // the converter into the caller's buffer (frame_reader.cpp)
    std::unique_ptr<Output> output_;
    // The frame delivered last (the decoder's frame taken last: it stands after it); -1 when
    // unknown, after a failure: the next read seeks.
    std::int64_t lastTaken_ = -1;
    std::int64_t next_ = 0;  // the frame next() writes
};

}  // namespace kadrillo::decode
