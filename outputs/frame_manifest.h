#pragma once
// The frame manifest of a headless batch run (`--manifest FILE.csv`): a CSV file with a header
// line and one row per image file written: the frame index, its presentation time in seconds as
// the media graph gave it, the file's name as it was written, then the frame's exact time as the
// stream states it (its own timestamp and the stream's time base, so that nothing is rounded),
// whether it is a key frame, its picture type as decoded, and the time the job asked for when a
// time list chose the frame.
//
//   frame,seconds,file,pts,time_base,key,type,asked
//   10,0.4,/out/clip_000010.png,12012,1/30000,0,B,
//
// `pts` and `time_base` are empty when the stream gives no timestamp or no time base; `type` is
// empty when the decoder does not say (else I, P, B, or S, i, p, b for the rarer kinds); `asked`
// is empty for a frame no time list asked for.
//
// Rows come in frame order. The file is written under a temporary name and renamed into place by
// commit(), so that a manifest is there only for a run that ended well. Every manifest has the
// header, so each one is a CSV file of its own; the manifests of the parts of a split job join
// into the manifest of the whole job when the header is kept only from the first (README).
//
// Threads: one at a time (the encoders' written handler calls add() one call at a time; the run
// that owns the manifest commits it after the encoders have finished).

#include <cstdint>
#include <optional>
#include <string>

#include "outputs/pending_file.h"

namespace kadrillo::outputs {

inline constexpr const char* kManifestHeader = "frame,seconds,file,pts,time_base,key,type,asked\n";

// What a row says of one written file.
struct ManifestFrame {
    std::int64_t frame = 0;
    double seconds = 0;  // as the media graph gave it
    std::string fileName;
    std::optional<std::int64_t> pts;  // the stream's own timestamp; none when it gives none
    int timeBaseNum = 0;              // the stream's time base; 0 when it does not say
    int timeBaseDen = 1;
    bool key = false;
    char type = '?';    // as the decoder named it; '?' when it does not say
    std::string asked;  // the time a time list asked for, as the list wrote it; empty otherwise
};

// One row, with its line end. The time is the shortest decimal that reads back as the same
// double; a file name (or an asked time) holding a comma, a quote or a line break is quoted as
// CSV wants.
std::string ManifestRow(const ManifestFrame& row);

// How the manifest writes its text cells (`file`, `asked`), which come from outside: a file name
// or a list's word may begin with `=`, `+`, `-` or `@`, which a spreadsheet opening the file reads
// as a formula and runs.
enum class ManifestCells {
    AsData,      // exactly as they are: the columns are data, for the programs that read them
    Spreadsheet  // such a cell begins with an apostrophe, which keeps a spreadsheet from running
                 // it (`--manifest-safe`); the cell then no longer holds the name itself
};

// The row (as ManifestRow makes it) with an apostrophe before a `file` or `asked` cell that
// begins with `=`, `+`, `-` or `@` (inside its quotes when quoted). The numeric columns are the
// program's own numbers and stay as they are, negative ones too.
std::string SpreadsheetSafeRow(const std::string& row);

class FrameManifest {
  public:
    // Creates the temporary file and writes the header; see isOpen() and error().
    explicit FrameManifest(const std::string& fileName,
                           ManifestCells cells = ManifestCells::AsData);

    bool isOpen() const { return file_.isOpen() && error_.empty(); }
    const std::string& fileName() const { return file_.finalName(); }
    // What went wrong, naming the file; empty while all is well.
    const std::string& error() const { return error_; }

    bool add(const ManifestFrame& row);
    // Adds a row made by ManifestRow before (a resumed run's files of the run it continues).
    bool addRow(const std::string& row);
    // Renames the finished manifest into place; false with error() set when it cannot.
    bool commit();
    // Removes the unfinished manifest (a run that failed leaves none).
    void discard() { file_.discard(); }

  private:
    bool fail(const std::string& reason);

    PendingFile file_;
    ManifestCells cells_;
    std::string error_;
};

}  // namespace kadrillo::outputs
