#pragma once
// How much of FFmpeg's own logging reaches standard error. FFmpeg reports every damaged packet
// and concealed macroblock there; Kadrillo reports what matters itself, one line a failure, so
// the library's lines are off unless a user asks for them (KADRILLO_LIBRARY_LOG=1).

namespace kadrillo::decode {

enum class LibraryLog {
    Fatal,     // only what FFmpeg calls fatal (the window's default)
    Silent,    // nothing at all (the headless commands' default)
    Warnings,  // FFmpeg's errors and warnings (KADRILLO_LIBRARY_LOG=1, to see why a file fails)
};

// Any thread; takes effect for every graph and writer in the process.
void setLibraryLog(LibraryLog level);

// The level a process runs with: `requested` is the value of KADRILLO_LIBRARY_LOG (null when
// unset); any value but "" and "0" asks for Warnings. Otherwise Silent for the headless
// commands, Fatal for the window. A pure function.
LibraryLog libraryLogFor(bool headless, const char* requested);

}  // namespace kadrillo::decode
