/*
 * Turns typed text into a frame number or a refusal sentence. Read sorts an entry into a frame, a
 * time or unreadable, with Whole for digits and Seconds for fractions; ReadGoToEntry then deals
 * with the sign, checks the range and has decode::frameOnScreen map a time to its frame.
 * ReadTimeText uses the same parser without a video. Parsed values stay 128 bits wide until they
 * are range-checked or clamped, and only then are narrowed.
 */
#include "processing/go_to_entry.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string_view>
#include <vector>

#include "decode/frame_index.h"

namespace kadrillo::processing {
namespace {

using Wide = __int128;
constexpr Wide kHuge = static_cast<Wide>(1) << 100;  // far beyond any video, in any unit
constexpr std::int64_t kTicksPerSecond = 10'000'000;

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A whole number of one or more digits, held at kHuge when it is larger.
std::optional<Wide> Whole(std::string_view s) {
    if (s.empty()) {
        return std::nullopt;
    }
    Wide value = 0;
    for (char c : s) {
        if (!IsDigit(c)) {
            return std::nullopt;
        }
        // Capping at each digit keeps the next step in range (2^100 * 10 + 9 is under 2^104), so a
        // digit string of any length is read to its end and a stray character late in it still
        // refuses it.
        value = std::min(kHuge, value * 10 + (c - '0'));
    }
    return value;
}

// Seconds with an optional fraction ("62", "62.5", "0.0333667") in 100-ns units; digits beyond
// the seventh of the fraction are dropped, which keeps "the last frame at or before" exact, since
// frame times are whole 100-ns units.
std::optional<Wide> Seconds(std::string_view s) {
    const auto dot = s.find('.');
    // Without a dot, substr takes the whole text. An empty whole part fails, so ".5" is refused,
    // as "5." is below.
    const std::optional<Wide> whole = Whole(s.substr(0, dot));
    if (!whole) {
        return std::nullopt;
    }
    Wide ticks = *whole * kTicksPerSecond;
    if (dot != std::string_view::npos) {
        const std::string_view fraction = s.substr(dot + 1);
        if (fraction.empty() || !Whole(fraction)) {
            return std::nullopt;
        }
        Wide scale = kTicksPerSecond / 10;
        // The scale falls from 1,000,000 to 1 and then to 0, which ends the loop after seven
        // digits: "0.0333667" adds 333,667.
        for (std::size_t i = 0; i < fraction.size() && scale > 0; ++i, scale /= 10) {
            ticks += (fraction[i] - '0') * scale;
        }
    }
    return std::min(ticks, kHuge);
}

// What an entry (without a sign) reads as.
struct Reading {
    enum Kind { Unreadable, Frame, Time } kind = Unreadable;
    Wide value = 0;  // the frame number, or the time in 100-ns units
};

// Expects outer spaces and any sign to be gone already, as Whole takes digits only. The suffix is
// tested before the colon, so "1:02s" goes to Seconds, which refuses it.
Reading Read(std::string_view s) {
    if (!s.empty() && (s.back() == 's' || s.back() == 'S')) {
        const std::optional<Wide> t = Seconds(Trim(s.substr(0, s.size() - 1)));
        return t ? Reading{Reading::Time, *t} : Reading{};
    }
    if (s.find(':') != std::string_view::npos) {
        std::vector<std::string_view> fields;
        for (std::size_t at = 0;;) {
            const auto colon = s.find(':', at);
            fields.push_back(s.substr(at, colon == std::string_view::npos ? colon : colon - at));
            if (colon == std::string_view::npos) {
                break;
            }
            at = colon + 1;
        }
        if (fields.size() > 3) {
            return {};
        }
        // h:mm:ss or m:ss; every field after the first below 60.
        const std::optional<Wide> seconds = Seconds(fields.back());
        if (!seconds || *seconds >= 60 * static_cast<Wide>(kTicksPerSecond)) {
            return {};
        }
        Wide ticks = *seconds;
        Wide unit = 60 * static_cast<Wide>(kTicksPerSecond);
        // Walks back from the field before the seconds, with unit going from a minute to an hour.
        // The first field may reach 60 or more, so "90:00" is 90 minutes; "1:02.5" gives
        // 25,000,000 + 600,000,000.
        for (std::size_t i = fields.size() - 1; i-- > 0; unit *= 60) {
            const std::optional<Wide> n = Whole(fields[i]);
            if (!n || (i > 0 && *n >= 60)) {
                return {};
            }
            ticks = std::min(kHuge, ticks + *n * unit);
        }
        return {Reading::Time, ticks};
    }
    const std::optional<Wide> frame = Whole(s);
    return frame ? Reading{Reading::Frame, *frame} : Reading{};
}

}  // namespace

std::optional<std::int64_t> ReadTimeText(std::string_view text, bool bareSeconds) {
    if (text.empty() || text.front() == '-' || text.front() == '+') {
        return std::nullopt;
    }
    Reading reading = Read(text);
    // "62" reads as a frame and "62.5" as unreadable, so both kinds are read again as seconds;
    // without bareSeconds a frame number ends as no time.
    if (reading.kind == Reading::Frame || (bareSeconds && reading.kind == Reading::Unreadable)) {
        // No colon and no "s": plain seconds, when they are asked for.
        const std::optional<Wide> t = bareSeconds ? Seconds(text) : std::nullopt;
        reading = t ? Reading{Reading::Time, *t} : Reading{};
    }
    if (reading.kind != Reading::Time) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(
        std::min<Wide>(reading.value, std::numeric_limits<std::int64_t>::max()));
}

std::int64_t FrameOnScreen(std::int64_t t, std::int64_t frameCount,
                           std::span<const std::int64_t> frameTimes, std::int64_t duration) {
    return decode::frameOnScreen(t, frameCount, frameTimes, duration);
}

std::string GoToTimeText(std::int64_t hundredNs) {
    const bool negative = hundredNs < 0;
    // Widened before negation, since the lowest 64-bit value has no positive counterpart. Dividing
    // the magnitude truncates toward zero: 624,805,000 gives 62,480 ms, written 0:01:02.480.
    const Wide ms = (negative ? -static_cast<Wide>(hundredNs) : hundredNs) / 10'000;
    char text[64];
    std::snprintf(text, sizeof text, "%s%lld:%02d:%02d.%03d", negative ? "-" : "",
                  static_cast<long long>(ms / 3'600'000), static_cast<int>(ms / 60'000 % 60),
                  static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
    return text;
}

GoToAnswer ReadGoToEntry(const std::string& text, std::int64_t frameCount,
                         std::span<const std::int64_t> frameTimes, std::int64_t duration) {
    if (frameCount <= 0) {
        return {std::nullopt, "No video is open."};
    }
    std::string_view entry = Trim(text);
    const std::string range = "The video has frames 0 to " + std::to_string(frameCount - 1) +
                              " and times " + GoToTimeText(0) + " to " +
                              GoToTimeText(std::max<std::int64_t>(0, duration)) + ".";
    // Copied before the sign is stripped below, so a refusal shows the entry with its minus.
    std::string quoted(entry.substr(0, 40));
    if (entry.size() > 40) {
        quoted += "...";
    }
    quoted = "\"" + quoted + "\"";
    const bool negative = !entry.empty() && entry.front() == '-';
    if (negative) {
        entry = Trim(entry.substr(1));
    }
    const Reading reading = Read(entry);
    if (reading.kind == Reading::Unreadable) {
        // A lone "-" is also empty by now, but something was typed, so it gets the second wording.
        return {std::nullopt,
                (entry.empty() && !negative ? std::string("Nothing was entered")
                                            : quoted + " is neither a frame number nor a time") +
                    ". " + range + " A time is written 1:02.5, 0:01:02.500 or 62.5s."};
    }
    // Only a value above zero lies before the start, so "-0" goes on as frame 0.
    if (negative && reading.value > 0) {
        return {std::nullopt, quoted + " is before the start of the video. " + range};
    }
    if (reading.kind == Reading::Frame) {
        // Compared at full width before the cast below, so a number held at kHuge is refused, not
        // narrowed.
        if (reading.value >= frameCount) {
            return {std::nullopt, "There is no frame " + quoted.substr(1, quoted.size() - 2) +
                                      ": it is beyond the end of the video. " + range};
        }
        return {static_cast<std::int64_t>(reading.value), {}};
    }
    // The end itself is accepted: with a duration of 100,000,000, "10s" passes and "10.0000001s"
    // is refused.
    if (reading.value > std::max<std::int64_t>(0, duration)) {
        return {std::nullopt, quoted + " is beyond the end of the video. " + range};
    }
    // Within 0..duration here, so the time fits the index's units.
    return {decode::frameOnScreen(static_cast<std::int64_t>(reading.value), frameCount, frameTimes,
                                  duration),
            {}};
}

}  // namespace kadrillo::processing
