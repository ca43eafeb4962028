#include "python/video.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "python/errors.h"
#include "settings/printable_text.h"

namespace kadrillo::python {

namespace {

// A step's batch: at most this many frames, and at most this many bytes of them (at least one
// frame), decoded in one pass of the sparse plan before the first of them is given.
constexpr std::int64_t kBatchFrames = 32;
constexpr std::size_t kBatchBytes = std::size_t{96} << 20;

// Runs `f` with the GIL released: every call into the reader, which may decode or wait for
// another thread's call to finish.
template <typename F>
auto withoutGil(F&& f) {
    py::gil_scoped_release release;
    return f();
}

std::string typeName(py::handle value) {
    return Py_TYPE(value.ptr())->tp_name;
}

// An integer argument as Python reads one (int, numpy integers, anything with __index__); a
// TypeError naming `what` for anything else, floats included.
std::int64_t integerOf(py::handle value, const std::string& what) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) {
        PyErr_Clear();
        throw py::type_error(what + " must be an integer, not " + typeName(value));
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow != 0) {
        return overflow > 0 ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
    }
    return v;
}

// A str argument; a TypeError naming `what` for anything else.
std::string textOf(py::handle value, const std::string& what) {
    if (!PyUnicode_Check(value.ptr())) {
        throw py::type_error(what + " must be a str, not " + typeName(value));
    }
    return py::reinterpret_borrow<py::str>(value);
}

double secondsOf(py::handle value) {
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
        throw py::type_error("a time must be a number of seconds, not " + typeName(value));
    }
    const double t = PyFloat_AsDouble(value.ptr());
    if (t == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::type_error("a time must be a number of seconds, not " + typeName(value));
    }
    return t;
}

std::string outOfRange(std::int64_t asked, std::int64_t count, const VideoState& state) {
    const std::string what =
        "frame " + std::to_string(asked) + " is out of range: " + state.display;
    if (count <= 0) {
        return what + " has no frames";
    }
    return what + " has " + std::to_string(count) + " frames (0 to " + std::to_string(count - 1) +
           ", or -" + std::to_string(count) + " to -1 from the end)";
}

// Frame `asked` (negative: from the end) as a number within 0 .. count - 1, or IndexError.
std::int64_t withinRange(std::int64_t asked, std::int64_t count, const VideoState& state) {
    const std::int64_t at = asked < 0 && asked >= std::numeric_limits<std::int64_t>::min() + count
                                ? asked + count
                                : asked;
    if (at < 0 || at >= count) {
        throw KadrilloError(ErrorKind::Index, outOfRange(asked, count, state));
    }
    return at;
}

FrameFacts factsOf(const decode::FrameInfo& info, const decode::FrameReader& reader) {
    const decode::StreamFacts& stream = reader.facts().stream;
    return {info.frame,         info.seconds, info.pts, stream.timeBaseNum,
            stream.timeBaseDen, info.key,     info.type};
}

// Writes `frames` (any order, repeats allowed, each within range) into rows of `base`, row i
// holding frames[i], `bytes` a row: each frame decoded once, in ascending order through the
// sparse plan, into the first row that asks for it; a repeat is copied from there. `infos`, when
// not null, gets each row's FrameInfo. `written` says how many rows in front (of the rows in
// ascending frame order) were written before a failure. No Python: called without the GIL.
decode::ReaderError decodeRows(decode::FrameReader& reader, const std::vector<std::int64_t>& frames,
                               std::uint8_t* base, std::size_t bytes,
                               std::vector<decode::FrameInfo>* infos) {
    const std::size_t n = frames.size();
    std::vector<std::size_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        rows[i] = i;
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [&](std::size_t a, std::size_t b) { return frames[a] < frames[b]; });
    std::vector<std::int64_t> targets;
    std::vector<std::size_t> firstRow;  // by target
    std::vector<std::size_t> targetOf(n);
    for (const std::size_t row : rows) {
        if (targets.empty() || targets.back() != frames[row]) {
            targets.push_back(frames[row]);
            firstRow.push_back(row);
        }
        targetOf[row] = targets.size() - 1;
    }
    std::vector<decode::FrameInfo> targetInfos(targets.size());
    const decode::ReaderError error = reader.readList(
        targets, [&](std::size_t i) { return base + firstRow[i] * bytes; },
        [&](std::size_t i, const decode::FrameInfo& info) { targetInfos[i] = info; });
    if (error) {
        return error;
    }
    for (std::size_t row = 0; row < n; ++row) {
        const std::size_t first = firstRow[targetOf[row]];
        if (first != row) {
            std::memcpy(base + row * bytes, base + first * bytes, bytes);
        }
        if (infos) {
            (*infos)[row] = targetInfos[targetOf[row]];
        }
    }
    return {};
}

}  // namespace

