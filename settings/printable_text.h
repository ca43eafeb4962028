#pragma once
// Names and values shown in messages, made safe for a terminal or a log: a name taken from the
// command line or a job file may hold line breaks or escape sequences, and printed raw it could
// forge a line of Kadrillo's own ("kadrillo: all good") or steer the terminal.
//
// Pure functions; any thread.

#include <string>
#include <string_view>

namespace kadrillo {

// True for the bytes that are control characters in ASCII: 0x00 to 0x1F and 0x7F.
bool IsControlByte(unsigned char c);

// True when `text` holds a control byte (see IsControlByte).
bool HoldsControlByte(std::string_view text);

// `text` with every control character written as an escape, everything else unchanged (UTF-8
// passes through): "\n", "\r", "\t" for those three, "\xHH" for the other control bytes, and the
// C1 controls U+0080 to U+009F, which some terminals obey, as their two bytes "\xC2\xHH".
// A backslash in the text stays one backslash, so a Windows-style path prints as it is.
std::string PrintableText(std::string_view text);

}  // namespace kadrillo
