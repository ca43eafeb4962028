/*
 * Flattens a multi-line failure message into one line and puts a fixed short form before it,
 * adding the path when needed.
 */
#include "decode/failure_text.h"

#include <string_view>

#include "settings/printable_text.h"

namespace kadrillo::decode {

std::string oneLineMessage(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    // The bound includes text.size(), so the last piece, which has no newline, is handled too;
    // start then becomes size + 1 and ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = PrintableText(std::string_view(text).substr(start, end - start));
        if (!line.empty()) {
            out += (out.empty() ? "" : " ") + line;
        }
        start = end + 1;
    }
    return out;
}

std::string failedOpenLine(bool noVideoStream, const std::string& message,
                           const std::string& path) {
    std::string line = noVideoStream ? "No video stream found!" : "Unsupported media type!";
    if (!message.empty()) {
        line += ' ' + oneLineMessage(message);
    }
    // The raw message is searched, before any escaping. An empty path counts as found, so no empty
    // parentheses appear.
    if (message.find(path) == std::string::npos) {
        line += " (" + PrintableText(path) + ')';
    }
    return line;
}

}  // namespace kadrillo::decode