py::object MakeFraction(long long num, long long den) {
    static PyObject* fraction = nullptr;  // fractions.Fraction, kept for the process's life
    if (!fraction) {
        fraction = py::object(py::module_::import("fractions").attr("Fraction")).release().ptr();
    }
    return py::reinterpret_borrow<py::object>(fraction)(num, den);
}

VideoState::~VideoState() {
    if (reader && getpid() != pid) {
        // A child after fork(): its copy of the decoder's threads does not exist here, and
        // destroying the reader would join them. The copy is left as it is, unused.
        new std::shared_ptr<decode::FrameReader>(std::move(reader));
    }
}

std::shared_ptr<decode::FrameReader> VideoState::live() const {
    if (getpid() != pid) {
        throw KadrilloError(ErrorKind::Error,
                            display +
                                " was opened before fork(): a video cannot be used in another "
                                "process; open one per worker (kadrillo.open in each process)");
    }
    if (!reader) {
        throw KadrilloError(ErrorKind::Error, display + " is closed");
    }
    return reader;
}

py::array VideoState::frames(std::int64_t count) const {
    std::vector<py::ssize_t> shape;
    if (count >= 0) {
        shape.push_back(static_cast<py::ssize_t>(count));
    }
    if (options.layout == decode::PixelLayout::CHW) {
        shape.insert(shape.end(), {3, height, width});
    } else {
        shape.insert(shape.end(), {height, width, 3});
    }
    if (options.depth == 16) {
        return py::array_t<std::uint16_t>(shape);
    }
    return py::array_t<std::uint8_t>(shape);
}

