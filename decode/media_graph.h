#pragma once
// The media graph: one opened video, decoded frame by frame on a streaming thread of its own.
//
// Threads: every method is called on the user-interface thread unless it says otherwise. The
// frame sink is called on the graph's streaming thread, one frame at a time; the next frame is
// decoded only after the sink returns. waitForCompletion() is called on a waiter thread.
// No method may wait for the streaming thread to leave the sink: the sink may be blocked in a
// message box that the user-interface thread has to show.

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kadrillo::decode {

// Zeros a graph reads past the last packet of a file before it takes the file to end where they
// began (StreamFacts::zerosFrom).
inline constexpr std::int64_t kZeroStretchBytes = std::int64_t{64} << 20;

// `frameNumber` of a frame that a graph cannot number (it addresses frames by media time only).
inline constexpr std::int64_t kUnnumbered = -1;

// Receives the decoded frames. Implemented by the document.
class FrameSink {
  public:
    virtual ~FrameSink() = default;
    // Streaming thread. `sampleTime` is in seconds from the stream's first frame.
    // `frameNumber` is the graph's own number of this frame: its place in presentation order
    // from 0, the number that setPosition() takes in TimeFormat::Frame. A graph that supports the
    // frame format always gives it, and it is exact where the sample times are not evenly spaced
    // (variable frame rate), so a sink that needs the index uses it rather than a formula over
    // the sample time. Graphs without the frame format pass kUnnumbered.
    // `buffer` holds 24-bit BGR pixels, rows bottom-up, each row padded to a multiple of 4 bytes,
    // upright as the stream is meant to be shown (see StreamFacts); it is valid only during the
    // call.
    virtual void onFrame(double sampleTime, std::int64_t frameNumber, const std::uint8_t* buffer,
                         int length) = 0;
};

// Width to height of one delivered pixel.
struct PixelAspect {
    int num = 1;
    int den = 1;
    bool square() const { return num == den; }
    bool operator==(const PixelAspect&) const = default;
};

// What the stream says beyond its frames' size; fixed for the life of the graph.
struct StreamFacts {
    std::string codec;  // the decoder's short name ("h264", "mpeg4", ...); empty when unknown
    // Turn applied to every delivered frame, from the stream's display matrix: clockwise degrees
    // (0, 90, 180 or 270), after a left-right mirror when `mirrored`.
    int rotation = 0;
    bool mirrored = false;
    // Of a delivered (upright) pixel; 1:1 when the stream does not say.
    PixelAspect pixelAspect;
    // The frames' sample times are not evenly spaced (phones, screen recorders, web video):
    // only the graph's frame numbers name such frames exactly.
    bool variableRate = false;
    // Frames are numbered in the order the decoder gives them, not by their timestamps, which
    // are missing, repeated or out of the file's order (recordings joined, timestamps lost).
    bool decodeOrder = false;
    // Bits per component the stream's pixel format holds (8 for most video, 10 or 12 for HDR and
    // mastering formats): the depth of its first component as FFmpeg describes the format.
    int bitsPerComponent = 8;
    // The file ends before the stream does (an interrupted download or copy): its index names
    // data past the end, or its last packet is cut short. The frames counted are those whose
    // data is there and decodes.
    bool truncated = false;
    // Where only zeros came from on, for kZeroStretchBytes after the last packet (a zero-filled or
    // sparse tail): the file is taken to end there, and that much of the tail was read, no more.
    // -1 when the file ends as its data does.
    std::int64_t zerosFrom = -1;
    // The stream's time base, in which PictureFacts::pts counts (1/30000, 1/90000, ...); 0/1 when
    // the graph does not say.
    int timeBaseNum = 0;
    int timeBaseDen = 1;
    bool operator==(const StreamFacts&) const = default;
};

// A delivered frame's picture at 16 bits per component: 48-bit BGR, each component a uint16 in
// the machine's byte order scaled to the full 16 bits, rows bottom-up and padded to a multiple of
// 4 bytes like the 24-bit buffer, upright alike, of the same width and height.
struct DeepPicture {
    const std::uint8_t* buffer = nullptr;
    int length = 0;  // bytes
};

// Which frames carry a DeepPicture besides their 24-bit pixels; fixed when the graph is opened.
enum class DeepPixels {
    Never,     // none: the 24-bit pixels only (the window, and every 8-bit output)
    WhenDeep,  // every frame of a stream with more than 8 bits per component
    Always,    // every frame, from any stream
};

// What the decoder says of a delivered frame's picture.
struct PictureFacts {
    // Its coding type as FFmpeg names it: 'I', 'P', 'B' (also 'S', 'i', 'p', 'b' for the rarer
    // kinds); '?' when the decoder does not say.
    char type = '?';
    bool key = false;  // the decoder flags it as a key frame: decoding can start at it
    // The frame's own timestamp as the stream gives it, in StreamFacts' time base, unrounded;
    // kNoPts when the stream gives none.
    static constexpr std::int64_t kNoPts = std::numeric_limits<std::int64_t>::min();
    std::int64_t pts = kNoPts;
    bool operator==(const PictureFacts&) const = default;
};

class FrameIndex;

// Units in which positions and durations are given and taken.
enum class TimeFormat {
    MediaTime,  // 100-ns units (10,000,000 per second); every graph starts in this format
    Frame,      // frame numbers from 0; only when isFrameFormatSupported()
};

class MediaGraph {
  public:
    virtual ~MediaGraph() = default;

    // Frame shape as delivered (upright, so a stream turned by 90 degrees has its stored width
    // as height); fixed for the life of the graph.
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Any thread.
    virtual StreamFacts streamFacts() const = 0;

    // Must be set before the first run(); not owned. The sink must outlive the graph's streaming.
    virtual void setFrameSink(FrameSink* sink) = 0;

    virtual bool isFrameFormatSupported() const = 0;
    virtual void setTimeFormat(TimeFormat format) = 0;
    virtual TimeFormat timeFormat() const = 0;

    // Duration in the current time format: media time of the whole stream, or its frame count.
    // Any thread. The frame count is the number of frames a run reaches: where only decoding
    // finds out that the stream's last frames do not come (a last picture the decoder gives up),
    // it falls once a decode has reached the end, and positions from there on are past the end.
    virtual std::int64_t duration() const = 0;
    // Position of the frame delivered last, or of the one sought since (any thread, including
    // from inside the sink).
    virtual std::int64_t currentPosition() const = 0;
    // The frame at `position` (in the current time format) is the next one delivered, whether
    // the graph is running or paused. Out-of-range positions are the graph's to answer: negative
    // lands on the first frame, past the end delivers nothing until another seek.
    virtual void setPosition(std::int64_t position) = 0;
    // Streaming thread, from inside the sink: true when setPosition() has been called since the
    // frame being delivered was decoded. That frame is from before the seek; the frame sought is
    // delivered next. A caller that pairs a change of its own with a seek tells by this which side
    // of the seek a frame is on.
    virtual bool frameSuperseded() const = 0;
    // Streaming thread, from inside the sink: the frame being delivered at 16 bits per component,
    // valid only during the call; null when the graph was not opened to give it (DeepPixels).
    // Made with the same conversion as the 24-bit pixels, so both are the same picture.
    virtual const DeepPicture* deepPicture() const { return nullptr; }
    // Streaming thread, from inside the sink: what the decoder said of the frame being delivered.
    // A graph whose decoder says nothing answers the default ('?', not key).
    virtual PictureFacts pictureFacts() const { return {}; }
    // Any thread: the frame index the graph numbers its frames by (key frames, sample times),
    // fixed for the life of the graph; null for a graph without the frame format.
    virtual const FrameIndex* frameIndex() const { return nullptr; }
    // The frames a run delivers, when only some are wanted (a batch job's targets): frame numbers,
    // ascending, without repeats, each below duration() in TimeFormat::Frame. From then on run()
    // delivers, after the frame delivered last or sought, only the next frames of `targets`, each
    // exactly the frame of that number, and decodes only what they need; after the last of them
    // the graph ends as at the end of the stream. A target the decoder cannot give is passed over,
    // as run() passes over a frame that cannot be decoded. Seeks deliver the frame sought, as
    // always. Null delivers every frame again. Called while the graph is not running. Returns false
    // when the graph cannot (it then delivers every frame, and the sink picks its own).
    virtual bool setRunTargets(std::shared_ptr<const std::vector<std::int64_t>> targets) {
        (void)targets;
        return false;
    }

    // Run: frames flow as fast as they decode, without a reference clock.
    // Pause: holds after at most the frame already being decoded; a seek while paused still
    //        delivers the frame sought (and only it).
    // Stop: halts; run() afterwards starts again from the current position: it goes on with
    //       the frame after the one delivered last (none is skipped or repeated), or with the
    //       frame sought while stopped (a seek while stopped delivers nothing until run()).
    // At the end of the stream the graph stops running and stays as if paused: a seek then
    // delivers the frame sought, and run() plays on from it.
    // None of them waits for the streaming thread.
    virtual void run() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;

    // Waiter thread. Returns when the graph is not running: at once if it does not run when
    // called, else at the end of the stream or when it is paused or stopped.
    virtual void waitForCompletion() = 0;
    // Why the stream stopped running before its end: a read the system failed (the file, the byte
    // and the system's reason) or a decoder error other than a damaged frame, which is skipped as
    // a gap. Empty when it ended well, and again once a later frame is delivered. Any thread;
    // meant for when waitForCompletion() has returned.
    virtual std::string streamError() const = 0;
    // Whether the file the graph reads is still the one it opened (the same device and inode at
    // its path, the same size and modification time): empty while it is, else one line naming
    // the file, "the video changed while it was read" and how. A graph that reads no file
    // answers empty. Any thread; it asks the system each time. A read that meets the file
    // shorter than it was also stops the stream with this line as its streamError().
    virtual std::string sourceChange() const { return {}; }
};

// Why a graph could not be made for a file.
enum class OpenFailure {
    None,
    NoSource,     // the file cannot be read as a media file at all
    Unsupported,  // a video stream is there but cannot be decoded to 24-bit BGR
    NoVideo,      // the file opens but holds no video stream
    Cancelled,    // the opener's cancel flag was raised before the open was done
};

struct OpenResult {
    std::unique_ptr<MediaGraph> graph;  // null on failure
    OpenFailure failure = OpenFailure::None;
    std::string message;  // on failure: file name and the library's own words
};

// How an open tells its progress and is called off, and what its frames carry; every part is
// optional. An open takes as long as its packet scan, which reads the whole file for containers
// without an index that Kadrillo can read (MKV, MPEG TS and PS): seconds for a large file.
struct OpenControl {
    // Called on the opening thread, synchronously, with the share of the open done so far in
    // percent: from 0, rising (each value at most once), 100 last and only when the graph is
    // made. It must not block for long: the open waits for it.
    std::function<void(int percent)> progress;
    // Read on the opening thread between the packets of the scan and between the steps of the
    // open; once it is true the open gives up within a packet: no graph, OpenFailure::Cancelled.
    // Raised from any thread; not owned, and must outlive the open.
    const std::atomic<bool>* cancel = nullptr;
    // Whether frames carry a DeepPicture too (an image writer of 16-bit files asks for it). Each
    // such frame is converted twice, so a graph gives it only when asked.
    DeepPixels deepPixels = DeepPixels::Never;
};

// Opens `path` (UTF-8) with FFmpeg on the calling thread, which it holds until the frame index
// is built and the first frame decoded. The graph starts in TimeFormat::MediaTime, stopped,
// positioned on the first frame, with no sink.
OpenResult openMediaGraph(const std::string& path);
OpenResult openMediaGraph(const std::string& path, const OpenControl& control);

}  // namespace kadrillo::decode
