#pragma once
// The exceptions of the Python module: kadrillo.Error and the four kinds under it, made once when
// the module is imported, and the C++ exception that carries a reader's failure up to the
// binding's translator, which raises the Python exception of its kind with its message.
//
// Threads: KadrilloError may be thrown on any thread (it holds no Python object); it is turned
// into a Python exception only by the translator, which runs with the GIL held.

#include <Python.h>

#include <stdexcept>
#include <string>

#include "decode/frame_reader.h"

namespace kadrillo::python {

// Which Python exception a failure raises.
enum class ErrorKind {
    Error,  // kadrillo.Error: a closed video, a video opened before fork()
    Open,   // kadrillo.OpenError: the file cannot be opened as a usable video
    Read,   // kadrillo.ReadError: the stream failed while reading
    Index,  // kadrillo.IndexError: a frame out of range
    Value,  // kadrillo.ValueError: arguments that make no sense
};

class KadrilloError : public std::runtime_error {
  public:
    KadrilloError(ErrorKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const { return kind_; }

  private:
    ErrorKind kind_;
};

// The kind a reader's failure raises (Kind::None is not a failure: Error, for safety).
ErrorKind KindOf(const decode::ReaderError& error);
// Throws KadrilloError for `error` when it is a failure; does nothing for Kind::None.
void ThrowIfFailed(const decode::ReaderError& error);

// Makes the exception classes, adds them to `module` and registers the translator. Once, at
// import, with the GIL held.
void AddExceptions(PyObject* module);

}  // namespace kadrillo::python
