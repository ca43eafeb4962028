#include "outputs/image_file.h"

#include <cctype>
#include <cstring>

#include <opencv2/core.hpp>

#include "outputs/image_codecs.h"
#include "outputs/pending_file.h"

namespace kadrillo::outputs {

namespace {

bool isBitmapFormat(const std::string& format) {
    return format.size() == 3 && std::tolower(static_cast<unsigned char>(format[0])) == 'b' &&
           std::tolower(static_cast<unsigned char>(format[1])) == 'm' &&
           std::tolower(static_cast<unsigned char>(format[2])) == 'p';
}

}  // namespace

std::optional<std::string> FrameProblem(const BITMAPINFOHEADER& info, const std::uint8_t* buffer,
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

std::optional<std::string> EncodeFrame(const BITMAPINFOHEADER& info, const std::uint8_t* buffer,
                                       const std::string& format, cv::Mat& scratch,
                                       EncodedImage& encoded) {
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
    // The frame as it lies in the buffer (bottom row first), without copying.
    const cv::Mat frame(info.biHeight, info.biWidth, CV_8UC3, const_cast<std::uint8_t*>(buffer),
                        static_cast<std::size_t>(RowStride(info.biWidth)));
    if (scratch.cols != frame.cols || scratch.rows != frame.rows || scratch.type() != CV_8UC3) {
        scratch.create(frame.rows, frame.cols, CV_8UC3);
    }
    cv::flip(frame, scratch, 0);
    std::string error;
    if (!EncodeImage("." + format, scratch, encoded.head, error)) {
        return error;
    }
    encoded.pixels = {};
    return std::nullopt;
}

WriteResult WriteEncoded(const std::string& fileName, const EncodedImage& encoded) {
    PendingFile file(fileName);
    if (!file.isOpen() || !file.write(std::as_bytes(std::span(encoded.head))) ||
        !file.write(std::as_bytes(encoded.pixels)) || !file.commit()) {
        return WriteResult::failure(fileName, file.error());
    }
    return WriteResult::success(fileName);
}

bool ReadsBackEqual(const std::string& fileName, const BITMAPINFOHEADER& info,
                    const std::uint8_t* buffer) {
    const cv::Mat back = ReadImage(fileName);
    if (back.empty() || back.type() != CV_8UC3 || back.cols != info.biWidth ||
        back.rows != info.biHeight) {
        return false;
    }
    // The file's rows are top-down, the frame's bottom-up.
    const std::size_t stride = static_cast<std::size_t>(RowStride(info.biWidth));
    const std::size_t rowBytes = static_cast<std::size_t>(info.biWidth) * 3;
    for (int y = 0; y < back.rows; ++y) {
        const std::uint8_t* frameRow =
            buffer + static_cast<std::size_t>(info.biHeight - 1 - y) * stride;
        if (std::memcmp(back.ptr(y), frameRow, rowBytes) != 0) {
            return false;
        }
    }
    return true;
}

WriteResult UnverifiedResult(const std::string& fileName, int writes) {
    return {WriteStatus::Unverified, fileName,
            "'" + fileName + "' did not read back equal to the frame after " +
                std::to_string(writes) + (writes == 1 ? " write" : " writes")};
}

}  // namespace kadrillo::outputs
