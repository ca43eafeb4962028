#pragma once
// Splitting a batch job into part jobs (`kadrillo --split N JOB.txt DIR`): which frames each part
// owns, and the text of a part's job file. Running every part writes exactly the files that the
// job writes, each exactly once: the parts cut the job's selected frames into runs of
// consecutive selected frames, and each part starts on the job's step, so the phase is kept. A
// job of every frame is cut into even runs; a sparse job (a step, a list, the key frames) is cut
// between the video's key-frame intervals, so that no GOP is decoded by two parts.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/extract_settings.h"

namespace kadrillo {

// The range of one part, as its FIRST_FRAME and LAST_FRAME.
struct PartRange {
    std::int32_t firstFrame = 0;
    std::optional<std::int32_t> lastFrame;  // none: to the end of the video, as the job
    bool empty = false;                     // the part selects no frame

    bool operator==(const PartRange&) const = default;
};

// An empty part's range: it ends at the first frame after frame 0 without writing anything.
inline constexpr PartRange kEmptyPart{1, 0, true};

// Cuts the frames a job selects (`firstFrame`, then every `numSkip`-th frame up to `lastFrame`;
// a step of 0 counts as 1 and a negative step as its absolute value; frames below 0 never come)
// into `parts` runs of consecutive selected frames whose sizes differ by at most one, the larger
// ones first. Each part's range runs from its first selected frame to its last. When there are
// fewer selected frames than parts, the parts beyond them are empty (kEmptyPart).
// `openEnd`: the job gives no LAST_FRAME and `lastFrame` is the video's last frame as measured;
// then the last part that owns frames keeps no LAST_FRAME either, so that it runs to the end of
// the video as the job does (part 0 does, when the measure finds no frame in the range).
// `parts` below 1 counts as 1.
std::vector<PartRange> SplitFrameRange(std::int32_t firstFrame, std::int32_t lastFrame,
                                       std::int32_t numSkip, int parts, bool openEnd);

// A run of a part's targets: positions [begin, end) in the job's list of targets.
struct TargetSpan {
    std::size_t begin = 0;
    std::size_t end = 0;

    bool empty() const { return begin == end; }
    bool operator==(const TargetSpan&) const = default;
};

// Cuts a sparse job's targets into `parts` spans along the video's key-frame intervals, so that
// no two parts decode frames of one interval: the targets of an interval (from a key frame up to
// the next) all fall to one part. `targets`: the frames the job writes, ascending, without
// repeats; `keyFrames`: the video's key frames, ascending (FrameIndex::keyFrames()); a target
// before the first key frame counts with the first interval. The spans follow one another from
// the first target to the last, each as near as whole intervals allow to an even share of the
// targets that the parts before it left; when there are fewer intervals holding targets than
// parts, the parts beyond them are empty (spans at the end, begin == end). `parts` below 1 counts
// as 1.
std::vector<TargetSpan> SplitTargetsByGop(const std::vector<std::int64_t>& targets,
                                          const std::vector<std::int64_t>& keyFrames, int parts);

// The parts of a job that writes every `numSkip`-th frame from `firstFrame` (a step other than
// 1: a sparse job) of a video of `videoFrames` frames whose key frames are `keyFrames`, with the
// part boundaries on key-frame intervals (SplitTargetsByGop), so that no two parts decode one
// GOP. Each part's range runs from its first target to its last, on the job's step, except that
// the last part that owns targets (part 0 when none does) ends where the job ends: at
// `lastFrame`, or with none, at the end of the video, so that frames the run finds beyond the
// measure are its too. A step of 1 (or 0) cuts as SplitFrameRange does: every frame is decoded
// anyway, and even parts serve best.
std::vector<PartRange> SplitStepJobByGop(std::int32_t firstFrame,
                                         std::optional<std::int32_t> lastFrame,
                                         std::int32_t numSkip, int parts, std::int64_t videoFrames,
                                         const std::vector<std::int64_t>& keyFrames);

// The part (from 0) that each word of a list job's list (FRAME_LIST, TIME_LIST) goes to, so
// that each part's share of the list, in the list's order, names the frames of whole GOPs:
// `frameOf` is the frame each word names, in the list's order (repeats allowed: a repeated frame
// goes to one part, with every word that names it); the distinct frames are cut by
// SplitTargetsByGop over `keyFrames`.
std::vector<int> ListWordParts(const std::vector<std::int64_t>& frameOf,
                               const std::vector<std::int64_t>& keyFrames, int parts);

// The ranges (FIRST_FRAME, LAST_FRAME) of parts that own `spans` (SplitTargetsByGop) of the
// targets of a job that picks its frames within a range (a step, or KEY_FRAMES): each part runs
// from its first target to its last, so that a step's phase is kept, except that the last part
// that owns targets ends where the job ends (`lastFrame`, or none: the end of the video), so that
// frames the run finds beyond the measure are its too. When no part owns a target, part 0 has the
// job's whole range (`firstFrame`, `lastFrame`) and the others are empty.
// `contiguous` (a job of every frame's range, such as KEY_FRAMES, which no step thins): the ranges
// instead follow one another without a gap, the first from `firstFrame`, each up to the frame
// before the next owner's first target, so that every frame of the job's range lies in exactly
// one part's range, whatever the run finds there (a key frame shown a frame or two after its
// packet).
std::vector<PartRange> RangesOfTargetSpans(const std::vector<std::int64_t>& targets,
                                           const std::vector<TargetSpan>& spans,
                                           std::int32_t firstFrame,
                                           std::optional<std::int32_t> lastFrame,
                                           bool contiguous = false);

// A job file that reads back (ReadExtractSettings) as exactly `job`: one key a line, in the
// order of the record, keys left at no value omitted. `comment` (may be empty) heads the file as
// a comment of one line, its control characters escaped (PrintableText).
std::string JobFileText(const ExtractSettings& job, const std::string& comment = {});

}  // namespace kadrillo
