#include "settings/extract_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <iostream>
#include <istream>
#include <limits>
#include <sstream>
#include <vector>

#include "settings/printable_text.h"

namespace kadrillo {

ExtractSettings* g_pExtractSettings = nullptr;

ExtractSettings& EnsureExtractSettings() {
    if (!g_pExtractSettings) {
        g_pExtractSettings = new ExtractSettings();  // lives until the process ends
    }
    return *g_pExtractSettings;
}

ExtractSettings& ReplaceExtractSettings(const ExtractSettings& job) {
    // The records before stay, reachable, until the process ends: see the header. One a job
    // dropped on the window. The list itself is never destroyed, so that no record is left
    // unreachable while the process ends and a streaming thread may still read one.
    static auto* const before = new std::vector<ExtractSettings*>();
    if (g_pExtractSettings) {
        before->push_back(g_pExtractSettings);
    }
    g_pExtractSettings = new ExtractSettings(job);
    return *g_pExtractSettings;
}

namespace {

// Whitespace as the C locale knows it; line ends of both kinds are whitespace.
bool isSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool isDigit(int c) {
    return c >= '0' && c <= '9';
}

// A character stream with the end-of-file flag a reader of C streams would see: it is set when a
// read tried to go past the last character, not when the last character was read.
class Reader {
  public:
    explicit Reader(std::istream& in) : in_(in) {}

    int peek() {
        int c = in_.peek();
        if (c == std::char_traits<char>::eof()) {
            eof_ = true;
        }
        return c == std::char_traits<char>::eof() ? -1 : c;
    }
    int get() {
        int c = peek();
        if (c >= 0) {
            in_.get();
        }
        return c;
    }
    void skipSpace() {
        while (true) {
            int c = peek();
            if (c < 0 || !isSpace(c)) {
                return;
            }
            in_.get();
        }
    }
    // Reads one run of non-whitespace characters after skipping whitespace. Keeps at most
    // `keep` characters in `token`; `tooLong` tells whether more were there. Returns false when
    // nothing could be read (end of file or a read error).
    bool token(std::string& token, std::size_t keep, bool& tooLong) {
        token.clear();
        tooLong = false;
        skipSpace();
        bool any = false;
        while (true) {
            int c = peek();
            if (c < 0 || isSpace(c)) {
                break;
            }
            in_.get();
            any = true;
            if (token.size() < keep) {
                token.push_back(static_cast<char>(c));
            } else {
                tooLong = true;
            }
        }
        return any;
    }
    // Discards characters up to and including the next line feed.
    void skipLine() {
        int c;
        do {
            c = get();
        } while (c >= 0 && c != '\n');
    }
    bool atEnd() const { return eof_ || in_.bad(); }

  private:
    std::istream& in_;
    bool eof_ = false;
};

// An integer value: optional sign, then decimal digits. Reading stops at the first character
// that cannot continue the number; it stays in the stream. Values beyond 32 bits are clamped.
std::optional<std::int32_t> readInt(Reader& r) {
    r.skipSpace();
    bool negative = false;
    int c = r.peek();
    if (c == '+' || c == '-') {
        negative = c == '-';
        r.get();
    }
    long long value = 0;
    bool any = false;
    while (isDigit(r.peek())) {
        int d = r.get() - '0';
        any = true;
        if (value <= static_cast<long long>(INT_MAX) + 1) {
            value = value * 10 + d;
        }
    }
    if (!any) {
        return std::nullopt;
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX) {
        value = INT_MAX;
    }
    if (value < INT_MIN) {
        value = INT_MIN;
    }
    return static_cast<std::int32_t>(value);
}

// A real value: optional sign, digits with an optional point and fraction, and an optional
// exponent. An exponent marker without digits after it ends the number before the marker's
// digits; the value is that of the part before it.
std::optional<float> readReal(Reader& r) {
    r.skipSpace();
    std::string text;
    int c = r.peek();
    if (c == '+' || c == '-') {
        if (c == '-') {
            text.push_back('-');
        }
        r.get();
    }
    bool digits = false;
    while (isDigit(r.peek())) {
        text.push_back(static_cast<char>(r.get()));
        digits = true;
    }
    if (r.peek() == '.') {
        text.push_back(static_cast<char>(r.get()));
        while (isDigit(r.peek())) {
            text.push_back(static_cast<char>(r.get()));
            digits = true;
        }
    }
    if (!digits) {
        return std::nullopt;
    }
    std::string mantissa = text;
    c = r.peek();
    if (c == 'e' || c == 'E') {
        text.push_back(static_cast<char>(r.get()));
        c = r.peek();
        if (c == '+' || c == '-') {
            text.push_back(static_cast<char>(r.get()));
        }
        bool expDigits = false;
        while (isDigit(r.peek())) {
            text.push_back(static_cast<char>(r.get()));
            expDigits = true;
        }
        if (!expDigits) {
            text = mantissa;
        }
    }
    // from_chars wants a digit before the point: ".5" and "-.5" become "0.5" and "-0.5".
    std::size_t firstDigit = (text[0] == '-') ? 1 : 0;
    if (text[firstDigit] == '.') {
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(firstDigit), '0');
    }
    float value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // Beyond single precision: infinity when the magnitude is too large, zero when it is
        // too small, with the sign kept. The exponent's sign tells which; without an exponent
        // only a long run of integer digits can overflow.
        auto e = text.find_first_of("eE");
        bool large = e != std::string::npos ? text[e + 1] != '-'
                                            : text.find_first_of("123456789") < text.find('.');
        value = large ? std::numeric_limits<float>::infinity() : 0.0f;
        if (text[0] == '-') {
            value = -value;
        }
    } else if (result.ec != std::errc()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::string TextValueFault(std::string_view value) {
    if (value.size() > kMaxTextValue) {
        return "is longer than " + std::to_string(kMaxTextValue) + " characters";
    }
    for (const char c : value) {
        if (isSpace(static_cast<unsigned char>(c))) {
            return "holds a blank";
        }
    }
    if (HoldsControlByte(value)) {
        return "holds a control character";
    }
    return {};
}

bool NamesAFile(std::string_view key) {
    return key == "FILE_IN" || key == "OUT_FILENAME" || key == "FRAME_LIST" || key == "TIME_LIST";
}

bool IsImageExtension(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !isDigit(c)) {
            return false;
        }
    }
    return true;
}

