#include "outputs/image_sequence.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "outputs/image_codecs.h"
#include "outputs/pending_file.h"

namespace kadrillo::outputs {

cv::Mat g_pSequenceImage;
cv::Mat g_pBatchImage;
cv::Mat g_pDiffImage;
std::int32_t g_nSequenceNumber = -1;

namespace {

std::int32_t low32(std::int64_t index) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(index));
}

// Why a frame cannot be wrapped as an image, or nothing when it can.
std::optional<std::string> frameProblem(const BITMAPINFOHEADER& info, const std::uint8_t* buffer,
                                        std::size_t length) {
    if (info.biBitCount != 24 || info.biCompression != 0 || info.biWidth <= 0 ||
        info.biHeight <= 0) {
        return "the frame is not 24-bit bottom-up BGR";
    }
    const std::int64_t needed = RowStride(info.biWidth) * info.biHeight;
    if (buffer == nullptr || static_cast<std::uint64_t>(needed) > length) {
        return "the frame buffer holds " + std::to_string(buffer ? length : 0) + " bytes, a " +
               std::to_string(info.biWidth) + "x" + std::to_string(info.biHeight) +
               " frame needs " + std::to_string(needed);
    }
    return std::nullopt;
}

// The frame as it lies in the buffer (bottom row first), without copying.
cv::Mat wrapFrame(const BITMAPINFOHEADER& info, const std::uint8_t* buffer) {
    return cv::Mat(info.biHeight, info.biWidth, CV_8UC3, const_cast<std::uint8_t*>(buffer),
                   static_cast<std::size_t>(RowStride(info.biWidth)));
}

// A frame's file contents: `head` then `pixels` (which may point into the frame buffer).
struct EncodedImage {
    std::vector<uchar> head;
    std::span<const std::uint8_t> pixels;
};

bool isBitmapFormat(const std::string& format) {
    return format.size() == 3 && std::tolower(static_cast<unsigned char>(format[0])) == 'b' &&
           std::tolower(static_cast<unsigned char>(format[1])) == 'm' &&
           std::tolower(static_cast<unsigned char>(format[2])) == 'p';
}

// Encodes the frame in `format`. A bitmap stores rows bottom-up like the frame, so its file is
// the two headers and the rows as delivered (the picture shows upright, and no copy is made).
// Every other format gets the frame flipped upright into `slot` (the one copy) and encoded by
// OpenCV, which picks the encoder from the extension.
std::optional<std::string> encodeImage(const BITMAPINFOHEADER& info, const std::uint8_t* buffer,
                                       const cv::Mat& frame, cv::Mat& slot,
                                       const std::string& format, EncodedImage& encoded) {
    if (isBitmapFormat(format)) {
        const BITMAPINFOHEADER header = MakeBitmapInfoHeader(info.biWidth, info.biHeight);
        BITMAPFILEHEADER fileHeader;
        fileHeader.bfSize = header.biSizeImage + kBitmapHeadersSize;
        encoded.head.resize(kBitmapHeadersSize);
        std::memcpy(encoded.head.data(), &fileHeader, sizeof fileHeader);
        std::memcpy(encoded.head.data() + sizeof fileHeader, &header, sizeof header);
        encoded.pixels = std::span(buffer, header.biSizeImage);
        return std::nullopt;
    }
    EnsureImage(slot, frame.cols, frame.rows);
    cv::flip(frame, slot, 0);
    std::string error;
    if (!EncodeImage("." + format, slot, encoded.head, error)) {
        return error;
    }
    return std::nullopt;
}

WriteResult writeWhole(const std::string& fileName, const EncodedImage& encoded) {
    PendingFile file(fileName);
    if (!file.isOpen() || !file.write(std::as_bytes(std::span(encoded.head))) ||
        !file.write(std::as_bytes(encoded.pixels)) || !file.commit()) {
        return WriteResult::failure(fileName, file.error());
    }
    return WriteResult::success(fileName);
}

// Reads `fileName` back and compares it, in the frame's row order, with `frame` channel by
// channel. Anything that does not read back as the same 8-bit 3-channel picture is a mismatch.
bool readsBackEqual(const std::string& fileName, const cv::Mat& frame) {
    const cv::Mat back = ReadImage(fileName);
    if (back.empty() || back.type() != CV_8UC3 || back.size() != frame.size()) {
        return false;
    }
    EnsureImage(g_pDiffImage, frame.cols, frame.rows);
    cv::flip(back, g_pDiffImage, 0);
    cv::absdiff(g_pDiffImage, frame, g_pDiffImage);
    cv::Mat channel;
    for (int c = 0; c < 3; ++c) {
        cv::extractChannel(g_pDiffImage, channel, c);
        if (cv::countNonZero(channel) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

void EnsureImage(cv::Mat& slot, int width, int height) {
    if (slot.cols != width || slot.rows != height || slot.type() != CV_8UC3) {
        slot.create(height, width, CV_8UC3);
    }
}

std::string SequenceFileName(const std::string& stem, std::int32_t number,
                             const std::string& format) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "_%06d.", number);
    return stem + digits + format;
}

WriteResult SaveSequenceFrame(const BITMAPINFOHEADER& info, const std::uint8_t* buffer,
                              std::size_t length, const std::string& stem,
                              const std::string& format, bool noScrub, std::int64_t frameIndex) {
    const std::int32_t number = noScrub ? low32(frameIndex) : ++g_nSequenceNumber;
    const std::string fileName = SequenceFileName(stem, number, format);
    if (auto problem = frameProblem(info, buffer, length)) {
        return WriteResult::failure(fileName, *problem);
    }
    EncodedImage encoded;
    if (auto problem =
            encodeImage(info, buffer, wrapFrame(info, buffer), g_pSequenceImage, format, encoded)) {
        return WriteResult::failure(fileName, *problem);
    }
    return writeWhole(fileName, encoded);
}

WriteResult SaveBatchFrame(const BITMAPINFOHEADER& info, const std::uint8_t* buffer,
                           std::size_t length, const std::string& stem, const std::string& format,
                           bool doubleCheckSaved, std::int64_t frameIndex,
                           const VerifyOptions& verify) {
    const std::string fileName = SequenceFileName(stem, low32(frameIndex), format);
    if (auto problem = frameProblem(info, buffer, length)) {
        return WriteResult::failure(fileName, *problem);
    }
    const cv::Mat frame = wrapFrame(info, buffer);
    EncodedImage encoded;
    if (auto problem = encodeImage(info, buffer, frame, g_pBatchImage, format, encoded)) {
        return WriteResult::failure(fileName, *problem);
    }
    const int attempts = doubleCheckSaved ? std::max(1, verify.attempts) : 1;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        WriteResult written = writeWhole(fileName, encoded);
        if (!written.ok() || !doubleCheckSaved) {
            return written;
        }
        std::this_thread::sleep_for(verify.wait);
        if (readsBackEqual(fileName, frame)) {
            return written;
        }
    }
    return {WriteStatus::Unverified, fileName,
            "'" + fileName + "' did not read back equal to the frame after " +
                std::to_string(attempts) + (attempts == 1 ? " write" : " writes")};
}

}  // namespace kadrillo::outputs
