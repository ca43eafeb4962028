#pragma once
// What the user types into Go to: a frame number, or a time that names the frame on screen then.
// A pure function of the text and the video's frames, so the window only shows its answer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kadrillo::processing {

// The answer to one entry: the frame to go to, or why not (the refusal names the video's range,
// in frames and in time, so the user can type again). Exactly one of the two is set.
struct GoToAnswer {
    std::optional<std::int64_t> frame;
    std::string refusal;
};

// Reads `text` for a video of `frameCount` frames, whose frame k is on screen from
// `frameTimes[k]` (100-ns units from the first frame, ascending) until the next frame's time, the
// last one until `duration` (100 ns), the video's end.
//
// - A frame number: digits only ("800"). It must lie in 0..frameCount-1.
// - A time: hours, minutes and seconds with colons ("0:01:02.500", "1:02.5", "0:05"), the minutes
//   and seconds after a colon below 60; or seconds with an "s" ("62.5s", "5 s"). A time goes to
//   the last frame whose time is at or before it, exact however unevenly the frames are spaced.
//   It must lie in 0..duration (0:00:00.000 to the end of the video).
// Spaces around the entry are ignored. Anything beyond the video, negative, or neither a whole
// frame number nor a time ("12.5", "abc", "") is refused, never cut to fit.
//
// When `frameTimes` does not hold one time per frame (a video whose frames are found by time),
// frame k is taken to start at duration * k / frameCount. With no frames the entry is refused as
// there is no video.
GoToAnswer ReadGoToEntry(const std::string& text, std::int64_t frameCount,
                         std::span<const std::int64_t> frameTimes, std::int64_t duration);

// A time as a time of Go to is written ("0:01:02.500", "1:02.5", "62.5s"), without a sign, in
// 100-ns units (digits past the seventh of a fraction dropped; held at the largest value when
// larger); with `bareSeconds` also plain seconds ("62.5", "62"), which Go to takes for a frame
// number. Nothing when `text` is not a time. A job's TIME_LIST reads its words with it.
std::optional<std::int64_t> ReadTimeText(std::string_view text, bool bareSeconds);

// The frame on screen at media time `t` (100 ns): the last frame whose time is at or before `t`,
// frame 0 for a time before the first frame, with frame times as ReadGoToEntry takes them (one a
// frame, or else evenly spaced over `duration`). `frameCount` at least 1. Go to goes there. (The
// rule itself is decode::frameOnScreen, which a reader of frames by time shares.)
std::int64_t FrameOnScreen(std::int64_t t, std::int64_t frameCount,
                           std::span<const std::int64_t> frameTimes, std::int64_t duration);

// A time in 100-ns units as h:mm:ss.mmm (0:01:02.480), milliseconds truncated; as the refusals
// give the range.
std::string GoToTimeText(std::int64_t hundredNs);

}  // namespace kadrillo::processing
