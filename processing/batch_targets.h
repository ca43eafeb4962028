#pragma once
// Which frames a batch job writes, from the job and the video's frame index: the targets that
// the document hands the graph (MediaGraph::setRunTargets) and that its dispatch writes, the
// frames and times asked for beyond the video, and what each target was asked for as. A pure
// function, tested as a table; and the end-of-run line that names what lay beyond.
//
// Any thread.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "processing/batch_list.h"

namespace kadrillo {
struct ExtractSettings;
}

namespace kadrillo::processing {

// How many frames after each of the index's key frames a KEY_FRAMES run decodes to find the key
// frame the decoder shows (see BatchTargets::keys): the B-frames that come before it.
inline constexpr std::int64_t kKeyFrameReach = 3;

// What picked a job's frames.
enum class TargetSource {
    EveryFrame,  // FIRST_FRAME..LAST_FRAME, every frame: no targets, the run goes frame by frame
    Step,        // FIRST_FRAME..LAST_FRAME on NUM_SKIP's step (other than 1)
    FrameList,   // FRAME_LIST
    TimeList,    // TIME_LIST
    KeyFrames,   // KEY_FRAMES: the key frames within FIRST_FRAME..LAST_FRAME
};

struct BatchTargets {
    TargetSource source = TargetSource::EveryFrame;
    // The frames to write: ascending, without repeats, each within the video (0..frameCount-1).
    // Empty for EveryFrame, whose frames are counted in `everyFrame` instead.
    std::vector<std::int64_t> frames;
    std::int64_t everyFrame = 0;  // EveryFrame: frames of the range within the video
    std::int64_t firstEvery = 0;  // EveryFrame: the range's first frame within the video
    // TimeList: for each of `frames`, the times that named it, as the user wrote them, in the
    // list's order, joined by a blank ("12.48 12.5"). Empty otherwise.
    std::vector<std::string> asked;
    // FrameList: the frame indices asked for at or past the video's frame count, ascending,
    // without repeats. TimeList: the words of the times past the video's end, in the list's
    // order, repeats kept.
    std::vector<std::int64_t> beyondFrames;
    std::vector<std::string> beyondTimes;
    std::size_t listWords = 0;  // FrameList and TimeList: the words of the list
    // KeyFrames: the index's key frames within the range. The index knows a key frame by its
    // packet, and where the container's timestamps are decode times (AVI: pts equal to dts) a key
    // frame with B-frames before it is shown a frame or more after its packet's number; so
    // `frames` holds each of them and the frames after it within the reach, and the run writes
    // those the decoder flags as key frames.
    std::vector<std::int64_t> keys;
    std::int64_t keyReach = 0;  // KeyFrames: the frames looked at after each of `keys`

    bool picked() const { return source != TargetSource::EveryFrame; }
    bool fromList() const {
        return source == TargetSource::FrameList || source == TargetSource::TimeList;
    }
};

// The targets of `job` over a video of `frameCount` frames whose frame k comes on screen at
// `frameTimes[k]` (100 ns from the first frame; when there is not one a frame, frames are taken
// as evenly spaced over `duration`), with key frames `keyFrames` (ascending). `list` is the job's
// FRAME_LIST or TIME_LIST as read (ignored for other jobs). A time names the frame on screen then
// (FrameOnScreen, as Go to does); a time past `duration` lies beyond. Frames at or before
// `after` are left out (a resumed run's files kept from the run before; -1: none). `keyReach`:
// how many frames after each key frame a KEY_FRAMES run looks at (0 where the frames' timestamps
// prove the index's key frames exact: see BatchTargets::keys).
// FRAME_LIST and TIME_LIST take precedence over FIRST_FRAME, LAST_FRAME and NUM_SKIP, which they
// replace; the caller refuses jobs that combine the keys that pick frames (ConflictingKeys).
BatchTargets PlanBatchTargets(const ExtractSettings& job, const BatchList& list,
                              std::int64_t frameCount, std::span<const std::int64_t> frameTimes,
                              std::int64_t duration, std::span<const std::int64_t> keyFrames,
                              std::int64_t after = -1, std::int64_t keyReach = kKeyFrameReach);

// Why `job` is contradictory, one line naming the keys; empty when it is not: FRAME_LIST with
// TIME_LIST, KEY_FRAMES with either list, KEY_FRAMES with a NUM_SKIP other than every frame.
std::string ConflictingKeys(const ExtractSettings& job);

// The line that names what was asked for beyond the video, empty when nothing was:
// "3 frames asked for lie beyond the last frame 8999: 9000, 12000, 50000", or "2 times asked for
// lie beyond the end of the video at 0:05:00.000: 400, 1:00:00". At most kBeyondNamed are named,
// then "... and N more", so that the line stays short for any list.
inline constexpr std::size_t kBeyondNamed = 20;
std::string BeyondLine(const BatchTargets& targets, std::int64_t frameCount, std::int64_t duration);

// What the job asks for, for the dry run: "targets: 100 from FRAME_LIST (first 12, last 8871)",
// "targets: 40 from TIME_LIST (42 times; first 12, last 8871)", "targets: 38 from KEY_FRAMES
// (first 0, last 8640)" (with a reach: "targets: 5 from KEY_FRAMES (key packets first 0, last 46,
// each with the 3 frames after it)"), "targets: 900 on NUM_SKIP 10 (first 0, last 8990)", "targets:
// 9000, every frame of FIRST_FRAME..LAST_FRAME (first 0, last 8999)"; without its line end.
std::string TargetsLine(const BatchTargets& targets, std::int32_t numSkip);

// "FRAME_LIST", "TIME_LIST", "KEY_FRAMES", "NUM_SKIP" or "FIRST_FRAME..LAST_FRAME".
const char* TargetSourceName(TargetSource source);

}  // namespace kadrillo::processing
