#pragma once
// The batch job record and its reader.
//
// A job file is plain text: whitespace-separated tokens, ten case-sensitive keys each followed by
// a value, "#" and "//" comment tokens where a key may stand. See README.md for the format.
//
// Threads: the record is written only on the user-interface thread (at start-up, and by a graph
// build before that graph runs); the streaming thread and the command handlers only read it.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace kadrillo {

// Longest text value the record keeps; a longer value is refused (the field keeps its value).
inline constexpr std::size_t kMaxTextValue = 999;

struct ExtractSettings {
    std::optional<std::string> fileIn;      // FILE_IN: the video to open; no default
    std::int32_t firstFrame = 0;            // FIRST_FRAME
    std::int32_t numSkip = 1;               // NUM_SKIP: step between written frames
    std::optional<std::int32_t> lastFrame;  // LAST_FRAME; no default
    std::string outFormat = "bmp";          // OUT_FORMAT: image extension without the dot
    float frameRate = 29.97f;               // FRAME_RATE: used when frames cannot be addressed
    std::int32_t noScrub = 0;               // NO_SCRUB: switch
    std::string outFilename;                // OUT_FILENAME: name stem; empty = the video's path
    std::int32_t doubleCheckSaved = 0;      // DOUBLECHECKSAVED: switch
    std::int32_t mode = 0;                  // MODE: exactly 1 selects batch extraction

    bool isBatch() const { return mode == 1; }

    // Reads the named job file into this record. Failures (an empty name, a file that cannot be
    // opened) are reported on `out` only, and the record keeps its values.
    // Returns false when the file could not be opened (or the name was empty).
    bool ReadExtractSettings(const std::string& fileName);
    bool ReadExtractSettings(const std::string& fileName, std::ostream& out);

    // The token loop itself, over any stream; `out` receives warnings about refused values.
    void ReadExtractSettingsFrom(std::istream& in, std::ostream& out);
};

// The one job record of the process. Null until start-up reads a job file or the first
// successful graph build creates a default record; never replaced once set, never released.
// User-interface thread writes it (once); other threads only read it after it is set.
extern ExtractSettings* g_pExtractSettings;

// Sets g_pExtractSettings to a new default record if it is null; returns the record.
ExtractSettings& EnsureExtractSettings();

}  // namespace kadrillo
