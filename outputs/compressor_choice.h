#pragma once
// Video compressors an AVI file can be written with, and the question which one to use.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kadrillo::outputs {

// Four-character code as a number, first character in the lowest byte.
constexpr std::uint32_t FourCC(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

struct AviCompressor {
    std::string displayName;   // for the user
    std::string encoderName;   // libavcodec's name; "rawvideo" for uncompressed frames
    std::uint32_t fourcc = 0;  // written to the file; 0 for uncompressed BGR ('DIB ')
    bool hasQuality = false;
    bool hasKeyFrameInterval = false;
    bool lossless = false;
};

struct CompressorChoice {
    AviCompressor compressor;
    int quality = -1;  // 0 (smallest) .. 100 (best); -1 leaves the compressor's default
    // Shown to the user for compressors that have it. Kadrillo's AVI files store every frame as
    // a key frame so any frame can be cut out alone; the writer therefore always uses 1.
    int keyFrameInterval = 1;
};

// Asked by CAviWriter when it was made without a four-character code. Called on the thread that
// adds the first frame (the streaming thread); an implementation showing a dialog has to hand
// the question to the user-interface thread itself and wait for the answer.
class CompressorChooser {
  public:
    virtual ~CompressorChooser() = default;
    // The chosen compressor, or nothing when the user cancelled.
    virtual std::optional<CompressorChoice> choose(const std::vector<AviCompressor>& available) = 0;
};

// The compressors this machine's libavcodec offers that fit an AVI file, uncompressed first.
std::vector<AviCompressor> availableAviCompressors();

// The compressor a four-character code selects (0 and 'DIB ' select uncompressed frames, other
// known codes such as 'XVID' or 'DIV3' their encoder, keeping that code for the file), if this
// machine has it.
std::optional<AviCompressor> findAviCompressor(std::uint32_t fourcc);

}  // namespace kadrillo::outputs
