#pragma once
// kadrillo.Video: one opened video, its frames given as numpy arrays, over the synchronous frame
// reader (decode/frame_reader.h). The binding (module.cpp) only names these methods for Python.
//
// Ownership: a Video and the iterators made from it share one VideoState, which owns the reader.
// close() lets the state's reader go; a call under way keeps its own reference to the reader, so
// the reader is destroyed when the last call that holds it returns, never under a decode.
//
// Threads: every method is called with the GIL held (pybind11) and releases it around each open,
// decode and conversion, so other Python threads run meanwhile. The reader is used under the
// state's mutex, which orders the calls of several Python threads on one Video (each waits for
// the one before, none crashes) and makes an iterator's "stand at frame k, then give the next
// frame" one step that no other call comes between. The mutex is taken only with the GIL
// released and nothing under it takes the GIL, so the two never wait for each other.
//
// Processes: the state records the process that opened it; any call from another (a child after
// fork(), whose copy of the decoder's threads and locks is not a working decoder) raises
// kadrillo.Error, and the child's copy of the reader is never destroyed there, only dropped.
//
// Pixels: each array is allocated first and the reader writes its frames straight into it,
// (H, W, 3) or (3, H, W) a frame, uint8 or uint16; a batch of N frames is one (N, ...) array,
// each frame written once into the first of its rows, repeats copied from there.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "decode/frame_reader.h"

namespace kadrillo::python {

namespace py = pybind11;

// kadrillo.FrameInfo: what the decoder said of one frame given. Plain data.
struct FrameFacts {
    std::int64_t frame = 0;
    double seconds = 0;
    std::int64_t pts = decode::PictureFacts::kNoPts;
    int timeBaseNum = 0;
    int timeBaseDen = 1;
    bool key = false;
    char type = '?';
    bool operator==(const FrameFacts&) const = default;
};

// kadrillo.Metadata: what the stream says of itself, with the frame count as it stands when
// asked. Plain data.
struct VideoFacts {
    int width = 0;
    int height = 0;
    std::int64_t frameCount = 0;
    double averageRate = 0;
    double nominalRate = 0;
    bool variableRate = false;
    double duration = 0;
    int rotation = 0;
    bool mirrored = false;
    int pixelAspectNum = 1;
    int pixelAspectDen = 1;
    std::string codec;
    int bitsPerComponent = 8;
    int timeBaseNum = 0;
    int timeBaseDen = 1;
    bool truncated = false;
    std::string numbering;
    bool operator==(const VideoFacts&) const = default;
};

// fractions.Fraction(num, den), made with the GIL held.
py::object MakeFraction(long long num, long long den);

// What a Video and its iterators share.
struct VideoState {
    VideoState() = default;
    ~VideoState();
    VideoState(const VideoState&) = delete;
    VideoState& operator=(const VideoState&) = delete;

    std::string path;     // as the user gave it, in the file system's bytes
    std::string display;  // the path for messages: control characters escaped
    pid_t pid = 0;        // of the process that opened it
    decode::ReaderOptions options;
    int width = 0;  // of a frame given (upright)
    int height = 0;
    // Null once closed. Copied (with the GIL held) by each call for its length.
    std::shared_ptr<decode::FrameReader> reader;

    std::mutex mutex;  // orders the calls on `reader`; taken with the GIL released
    // Guarded by mutex: the frame the reader's next() writes, as the calls of this state left
    // it; -1 when not known (after a list, a failure or at the start).
    std::int64_t cursor = -1;

    // The reader, for a call in this process while open; else raises kadrillo.Error. GIL held.
    std::shared_ptr<decode::FrameReader> live() const;
    // A numpy array of `count` frames, or of one frame without the leading axis when `count` is
    // negative. GIL held.
    py::array frames(std::int64_t count) const;
};

class FrameIterator;

class Video {
  public:
    // kadrillo.open's arguments: `path` a str, bytes or os.PathLike. Raises kadrillo.ValueError
    // for bad options, kadrillo.OpenError when the file is no usable video.
    static std::unique_ptr<Video> open(const py::object& path, const py::object& depth,
                                       const py::object& layout, const py::object& order,
                                       const py::object& threads, const py::object& indexCache);

