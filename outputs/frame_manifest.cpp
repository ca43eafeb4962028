#include "outputs/frame_manifest.h"

#include <sys/stat.h>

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
    // The manifest replaces a file of its name when the run ends well; anything but a regular
    // file there (a FIFO, a device, a folder) would be found only then, after the whole run.
    struct stat st {};
    if (::stat(fileName.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        file_.discard();
        fail(S_ISDIR(st.st_mode)    ? "it is a folder, not a regular file"
             : S_ISFIFO(st.st_mode) ? "it is a FIFO, not a regular file"
                                    : "it is a device or a socket, not a regular file");
        return;
    }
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
