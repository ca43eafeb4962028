#pragma once
// The batch job record and its reader.
//
// A job file is plain text: whitespace-separated tokens, fourteen case-sensitive keys each followed
// by a value, "#" and "//" comment tokens where a key may stand. See README.md for the format.
//
// Threads: the record is written only on the user-interface thread (at start-up, and by a graph
// build before that graph runs); the streaming thread and the command handlers only read it.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kadrillo {

// Longest text value the record keeps; a longer value is refused (the field keeps its value).
// A text value that holds a control character (a NUL, a line break, an escape) is refused the
// same way, and so is an OUT_FORMAT that is not letters and digits only.
inline constexpr std::size_t kMaxTextValue = 999;

// Largest job file that is read: a job is a few lines; a larger file is refused, not read.
inline constexpr std::size_t kMaxJobFileBytes = std::size_t{4} << 20;

// Why a job file was or was not read.
enum class JobFileRead {
    Ok,
    CannotOpen,  // missing, unreadable, a folder, or a read error
    Fifo,        // a FIFO: reading it would wait for a writer
    Device,      // a character or block device (/dev/zero would be read without end)
    Socket,
    TooLarge,  // more than kMaxJobFileBytes
};

// Reads a whole job file into `text`, refusing at once, without waiting or reading, whatever is
// not a regular file of at most kMaxJobFileBytes. Any thread.
JobFileRead ReadJobFileText(const std::string& fileName, std::string& text);

// "a FIFO", "a device", ...: what a refused job file is, for messages.
const char* JobFileReadText(JobFileRead read);

// Why the job reader would not read `value` back as it stands, as one text value: "is longer
// than 999 characters", "holds a blank" (a value is one word: a blank would end it), "holds a
// control character"; empty when it would. Whoever writes a job file (a split's parts) asks this
// of every text value it writes. Any thread.
std::string TextValueFault(std::string_view value);

// A value of a key that names a file (FILE_IN, OUT_FILENAME, FRAME_LIST, TIME_LIST) that the
// reader refused. Without it a run would read or write other files than the job's (the video's
// own folder for a refused OUT_FILENAME, every frame for a refused FRAME_LIST), so a batch run
// does not go on without it; the window, where the user sees what is opened, warns and goes on.
struct RefusedValue {
    std::string key;  // "OUT_FILENAME"
    // What is wrong with it, printable: "is longer than 999 characters", or "holds a control
    // character" followed by the value with its control characters escaped, in quotes.
    std::string reason;
};

// True for the keys whose values name files (see RefusedValue).
bool NamesAFile(std::string_view key);

// True when `text` can be an image file's extension: one or more ASCII letters and digits.
bool IsImageExtension(std::string_view text);

// True when images in `format` (an extension, any case) can keep 16 bits per component: png, tif
// and tiff. Every other format is written with 8.
bool HoldsDeepPixels(std::string_view format);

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
    // OUT_DEPTH: bits per component of a batch run's png and tiff images, 8 or 16; 0 (no key):
    // 16 where the video has more than 8 bits per component, else 8. A value other than 8 or 16
    // is refused (the field keeps its value); 16 where OUT_FORMAT cannot hold it (see
    // HoldsDeepPixels) is refused once the whole job is read, and the field is then automatic.
    std::int32_t outDepth = 0;
    // FRAME_LIST: a file of frame indices, in any order; the frames it names replace FIRST_FRAME,
    // LAST_FRAME and NUM_SKIP. A path as FILE_IN's, relative to where the run starts. No default.
    std::optional<std::string> frameList;
    // TIME_LIST: a file of times (seconds, or h:mm:ss.mmm), each naming the frame on screen then;
    // replaces FIRST_FRAME, LAST_FRAME and NUM_SKIP as FRAME_LIST does. No default.
    std::optional<std::string> timeList;
    // KEY_FRAMES: switch; not 0: only the key frames within FIRST_FRAME..LAST_FRAME.
    std::int32_t keyFrames = 0;

    bool isBatch() const { return mode == 1; }
    // The job names its frames by a list or by their kind rather than by a range on a step.
    bool picksFrames() const { return frameList || timeList || keyFrames != 0; }

    // Reads the named job file into this record. Failures (an empty name, a file that cannot be
    // opened, one that is not a regular file or is larger than kMaxJobFileBytes) are reported on
    // `out` only, with the name's control characters escaped, and the record keeps its values.
    // Never waits: a FIFO or a device is refused without being read.
    // Returns false when the file was not read (or the name was empty).
    // `refused` (may be null): where the refused values of keys that name files go (see
    // RefusedValue), in the order met, instead of a warning on `out`; the field keeps its value.
    bool ReadExtractSettings(const std::string& fileName);
    bool ReadExtractSettings(const std::string& fileName, std::ostream& out,
                             std::vector<RefusedValue>* refused = nullptr);

    // The token loop itself, over any stream; `out` receives warnings about refused values, and
    // `refused` (may be null) those of keys that name files, as ReadExtractSettings says.
    void ReadExtractSettingsFrom(std::istream& in, std::ostream& out,
                                 std::vector<RefusedValue>* refused = nullptr);
};

// The one job record of the process. Null until start-up reads a job file or the first
// successful graph build creates a default record; replaced only by ReplaceExtractSettings, and a
// record once set is never released.
// User-interface thread writes it; other threads only read it after it is set.
extern ExtractSettings* g_pExtractSettings;

// Sets g_pExtractSettings to a new default record if it is null; returns the record.
ExtractSettings& EnsureExtractSettings();

// Makes a new record holding `job` the process's record (a job file dropped on the window) and
// returns it. The record before stays where it is, unchanged and never released: a streaming
// thread that took it for the frame it is dispatching reads it whole to the end of that frame.
// User-interface thread; the caller stops its video first, so that no run goes on under the new
// job with a video opened for the old one.
ExtractSettings& ReplaceExtractSettings(const ExtractSettings& job);

}  // namespace kadrillo
