/*
 * Turns written frames into CSV rows and sends them, after a header line, to a PendingFile that
 * gets its final name only in commit(). ManifestRow builds each row as plain data, and addRow()
 * rewrites it for spreadsheets when the manifest was opened that way, so new rows and rows carried
 * over from an earlier run get the same treatment. The first failure is kept in error_, after
 * which further rows and the commit are refused.
 */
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

bool formulaStart(char c) {
    return c == '=' || c == '+' || c == '-' || c == '@';
}

}  // namespace

// Reads the row once as CSV, counting separators to find cells 2 and 7 (`file` and `asked`):
// 10,0.4,-a.png,... becomes 10,0.4,'-a.png,... A second pass changes nothing, because the cell
// then begins with an apostrophe.
std::string SpreadsheetSafeRow(const std::string& row) {
    std::string out;
    // Room for one apostrophe in each of the two text cells.
    out.reserve(row.size() + 2);
    int field = 0;
    bool atStart = true;
    bool quoted = false;
    for (std::size_t i = 0; i < row.size(); ++i) {
        const char c = row[i];
        if (atStart) {
            atStart = false;
            const bool text = field == 2 || field == 7;
            if (c == '"') {
                quoted = true;
                out += c;
                if (text && i + 1 < row.size() && formulaStart(row[i + 1])) {
                    out += '\'';
                }
                // The code below would take this opening quote for the closing one.
                continue;
            }
            if (text && formulaStart(c)) {
                out += '\'';
            }
        }
        out += c;
        if (quoted) {
            // Both quotes are consumed together; otherwise the first would end the cell, and a
            // comma later in it would count as a separator.
            if (c == '"' && i + 1 < row.size() && row[i + 1] == '"') {
                out += row[++i];  // a doubled quote inside the cell
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == ',') {
            ++field;
            atStart = true;
        }
    }
    return out;
}

std::string ManifestRow(const ManifestFrame& frame) {
    char time[64];
    const auto [end, ec] =
        std::to_chars(time, time + sizeof time, frame.seconds, std::chars_format::fixed);
    std::string row = std::to_string(frame.frame) + ",";
    // A time too long for the buffer, such as 1e300 in fixed notation, leaves the cell empty.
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

FrameManifest::FrameManifest(const std::string& fileName, ManifestCells cells)
    : file_(fileName), cells_(cells) {
    // The manifest replaces a file of its name when the run ends well; anything but a regular
    // file there (a FIFO, a device, a folder) would be found only then, after the whole run.
    struct stat st {};
    if (::stat(fileName.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // The initializer list has already set up the pending file, so it is dropped before the
        // error is recorded.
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
    // Only the first reason is kept. The false returned lets callers write `step || fail(...)`.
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
    if (cells_ == ManifestCells::Spreadsheet) {
        const std::string safe = SpreadsheetSafeRow(row);
        return file_.write(std::as_bytes(std::span(safe))) || fail(file_.error());
    }
    return file_.write(std::as_bytes(std::span(row))) || fail(file_.error());
}

bool FrameManifest::commit() {
    // After a failed row the manifest is incomplete, so it must not take the final name.
    if (!isOpen()) {
        return false;
    }
    return file_.commit() || fail(file_.error());
}

}  // namespace kadrillo::outputs