    std::int64_t length() const;
    py::object getItem(const py::object& key) const;
    py::object getFrame(const py::object& index, bool info) const;
    py::object getFrames(const py::object& indices, bool info) const;
    py::object getFramesAt(const py::object& seconds, bool info) const;
    std::vector<std::int64_t> keyFrames() const;
    std::unique_ptr<FrameIterator> iter(const py::object& start, const py::object& stop,
                                        const py::object& step, bool info) const;
    VideoFacts metadata() const;
    py::object path() const;  // str, decoded as Python decodes file names (os.fsdecode)
    bool closed() const { return !state_->reader; }
    void close();
    std::string repr() const;

  private:
    explicit Video(std::shared_ptr<VideoState> state, py::object displayPath)
        : state_(std::move(state)), displayPath_(std::move(displayPath)) {}

    // The frames `frames` (any order, repeats allowed, each within range) as one array, with a
    // list of their FrameInfo when `info`.
    py::object batch(const std::vector<std::int64_t>& frames, bool info) const;
    py::object slice(const py::object& key) const;

    std::shared_ptr<VideoState> state_;
    py::object displayPath_;  // str
};

// The iterator v.iter() gives: the frames start, start + step, ... (the grid) before stop, each
// into an array of its own, in one of two ways, whichever decodes them faster:
//   - step below kSparseStep: the reader's sequential next(), every frame decoded and converted
//     and those off the grid written over (decoding on is cheapest where the frames asked for
//     are this dense);
//   - a larger step: batches of the grid's frames through the sparse plan (readList), which
//     decodes only what they need, skips what nothing refers to and converts only them; each
//     batch goes on from where the one before left the decoder.
// A frame the decoder cannot give (a damaged picture) is passed over, as next() passes over it.
class FrameIterator {
  public:
    // Measured on 1080p H.264 with long GOPs and B-frames: the sparse plan is slower than
    // decoding every frame for steps of 2 and 3, faster from 4 (and ever more so as it grows).
    static constexpr std::int64_t kSparseStep = 4;

    FrameIterator(std::shared_ptr<VideoState> state, std::int64_t start, std::int64_t stop,
                  std::int64_t step, bool info)
        : state_(std::move(state)),
          origin_(start),
          next_(start),
          stop_(stop),
          step_(step),
          info_(info) {}

    // The next frame (or (frame, FrameInfo)); raises StopIteration at the end.
    py::object next();

  private:
    // The next frame of the grid through next(); StopIteration at the end.
    py::object nextInOrder(const std::shared_ptr<decode::FrameReader>& reader);
    // Decodes the next batch of the grid into pending_ (nothing at the end).
    void decodeBatch(const std::shared_ptr<decode::FrameReader>& reader);
    bool onGrid(std::int64_t frame) const {
        return frame >= next_ && (frame - origin_) % step_ == 0;
    }
    py::object given(py::array pixels, const decode::FrameInfo& info,
                     const decode::FrameReader& reader) const;

    std::shared_ptr<VideoState> state_;
    std::int64_t origin_;  // the grid's first frame
    std::int64_t next_;    // the next frame of the grid to give, or after which to give one
    std::int64_t stop_;    // the first frame not to give; -1: to the end of the stream
    std::int64_t step_;
    bool info_;
    // A batch stopped at a frame the decoder cannot give: up to this frame the grid is read in
    // order, which passes over it (-1: none).
    std::int64_t inOrderUntil_ = -1;
    bool busy_ = false;  // a next() under way (GIL held to read and write)
    bool done_ = false;
    std::deque<py::object> pending_;  // decoded frames not yet given (batches)
    decode::ReaderError failed_;      // raised once `pending_` is given
};

}  // namespace kadrillo::python
