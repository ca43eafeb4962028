#include "outputs/frame_manifest.h"

#include <charconv>
#include <cstring>
#include <span>

namespace kadrillo::outputs {

std::string ManifestRow(std::int64_t frame, double seconds, const std::string& fileName) {
    char time[64];
    const auto [end, ec] =
        std::to_chars(time, time + sizeof time, seconds, std::chars_format::fixed);
    std::string row = std::to_string(frame) + ",";
    row.append(time, ec == std::errc() ? end : time);
    row += ',';
    if (fileName.find_first_of(",\"\r\n") == std::string::npos) {
        row += fileName;
    } else {
        row += '"';
        for (char c : fileName) {
            row += c;
            if (c == '"') {
                row += '"';
            }
        }
        row += '"';
    }
    row += '\n';
    return row;
}

FrameManifest::FrameManifest(const std::string& fileName) : file_(fileName) {
    if (!file_.isOpen()) {
        fail(file_.error());
        return;
    }
    if (!file_.write(std::as_bytes(std::span(kManifestHeader, std::strlen(kManifestHeader))))) {
        fail(file_.error());
    }
}

bool FrameManifest::fail(const std::string& reason) {
    if (error_.empty()) {
        error_ = "cannot write the manifest '" + file_.finalName() + "': " + reason;
    }
    return false;
}

bool FrameManifest::add(std::int64_t frame, double seconds, const std::string& imageFile) {
    if (!isOpen()) {
        return false;
    }
    const std::string row = ManifestRow(frame, seconds, imageFile);
    return file_.write(std::as_bytes(std::span(row))) || fail(file_.error());
}

bool FrameManifest::commit() {
    if (!isOpen()) {
        return false;
    }
    return file_.commit() || fail(file_.error());
}

}  // namespace kadrillo::outputs