std::unique_ptr<Video> Video::open(const py::object& path, const py::object& depthArgument,
                                   const py::object& layoutArgument,
                                   const py::object& orderArgument,
                                   const py::object& threadsArgument,
                                   const py::object& indexCacheArgument) {
    decode::ReaderOptions options;
    const std::int64_t depth = integerOf(depthArgument, "depth");
    if (depth != 8 && depth != 16) {
        throw KadrilloError(ErrorKind::Value, "depth must be 8 or 16 bits per component, not " +
                                                  std::to_string(depth));
    }
    options.depth = static_cast<int>(depth);
    const std::string layout = textOf(layoutArgument, "layout");
    if (layout == "HWC") {
        options.layout = decode::PixelLayout::HWC;
    } else if (layout == "CHW") {
        options.layout = decode::PixelLayout::CHW;
    } else {
        throw KadrilloError(ErrorKind::Value, "layout must be \"HWC\" or \"CHW\", not " +
                                                  std::string(py::repr(layoutArgument)));
    }
    const std::string order = textOf(orderArgument, "order");
    if (order == "RGB") {
        options.order = decode::ComponentOrder::RGB;
    } else if (order == "BGR") {
        options.order = decode::ComponentOrder::BGR;
    } else {
        throw KadrilloError(ErrorKind::Value, "order must be \"RGB\" or \"BGR\", not " +
                                                  std::string(py::repr(orderArgument)));
    }
    const std::int64_t threads = integerOf(threadsArgument, "threads");
    if (threads < 0 || threads > 1024) {
        throw KadrilloError(
            ErrorKind::Value,
            "threads must be 0 (the decoder chooses) to 1024, not " + std::to_string(threads));
    }
    options.threads = static_cast<int>(threads);
    options.indexCache = PyObject_IsTrue(indexCacheArgument.ptr()) == 1;

    const py::module_ os = py::module_::import("os");
    const std::string raw = py::bytes(os.attr("fsencode")(path));
    py::object display = os.attr("fsdecode")(path);

    auto state = std::make_shared<VideoState>();
    state->path = raw;
    state->display = PrintableText(raw);
    state->options = options;
    decode::ReaderError error;
    std::unique_ptr<decode::FrameReader> reader =
        withoutGil([&] { return decode::FrameReader::open(raw, options, error); });
    if (!reader) {
        ThrowIfFailed(error);
        throw KadrilloError(ErrorKind::Open, state->display + ": cannot be opened as a video");
    }
    state->width = reader->facts().width;
    state->height = reader->facts().height;
    // The arrays are made from the size; the reader writes frameBytes() into each: they must
    // agree, or a write would run past the array.
    const std::size_t expected = static_cast<std::size_t>(state->width) *
                                 static_cast<std::size_t>(state->height) * 3 *
                                 static_cast<std::size_t>(depth / 8);
    if (expected == 0 || reader->frameBytes() != expected) {
        throw KadrilloError(ErrorKind::Open, state->display + ": the reader's frame size (" +
                                                 std::to_string(reader->frameBytes()) +
                                                 " bytes) is not " + std::to_string(state->width) +
                                                 "x" + std::to_string(state->height) + " pixels");
    }
    state->reader = std::move(reader);
    state->pid = getpid();
    return std::unique_ptr<Video>(new Video(std::move(state), std::move(display)));
}

std::int64_t Video::length() const {
    const auto reader = state_->live();
    return withoutGil([&] { return reader->frameCount(); });
}

py::object Video::getItem(const py::object& key) const {
    if (PySlice_Check(key.ptr())) {
        return slice(key);
    }
    if (!PyIndex_Check(key.ptr())) {
        throw py::type_error("Video indices must be integers or slices, not " + typeName(key));
    }
    return getFrame(key, false);
}

py::object Video::getFrame(const py::object& index, bool info) const {
    const std::int64_t asked = integerOf(index, "a frame number");
    const auto reader = state_->live();
    const std::int64_t count = withoutGil([&] { return reader->frameCount(); });
    const std::int64_t k = withinRange(asked, count, *state_);
    py::array out = state_->frames(-1);
    auto* pixels = static_cast<std::uint8_t*>(out.mutable_data());
    decode::FrameInfo got;
    const decode::ReaderError error = withoutGil([&] {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const decode::ReaderError e = reader->read(k, pixels, &got);
        state_->cursor = e ? -1 : k + 1;
        return e;
    });
    ThrowIfFailed(error);
    if (!info) {
        return out;
    }
    return py::make_tuple(out, factsOf(got, *reader));
}

py::object Video::batch(const std::vector<std::int64_t>& frames, bool info) const {
    const auto reader = state_->live();
    py::array out = state_->frames(static_cast<std::int64_t>(frames.size()));
    std::vector<decode::FrameInfo> infos(info ? frames.size() : 0);
    if (!frames.empty()) {
        auto* base = static_cast<std::uint8_t*>(out.mutable_data());
        const std::size_t bytes = reader->frameBytes();
        const decode::ReaderError error = withoutGil([&] {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->cursor = -1;
            return decodeRows(*reader, frames, base, bytes, info ? &infos : nullptr);
        });
        ThrowIfFailed(error);
    }
    if (!info) {
        return out;
    }
    py::list facts;
    for (const decode::FrameInfo& i : infos) {
        facts.append(factsOf(i, *reader));
    }
    return py::make_tuple(out, facts);
}

