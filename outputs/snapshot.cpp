/*
 * Names a saved frame and writes it as a bitmap. File name and message both number the frame
 * through the same two helpers, so they agree for one index.
 */
#include "outputs/snapshot.h"

#include <cstdio>
#include <cstring>
#include <span>

#include "outputs/pending_file.h"

namespace kadrillo::outputs {
namespace {

// The unsigned cast drops the upper half first: 4294967338 (2^32 + 42) gives 42.
std::int32_t low32(std::int64_t index) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(index));
}

std::string numberedBitmapName(const std::string& stem, std::int32_t number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "_%06d.bmp", number);
    return stem + digits;
}

}  // namespace

std::string SnapshotFileName(const std::string& videoPath, std::int64_t frameIndex) {
    return numberedBitmapName(videoPath, low32(frameIndex));
}

std::string SnapshotMessage(const std::string& documentTitle, std::int64_t frameIndex) {
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "Processed frame %d -> ", low32(frameIndex));
    return prefix + numberedBitmapName(documentTitle, low32(frameIndex));
}

WriteResult WriteSnapshot(const std::string& fileName, const BITMAPINFOHEADER& info,
                          const std::uint8_t* buffer, std::size_t length) {
    // A null buffer of length zero passes and yields a file of headers alone.
    if (buffer == nullptr && length > 0) {
        return WriteResult::failure(fileName, "no frame buffer");
    }
    BITMAPFILEHEADER fileHeader;
    // Taken from `info`, not from `length`, so the caller must keep the two equal for the header
    // to state the real size: 921600 image bytes give 921654.
    fileHeader.bfSize = info.biSizeImage + kBitmapHeadersSize;

    std::byte headers[kBitmapHeadersSize];
    std::memcpy(headers, &fileHeader, sizeof fileHeader);
    std::memcpy(headers + sizeof fileHeader, &info, sizeof info);

    PendingFile file(fileName);
    // The order matters: each step runs only if the one before succeeded, so commit() is never
    // reached after a failed write.
    if (!file.isOpen() || !file.write(headers) ||
        !file.write(std::as_bytes(std::span(buffer, length))) || !file.commit()) {
        return WriteResult::failure(fileName, file.error());
    }
    return WriteResult::success(fileName);
}

}  // namespace kadrillo::outputs
