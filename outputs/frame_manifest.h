#pragma once
// The frame manifest of a headless batch run (`--manifest FILE.csv`): a CSV file with a header
// line and one row per image file written: the frame index, its presentation time in seconds as
// the media graph gave it, and the file's name as it was written.
//
//   frame,seconds,file
//   10,0.4,/out/clip_000010.png
//
// Rows come in frame order. The file is written under a temporary name and renamed into place by
// commit(), so that a manifest is there only for a run that ended well. Every manifest has the
// header, so each one is a CSV file of its own; the manifests of the parts of a split job join
// into the manifest of the whole job when the header is kept only from the first (README).
//
// Threads: one at a time (the encoders' written handler calls add() one call at a time; the run
// that owns the manifest commits it after the encoders have finished).

#include <cstdint>
#include <string>

#include "outputs/pending_file.h"

namespace kadrillo::outputs {

inline constexpr const char* kManifestHeader = "frame,seconds,file\n";

// One row, with its line end. The time is the shortest decimal that reads back as the same
// double; a file name holding a comma, a quote or a line break is quoted as CSV wants.
std::string ManifestRow(std::int64_t frame, double seconds, const std::string& fileName);

class FrameManifest {
  public:
    // Creates the temporary file and writes the header; see isOpen() and error().
    explicit FrameManifest(const std::string& fileName);

    bool isOpen() const { return file_.isOpen() && error_.empty(); }
    const std::string& fileName() const { return file_.finalName(); }
    // What went wrong, naming the file; empty while all is well.
    const std::string& error() const { return error_; }

    bool add(std::int64_t frame, double seconds, const std::string& imageFile);
    // Adds a row made by ManifestRow before (a resumed run's files of the run it continues).
    bool addRow(const std::string& row);
    // Renames the finished manifest into place; false with error() set when it cannot.
    bool commit();
    // Removes the unfinished manifest (a run that failed leaves none).
    void discard() { file_.discard(); }

  private:
    bool fail(const std::string& reason);

    PendingFile file_;
    std::string error_;
};

}  // namespace kadrillo::outputs
