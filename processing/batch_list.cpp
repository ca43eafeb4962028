/*
 * Splits a list file's text into words in one pass and turns them into frame indices or times. The
 * scan counts lines as it goes, so that the first word that cannot be read ends it with an error
 * naming its line. Entries read before that word stay in the returned list.
 */
#include "processing/batch_list.h"

#include <limits>

#include "processing/go_to_entry.h"
#include "settings/printable_text.h"

namespace kadrillo::processing {
namespace {

// "\n" is not a blank here, because ReadBatchList must see it to count the line.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Digits only, held at the largest 64-bit value when larger.
bool FrameIndexOf(std::string_view word, std::int64_t& value) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') {
            return false;
        }
        const int d = c - '0';
        // The test comes before the multiplication, which could otherwise overflow. Once held at
        // the largest value it stays there, while the loop goes on so that a later non-digit still
        // refuses the word.
        value = value > (kMax - d) / 10 ? kMax : value * 10 + d;
    }
    return !word.empty();
}

}  // namespace

const char* BatchListKey(BatchListKind kind) {
    return kind == BatchListKind::Frames ? "FRAME_LIST" : "TIME_LIST";
}

BatchList ReadBatchList(std::string_view text, BatchListKind kind, const std::string& fileName) {
    BatchList list;
    std::size_t line = 1;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '\n') {
            ++line;
            ++at;
            continue;
        }
        if (IsBlank(c)) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && text[end] != '\n' && !IsBlank(text[end])) {
            ++end;
        }
        const std::string_view word = text.substr(at, end - at);
        at = end;
        // "#" counts at the start of a word only: "12 #a" is 12 and a comment, while "12#a" is one
        // word and, as a frame index, an error. The skip stops at the "\n" so that the main loop
        // counts it.
        if (word.front() == '#') {
            while (at < text.size() && text[at] != '\n') {
                ++at;
            }
            continue;
        }
        BatchListEntry entry;
        bool read = false;
        if (kind == BatchListKind::Frames) {
            read = FrameIndexOf(word, entry.value);
        } else if (const auto t = ReadTimeText(word, true)) {
            entry.value = *t;
            entry.word = std::string(word);
            read = true;
        }
        if (!read) {
            // The word is cut before it is escaped, so an escape sequence is not cut in half.
            std::string quoted = PrintableText(word.substr(0, 40));
            if (word.size() > 40) {
                quoted += "...";
            }
            list.error = PrintableText(fileName) + " line " + std::to_string(line) + ": \"" +
                         quoted + "\" is " +
                         (kind == BatchListKind::Frames
                              ? "not a frame index (digits only)"
                              : "not a time (seconds such as 12.48, or h:mm:ss.mmm)");
            return list;
        }
        list.entries.push_back(std::move(entry));
    }
    return list;
}

}  // namespace kadrillo::processing
