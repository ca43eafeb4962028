/*
 * Turns one frame into one numbered image file on the calling thread. Both savers build the name,
 * check the frame, encode it through a scratch image kept between calls, and write it; the first
 * step that refuses ends the call with a failure that names the file. The batch saver can then
 * read the file back and write the same encoded bytes again on a mismatch.
 */
#include "outputs/image_sequence.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "outputs/image_file.h"

namespace kadrillo::outputs {

cv::Mat g_pSequenceImage;
cv::Mat g_pBatchImage;

namespace {

std::int32_t low32(std::int64_t index) {
    // Keeps the low half of the index: 4294967301 gives 5, and 2147483648 gives -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(index));
}

}  // namespace

void EnsureImage(cv::Mat& slot, int width, int height) {
    if (slot.cols != width || slot.rows != height || slot.type() != CV_8UC3) {
        slot.create(height, width, CV_8UC3);
    }
}

std::int32_t SequenceNumbering::next(bool noScrub, std::int64_t frameIndex) {
    // fetch_add returns the count before the step, so the first call gets -1 + 1 = 0.
    return noScrub ? low32(frameIndex) : last_.fetch_add(1) + 1;
}

std::string SequenceFileName(const std::string& stem, std::int32_t number,
                             const std::string& format) {
    // The longest text, "_-2147483648.", takes 13 characters and its terminator, so it fits.
    char digits[16];
    std::snprintf(digits, sizeof digits, "_%06d.", number);
    return stem + digits + format;
}

WriteResult SaveSequenceFrame(const BITMAPINFOHEADER& info, const std::uint8_t* buffer,
                              std::size_t length, const std::string& stem,
                              const std::string& format, SequenceNumbering& numbering, bool noScrub,
                              std::int64_t frameIndex) {
    // The number is taken before the checks, so a refused frame still uses up a counted one.
    const std::string fileName =
        SequenceFileName(stem, numbering.next(noScrub, frameIndex), format);
    if (auto problem = FrameProblem(info, buffer, length)) {
        return WriteResult::failure(fileName, *problem);
    }
    EncodedImage encoded;
    if (auto problem = EncodeFrame(info, buffer, format, g_pSequenceImage, encoded)) {
        return WriteResult::failure(fileName, *problem);
    }
    return WriteEncoded(fileName, encoded);
}

WriteResult SaveBatchFrame(const BITMAPINFOHEADER& info, const std::uint8_t* buffer,
                           std::size_t length, const std::string& stem, const std::string& format,
                           bool doubleCheckSaved, std::int64_t frameIndex,
                           const VerifyOptions& verify) {
    const std::string fileName = SequenceFileName(stem, low32(frameIndex), format);
    if (auto problem = FrameProblem(info, buffer, length)) {
        return WriteResult::failure(fileName, *problem);
    }
    EncodedImage encoded;
    if (auto problem = EncodeFrame(info, buffer, format, g_pBatchImage, encoded)) {
        return WriteResult::failure(fileName, *problem);
    }
    // At least one write happens, even when verify.attempts is 0 or negative.
    const int attempts = doubleCheckSaved ? std::max(1, verify.attempts) : 1;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        WriteResult written = WriteEncoded(fileName, encoded);
        // A failed write is returned at once; only a mismatch on read-back leads to another
        // attempt.
        if (!written.ok() || !doubleCheckSaved) {
            return written;
        }
        std::this_thread::sleep_for(verify.wait);
        if (ReadsBackEqual(fileName, info, buffer)) {
            return written;
        }
    }
    return UnverifiedResult(fileName, attempts);
}

}  // namespace kadrillo::outputs
