/*
 * Rewrites text byte by byte so that control characters become visible escapes, with the yes/no
 * test and the rewriting sharing one rule for single control bytes.
 */
#include "settings/printable_text.h"

namespace kadrillo {

namespace {

void appendHex(std::string& out, unsigned char c) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += "\\x";
    // High four bits first: 0x1B picks digits 1 and 11, giving "\x1B".
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
}

}  // namespace

bool IsControlByte(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

bool HoldsControlByte(std::string_view text) {
    for (char c : text) {
        if (IsControlByte(static_cast<unsigned char>(c))) {
            return true;
        }
    }
    return false;
}

std::string PrintableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The three named escapes are tested before IsControlByte, which also matches them and
        // would give "\x0A" for a line break.
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (IsControlByte(c)) {
            appendHex(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            appendHex(out, c);
            // Steps past the second byte, which the next pass would otherwise copy raw, since 0x80
            // to 0x9F alone is no control byte here.
            appendHex(out, static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace kadrillo
