#include "outputs/frame_manifest.h"

#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <span>

namespace kadrillo::outputs {

namespace {

void appendField(std::string& row, const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        row += text;
        return;
    }
    row += '"';
    for (char c : text) {
        row += c;
        if (c == '"') {
            row += '"';
        }
    }
    row += '"';
}

}  // namespace

std::string ManifestRow(const ManifestFrame& frame) {
    char time[64];
    const auto [end, ec] =
        std::to_chars(time, time + sizeof time, frame.seconds, std::chars_format::fixed);
    std::string row = std::to_string(frame.frame) + ",";
    row.append(time, ec == std::errc() ? end : time);
    row += ',';
    appendField(row, frame.fileName);
    row += ',';
    if (frame.pts) {
        row += std::to_string(*frame.pts);
    }
    row += ',';
    if (frame.timeBaseNum > 0 && frame.timeBaseDen > 0) {
        row += std::to_string(frame.timeBaseNum) + "/" + std::to_string(frame.timeBaseDen);
    }
    row += frame.key ? ",1," : ",0,";
    if (frame.type != '?' && frame.type > ' ' && frame.type != ',' && frame.type != '"' &&
        static_cast<unsigned char>(frame.type) < 0x7f) {
        row += frame.type;
    }
    row += ',';
    appendField(row, frame.asked);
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

bool FrameManifest::add(const ManifestFrame& row) {
    return addRow(ManifestRow(row));
}

bool FrameManifest::addRow(const std::string& row) {
    if (!isOpen()) {
        return false;
    }
    return file_.write(std::as_bytes(std::span(row))) || fail(file_.error());
}

bool FrameManifest::commit() {
    if (!isOpen()) {
        return false;
    }
    return file_.commit() || fail(file_.error());
}

}  // namespace kadrillo::outputs
