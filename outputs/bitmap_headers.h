#pragma once
// On-disk shapes of a 24-bit bitmap: the 14-byte file header and the 40-byte info header.
//
// Both structs are packed and hold their fields in the host's byte order; Kadrillo only builds
// for little-endian hosts, so the bytes of a struct are the bytes of the file. Frames handed
// to the writers are described by a BITMAPINFOHEADER: 24 bits per pixel, blue-green-red, rows
// bottom-up, each row padded to a multiple of 4 bytes.

#include <bit>
#include <cstdint>

namespace kadrillo::outputs {

static_assert(std::endian::native == std::endian::little,
              "bitmap headers are written as their in-memory bytes");

#pragma pack(push, 1)
struct BITMAPFILEHEADER {
    std::uint16_t bfType = 0x4D42;  // 'B', 'M'
    std::uint32_t bfSize = 0;       // whole file length
    std::uint16_t bfReserved1 = 0;
    std::uint16_t bfReserved2 = 0;
    std::uint32_t bfOffBits = 54;  // pixels start after both headers
};

struct BITMAPINFOHEADER {
    std::uint32_t biSize = 40;
    std::int32_t biWidth = 0;
    std::int32_t biHeight = 0;  // positive: rows bottom-up
    std::uint16_t biPlanes = 1;
    std::uint16_t biBitCount = 24;
    std::uint32_t biCompression = 0;  // BI_RGB
    std::uint32_t biSizeImage = 0;
    std::int32_t biXPelsPerMeter = 0;
    std::int32_t biYPelsPerMeter = 0;
    std::uint32_t biClrUsed = 0;
    std::uint32_t biClrImportant = 0;
};
#pragma pack(pop)

static_assert(sizeof(BITMAPFILEHEADER) == 14);
static_assert(sizeof(BITMAPINFOHEADER) == 40);

inline constexpr std::uint32_t kBitmapHeadersSize =
    sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);

// Bytes in one row of a 24-bit frame, padded to a multiple of 4.
constexpr std::int64_t RowStride(std::int64_t width) {
    return ((width * 24 + 31) / 32) * 4;
}

// Bytes in one row of a frame of `bitCount` bits a pixel (24, or 48 for a deep frame), padded to a
// multiple of 4.
constexpr std::int64_t RowStride(std::int64_t width, int bitCount) {
    return ((width * bitCount + 31) / 32) * 4;
}

// Bytes of pixels of a 24-bit frame: padded row times height, as a signed 32-bit value
// (computed wide, then narrowed; frames Kadrillo handles stay far below 2 GiB).
constexpr std::int32_t ImageSize(const BITMAPINFOHEADER& header) {
    return static_cast<std::int32_t>(RowStride(header.biWidth) * header.biHeight);
}

// The info header of a bottom-up 24-bit frame of the given size.
constexpr BITMAPINFOHEADER MakeBitmapInfoHeader(std::int32_t width, std::int32_t height) {
    BITMAPINFOHEADER header;
    header.biWidth = width;
    header.biHeight = height;
    header.biSizeImage = static_cast<std::uint32_t>(ImageSize(header));
    return header;
}

// The header that describes a deep frame to the image writers (image_file.h): 48-bit BGR, each
// component a uint16 in the machine's byte order, rows bottom-up and padded to 4 bytes, as
// decode::DeepPicture holds it. Never written into a file: no bitmap Kadrillo writes has 48 bits.
constexpr BITMAPINFOHEADER MakeDeepFrameHeader(std::int32_t width, std::int32_t height) {
    BITMAPINFOHEADER header;
    header.biWidth = width;
    header.biHeight = height;
    header.biBitCount = 48;
    header.biSizeImage = static_cast<std::uint32_t>(RowStride(width, 48) * height);
    return header;
}

}  // namespace kadrillo::outputs
