/*
 * A single codec table drives both the list offered to the user and the lookup by four-character
 * code. Both walk it from the top and pass over rows whose encoder libavcodec does not have, so
 * its order is the order of the offered list. They hand out copies of a row's AviCompressor part;
 * the pixel formats and the other settings stay in the table, reached through findAviCodecSpec by
 * encoder name.
 */
#include "outputs/compressor_choice.h"

#include <cctype>

#include "outputs/avi_codecs.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kadrillo::outputs {
namespace detail {

// Built on the first call and kept until the program ends, so pointers into it stay valid.
const std::vector<AviCodecSpec>& aviCodecSpecs() {
    using Q = QualityControl;
    // Uncompressed frames must stay the first row, because the list promises them first. No code
    // stands in two rows; if one did, the upper row with a present encoder would win.
    static const std::vector<AviCodecSpec> specs = {
        {{"Full frames (uncompressed)", "rawvideo", 0, false, false, true},
         AV_PIX_FMT_BGR24,
         AV_PIX_FMT_NONE,
         Q::None,
         false,
         {FourCC('D', 'I', 'B', ' ')}},
        {{"Motion JPEG", "mjpeg", FourCC('M', 'J', 'P', 'G'), true, false, false},
         AV_PIX_FMT_YUV420P,
         AV_PIX_FMT_NONE,
         Q::QScale,
         true,
         {}},
        {{"FFV1 (lossless)", "ffv1", FourCC('F', 'F', 'V', '1'), false, false, true},
         AV_PIX_FMT_BGR0,
         AV_PIX_FMT_NONE,
         Q::None,
         false,
         {}},
        {{"HuffYUV (lossless)", "huffyuv", FourCC('H', 'F', 'Y', 'U'), false, false, true},
         AV_PIX_FMT_RGB24,
         AV_PIX_FMT_NONE,
         Q::None,
         false,
         {}},
        {{"Ut Video (lossless RGB)", "utvideo", FourCC('U', 'L', 'R', 'G'), false, false, true},
         AV_PIX_FMT_GBRP,
         AV_PIX_FMT_NONE,
         Q::None,
         false,
         {}},
        {{"MPEG-4 part 2", "mpeg4", FourCC('F', 'M', 'P', '4'), true, true, false},
         AV_PIX_FMT_YUV420P,
         AV_PIX_FMT_NONE,
         Q::QScale,
         false,
         {FourCC('X', 'V', 'I', 'D'), FourCC('D', 'I', 'V', 'X'), FourCC('D', 'X', '5', '0')}},
        {{"Microsoft MPEG-4 v2", "msmpeg4v2", FourCC('M', 'P', '4', '2'), true, true, false},
         AV_PIX_FMT_YUV420P,
         AV_PIX_FMT_NONE,
         Q::QScale,
         false,
         {}},
        {{"Microsoft MPEG-4 v3", "msmpeg4", FourCC('M', 'P', '4', '3'), true, true, false},
         AV_PIX_FMT_YUV420P,
         AV_PIX_FMT_NONE,
         Q::QScale,
         false,
         {FourCC('D', 'I', 'V', '3')}},
        // x264 refuses odd sizes in 4:2:0; those are written in 4:4:4.
        {{"H.264 (x264)", "libx264", FourCC('H', '2', '6', '4'), true, true, false},
         AV_PIX_FMT_YUV420P,
         AV_PIX_FMT_YUV444P,
         Q::Crf,
         false,
         {FourCC('X', '2', '6', '4')}},
    };
    return specs;
}

// Exact, case-sensitive match on the name. A row is found even when libavcodec lacks its encoder;
// null means no such row.
const AviCodecSpec* findAviCodecSpec(const std::string& encoderName) {
    for (const AviCodecSpec& spec : aviCodecSpecs()) {
        if (spec.compressor.encoderName == encoderName) {
            return &spec;
        }
    }
    return nullptr;
}

}  // namespace detail

namespace {

// Uncompressed frames count as present without asking libavcodec, so the offered list is never
// empty.
bool encoderPresent(const detail::AviCodecSpec& spec) {
    return spec.compressor.encoderName == "rawvideo" ||
           avcodec_find_encoder_by_name(spec.compressor.encoderName.c_str()) != nullptr;
}

// Four-character codes compare without regard to letter case, as AVI readers do.
std::uint32_t upperFourcc(std::uint32_t fourcc) {
    std::uint32_t result = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        // The cast keeps the lowest byte and gives toupper the unsigned value it requires. 'xvid',
        // 0x64697678, becomes 'XVID', 0x44495658.
        const auto c = static_cast<unsigned char>(fourcc >> shift);
        result |= static_cast<std::uint32_t>(std::toupper(c)) << shift;
    }
    return result;
}

}  // namespace

std::vector<AviCompressor> availableAviCompressors() {
    std::vector<AviCompressor> list;
    for (const auto& spec : detail::aviCodecSpecs()) {
        if (encoderPresent(spec)) {
            list.push_back(spec.compressor);
        }
    }
    return list;
}

// 'divx' matches the MPEG-4 row through its other codes and comes back with encoder mpeg4 and the
// code 'divx', letter case kept.
std::optional<AviCompressor> findAviCompressor(std::uint32_t fourcc) {
    const std::uint32_t wanted = upperFourcc(fourcc);
    for (const auto& spec : detail::aviCodecSpecs()) {
        bool matches = upperFourcc(spec.compressor.fourcc) == wanted;
        for (const std::uint32_t other : spec.otherFourccs) {
            matches = matches || upperFourcc(other) == wanted;
        }
        if (matches && encoderPresent(spec)) {
            AviCompressor found = spec.compressor;
            // The uncompressed row keeps 0, even when 'DIB ' was asked for.
            if (found.fourcc != 0) {
                found.fourcc = fourcc;  // the file carries the code that was asked for
            }
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace kadrillo::outputs