bool HoldsDeepPixels(std::string_view format) {
    std::string lower;
    for (char c : format) {
        lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return lower == "png" || lower == "tif" || lower == "tiff";
}

bool ExtractSettings::ReadExtractSettings(const std::string& fileName) {
    return ReadExtractSettings(fileName, std::cout);
}

bool ExtractSettings::ReadExtractSettings(const std::string& fileName, std::ostream& out,
                                          std::vector<RefusedValue>* refused) {
    if (fileName.empty()) {
        out << "No .meta filename specified - probably crash-worthy error\n";
        out.flush();
        return false;
    }
    std::string text;
    const JobFileRead read = ReadJobFileText(fileName, text);
    if (read != JobFileRead::Ok) {
        const std::string name = PrintableText(fileName);
        if (read == JobFileRead::CannotOpen) {
            out << "Failed to open file.meta named " << name << " - probably crash-worthy error\n";
        } else if (read == JobFileRead::TooLarge) {
            out << "The job file " << name << " is larger than " << (kMaxJobFileBytes >> 20)
                << " MiB and was not read\n";
        } else {
            out << "The job file " << name << " is " << JobFileReadText(read)
                << ", not a regular file, and was not read\n";
        }
        out.flush();
        return false;
    }
    std::istringstream in(std::move(text));
    ReadExtractSettingsFrom(in, out, refused);
    return true;
}

const char* JobFileReadText(JobFileRead read) {
    switch (read) {
        case JobFileRead::Ok:
            return "read";
        case JobFileRead::CannotOpen:
            return "cannot be opened";
        case JobFileRead::Fifo:
            return "a FIFO";
        case JobFileRead::Device:
            return "a device";
        case JobFileRead::Socket:
            return "a socket";
        case JobFileRead::TooLarge:
            return "too large";
    }
    return "not a regular file";
}

JobFileRead ReadJobFileText(const std::string& fileName, std::string& text) {
    text.clear();
    // Opened without waiting, so that a FIFO with no writer is refused instead of blocking; the
    // kind of file is then taken from the open descriptor, so it is the file that is read.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        struct stat st {};
        // A socket cannot be opened at all; say what it is rather than that it failed.
        return ::stat(fileName.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? JobFileRead::Socket
                                                                          : JobFileRead::CannotOpen;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return JobFileRead::CannotOpen;
    }
    if (S_ISDIR(st.st_mode)) {
        // A folder opens, but cannot be read: the design's message for a job that cannot be
        // opened stands for it.
        return JobFileRead::CannotOpen;
    }
    if (S_ISFIFO(st.st_mode)) {
        return JobFileRead::Fifo;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return JobFileRead::Device;
    }
    if (S_ISSOCK(st.st_mode)) {
        return JobFileRead::Socket;
    }
    if (!S_ISREG(st.st_mode)) {
        return JobFileRead::Device;
    }
    if (st.st_size > static_cast<off_t>(kMaxJobFileBytes)) {
        return JobFileRead::TooLarge;
    }
    // Reads at most one byte past the limit, so a file that grows while it is read is refused
    // too, never read without end.
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return JobFileRead::CannotOpen;
        }
        if (n == 0) {
            return JobFileRead::Ok;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxJobFileBytes) {
            text.clear();
            return JobFileRead::TooLarge;
        }
    }
}

