/*
 * Turns a reader's failure into a Python exception in two steps: ThrowIfFailed picks a kind with
 * KindOf and throws a KadrilloError, then the translator registered by AddExceptions catches it on
 * its way out to Python and raises the class of that kind. The two meet in g_classes, indexed by
 * ErrorKind. AddExceptions fills that array before it registers the translator, so it must have
 * run before a KadrilloError can reach Python.
 */
#include "python/errors.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kadrillo::python {

namespace {

// Made at import and kept for the life of the process (a module's exception classes are never
// freed while it can raise them).
PyObject* g_classes[5] = {};

// Gives a borrowed reference, null until AddExceptions has filled the slot. The enum's values 0 to
// 4 are the indices, so a sixth kind needs a longer array too.
PyObject* classOf(ErrorKind kind) {
    return g_classes[static_cast<int>(kind)];
}

PyObject* makeClass(const char* name, const char* doc, PyObject* bases) {
    PyObject* cls = PyErr_NewExceptionWithDoc(name, doc, bases, nullptr);
    // Python's own error is already set here; error_already_set takes it up and carries it through
    // the C++ frames.
    if (!cls) {
        throw py::error_already_set();
    }
    return cls;
}

}  // namespace

ErrorKind KindOf(const decode::ReaderError& error) {
    using Kind = decode::ReaderError::Kind;
    switch (error.kind) {
        case Kind::Open:
            return ErrorKind::Open;
        case Kind::Read:
            return ErrorKind::Read;
        case Kind::Range:
            return ErrorKind::Index;
        case Kind::Argument:
            return ErrorKind::Value;
        // Leaves the switch instead of returning, so that a value outside the enum ends at the
        // same general Error.
        case Kind::None:
            break;
    }
    return ErrorKind::Error;
}

void ThrowIfFailed(const decode::ReaderError& error) {
    if (error) {
        throw KadrilloError(KindOf(error), error.message);
    }
}

void AddExceptions(PyObject* module) {
    PyObject* error = makeClass(
        "kadrillo.Error",
        "The base of every exception kadrillo raises.\n\n"
        "Raised as itself for a video used after close() or in a process other than the one that\n"
        "opened it (after fork()); its kinds below say what else went wrong. The message is one\n"
        "line, in the words of the headless program (kadrillo --batch).",
        PyExc_Exception);
    PyObject* openBases = PyTuple_Pack(1, error);
    // With two bases, both `except kadrillo.Error` and `except IndexError` catch the class.
    // PyTuple_Pack takes its own references to its items.
    PyObject* indexBases = PyTuple_Pack(2, error, PyExc_IndexError);
    PyObject* valueBases = PyTuple_Pack(2, error, PyExc_ValueError);
    if (!openBases || !indexBases || !valueBases) {
        throw py::error_already_set();
    }
    // The array takes over the reference makeClass returned, so no count changes here.
    g_classes[static_cast<int>(ErrorKind::Error)] = error;
    g_classes[static_cast<int>(ErrorKind::Open)] = makeClass(
        "kadrillo.OpenError",
        "The file cannot be opened as a usable video: missing, unreadable, no video stream, a\n"
        "codec no decoder knows, nothing that decodes (the cases the headless run ends with\n"
        "exit code 3).",
        openBases);
    g_classes[static_cast<int>(ErrorKind::Read)] = makeClass(
        "kadrillo.ReadError",
        "The stream failed while reading: a read the system failed, a decoder error (the cases\n"
        "the headless run ends with exit code 4).",
        openBases);
    g_classes[static_cast<int>(ErrorKind::Index)] = makeClass(
        "kadrillo.IndexError",
        "A frame number outside the video (also a builtins.IndexError, so `except IndexError`\n"
        "catches it). A cut file's count can fall once a read finds its last frames missing:\n"
        "frames past what the stream really has raise this at once.",
        indexBases);
    g_classes[static_cast<int>(ErrorKind::Value)] = makeClass(
        "kadrillo.ValueError",
        "An argument of the right type whose value makes no sense: a depth of 12, a layout\n"
        "\"XYZ\", a step of 0, a time before the first frame or NaN (also a builtins.ValueError).",
        valueBases);
    Py_DECREF(openBases);
    Py_DECREF(indexBases);
    Py_DECREF(valueBases);
    const struct {
        const char* name;
        ErrorKind kind;
    } names[] = {{"Error", ErrorKind::Error},
                 {"OpenError", ErrorKind::Open},
                 {"ReadError", ErrorKind::Read},
                 {"IndexError", ErrorKind::Index},
                 {"ValueError", ErrorKind::Value}};
    for (const auto& n : names) {
        PyObject* cls = classOf(n.kind);
        // PyModule_AddObject takes over one reference on success and none on failure. This extra
        // one is for the module, so that g_classes keeps its own; the failure branch gives it
        // back.
        Py_INCREF(cls);
        if (PyModule_AddObject(module, n.name, cls) < 0) {
            Py_DECREF(cls);
            throw py::error_already_set();
        }
    }

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // Any other exception type leaves this lambda again, and pybind11 goes on to its next
            // translator.
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (const KadrilloError& e) {
            // The message names the user's file, which need not be UTF-8: undecodable bytes are
            // replaced rather than lost with the exception.
            const std::string text = e.what();
            PyObject* message =
                PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
            // When the string cannot be made, Python has already set an error for that, and it is
            // raised in place of this one.
            if (message) {
                PyErr_SetObject(classOf(e.kind()), message);
                Py_DECREF(message);
            }
        }
    });
}

}  // namespace kadrillo::python
