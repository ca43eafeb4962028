// Feeds arbitrary bytes to the job file reader. The reader must never crash, leak, or read or
// write out of bounds, and the record it leaves must respect its own limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "settings/extract_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream out;
    kadrillo::ExtractSettings s;
    s.ReadExtractSettingsFrom(in, out);
    if (s.outFormat.size() > kadrillo::kMaxTextValue ||
        s.outFilename.size() > kadrillo::kMaxTextValue ||
        (s.fileIn && s.fileIn->size() > kadrillo::kMaxTextValue)) {
        std::abort();
    }
    return 0;
}
