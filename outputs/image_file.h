#pragma once
// One image file from one frame: the checks, the encoding, the write and the read-back that the
// image sequence, the batch job and the encoder pool share, so that a file holds the same bytes
// whichever of them wrote it.
//
// Threads: any thread; nothing here keeps state between calls. `buffer` is read only during the
// call (and, for EncodeFrame, as long as the EncodedImage that points into it is used).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "outputs/bitmap_headers.h"
#include "outputs/pending_file.h"
#include "outputs/write_result.h"

namespace kadrillo::outputs {

// Why a frame cannot be written as an image, or nothing when it can: it must be 24-bit bottom-up
// BGR, or 48-bit (a deep frame, MakeDeepFrameHeader), and its buffer must hold every row (padded
// to 4 bytes) that `info` describes.
std::optional<std::string> FrameProblem(const BITMAPINFOHEADER& info, const std::uint8_t* buffer,
                                        std::size_t length);

// A frame's file contents: `head` then `pixels` (which may point into the frame buffer).
struct EncodedImage {
    std::vector<unsigned char> head;
    std::span<const std::uint8_t> pixels;
};

// Encodes the frame in `format` (an extension without the dot: bmp, png, jpg, tiff, ...). A
// bitmap stores rows bottom-up like the frame, so its file is the two headers and the rows as
// delivered (`pixels` points into `buffer`, nothing is copied). Every other format gets the frame
// flipped upright into `scratch` (kept between calls so that it is allocated once) and encoded
// by OpenCV, which picks the encoder from the extension; a deep frame becomes a 16-bit image
// (png and tiff keep it; a bitmap is refused). Returns the reason when it cannot.
std::optional<std::string> EncodeFrame(const BITMAPINFOHEADER& info, const std::uint8_t* buffer,
                                       const std::string& format, cv::Mat& scratch,
                                       EncodedImage& encoded);

// Writes the encoded image under a temporary name in the file's folder and renames it over
// `fileName` when whole. Ok means the file and its name are on the disk (PendingFile::commit);
// with FolderFlush::ByCaller, the file is, and the name is once the caller flushed the folder.
WriteResult WriteEncoded(const std::string& fileName, const EncodedImage& encoded,
                         FolderFlush folder = FolderFlush::Now);

// Writes the encoded image under a temporary name in the file's folder and closes it, neither
// flushed nor renamed: `pending` then holds it, for a writer of many files that flushes them all
// at once (FlushFileSystemOf) and then commits each (PendingFile::commit, DataFlush::ByCaller).
// Dropping `pending` removes the temporary file.
WriteResult WriteEncodedUnflushed(const std::string& fileName, const EncodedImage& encoded,
                                  std::unique_ptr<PendingFile>& pending);

// True when `fileName` reads back as exactly the frame's picture: of the frame's depth (8 bits,
// or 16 for a deep frame), 3 channels, the same size, every pixel of every channel equal. Anything
// else (no file, another shape, one value off) is a mismatch. The file is read from the disk, not
// from the page cache's copy (its cached pages are dropped first), so a file written by
// WriteEncoded is judged as the disk holds it.
bool ReadsBackEqual(const std::string& fileName, const BITMAPINFOHEADER& info,
                    const std::uint8_t* buffer);

// True when `format` is one whose files keep every pixel of a 24-bit frame exactly (bmp, dib,
// png, tif, tiff, ppm; any case). For those, a file whose bytes are the encoded bytes holds the
// frame as long as the encoder itself kept it (DecodesToFrame), so its read-back can compare
// bytes (FileHoldsBytes) instead of decoding the file again.
bool KeepsPixelsExactly(const std::string& format);

// True when `encoded` decodes (in memory) to exactly the frame's picture, as ReadsBackEqual
// judges a file.
bool DecodesToFrame(const EncodedImage& encoded, const BITMAPINFOHEADER& info,
                    const std::uint8_t* buffer);

// True when `fileName` holds exactly the bytes of `encoded` (`head` then `pixels`), no more; read
// from the disk like ReadsBackEqual.
bool FileHoldsBytes(const std::string& fileName, const EncodedImage& encoded);

// The message of a file that never read back equal to its frame.
WriteResult UnverifiedResult(const std::string& fileName, int writes);

}  // namespace kadrillo::outputs
