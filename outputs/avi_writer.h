#pragma once
// AVI files from frames: one video stream, one key-frame sample per frame in arrival order,
// frame rate stored as dwRate / dwScale with dwScale 40000.
//
// Threads: a writer is used by one thread at a time; the document makes it on the user-interface
// thread and then hands it to the streaming thread, which adds the frames and closes it.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "outputs/compressor_choice.h"

namespace kadrillo::outputs {

// Thrown by CAviWriter's constructor when the file cannot be made. what() is the text shown to
// the user; detail() names the file and the system's or FFmpeg's reason.
class AviFileError : public std::runtime_error {
  public:
    explicit AviFileError(std::string detail)
        : std::runtime_error("error in AVI file"), detail_(std::move(detail)) {}
    const std::string& detail() const { return detail_; }

  private:
    std::string detail_;
};

struct AviStreams;

// The main header's dwMicroSecPerFrame for `fps`: 1e6 / fps rounded, and the field's largest
// value (4295 seconds a frame) for rates below 1e6 / 2^32 fps, which the field cannot hold; the
// exact rate is in the stream header's dwRate / dwScale, which readers go by. 0 for no rate.
std::uint32_t MicroSecondsPerFrame(double fps);

class CAviWriter {
  public:
    // Creates the file's temporary twin in the folder of `fileName` (the final name is written
    // only by Close()). `codec` is a four-character code (0: uncompressed) or negative to ask
    // `chooser` when the first frame arrives; `chooser` is not owned, may be null (then the
    // frames are written uncompressed) and must live until the first AddFrame returns.
    // Throws AviFileError and holds nothing when the file cannot be created.
    CAviWriter(const char* fileName, double fps, int codec, CompressorChooser* chooser);
    // Closes the file when Close() was not called.
    ~CAviWriter();
    CAviWriter(const CAviWriter&) = delete;
    CAviWriter& operator=(const CAviWriter&) = delete;

    // Picks the compressor (asking the chooser when the code is negative; a cancelled choice
    // writes uncompressed frames, which are what the options are when nobody changes them),
    // opens the encoder and writes the file's headers. Called by AddFrame for the first frame.
    bool CreateStream(int width, int height);

    // Adds one frame: 24-bit BGR, rows bottom-up, each row padded to a multiple of 4 bytes, read
    // only during the call. The frame becomes sample GetFrameCount() of the file; the count
    // advances whether or not the write succeeds (a failed sample stays empty in the file).
    // False with lastError() set when the frame cannot be converted, encoded or written (the
    // muxer writes through a buffer, so a write failure may show a few frames late, or only in
    // Close()).
    bool AddFrame(const void* pixels, int width, int height);

    int GetFrameCount() const { return m_nFrameCount; }

    // Drains the encoder, finishes the file, puts it on the disk and renames it to its final name
    // (PendingFile::commit), replacing an existing file only now. True only for a file that is
    // whole and on the disk under its final name; false with lastError() naming the file and the
    // system's or FFmpeg's reason otherwise, and then no file is left (a failed write, such as a
    // full disk, fails here at the latest). A writer that never got a frame leaves no file.
    // Further calls return the first call's result.
    bool Close();

    // Gives the file up: closes it without finishing it and removes it; the final name is left as
    // it was. For a conversion that failed on the way. Close() then returns false.
    void Abandon();

    // The last failure: file name and reason. Empty when nothing failed.
    const std::string& lastError() const;
    // The four-character code in use: the one asked for, or chosen once the stream exists.
    int codec() const { return m_nCodec; }
    double fps() const { return m_dFps; }

  private:
    int m_nFrameCount = 0;  // AddFrame calls so far; the sample index of the next write
    double m_dFps;
    int m_nCodec;  // four-character code, first character in the lowest byte; < 0: ask
    std::unique_ptr<AviStreams> m_pStreams;
};

}  // namespace kadrillo::outputs