py::object Video::slice(const py::object& key) const {
    // A step of 0 is a bad argument of ours before it is Python's.
    const py::object step = key.attr("step");
    if (!step.is_none() && PyIndex_Check(step.ptr()) && integerOf(step, "a slice step") == 0) {
        throw KadrilloError(ErrorKind::Value, "slice step cannot be zero");
    }
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    Py_ssize_t by = 0;
    if (PySlice_Unpack(key.ptr(), &start, &stop, &by) < 0) {
        throw py::error_already_set();
    }
    const auto reader = state_->live();
    std::int64_t count = withoutGil([&] { return reader->frameCount(); });
    for (;;) {
        Py_ssize_t from = start;
        Py_ssize_t to = stop;
        const Py_ssize_t n = PySlice_AdjustIndices(static_cast<Py_ssize_t>(count), &from, &to, by);
        std::vector<std::int64_t> frames;
        frames.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            frames.push_back(from + i * by);
        }
        try {
            return batch(frames, false);
        } catch (const KadrilloError& e) {
            // A cut file whose count fell while its end was read: the slice is of the frames the
            // video really has, as a slice of a shorter list is.
            const std::int64_t now = withoutGil([&] { return reader->frameCount(); });
            if (e.kind() != ErrorKind::Index || now >= count) {
                throw;
            }
            count = now;
        }
    }
}

py::object Video::getFrames(const py::object& indices, bool info) const {
    std::vector<std::int64_t> asked;
    if (py::isinstance<py::array>(indices)) {
        const auto array = py::reinterpret_borrow<py::array>(indices);
        const char kind = array.dtype().kind();
        if (kind != 'i' && kind != 'u') {
            throw py::type_error("frame numbers must be integers, not an array of " +
                                 std::string(py::str(array.dtype())));
        }
        if (array.ndim() != 1) {
            throw KadrilloError(ErrorKind::Value,
                                "an array of frame numbers must have one axis, not " +
                                    std::to_string(array.ndim()));
        }
    }
    for (const py::handle item : py::iter(indices)) {
        asked.push_back(integerOf(item, "a frame number"));
    }
    const auto reader = state_->live();
    const std::int64_t count = withoutGil([&] { return reader->frameCount(); });
    for (std::int64_t& k : asked) {
        k = withinRange(k, count, *state_);
    }
    return batch(asked, info);
}

py::object Video::getFramesAt(const py::object& seconds, bool info) const {
    std::vector<double> times;
    if (PyUnicode_Check(seconds.ptr()) || PyBytes_Check(seconds.ptr())) {
        throw py::type_error("times must be an iterable of numbers of seconds, not " +
                             typeName(seconds));
    }
    for (const py::handle item : py::iter(seconds)) {
        times.push_back(secondsOf(item));
    }
    const auto reader = state_->live();
    std::vector<std::int64_t> frames;
    frames.reserve(times.size());
    for (const double t : times) {
        if (std::isnan(t)) {
            throw KadrilloError(ErrorKind::Value, "a time of NaN seconds names no frame");
        }
        // The index holds each frame's time rounded to the nearest 100 ns; the time asked is
        // rounded alike, so that a frame's exact time (k / rate) names that frame and not the
        // one before, which a time truncated to 100 ns would where the frame's was rounded up.
        const double units = std::round(t * 1e7);
        const double asked = std::isfinite(units) ? units / 1e7 : t;
        const std::int64_t k = withoutGil([&] { return reader->frameAtSeconds(asked); });
        if (k < 0) {
            throw KadrilloError(ErrorKind::Value,
                                "time " + std::string(py::str(py::float_(t))) +
                                    " s is before the first frame of " + state_->display +
                                    " (times count from it: 0 is the first frame)");
        }
        frames.push_back(k);
    }
    return batch(frames, info);
}

std::vector<std::int64_t> Video::keyFrames() const {
    const auto reader = state_->live();
    return withoutGil([&] { return reader->keyFrames(); });
}

