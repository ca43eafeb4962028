// Go to: what an entry reads as, on a video of evenly spaced frames, a variable-rate one, and one
// whose frames are found by time; and every refusal names the video's range.

#include "processing/go_to_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kadrillo::processing {
namespace {

// 750 frames at 25 fps: frame k at k * 40 ms, the video ends at 30 s.
std::vector<std::int64_t> EvenTimes() {
    std::vector<std::int64_t> t;
    for (std::int64_t k = 0; k < 750; ++k) {
        t.push_back(k * 400'000);
    }
    return t;
}
constexpr std::int64_t kEvenEnd = 300'000'000;

// Six frames that a screen recorder spaced as it pleased; the video ends at 2.5 s.
const std::vector<std::int64_t> kUneven = {0, 500'000, 600'000, 10'000'000, 10'010'000, 20'000'000};
constexpr std::int64_t kUnevenEnd = 25'000'000;

struct Case {
    const char* text;
    std::int64_t frame;   // -1: refused
    const char* because;  // refused: words the message must hold
};

void Check(const std::vector<Case>& cases, std::int64_t count,
           const std::vector<std::int64_t>& times, std::int64_t duration, const char* range) {
    for (const Case& c : cases) {
        const GoToAnswer a = ReadGoToEntry(c.text, count, times, duration);
        if (c.frame >= 0) {
            EXPECT_EQ(a.frame, c.frame) << '"' << c.text << "\": " << a.refusal;
            EXPECT_TRUE(a.refusal.empty()) << c.text;
        } else {
            EXPECT_FALSE(a.frame.has_value()) << '"' << c.text << "\" went to " << *a.frame;
            EXPECT_NE(a.refusal.find(c.because), std::string::npos)
                << '"' << c.text << "\": " << a.refusal;
            // Every refusal gives the range, in frames and in time.
            EXPECT_NE(a.refusal.find(range), std::string::npos) << a.refusal;
        }
    }
}

TEST(ReadGoToEntry, FrameNumbersAndTimesOnAnEvenlySpacedVideo) {
    const std::vector<Case> cases = {
        // Frame numbers: taken whole, or refused; never cut to fit (800 is not frame 80).
        {"0", 0, ""},
        {"123", 123, ""},
        {" 749 ", 749, ""},
        {"00042", 42, ""},
        {"750", -1, "beyond the end"},
        {"800", -1, "There is no frame 800"},
        {"1000", -1, "beyond the end"},
        {"99999", -1, "beyond the end"},
        {"99999999999999999999999999999999999999", -1, "beyond the end"},
        {"-5", -1, "before the start"},
        {"-0", 0, ""},
        {"12.5", -1, "neither a frame number nor a time"},
        {"abc", -1, "neither a frame number nor a time"},
        {"", -1, "Nothing was entered"},
        {"   ", -1, "Nothing was entered"},
        {"5x", -1, "neither"},
        {"+5", -1, "neither"},
        // Times: the frame on screen then, the last one that began at or before it.
        {"0:00:05", 125, ""},
        {"0:05", 125, ""},
        {"5s", 125, ""},
        {"5 S", 125, ""},
        {"5.039s", 125, ""},
        {"5.04s", 126, ""},
        {"1:02.5", -1, "beyond the end"},  // 62.5 s of a 30 s video
        {"0:00:29.960", 749, ""},
        {"29.99999999s", 749, ""},
        {"30s", 749, ""},  // the end of the video still shows its last frame
        {"0:00:30.000", 749, ""},
        {"30.0000001s", -1, "beyond the end"},
        {"0:00:30.001", -1, "beyond the end"},
        {"-1s", -1, "before the start"},
        {"-0:01", -1, "before the start"},
        {"0:0.04", 1, ""},
        {"0:60", -1, "neither"},  // seconds after a colon stay below 60
        {"0:60:00", -1, "neither"},
        {"1:2:3:4", -1, "neither"},
        {"1::2", -1, "neither"},
        {":5", -1, "neither"},
        {"5.s", -1, "neither"},
        {"s", -1, "neither"},
        {"1:02.5s", -1, "neither"},
    };
    Check(cases, 750, EvenTimes(), kEvenEnd,
          "The video has frames 0 to 749 and times 0:00:00.000 to 0:00:30.000.");
}

TEST(ReadGoToEntry, TimesAreExactOnAVariableRateVideo) {
    const std::vector<Case> cases = {
        {"0s", 0, ""},          {"0.0499999s", 0, ""},
        {"0.05s", 1, ""},       {"0.06s", 2, ""},
        {"0:00:00.999", 2, ""},  // frame 2 stays on screen until 1 s
        {"1s", 3, ""},          {"1.001s", 4, ""},
        {"1.9999999s", 4, ""},  {"0:02", 5, ""},
        {"2.5s", 5, ""},        {"2.6s", -1, "beyond the end"},
        {"5", 5, ""},           {"6", -1, "There is no frame 6"},
    };
    Check(cases, 6, kUneven, kUnevenEnd,
          "The video has frames 0 to 5 and times 0:00:00.000 to 0:00:02.500.");
}

// Frames found by time (no frame index): frame k is taken to start at duration * k / count.
TEST(ReadGoToEntry, WithoutFrameTimesTheFramesAreEvenlySpaced) {
    const std::vector<Case> cases = {
        {"0s", 0, ""},  {"0.0399999s", 0, ""},          {"0.04s", 1, ""}, {"0:00:03.99", 99, ""},
        {"4s", 99, ""}, {"4.1s", -1, "beyond the end"}, {"99", 99, ""},   {"100", -1, "beyond"},
    };
    Check(cases, 100, {}, 40'000'000,
          "The video has frames 0 to 99 and times 0:00:00.000 to 0:00:04.000.");
    // A frame count with times that do not match it is treated alike.
    Check(cases, 100, {0, 1, 2}, 40'000'000, "frames 0 to 99");
}

TEST(ReadGoToEntry, WithoutAVideoItSaysSo) {
    for (const char* text : {"0", "5s", ""}) {
        const GoToAnswer a = ReadGoToEntry(text, 0, {}, 0);
        EXPECT_FALSE(a.frame.has_value());
        EXPECT_EQ(a.refusal, "No video is open.");
    }
}

TEST(GoToTimeText, HoursMinutesSecondsMilliseconds) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0:00:00.000"},
        {624'800'000, "0:01:02.480"},
        {9'999, "0:00:00.000"},  // truncated: a range's end is never shown past the video
        {36'000'400'000, "1:00:00.040"},
        {-400'000, "-0:00:00.040"},
    };
    for (const auto& [t, text] : cases) {
        EXPECT_EQ(GoToTimeText(t), text) << t;
    }
}

}  // namespace
}  // namespace kadrillo::processing
