#pragma once
// Numbered image files from frames: image sequences (one file per frame delivered while a
// sequence runs) and batch extraction (one file per frame index the job names), optionally read
// back and compared. The document hands its frames to the encoder pool (encoder_pool.h), which
// writes the same files on threads of its own; the functions here write one file on the calling
// thread and are the reference for what each file holds.
//
// Threads: every function and every global below is used by one thread at a time; a
// SequenceNumbering may be shared. `buffer` is read only during the call.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>

#include "outputs/bitmap_headers.h"
#include "outputs/write_result.h"

namespace kadrillo::outputs {

// Upright copies of the current frame, kept between frames so no image is allocated per frame.
extern cv::Mat g_pSequenceImage;  // used by SaveSequenceFrame
extern cv::Mat g_pBatchImage;     // used by SaveBatchFrame

// Keeps `slot`'s image when it already has the size, else recreates it as 8-bit, 3 channels.
void EnsureImage(cv::Mat& slot, int width, int height);

// The running number of a sequence's files. Each run of a video owns one: two runs whose
// streaming threads overlap (a graph being retired and the one that replaces it) then never take
// numbers from one count, so neither run's files double or skip a number.
// Threads: any; next() is one atomic step.
class SequenceNumbering {
  public:
    // The number of the next file: the running count (0 for the first file, then 1, 2, ...), or
    // with `noScrub` the low 32 bits of `frameIndex` (and the count stays).
    std::int32_t next(bool noScrub, std::int64_t frameIndex);
    // Number of the last file counted; -1 before the first.
    std::int32_t last() const { return last_.load(); }

  private:
    std::atomic<std::int32_t> last_{-1};
};

// "<stem>_<number>.<format>": the number signed, zero-padded to at least six digits.
std::string SequenceFileName(const std::string& stem, std::int32_t number,
                             const std::string& format);

// How the batch save checks its file.
struct VerifyOptions {
    std::chrono::milliseconds wait{500};  // pause before reading a written file back
    int attempts = 3;                     // writes at most, before giving up as Unverified
};

// Writes the frame upright as "<stem>_<n>.<format>"; `format` is an extension without the dot
// (bmp, png, jpg, tiff, ...) and picks the encoder. n is numbering.next(noScrub, frameIndex).
// A frame shorter than its info header needs, or not 24-bit bottom-up, is refused
// before it is read.
WriteResult SaveSequenceFrame(const BITMAPINFOHEADER& info, const std::uint8_t* buffer,
                              std::size_t length, const std::string& stem,
                              const std::string& format, SequenceNumbering& numbering, bool noScrub,
                              std::int64_t frameIndex);

// Writes the frame upright as "<stem>_<i>.<format>", i being the low 32 bits of `frameIndex`.
// With `doubleCheckSaved` the file is read back after `verify.wait` and compared with the frame
// channel by channel; a file that differs (or cannot be read back, or has another shape) is
// written again, at most `verify.attempts` writes in all, after which the result is Unverified
// (lossy formats such as jpg always end there).
WriteResult SaveBatchFrame(const BITMAPINFOHEADER& info, const std::uint8_t* buffer,
                           std::size_t length, const std::string& stem, const std::string& format,
                           bool doubleCheckSaved, std::int64_t frameIndex,
                           const VerifyOptions& verify = {});

}  // namespace kadrillo::outputs