std::unique_ptr<FrameIterator> Video::iter(const py::object& start, const py::object& stop,
                                           const py::object& step, bool info) const {
    const std::int64_t by = integerOf(step, "step");
    if (by < 1) {
        throw KadrilloError(
            ErrorKind::Value,
            "step must be 1 or more (iteration goes forward), not " + std::to_string(by));
    }
    std::int64_t from = integerOf(start, "start");
    std::int64_t to = stop.is_none() ? -1 : integerOf(stop, "stop");
    const auto reader = state_->live();
    // Negative start and stop count from the end, as in a slice; a stop of None runs to the
    // stream's end, wherever a cut file's end turns out to be.
    if (from < 0 || (!stop.is_none() && to < 0)) {
        const std::int64_t count = withoutGil([&] { return reader->frameCount(); });
        if (from < 0) {
            from = std::max<std::int64_t>(from + count, 0);
        }
        if (!stop.is_none() && to < 0) {
            to = std::max<std::int64_t>(to + count, 0);
        }
    }
    return std::make_unique<FrameIterator>(state_, from, to, by, info);
}

VideoFacts Video::metadata() const {
    const auto reader = state_->live();
    const decode::ReaderFacts& f = reader->facts();
    VideoFacts m;
    m.width = f.width;
    m.height = f.height;
    m.frameCount = withoutGil([&] { return reader->frameCount(); });
    m.averageRate = f.averageRate;
    m.nominalRate = f.nominalRate;
    m.variableRate = f.stream.variableRate;
    m.duration = f.durationSeconds;
    m.rotation = f.stream.rotation;
    m.mirrored = f.stream.mirrored;
    m.pixelAspectNum = f.stream.pixelAspect.num;
    m.pixelAspectDen = f.stream.pixelAspect.den;
    m.codec = f.stream.codec;
    m.bitsPerComponent = f.stream.bitsPerComponent;
    m.timeBaseNum = f.stream.timeBaseNum;
    m.timeBaseDen = f.stream.timeBaseDen;
    m.truncated = f.stream.truncated;
    m.numbering = f.numbering;
    return m;
}

py::object Video::path() const {
    return displayPath_;
}

void Video::close() {
    if (!state_->reader) {
        return;
    }
    if (getpid() != state_->pid) {
        // The parent's reader, copied by fork(): dropped, not destroyed (see ~VideoState).
        new std::shared_ptr<decode::FrameReader>(std::move(state_->reader));
        state_->reader.reset();
        return;
    }
    std::shared_ptr<decode::FrameReader> reader = std::move(state_->reader);
    // Destroyed here unless a call on another thread still holds it: its decoder's threads are
    // joined without the GIL.
    withoutGil([&] {
        reader.reset();
        return 0;
    });
}

std::string Video::repr() const {
    const std::string name = py::repr(displayPath_);
    if (!state_->reader) {
        return "<kadrillo.Video " + name + " (closed)>";
    }
    if (getpid() != state_->pid) {
        return "<kadrillo.Video " + name + " (opened in another process)>";
    }
    const auto reader = state_->reader;
    const std::int64_t count = withoutGil([&] { return reader->frameCount(); });
    return "<kadrillo.Video " + name + ": " + std::to_string(state_->width) + "x" +
           std::to_string(state_->height) + ", " + std::to_string(count) + " frames>";
}

py::object FrameIterator::given(py::array pixels, const decode::FrameInfo& info,
                                const decode::FrameReader& reader) const {
    if (!info_) {
        return pixels;
    }
    return py::make_tuple(pixels, factsOf(info, reader));
}

py::object FrameIterator::next() {
    if (busy_) {
        // As a generator says it: one next() at a time.
        throw py::value_error("the frame iterator is already running in another thread");
    }
    busy_ = true;
    struct Done {
        bool& busy;
        ~Done() { busy = false; }
    } done{busy_};
    for (;;) {
        if (!pending_.empty()) {
            py::object front = std::move(pending_.front());
            pending_.pop_front();
            return front;
        }
        if (failed_) {
            const decode::ReaderError error = failed_;
            failed_ = {};
            done_ = true;
            ThrowIfFailed(error);
        }
        if (done_) {
            throw py::stop_iteration();
        }
        const auto reader = state_->live();
        if (step_ < kSparseStep || next_ <= inOrderUntil_) {
            return nextInOrder(reader);
        }
        decodeBatch(reader);
    }
}

