#pragma once
// How much of FFmpeg's own logging reaches standard error. FFmpeg reports every damaged packet
// and concealed macroblock there; Kadrillo reports what matters itself.

namespace kadrillo::decode {

enum class LibraryLog {
    Fatal,   // only what FFmpeg calls fatal (the program's default)
    Silent,  // nothing at all (a quiet batch run)
};

// Any thread; takes effect for every graph and writer in the process.
void setLibraryLog(LibraryLog level);

}  // namespace kadrillo::decode
