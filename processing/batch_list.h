#pragma once
// The list file of a batch job: FRAME_LIST's frame indices or TIME_LIST's times, read as words
// separated by blanks or line ends. A pure function of the file's text, so the reading rules are
// tested as a table; the headless run reads the file itself (ReadJobFileText: a regular file of
// at most kMaxJobFileBytes, refused at once otherwise) and says what fails.
//
// Any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kadrillo::processing {

enum class BatchListKind {
    Frames,  // FRAME_LIST: frame indices, digits only ("120")
    Times,   // TIME_LIST: seconds ("12.48", "12", "12.48s") or h:mm:ss.mmm and m:ss.mmm
             // ("0:00:12.480", "0:12.48"), as Go to reads a time (ReadTimeText)
};

// One word of the list.
struct BatchListEntry {
    // The frame index, or the time in 100-ns units from the first frame; a number too large for
    // 64 bits is held at the largest value (it lies beyond any video).
    std::int64_t value = 0;
    // The word as written: kept for times only (the manifest names the time asked for as the
    // user wrote it); empty for frames.
    std::string word;
    bool operator==(const BatchListEntry&) const = default;
};

struct BatchList {
    std::vector<BatchListEntry> entries;  // in the file's order, repeats kept
    // Empty when every word was read; otherwise one line naming the file, the line and the word
    // (escaped, at most 40 characters): `frames.txt line 3: "12a" is not a frame index`. The
    // entries are then those before the word.
    std::string error;
};

// Reads `text`, the contents of the list file `fileName` (named in the error as given, escaped).
// A word that begins with "#" comments out the rest of its line. Line ends are "\n" (a "\r"
// before it is a blank); lines count from 1.
BatchList ReadBatchList(std::string_view text, BatchListKind kind, const std::string& fileName);

// "FRAME_LIST" or "TIME_LIST".
const char* BatchListKey(BatchListKind kind);

}  // namespace kadrillo::processing