py::object FrameIterator::nextInOrder(const std::shared_ptr<decode::FrameReader>& reader) {
    if (stop_ >= 0 && next_ >= stop_) {
        done_ = true;
        throw py::stop_iteration();
    }
    py::array out = state_->frames(-1);
    auto* pixels = static_cast<std::uint8_t*>(out.mutable_data());
    decode::FrameInfo got;
    bool written = false;
    const decode::ReaderError error = withoutGil([&] {
        std::lock_guard<std::mutex> lock(state_->mutex);
        decode::ReaderError e;
        // Another call on the video since this iterator's last frame moved the reader: it is
        // stood before this iterator's frame again (no seek when it is there already).
        if (state_->cursor != next_) {
            e = reader->start(next_);
            state_->cursor = e ? -1 : next_;
        }
        // Frames off the grid are written into the same array and written over.
        while (!e) {
            written = reader->next(pixels, &got, e);
            state_->cursor = written ? got.frame + 1 : -1;
            if (!written || onGrid(got.frame) || (stop_ >= 0 && got.frame >= stop_)) {
                break;
            }
        }
        return e;
    });
    if (error.kind == decode::ReaderError::Kind::Range) {
        // A start past the frames the stream has: the iteration is over, as a slice past the
        // end is empty.
        done_ = true;
        throw py::stop_iteration();
    }
    if (error) {
        done_ = true;
        ThrowIfFailed(error);
    }
    if (!written || (stop_ >= 0 && got.frame >= stop_)) {
        done_ = true;
        throw py::stop_iteration();
    }
    next_ = got.frame + 1;
    return given(std::move(out), got, *reader);
}

void FrameIterator::decodeBatch(const std::shared_ptr<decode::FrameReader>& reader) {
    const std::int64_t count = withoutGil([&] { return reader->frameCount(); });
    const std::int64_t end = stop_ < 0 ? count : std::min(stop_, count);
    const std::size_t bytes = reader->frameBytes();
    const std::int64_t most =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(kBatchBytes / bytes), 1, kBatchFrames);
    std::vector<std::int64_t> targets;
    std::int64_t k = next_ + ((origin_ - next_) % step_ + step_) % step_;  // the grid's next
    for (; k < end && static_cast<std::int64_t>(targets.size()) < most; k += step_) {
        targets.push_back(k);
    }
    if (targets.empty()) {
        done_ = true;
        return;
    }
    std::vector<py::array> arrays;
    std::vector<std::uint8_t*> pixels;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        arrays.push_back(state_->frames(-1));
        pixels.push_back(static_cast<std::uint8_t*>(arrays.back().mutable_data()));
    }
    std::vector<decode::FrameInfo> infos(targets.size());
    std::size_t written = 0;  // frames in front written whole
    const decode::ReaderError error = withoutGil([&] {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const decode::ReaderError e = reader->readList(
            targets, [&](std::size_t i) { return pixels[i]; },
            [&](std::size_t i, const decode::FrameInfo& info) {
                infos[i] = info;
                if (i == written) {
                    ++written;
                }
            });
        state_->cursor = !e && written > 0 ? infos[written - 1].frame + 1 : -1;
        return e;
    });
    for (std::size_t i = 0; i < written; ++i) {
        pending_.push_back(given(std::move(arrays[i]), infos[i], *reader));
    }
    if (!error) {
        next_ = targets.back() + 1;
        return;
    }
    if (error.kind == decode::ReaderError::Kind::Range) {
        // The count fell at a cut file's end: the frames before are the last.
        done_ = true;
        return;
    }
    // A target that failed: read in order up to it, which passes over a frame the decoder cannot
    // give (and fails, raising, where the stream itself fails).
    next_ = targets[written];
    inOrderUntil_ = targets[written];
}

}  // namespace kadrillo::python
