#pragma once
// Helpers shared by the outputs tests: scratch folders, synthetic frames in Kadrillo's frame
// layout (24-bit BGR, bottom-up, rows padded to 4 bytes), and the ffmpeg command line as the
// independent reader of what the writers produced.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "outputs/bitmap_headers.h"

namespace kadrillo::outputs::testing {

// A fresh folder under the build tree's test media folder, removed at the end of the test.
class ScratchDir {
  public:
    ScratchDir() {
        std::filesystem::create_directories(KADRILLO_TEST_MEDIA_DIR);
        std::string pattern = std::string(KADRILLO_TEST_MEDIA_DIR) + "/outputs-XXXXXX";
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

  private:
    std::string path_;
};

// A frame as the decoder delivers it, plus the same picture top-down and unpadded, which is
// what an upright reader (ffmpeg's rawvideo output, OpenCV's Mat) shows.
struct SyntheticFrame {
    BITMAPINFOHEADER info;
    std::vector<std::uint8_t> buffer;   // bottom-up, padded rows
    std::vector<std::uint8_t> upright;  // top-down, width*3 per row
    int width = 0;
    int height = 0;
};

// Smooth gradients (so lossy codecs stay close) that differ per row, per column and per `seed`.
inline SyntheticFrame makeFrame(int width, int height, int seed = 0) {
    SyntheticFrame frame;
    frame.width = width;
    frame.height = height;
    frame.info = MakeBitmapInfoHeader(width, height);
    const auto stride = static_cast<std::size_t>(RowStride(width));
    frame.buffer.assign(stride * height, 0xAB);  // padding bytes are not part of the picture
    frame.upright.resize(static_cast<std::size_t>(width) * height * 3);
    for (int top = 0; top < height; ++top) {
        const int bottomUpRow = height - 1 - top;
        for (int x = 0; x < width; ++x) {
            const std::uint8_t pixel[3] = {
                static_cast<std::uint8_t>(x * 255 / width),
                static_cast<std::uint8_t>(top * 255 / height),
                static_cast<std::uint8_t>((seed * 37 + (x + top) / 2) & 0xFF),
            };
            for (int c = 0; c < 3; ++c) {
                frame.buffer[bottomUpRow * stride + x * 3 + c] = pixel[c];
                frame.upright[(static_cast<std::size_t>(top) * width + x) * 3 + c] = pixel[c];
            }
        }
    }
    return frame;
}

// A deep frame as the decoder delivers it for 16-bit files (48-bit BGR, native byte order,
// bottom-up, rows padded to 4 bytes), and the same picture top-down and unpadded. Every component
// has a low byte unlike its high byte, so a writer or a reader that keeps only 8 bits, or swaps
// the bytes, does not give the picture back.
struct SyntheticDeepFrame {
    BITMAPINFOHEADER info;
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint16_t> upright;  // top-down, width*3 per row
    int width = 0;
    int height = 0;
};

inline SyntheticDeepFrame makeDeepFrame(int width, int height, int seed = 0) {
    SyntheticDeepFrame frame;
    frame.width = width;
    frame.height = height;
    frame.info = MakeDeepFrameHeader(width, height);
    const auto stride = static_cast<std::size_t>(RowStride(width, 48));
    frame.buffer.assign(stride * height, 0xAB);  // padding bytes are not part of the picture
    frame.upright.resize(static_cast<std::size_t>(width) * height * 3);
    for (int top = 0; top < height; ++top) {
        const int bottomUpRow = height - 1 - top;
        for (int x = 0; x < width; ++x) {
            const std::uint16_t pixel[3] = {
                static_cast<std::uint16_t>(x * 65535 / width ^ 0x5A),
                static_cast<std::uint16_t>(top * 65535 / height ^ 0xC3),
                static_cast<std::uint16_t>((seed * 7919 + (x + top) * 257 + 1) & 0xFFFF),
            };
            for (int c = 0; c < 3; ++c) {
                std::memcpy(&frame.buffer[bottomUpRow * stride + (x * 3 + c) * 2], &pixel[c], 2);
                frame.upright[(static_cast<std::size_t>(top) * width + x) * 3 + c] = pixel[c];
            }
        }
    }
    return frame;
}

// Runs a shell command; returns its standard output, and its exit status through `status`.
inline std::string runCommand(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status) {
            *status = -1;
        }
        return output;
    }
    char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, got);
    }
    const int rc = pclose(pipe);
    if (status) {
        *status = rc;
    }
    return output;
}

inline std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

// Every frame of an image or video file as ffmpeg decodes it: top-down BGR24, unpadded.
inline std::vector<std::uint8_t> ffmpegDecodeBgr(const std::string& path) {
    const std::string out =
        runCommand("ffmpeg -v error -nostdin -i " + quoted(path) + " -f rawvideo -pix_fmt bgr24 -");
    return {out.begin(), out.end()};
}

inline std::vector<std::uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Largest absolute difference and mean absolute difference of two equally sized byte runs.
struct Difference {
    int largest = 0;
    double mean = 0;
};
inline Difference compareBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
    Difference d;
    double sum = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const int diff = a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
        d.largest = std::max(d.largest, diff);
        sum += diff;
    }
    d.mean = size ? sum / static_cast<double>(size) : 0;
    return d;
}

}  // namespace kadrillo::outputs::testing
