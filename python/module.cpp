// The extension module kadrillo._kadrillo: the names Python sees and their docstrings. What each
// does is in video.h (a video's frames) and reader_audit.h (the audit); the package's
// __init__.py gives them to the user as the module kadrillo, with the manual's tutorial.
//
// Docstrings begin with the call's signature in CPython's own form ("name($self, ...)\n--\n\n"),
// so that help() and inspect.signature() show the real arguments, as they do for the builtins.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "decode/library_log.h"

#include "python/errors.h"
#include "python/reader_audit.h"
#include "python/video.h"

namespace py = pybind11;
using kadrillo::python::AddExceptions;
using kadrillo::python::ErrorKind;
using kadrillo::python::FrameFacts;
using kadrillo::python::FrameIterator;
using kadrillo::python::KadrilloError;
using kadrillo::python::MakeFraction;
using kadrillo::python::Video;
using kadrillo::python::VideoFacts;

namespace {

// kadrillo.AuditReport.
struct AuditResult {
    // The counts come over unchanged from RunReaderAudit's report; ok() compares them, so both
    // must be copied for it to mean anything.
    std::int64_t positions = 0;
    std::int64_t exact = 0;
    // The pybind11/stl.h include is what turns this into a Python list of tuples. The list is
    // built anew at each read of not_exact, so changing it in Python leaves the report as it was.
    std::vector<std::pair<std::int64_t, std::string>> notExact;
    // The seed in use, also when the caller passed None and one was drawn.
    std::uint32_t seed = 0;
    std::string path;
    // Worked out at each call: 250 exact of 250 positions is true, 249 of 250 false. With no
    // positions at all it is true as well, 0 being equal to 0.
    bool ok() const { return exact == positions; }
};

// Python's own spelling of a value, for messages and __repr__ texts: a float 0.5 comes out as 0.5,
// where std::to_string would write 0.500000. It runs Python code, so the GIL must be held.
std::string pyRepr(const py::object& value) {
    return py::repr(value);
}

// The count comes first in this constructor: one copy of `type`, so 'I' gives "I". A std::string
// can be joined to the repr's text with +, and reaches Python as a str.
std::string typeLetter(char type) {
    return std::string(1, type);
}

// Turns the reader's marker for "no timestamp" into None, so that Python code does not take the
// marker for a real time. The property and __repr__ go through here; pickling and hashing use the
// raw number.
py::object ptsOf(const FrameFacts& f) {
    if (f.pts == kadrillo::decode::PictureFacts::kNoPts) {
        return py::none();
    }
    return py::int_(f.pts);
}

// Checks the arguments and makes the path while the GIL is held, runs the audit without it, then
// takes it back to raise or to build the result. A bad value therefore raises before the video is
// touched.
AuditResult runAudit(const py::object& path, int seeks, const py::object& seed) {
    // 0 is let through and leaves the audit with its pass in order and no jumps.
    if (seeks < 0) {
        throw KadrilloError(ErrorKind::Value,
                            "seeks must be 0 or more, not " + std::to_string(seeks));
    }
    kadrillo::python::ReaderAuditOptions options;
    if (seed.is_none()) {
        // random_device gives an unsigned int. It is kept in options so that the report can name
        // it and the run can be repeated.
        options.seed = std::random_device{}();
    } else {
        // Accepts whatever has __index__, such as an int or a numpy integer, and refuses 1.0 or
        // "1". A wrong type is a TypeError; the right type with a number out of range is a
        // kadrillo.ValueError below.
        if (!PyIndex_Check(seed.ptr())) {
            throw py::type_error("seed must be an integer or None, not " +
                                 std::string(Py_TYPE(seed.ptr())->tp_name));
        }
        // PyNumber_Index returns a new reference, which reinterpret_steal takes over without
        // adding a second; a borrow here would leak it.
        const py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(seed.ptr()));
        const py::int_ top(0xffffffffULL);
        // The comparison is between Python integers, which have no upper limit, so a huge seed is
        // refused with its own digits in the message and not cut to 32 bits first. 4294967295
        // equals `top` and passes; 4294967296 and -1 do not.
        if (value < py::int_(0) || value > top) {
            throw KadrilloError(ErrorKind::Value,
                                "seed must be from 0 to 4294967295, not " + pyRepr(value));
        }
        // Fits after the check above, so the cast cannot overflow.
        options.seed = value.cast<std::uint32_t>();
    }
    // Python's os module does the path conversions both here and at the end, so str, bytes and
    // os.PathLike are all taken, and another type raises the TypeError that fsencode gives.
    const py::module_ os = py::module_::import("os");
    // fsencode gives the bytes the file system uses, so a name that is not valid UTF-8 still finds
    // its file.
    options.path = py::bytes(os.attr("fsencode")(path));
    options.seeks = seeks;
    // Ctrl+C ends an audit of a long video: the GIL is taken for a moment now and then to let
    // Python look at its signals.
    // (At most every tenth of a second: the audit goes on without the GIL between.)
    auto lastLook = std::chrono::steady_clock::now();
    // lastLook is captured by value, and `mutable` lets the lambda change its own copy, which
    // keeps the time from one call to the next. The local variable above only sets the start, so
    // the first look comes 100 ms into the audit at the earliest.
    options.interrupted = [lastLook]() mutable {
        const auto now = std::chrono::steady_clock::now();
        // With the last look at 0 ms, a call at 60 ms returns here without touching the GIL; one
        // at 130 ms goes on and looks, and the next look is then at 230 ms or later.
        if (now - lastLook < std::chrono::milliseconds(100)) {
            return false;
        }
        lastLook = now;
        // The audit runs with the GIL released, so it must be taken before any Python call; it is
        // given back when the lambda returns.
        py::gil_scoped_acquire acquire;
        // Not 0 means that a signal handler raised, normally KeyboardInterrupt. That exception
        // stays set in this thread's Python state, and runAudit picks it up once the audit has
        // stopped. Python runs its handlers on the main thread alone, so on another thread this
        // returns 0.
        return PyErr_CheckSignals() != 0;
    };
    kadrillo::decode::ReaderError error;
    kadrillo::python::ReaderAuditReport report;
    {
        // Lets other Python threads run during the audit. Until the end of this block no Python
        // object may be touched except under the callback's own acquire. The destructor takes the
        // GIL back, also when an exception leaves the block.
        py::gil_scoped_release release;
        report = kadrillo::python::RunReaderAudit(options, error);
    }
    // Comes before the look at `error`: the handler's exception is still pending and has to be the
    // one that is raised. error_already_set takes it over, so it must not be thrown here unless
    // the callback saw one.
    if (report.interrupted) {
        throw py::error_already_set();
    }
    // Raises the Python class that matches the reader's error, with the GIL held again.
    kadrillo::python::ThrowIfFailed(error);
    AuditResult result;
    result.positions = report.positions;
    result.exact = report.exact;
    // Moved because the report is not read after this; the counts above have already been copied.
    result.notExact = std::move(report.notExact);
    // Taken from options and not from the `seed` argument, which may be None.
    result.seed = options.seed;
    // Decodes the caller's own argument, so the report holds a str whatever form the path came in:
    // b"a.mp4" gives "a.mp4".
    result.path = py::str(os.attr("fsdecode")(path));
    return result;
}