void ExtractSettings::ReadExtractSettingsFrom(std::istream& in, std::ostream& out,
                                              std::vector<RefusedValue>* refused) {
    Reader r(in);
    std::string token;
    bool tooLong = false;

    // A text value is the next token. One longer than the record keeps is refused whole, so a
    // path is never silently cut to another path. So is one that holds a control character: a
    // NUL would cut the path where the system reads it (base.mkv<NUL>/../other opens base.mkv),
    // and a line break or an escape sequence would reach file names and messages.
    // A refused value of a key that names a file goes to `refused` when the caller asks for
    // them (a batch run ends on it), else it is a warning, as every other refused value is.
    auto readText = [&](const char* key) -> std::optional<std::string> {
        std::string value;
        bool longValue = false;
        if (!r.token(value, kMaxTextValue, longValue)) {
            return std::nullopt;
        }
        const bool collected = refused != nullptr && NamesAFile(key);
        if (longValue) {
            const std::string reason =
                "is longer than " + std::to_string(kMaxTextValue) + " characters";
            if (collected) {
                refused->push_back({key, reason});
            } else {
                out << "Value of " << key << " " << reason << " and was ignored\n";
            }
            return std::nullopt;
        }
        if (HoldsControlByte(value)) {
            if (collected) {
                refused->push_back(
                    {key, "holds a control character (\"" + PrintableText(value) + "\")"});
            } else {
                out << "Value of " << key << " holds a control character and was ignored: \""
                    << PrintableText(value) << "\"\n";
            }
            return std::nullopt;
        }
        return value;
    };

    // Keys are at most 16 characters; a longer token is never a key, so it need not be kept whole.
    constexpr std::size_t kKeyBuffer = 32;
    r.token(token, kKeyBuffer, tooLong);
    while (!r.atEnd()) {
        if (tooLong) {
            // an over-long word is an ordinary ignored token
        } else if (token == "#" || token == "//") {
            r.skipLine();
        } else if (token == "FILE_IN") {
            if (auto v = readText("FILE_IN")) {
                fileIn = *v;
            }
        } else if (token == "OUT_FORMAT") {
            // The format is a file name's extension: letters and digits only. A slash would make
            // every image a folder of its own ("/x.png"), a dot a second extension.
            if (auto v = readText("OUT_FORMAT")) {
                if (IsImageExtension(*v)) {
                    outFormat = *v;
                } else {
                    out << "Value of OUT_FORMAT is not an extension (letters and digits only) "
                           "and was ignored: \""
                        << PrintableText(*v) << "\"\n";
                }
            }
        } else if (token == "FRAME_LIST" || token == "TIME_LIST") {
            // The list itself is read when the run starts, against the video's frames; the job
            // keeps only its name, refused like any other text value.
            const bool frames = token == "FRAME_LIST";
            if (auto v = readText(frames ? "FRAME_LIST" : "TIME_LIST")) {
                (frames ? frameList : timeList) = *v;
            }
        } else if (token == "OUT_FILENAME") {
            if (auto v = readText("OUT_FILENAME")) {
                outFilename = *v;
            }
        } else if (token == "FRAME_RATE") {
            if (auto v = readReal(r)) {
                frameRate = *v;
            }
        } else if (token == "LAST_FRAME") {
            if (auto v = readInt(r)) {
                lastFrame = *v;
            }
        } else if (token == "OUT_DEPTH") {
            // Only the two depths the image files have; a depth of 12 or 10 would be a promise
            // no png or tiff writer keeps.
            if (auto v = readInt(r); v && (*v == 8 || *v == 16)) {
                outDepth = *v;
            } else if (v) {
                out << "Value of OUT_DEPTH is not 8 or 16 and was ignored: \"" << *v << "\"\n";
            } else {
                out << "Value of OUT_DEPTH is not 8 or 16 and was ignored\n";
            }
        } else {
            std::int32_t* field = nullptr;
            if (token == "FIRST_FRAME") {
                field = &firstFrame;
            } else if (token == "NUM_SKIP") {
                field = &numSkip;
            } else if (token == "NO_SCRUB") {
                field = &noScrub;
            } else if (token == "DOUBLECHECKSAVED") {
                field = &doubleCheckSaved;
            } else if (token == "MODE") {
                field = &mode;
            } else if (token == "KEY_FRAMES") {
                field = &keyFrames;
            }
            if (field) {
                if (auto v = readInt(r)) {
                    *field = *v;
                }
            }
        }
        r.token(token, kKeyBuffer, tooLong);
    }
    // Judged once the whole job is read: OUT_FORMAT may come after OUT_DEPTH.
    if (outDepth == 16 && !HoldsDeepPixels(outFormat)) {
        out << "Value of OUT_DEPTH is 16, which OUT_FORMAT " << PrintableText(outFormat)
            << " cannot hold (only png, tif and tiff can), and was ignored\n";
        outDepth = 0;
    }
}

}  // namespace kadrillo
