/*
 * Encodes bottom-up BGR frames as image files, writes them and checks the result against the
 * frame. EncodeFrame fills an EncodedImage, whose `head` and `pixels` are written one after the
 * other and together make up the file. For a bitmap, `pixels` only points into the frame buffer,
 * so that buffer must stay alive and unchanged until the last write or check. The other functions
 * take the frame's header and buffer on trust, so FrameProblem has to accept them first. The
 * checks either decode the image and compare pixels, or compare the file's bytes with the encoded
 * ones.
 */
#include "outputs/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <opencv2/core.hpp>

#include "outputs/image_codecs.h"
#include "outputs/pending_file.h"

namespace kadrillo::outputs {

namespace {

// Matches "bmp" in any letter case. "dib" does not match and goes through the image codecs.
bool isBitmapFormat(const std::string& format) {
    return format.size() == 3 && std::tolower(static_cast<unsigned char>(format[0])) == 'b' &&
           std::tolower(static_cast<unsigned char>(format[1])) == 'm' &&
           std::tolower(static_cast<unsigned char>(format[2])) == 'p';
}

bool isDeep(const BITMAPINFOHEADER& info) {
    return info.biBitCount == 48;
}

// The OpenCV type of the frame's pixels: 3 channels of 8 bits, or of 16 for a deep frame.
int matTypeOf(const BITMAPINFOHEADER& info) {
    return isDeep(info) ? CV_16UC3 : CV_8UC3;
}

// True when `image` is exactly the frame's picture: of the frame's depth, 3 channels, the same
// size, every pixel of every channel equal. `image` is top-down, the frame bottom-up.
bool sameAsFrame(const cv::Mat& image, const BITMAPINFOHEADER& info, const std::uint8_t* buffer) {
    // Type and size are settled first, because the row comparison below relies on them to stay
    // within both buffers.
    if (image.empty() || image.type() != matTypeOf(info) || image.cols != info.biWidth ||
        image.rows != info.biHeight) {
        return false;
    }
    const std::size_t stride = static_cast<std::size_t>(RowStride(info.biWidth, info.biBitCount));
    // Only pixel bytes are compared, not row padding: a 24-bit row 5 pixels wide has 15 of them.
    const std::size_t rowBytes = static_cast<std::size_t>(info.biWidth) * info.biBitCount / 8;
    for (int y = 0; y < image.rows; ++y) {
        // Image row 0 is the buffer's last row; with a height of 1080, that is row 1079.
        const std::uint8_t* frameRow =
            buffer + static_cast<std::size_t>(info.biHeight - 1 - y) * stride;
        if (std::memcmp(image.ptr(y), frameRow, rowBytes) != 0) {
            return false;
        }
    }
    return true;
}

// Drops the page cache's copy of the open file `fd`, so that what is read next comes from the
// disk. Only clean pages can be dropped: the writer flushed the file (PendingFile::commit) before
// it was renamed, so all of them are.
void dropCachedPages(int fd) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

// Reads exactly `count` bytes; false at the end of the file or on an error.
bool readExactly(int fd, char* into, std::size_t count) {
    // read() may return fewer bytes than asked for, so the loop goes on until the count is
    // reached. A signal that interrupts it is no error.
    while (count > 0) {
        const ssize_t n = ::read(fd, into, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        into += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string lowered(std::string text) {
    for (char& c : text) {
        // The cast matters: tolower() is undefined for a negative char other than EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

std::optional<std::string> FrameProblem(const BITMAPINFOHEADER& info, const std::uint8_t* buffer,
                                        std::size_t length) {
    // A negative height would mean a top-down bitmap, and the row arithmetic here assumes the
    // bottom row comes first.
    if ((info.biBitCount != 24 && info.biBitCount != 48) || info.biCompression != 0 ||
        info.biWidth <= 0 || info.biHeight <= 0) {
        return "the frame is not 24-bit or 48-bit bottom-up BGR";
    }
    // For example, 1920x1080 at 24 bits has rows of 5760 bytes and needs 6220800 in all. A longer
    // buffer is accepted, and a null one is reported as holding 0 bytes.
    const std::int64_t needed = RowStride(info.biWidth, info.biBitCount) * info.biHeight;
    if (buffer == nullptr || static_cast<std::uint64_t>(needed) > length) {
        return "the frame buffer holds " + std::to_string(buffer ? length : 0) + " bytes, a " +
               std::to_string(info.biWidth) + "x" + std::to_string(info.biHeight) +
               " frame needs " + std::to_string(needed);
    }
    return std::nullopt;
}

// `scratch` is the caller's, so its memory can serve one frame after another of the same size and
// depth. On an error `encoded` may still hold parts of an earlier frame and must not be written.
std::optional<std::string> EncodeFrame(const BITMAPINFOHEADER& info, const std::uint8_t* buffer,
                                       const std::string& format, cv::Mat& scratch,
                                       EncodedImage& encoded) {
    if (isBitmapFormat(format) && isDeep(info)) {
        return std::string("a 16-bit frame cannot be written as ") + format;
    }
    if (isBitmapFormat(format)) {
        const BITMAPINFOHEADER header = MakeBitmapInfoHeader(info.biWidth, info.biHeight);
        BITMAPFILEHEADER fileHeader;
        // The size of the whole file: both headers plus the pixel data.
        fileHeader.bfSize = header.biSizeImage + kBitmapHeadersSize;
        encoded.head.resize(kBitmapHeadersSize);
        std::memcpy(encoded.head.data(), &fileHeader, sizeof fileHeader);
        std::memcpy(encoded.head.data() + sizeof fileHeader, &header, sizeof header);
        // Bitmap rows are stored bottom first, just like the frame's, so the pixels need neither a
        // flip nor a copy.
        encoded.pixels = std::span(buffer, header.biSizeImage);
        return std::nullopt;
    }
    // The frame as it lies in the buffer (bottom row first), without copying.
    const int type = matTypeOf(info);
    // cv::Mat takes a non-const pointer, but the flip below only reads from this one.
    const cv::Mat frame(info.biHeight, info.biWidth, type, const_cast<std::uint8_t*>(buffer),
                        static_cast<std::size_t>(RowStride(info.biWidth, info.biBitCount)));
    if (scratch.cols != frame.cols || scratch.rows != frame.rows || scratch.type() != type) {
        scratch.create(frame.rows, frame.cols, type);
    }
    // Flip code 0 reverses the order of the rows, giving the encoders the top-down image they
    // expect.
    cv::flip(frame, scratch, 0);
    std::string error;
    if (!EncodeImage("." + format, scratch, encoded.head, error)) {
        return error;
    }
    // Clears what an earlier bitmap may have left here, which would otherwise be written after
    // this image. DecodesToFrame also takes empty pixels to mean that `head` is the whole file.
    encoded.pixels = {};
    return std::nullopt;
}

WriteResult WriteEncoded(const std::string& fileName, const EncodedImage& encoded,
                         FolderFlush folder) {
    PendingFile file(fileName);
    // The steps stop at the first failure, and commit() comes last, so the final name is given
    // only after both parts are written.
    if (!file.isOpen() || !file.write(std::as_bytes(std::span(encoded.head))) ||
        !file.write(std::as_bytes(encoded.pixels)) || !file.commit(folder)) {
        return WriteResult::failure(fileName, file.error());
    }
    return WriteResult::success(fileName);
}

// Does the same writing without the commit, which is left to whoever receives `pending`. Success
// therefore does not yet mean that the file has its final name. On failure `pending` is left as it
// was.
WriteResult WriteEncodedUnflushed(const std::string& fileName, const EncodedImage& encoded,
                                  std::unique_ptr<PendingFile>& pending) {
    auto file = std::make_unique<PendingFile>(fileName);
    if (!file->isOpen() || !file->write(std::as_bytes(std::span(encoded.head))) ||
        !file->write(std::as_bytes(encoded.pixels)) || !file->closeDescriptor()) {
        return WriteResult::failure(fileName, file->error());
    }
    pending = std::move(file);
    return WriteResult::success(fileName);
}

bool ReadsBackEqual(const std::string& fileName, const BITMAPINFOHEADER& info,
                    const std::uint8_t* buffer) {
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The cache belongs to the file, not to this descriptor, so ReadImage benefits although it
    // opens the file again by name.
    dropCachedPages(fd);
    ::close(fd);
    return sameAsFrame(ReadImage(fileName), info, buffer);
}

// Expects the format without its dot: "PNG" gives true, while ".png" and any format not listed
// give false.
bool KeepsPixelsExactly(const std::string& format) {
    static const char* const kLossless[] = {"bmp", "dib", "png", "tif", "tiff", "ppm"};
    const std::string f = lowered(format);
    return std::any_of(std::begin(kLossless), std::end(kLossless),
                       [&](const char* known) { return f == known; });
}

bool DecodesToFrame(const EncodedImage& encoded, const BITMAPINFOHEADER& info,
                    const std::uint8_t* buffer) {
    if (encoded.pixels.empty()) {
        return sameAsFrame(DecodeImage(encoded.head), info, buffer);
    }
    // The decoder needs the file in one contiguous block, so a bitmap's headers and pixels are
    // joined in a copy.
    std::vector<unsigned char> whole(encoded.head);
    whole.insert(whole.end(), encoded.pixels.begin(), encoded.pixels.end());
    return sameAsFrame(DecodeImage(whole), info, buffer);
}

bool FileHoldsBytes(const std::string& fileName, const EncodedImage& encoded) {
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // The size is compared first because the reads below stop after the expected bytes and would
    // not notice extra ones at the end.
    if (::fstat(fd, &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != encoded.head.size() + encoded.pixels.size()) {
        return false;
    }
    dropCachedPages(fd);
    // Compared a slice at a time: a file is never held twice in memory.
    std::vector<char> slice(std::size_t{1} << 20);
    // Each call reads on from where the last one stopped, so `head` must be compared before
    // `pixels`. A part of 6220800 bytes takes five full slices of 1048576 and one of 977920.
    const auto sameAs = [&](const unsigned char* expected, std::size_t count) {
        while (count > 0) {
            const std::size_t n = std::min(count, slice.size());
            if (!readExactly(fd, slice.data(), n) || std::memcmp(slice.data(), expected, n) != 0) {
                return false;
            }
            expected += n;
            count -= n;
        }
        return true;
    };
    return sameAs(encoded.head.data(), encoded.head.size()) &&
           sameAs(encoded.pixels.data(), encoded.pixels.size());
}

WriteResult UnverifiedResult(const std::string& fileName, int writes) {
    return {WriteStatus::Unverified, fileName,
            "'" + fileName + "' did not read back equal to the frame after " +
                std::to_string(writes) + (writes == 1 ? " write" : " writes")};
}

}  // namespace kadrillo::outputs