const char* const kModuleDoc =
    "Kadrillo's frame reader (the extension module; use the package kadrillo).";

}  // namespace

// Runs at import with the GIL held. The name must match the extension's file name, since Python
// looks for an init function made from it. A C++ exception that leaves this body makes the import
// fail.
PYBIND11_MODULE(_kadrillo, m) {
    // The options last as long as this object, so it has to stand before the first definition and
    // live to the end of the body. Without it pybind11 would put its own signature lines ahead of
    // the ones written in the docstrings.
    py::options options;
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    m.attr("__version__") = KADRILLO_VERSION;
    // As in the headless commands: FFmpeg's own lines about damaged packets stay off standard
    // error (failures are the exceptions' messages) unless KADRILLO_LIBRARY_LOG asks for them.
    kadrillo::decode::setLibraryLog(
        kadrillo::decode::libraryLogFor(true, std::getenv("KADRILLO_LIBRARY_LOG")));
    // From here on a KadrilloError thrown by a bound function becomes its Python class. Each such
    // function throws at call time, after the import, so the classes are in place by then.
    AddExceptions(m.ptr());

    // No constructor is bound, so FrameInfo(...) in Python raises a TypeError: objects come from
    // the reading calls or from unpickling. The fields are bound read-only, which is what makes
    // the type immutable and lets it have a hash.
    py::class_<FrameFacts>(m, "FrameInfo",
                           "What the decoder said of one frame given: its number, time, "
                           "timestamp, key flag and picture type.\n\n"
                           "Given beside each frame by the calls that take return_info=True. "
                           "Immutable, comparable, picklable.")
        .def_readonly("frame", &FrameFacts::frame,
                      "int: the frame's number, from 0 (the same number that asked for it).")
        .def_readonly("seconds", &FrameFacts::seconds,
                      "float: when the frame comes on screen, in seconds from the first frame.")
        .def_property_readonly("pts", &ptsOf,
                               "int or None: the frame's presentation timestamp as the stream "
                               "gives it, in units of time_base (where the frame carries none, as "
                               "in AVI, FFmpeg's best-effort timestamp of it); None where there is "
                               "neither.")
        .def_property_readonly(
            "time_base",
            [](const FrameFacts& f) { return MakeFraction(f.timeBaseNum, f.timeBaseDen); },
            "fractions.Fraction: the stream's time base, the seconds one unit of pts is "
            "(Fraction(0, 1) where the stream does not say).")
        .def_readonly("key", &FrameFacts::key,
                      "bool: the decoder flags the frame as a key frame (decoding can start at "
                      "it).")
        .def_property_readonly(
            "type", [](const FrameFacts& f) { return typeLetter(f.type); },
            "str: the picture's coding type as FFmpeg names it: \"I\", \"P\", \"B\" (also "
            "\"S\", \"i\", \"p\", \"b\"), \"?\" where the decoder does not say.")
        .def("__eq__", [](const FrameFacts& a, const FrameFacts& b) { return a == b; })
        .def("__hash__",
             [](const FrameFacts& f) {
                 // The hash is that of a Python tuple of the fields. The time base is left out, so
                 // two values that differ in it alone share a hash; that is allowed, since __eq__
                 // still decides. A field that __eq__ ignores must not be added here, or equal
                 // values could hash apart.
                 return py::hash(py::make_tuple(f.frame, f.seconds, f.pts, f.key, f.type));
             })
        .def("__repr__",
             [](const FrameFacts& f) {
                 // Written like a constructor call, for example FrameInfo(frame=12, seconds=0.5,
                 // pts=6000, time_base=Fraction(1, 12000), key=False, type='P'). A frame without a
                 // timestamp shows pts=None.
                 return "FrameInfo(frame=" + std::to_string(f.frame) +
                        ", seconds=" + pyRepr(py::float_(f.seconds)) + ", pts=" + pyRepr(ptsOf(f)) +
                        ", time_base=" + pyRepr(MakeFraction(f.timeBaseNum, f.timeBaseDen)) +
                        ", key=" + (f.key ? "True" : "False") + ", type='" + typeLetter(f.type) +
                        "')";
             })
        .def(py::pickle(
            [](const FrameFacts& f) {
                // The state is seven plain values whose places the function below relies on. pts
                // goes in raw, with the marker for "no timestamp" kept as its number, so that a
                // round trip gives back the same field; None could not be cast to an integer
                // there.
                return py::make_tuple(f.frame, f.seconds, f.pts, f.timeBaseNum, f.timeBaseDen,
                                      f.key, typeLetter(f.type));
            },
            [](const py::tuple& t) {
                // Reads the state by position, in the order written above. A field added to one
                // side must be added to the other at the same place. A tuple that is too short
                // raises an IndexError at the first missing item, and an item of the wrong type
                // fails in its cast.
                FrameFacts f;
                f.frame = t[0].cast<std::int64_t>();
                f.seconds = t[1].cast<double>();
                f.pts = t[2].cast<std::int64_t>();
                // The time base travels as two integers, so no Fraction has to be pickled; the
                // property builds it again when it is read.
                f.timeBaseNum = t[3].cast<int>();
                f.timeBaseDen = t[4].cast<int>();
                f.key = t[5].cast<bool>();
                const std::string type = t[6].cast<std::string>();
                // The letter was stored as a string of one character. An empty string would give a
                // NUL character, so it becomes '?', the letter the `type` property documents for
                // unknown.
                f.type = type.empty() ? '?' : type[0];
                return f;
            }));

    // Like FrameInfo, it has no constructor in Python and its fields are read-only. The two ratios
    // are stored as pairs of integers, and each read of pixel_aspect or time_base makes a Fraction
    // from its pair.
    py::class_<VideoFacts>(
        m, "Metadata",
        "What a video says of itself: its size as shown, frames, rates, duration, turn, codec "
        "and depth.\n\n"
        "v.metadata makes one when asked; frame_count is the count as it stands then (a cut "
        "file's count falls once a read finds its last frames missing). Immutable, comparable, "
        "picklable.")
        .def_readonly("width", &VideoFacts::width,
                      "int: a frame's width as given, upright (a stream turned by 90 degrees "
                      "has its stored height here).")
        .def_readonly("height", &VideoFacts::height, "int: a frame's height as given, upright.")
        .def_readonly("frame_count", &VideoFacts::frameCount,
                      "int: the frames a read can give, len(v).")
        .def_readonly("average_rate", &VideoFacts::averageRate,
                      "float: frames a second over the whole stream (0.0 when unknown).")
        .def_readonly("nominal_rate", &VideoFacts::nominalRate,
                      "float: the rate the stream states (0.0 when it states none).")
        .def_readonly("variable_rate", &VideoFacts::variableRate,
                      "bool: the frames' times are not evenly spaced (phones, screen "
                      "recorders): only frame numbers name such frames exactly.")
        .def_readonly("duration", &VideoFacts::duration, "float: the stream's length in seconds.")
        .def_readonly("rotation", &VideoFacts::rotation,
                      "int: the turn applied to every frame, from the stream's display "
                      "matrix: 0, 90, 180 or 270 degrees clockwise (after the mirror).")
        .def_readonly("mirrored", &VideoFacts::mirrored,
                      "bool: frames are mirrored left to right before the turn.")
        .def_property_readonly(
            "pixel_aspect",
            [](const VideoFacts& f) { return MakeFraction(f.pixelAspectNum, f.pixelAspectDen); },
            "fractions.Fraction: width to height of one pixel as given (1 when the stream does "
            "not say).")
        .def_readonly("codec", &VideoFacts::codec,
                      "str: the decoder's short name (\"h264\", \"mpeg2video\", ...).")
        .def_readonly("bits_per_component", &VideoFacts::bitsPerComponent,
                      "int: bits a component of the stream's pixels holds (8 for most video, 10 "
                      "or 12 for HDR); open with depth=16 to keep them.")
        .def_property_readonly(
            "time_base",
            [](const VideoFacts& f) { return MakeFraction(f.timeBaseNum, f.timeBaseDen); },
            "fractions.Fraction: the unit of FrameInfo.pts in seconds.")
        .def_readonly("truncated", &VideoFacts::truncated,
                      "bool: the file ends before its stream does (an interrupted download or "
                      "copy); the frames counted are those that are there and decode.")
        .def_readonly("numbering", &VideoFacts::numbering,
                      "str: how frames are numbered: \"timestamps\" (by their presentation "
                      "times) or \"decode order\" (by the packet fed, where the timestamps are "
                      "missing or out of order).")
        .def("__eq__", [](const VideoFacts& a, const VideoFacts& b) { return a == b; })
        .def("__repr__",
             [](const VideoFacts& f) {
                 // The names printed are those of the Python properties, not of the C++ fields.
                 // Flags are spelled out because std::to_string(true) would give 1, and the two
                 // strings go through Python's repr for their quotes and escapes, as in
                 // codec='h264'.
                 return "Metadata(width=" + std::to_string(f.width) +
                        ", height=" + std::to_string(f.height) +
                        ", frame_count=" + std::to_string(f.frameCount) +
                        ", average_rate=" + pyRepr(py::float_(f.averageRate)) +
                        ", nominal_rate=" + pyRepr(py::float_(f.nominalRate)) +
                        ", variable_rate=" + (f.variableRate ? "True" : "False") +
                        ", duration=" + pyRepr(py::float_(f.duration)) +
                        ", rotation=" + std::to_string(f.rotation) +
                        ", mirrored=" + (f.mirrored ? "True" : "False") + ", pixel_aspect=" +
                        pyRepr(MakeFraction(f.pixelAspectNum, f.pixelAspectDen)) +
                        ", codec=" + pyRepr(py::str(f.codec)) +
                        ", bits_per_component=" + std::to_string(f.bitsPerComponent) +
                        ", time_base=" + pyRepr(MakeFraction(f.timeBaseNum, f.timeBaseDen)) +
                        ", truncated=" + (f.truncated ? "True" : "False") +
                        ", numbering=" + pyRepr(py::str(f.numbering)) + ")";
             })
        .def(py::pickle(
            [](const VideoFacts& f) {
                // Seventeen values, at places 0 to 16, which the function below reads back by
                // number. A new field is best put at the end, so that the places of the others
                // stay as they are. A pixel aspect of 16:15 goes in as 16 and 15, at places 9 and
                // 10.
                return py::make_tuple(
                    f.width, f.height, f.frameCount, f.averageRate, f.nominalRate, f.variableRate,
                    f.duration, f.rotation, f.mirrored, f.pixelAspectNum, f.pixelAspectDen, f.codec,
                    f.bitsPerComponent, f.timeBaseNum, f.timeBaseDen, f.truncated, f.numbering);
            },
            [](const py::tuple& t) {
                // Each cast names the type of its field, so a state with a value of another kind
                // fails here and does not yield a half-filled object to the caller.
                VideoFacts f;
                f.width = t[0].cast<int>();
                f.height = t[1].cast<int>();
                // The count as it stood when the object was pickled; the copy has no link to a
                // video that could change it later.
                f.frameCount = t[2].cast<std::int64_t>();
                f.averageRate = t[3].cast<double>();
                f.nominalRate = t[4].cast<double>();
                f.variableRate = t[5].cast<bool>();
                f.duration = t[6].cast<double>();
                f.rotation = t[7].cast<int>();
                f.mirrored = t[8].cast<bool>();
                f.pixelAspectNum = t[9].cast<int>();
                f.pixelAspectDen = t[10].cast<int>();
                f.codec = t[11].cast<std::string>();
                f.bitsPerComponent = t[12].cast<int>();
                f.timeBaseNum = t[13].cast<int>();
                f.timeBaseDen = t[14].cast<int>();
                f.truncated = t[15].cast<bool>();
                f.numbering = t[16].cast<std::string>();
                return f;
            }));

    // __iter__ takes and returns the Python object itself, so iter(it) is `it`, and a loop that
    // was left early can be taken up again on the same iterator.
    py::class_<FrameIterator>(m, "FrameIterator",
                              "The iterator v.iter() gives: frames in ascending order, each a new "
                              "array (or (array, FrameInfo) with return_info=True).")
        .def(
            "__iter__", [](py::object self) { return self; },
            "__iter__($self, /)\n--\n\nThe iterator itself.")
        .def("__next__", &FrameIterator::next,
             "__next__($self, /)\n--\n\nThe next frame; StopIteration after the last.");

    // Video has no constructor in Python; objects come from `open` below. Plain iteration calls
    // iter() with start 0, no stop, step 1 and no info, so a change to the defaults of `iter` must
    // be made in that lambda too. __enter__ hands back the same Python object, so the name bound
    // by `with` is the video itself and not a copy.
    py::class_<Video>(
        m, "Video",
        "An opened video: its frames by number, list, time or key frame, as numpy arrays.\n\n"
        "Made by kadrillo.open(). Frame k is frame k of ffmpeg's decode of the file, turned "
        "upright as the\nstream is meant to be shown; an array is (H, W, 3) (or (3, H, W) with "
        "layout=\"CHW\"), uint8\n(uint16 with depth=16), C-contiguous and the caller's own. A "
        "batch of N frames is one (N, ...)\narray.\n\n"
        "Use it as a context manager or call close(); a call after close() raises "
        "kadrillo.Error, and so\ndoes any call in a process other than the one that opened it "
        "(after fork(): open one per\nworker). Calls from several threads are safe; they take "
        "turns on one video, and each releases\nthe GIL while it decodes, so other threads (and "
        "other videos) run meanwhile.")
        .def("__len__", &Video::length,
             "__len__($self, /)\n--\n\nThe frame count (falls if a read finds a cut file's last "
             "frames missing).")
        .def("__getitem__", &Video::getItem, py::arg("key"),
             "__getitem__($self, key, /)\n--\n\n"
             "v[k]: frame k as an array (negative k counts from the end); v[a:b:c]: the frames "
             "of the slice\nas one (N, ...) array, N may be 0. Anything but an integer or a slice "
             "is a TypeError; a\nframe outside the video, kadrillo.IndexError.")
        .def(
            "__iter__",
            [](const Video& v) { return v.iter(py::int_(0), py::none(), py::int_(1), false); },
            "__iter__($self, /)\n--\n\nEvery frame in order: the same as v.iter().")
        .def(
            "__enter__", [](py::object self) { return self; }, "__enter__($self, /)\n--\n\n")
        .def(
            "__exit__",
            [](Video& v, const py::args&) {
                // Runs however the block ended. The exception details Python passes are taken as
                // *args and left unread.
                v.close();
                // False tells Python to go on raising whatever exception ended the `with` block; a
                // true value would swallow it.
                return false;
            },
            "__exit__($self, *exc_info)\n--\n\nCloses the video.")
        .def("__repr__", &Video::repr)
        .def("close", &Video::close,
             "close($self, /)\n--\n\n"
             "Closes the video and lets its decoder go; later calls raise kadrillo.Error. A call "
             "under way\non another thread finishes first. Closing twice is harmless, and so is "
             "closing in a child\nprocess after fork() (the parent's video is left alone).")
        .def_property_readonly("closed", &Video::closed, "bool: close() has been called.")
        .def("get_frame", &Video::getFrame, py::arg("index"), py::arg("return_info") = false,
             "get_frame($self, index, return_info=False)\n--\n\n"
             "Frame `index` (negative counts from the end) as an array, like v[index]; with\n"
             "return_info=True, the tuple (array, FrameInfo).")
        .def("get_frames", &Video::getFrames, py::arg("indices"), py::arg("return_info") = false,
             "get_frames($self, indices, return_info=False)\n--\n\n"
             "The frames `indices` (an iterable of integers, or a 1-D integer numpy array; "
             "negative count\nfrom the end) as one (N, ...) array in the order asked; repeats "
             "are allowed. Each frame is\ndecoded once, all in ascending order through the "
             "sparse plan, which decodes only what they\nneed and skips frames nothing refers "
             "to. With return_info=True, the tuple (array,\nlist[FrameInfo]). Any index out of "
             "range raises kadrillo.IndexError before anything is decoded.")
        .def("get_frames_at", &Video::getFramesAt, py::arg("seconds"),
             py::arg("return_info") = false,
             "get_frames_at($self, seconds, return_info=False)\n--\n\n"
             "The frame on screen at each of `seconds` (an iterable of numbers; seconds from the "
             "first frame):\nthe last frame whose time is at or before it, exact on variable rate "
             "video (the rule of the\nwindow's Go to). A time past the end gives the last frame; "
             "a time before the first frame, or\nNaN, raises kadrillo.ValueError. Then as "
             "get_frames(): one array in the order asked, and with\nreturn_info=True (array, "
             "list[FrameInfo]). Find the frame numbers alone with\n[i.frame for i in "
             "v.get_frames_at(ts, return_info=True)[1]].")
        .def("key_frames", &Video::keyFrames,
             "key_frames($self, /)\n--\n\n"
             "The key frames' numbers, ascending, as a list: the frames decoding can start at, "
             "from the\nvideo's index (no frame is decoded).")
        .def("iter", &Video::iter, py::arg("start") = 0, py::arg("stop") = py::none(),
             py::arg("step") = 1, py::arg("return_info") = false,
             "iter($self, start=0, stop=None, step=1, return_info=False)\n--\n\n"
             "An iterator over frames start, start + step, ... before stop (None: to the end of "
             "the stream,\nwherever a cut file's end turns out to be); negative start and stop "
             "count from the end, as in\na slice. Each frame is a new array; with "
             "return_info=True, (array, FrameInfo).\n\n"
             "The fast sequential path: with step 1 the decoder runs on from frame to frame, "
             "one frame in\nmemory at a time. A larger step decodes its frames in batches of up "
             "to 32 (fewer for large\nframes, at most some 96 MB) through the sparse plan, "
             "which decodes only the frames they need,\nconverts only them and skips the frames "
             "nothing refers to: faster than reading every frame and\nkeeping one in `step`. "
             "step must be 1 or more (kadrillo.ValueError).")
        .def_property_readonly("metadata", &Video::metadata,
                               "Metadata: what the video says of itself (made when asked).")
        .def_property_readonly("path", &Video::path, "str: the path the video was opened with.");

    // kw_only makes everything after `path` a keyword argument, so open("a.mp4", 16) is a
    // TypeError and options can be added in any order later. The defaults appear twice, here and
    // in the signature text of the docstring, and must be changed together because pybind11's own
    // signatures are turned off.
    m.def("open", &Video::open, py::arg("path"), py::kw_only(), py::arg("depth") = py::int_(8),
          py::arg("layout") = py::str("HWC"), py::arg("order") = py::str("RGB"),
          py::arg("threads") = py::int_(0), py::arg("index_cache") = py::bool_(true),
          "open(path, *, depth=8, layout='HWC', order='RGB', threads=0, index_cache=True)\n--\n\n"
          "Opens the video at `path` (str, bytes or os.PathLike) and returns a Video.\n\n"
          "depth: bits per component of the arrays: 8 (uint8) or 16 (uint16, the full 16-bit "
          "range as\n    ffmpeg's rgb48 gives it; keeps what 10- and 12-bit video hold).\n"
          "layout: \"HWC\" for (H, W, 3) frames, \"CHW\" for (3, H, W) (one plane a "
          "component).\n"
          "order: \"RGB\" or \"BGR\" (OpenCV's order).\n"
          "threads: decoder threads; 0 lets the decoder choose (as many as the machine has), 1 "
          "decodes on\n    the calling thread alone.\n"
          "index_cache: opening a file this process opened before (same path, size and "
          "modification time)\n    takes its frame index from memory instead of scanning the "
          "file again.\n\n"
          "The open reads the file's index (for MP4, MOV and AVI their own index; other "
          "containers are\nscanned) and decodes its first frames, so that frame 0 is the first "
          "frame that decodes. Raises\nkadrillo.OpenError when the file is no usable video, "
          "kadrillo.ValueError for bad options.");

    // Made by runAudit alone: no constructor and no pickling are bound, and without an __eq__ two
    // reports compare by identity. `ok` is a property over the two counts, not a stored flag.
    py::class_<AuditResult>(m, "AuditReport",
                            "What kadrillo.audit() found: the positions it checked and every "
                            "one that was not exact.")
        .def_readonly("positions", &AuditResult::positions,
                      "int: the positions checked: every frame of the pass, then every jump "
                      "and step.")
        .def_readonly("exact", &AuditResult::exact,
                      "int: of them, those that gave the frame of the number asked.")
        .def_readonly("not_exact", &AuditResult::notExact,
                      "list[tuple[int, str]]: each position that was not: the frame it concerns "
                      "and a line saying\nwhat happened, in the words of kadrillo --audit "
                      "(\"jump 3, step back: frame 12 asked, got\nframe 13\").")
        .def_readonly("seed", &AuditResult::seed,
                      "int: the seed the jumps were drawn from: audit(path, seed=report.seed) "
                      "repeats them.")
        .def_readonly("path", &AuditResult::path, "str: the video audited.")
        .def_property_readonly("ok", &AuditResult::ok, "bool: every position was exact.")
        .def("__repr__", [](const AuditResult& r) {
            // Reads, for example, <kadrillo.AuditReport 'a.mp4': 249 of 250 positions exact, seed
            // 7>. The angle brackets mark it as a description and not as something to evaluate,
            // and the seed is there so that the run can be repeated from the printed line.
            return "<kadrillo.AuditReport " + pyRepr(py::str(r.path)) + ": " +
                   std::to_string(r.exact) + " of " + std::to_string(r.positions) +
                   " positions exact, seed " + std::to_string(r.seed) + ">";
        });

    // pybind11 converts `seeks` to a C++ int, so a wrong type is refused before runAudit starts.
    // `seed` is passed on as a Python object, because None has a meaning and the range check needs
    // the full integer. The defaults here and those in the docstring's signature must agree.
    m.def("audit", &runAudit, py::arg("path"), py::arg("seeks") = 200, py::arg("seed") = py::none(),
          "audit(path, seeks=200, seed=None)\n--\n\n"
          "Proves the reader on your own file: that the frame given for a number is the frame "
          "of that\nnumber, however it is reached. One pass in order keeps a 64-bit hash of "
          "every frame by its\nnumber; then `seeks` jumps to random frames, each followed by "
          "steps back and forward as the\nwindow's arrow keys make them (one to four back, "
          "more forward, now and then ten), each read\nalone and compared with the pass's "
          "frame of that number. Returns an AuditReport; report.ok is\nTrue when every "
          "position was exact.\n\n"
          "seed: the jumps are drawn from it (0 to 2**32 - 1); None draws one, which the "
          "report gives, so\n    that a run can be repeated. The same seed draws the same "
          "jumps as kadrillo --audit --seed.\n\n"
          "Its cost is the pass plus the seeks; Ctrl+C ends it. Raises kadrillo.OpenError when "
          "the file is\nno usable video; a stream that fails while reading is a position not "
          "exact, not an error.");
}
