// Feeds arbitrary bytes to the job file reader. The reader must never crash, leak, or read or
// write out of bounds, and the record it leaves must respect its own rules: a text value is at
// most kMaxTextValue characters and holds no control character (0x00 to 0x1F, 0x7F), and the
// image format is an extension, letters and digits only; the depth is automatic, 8, or 16 where
// the format holds it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "settings/extract_settings.h"

namespace {

bool control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

bool letterOrDigit(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void checkText(const char* key, const std::string& value) {
    if (value.size() > kadrillo::kMaxTextValue) {
        std::fprintf(stderr, "%s holds %zu characters\n", key, value.size());
        std::abort();
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (control(static_cast<unsigned char>(value[i]))) {
            std::fprintf(stderr, "%s holds the control character 0x%02x at %zu\n", key,
                         static_cast<unsigned char>(value[i]), i);
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream out;
    kadrillo::ExtractSettings s;
    s.ReadExtractSettingsFrom(in, out);
    checkText("OUT_FORMAT", s.outFormat);
    checkText("OUT_FILENAME", s.outFilename);
    if (s.fileIn) {
        checkText("FILE_IN", *s.fileIn);
    }
    for (const char c : s.outFormat) {
        if (!letterOrDigit(static_cast<unsigned char>(c))) {
            std::fprintf(stderr, "OUT_FORMAT \"%s\" is not letters and digits\n",
                         s.outFormat.c_str());
            std::abort();
        }
    }
    // The depth is automatic, 8, or 16 where the format holds it.
    if (s.outDepth != 0 && s.outDepth != 8 &&
        !(s.outDepth == 16 && kadrillo::HoldsDeepPixels(s.outFormat))) {
        std::fprintf(stderr, "OUT_DEPTH %d with OUT_FORMAT \"%s\"\n", s.outDepth,
                     s.outFormat.c_str());
        std::abort();
    }
    return 0;
}
