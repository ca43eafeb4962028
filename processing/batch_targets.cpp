/*
 * Turns a job's settings, its list and the video's index into the ascending, repeat-free frames a
 * batch run is to write, and words the lines that report them. PlanBatchTargets takes one of four
 * routes: a list, key frames, every frame or a step; the source it records tells TargetsLine which
 * fields to read. List entries outside the video are set aside for BeyondLine instead of failing
 * the plan. ConflictingKeys covers the combinations the planner would otherwise settle by its
 * order of tests, where a list wins over KEY_FRAMES and KEY_FRAMES over NUM_SKIP.
 */
#include "processing/batch_targets.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "processing/go_to_entry.h"
#include "settings/extract_settings.h"

namespace kadrillo::processing {

const char* TargetSourceName(TargetSource source) {
    switch (source) {
        case TargetSource::EveryFrame:
            return "FIRST_FRAME..LAST_FRAME";
        case TargetSource::Step:
            return "NUM_SKIP";
        case TargetSource::FrameList:
            return "FRAME_LIST";
        case TargetSource::TimeList:
            return "TIME_LIST";
        case TargetSource::KeyFrames:
            return "KEY_FRAMES";
    }
    return "";
}

std::string ConflictingKeys(const ExtractSettings& job) {
    if (job.frameList && job.timeList) {
        return "FRAME_LIST and TIME_LIST cannot both be given: a job writes the frames of one list";
    }
    // At most one list is left after the test above, so the message can name the one that was
    // given.
    if (job.keyFrames != 0 && (job.frameList || job.timeList)) {
        return std::string("KEY_FRAMES cannot be given with ") +
               (job.frameList ? "FRAME_LIST" : "TIME_LIST") + ": the list names its frames itself";
    }
    // Steps of 0, 1 and -1 pass, since they all mean every frame.
    if (job.keyFrames != 0 && std::llabs(job.numSkip) > 1) {
        return "KEY_FRAMES cannot be given with NUM_SKIP " + std::to_string(job.numSkip) +
               ": it writes every key frame of the range";
    }
    return {};
}

BatchTargets PlanBatchTargets(const ExtractSettings& job, const BatchList& list,
                              std::int64_t frameCount, std::span<const std::int64_t> frameTimes,
                              std::int64_t duration, std::span<const std::int64_t> keyFrames,
                              std::int64_t after, std::int64_t keyReach) {
    BatchTargets t;
    frameCount = std::max<std::int64_t>(0, frameCount);
    // `after` is the last frame already dealt with: -1 starts at frame 0, 49 starts at frame 50.
    const std::int64_t from = std::max<std::int64_t>(after + 1, 0);
    if (job.frameList || job.timeList) {
        const bool times = !job.frameList;
        t.source = times ? TargetSource::TimeList : TargetSource::FrameList;
        t.listWords = list.entries.size();
        // Each word with the frame it names; sorted by frame, the list's order kept among the
        // words of one frame.
        std::vector<std::pair<std::int64_t, std::size_t>> named;
        named.reserve(list.entries.size());
        for (std::size_t i = 0; i < list.entries.size(); ++i) {
            const BatchListEntry& e = list.entries[i];
            if (times) {
                // A time equal to the duration is still accepted. In a video without frames every
                // time is beyond, so FrameOnScreen is not asked for a frame that cannot exist.
                if (frameCount == 0 || e.value > std::max<std::int64_t>(0, duration)) {
                    t.beyondTimes.push_back(e.word);
                    continue;
                }
                named.emplace_back(FrameOnScreen(e.value, frameCount, frameTimes, duration), i);
            } else if (e.value >= frameCount) {
                t.beyondFrames.push_back(e.value);
            } else {
                named.emplace_back(e.value, i);
            }
        }
        std::stable_sort(named.begin(), named.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [frame, word] : named) {
            // Entries beyond the video were collected before this test, so a resumed run still
            // reports them.
            if (frame < from) {
                continue;
            }
            // The sort puts equal frames side by side, so comparing with the last one is enough to
            // drop repeats. For times, `asked` runs parallel to `frames`: if "0.50" and "0.51"
            // both name frame 12, it holds one entry, "0.50 0.51".
            if (t.frames.empty() || t.frames.back() != frame) {
                t.frames.push_back(frame);
                if (times) {
                    t.asked.push_back(list.entries[word].word);
                }
            } else if (times) {
                t.asked.back() += " " + list.entries[word].word;
            }
        }
        // Frames beyond the video are sorted and lose their repeats; times beyond it keep the
        // list's order and repeats.
        std::sort(t.beyondFrames.begin(), t.beyondFrames.end());
        t.beyondFrames.erase(std::unique(t.beyondFrames.begin(), t.beyondFrames.end()),
                             t.beyondFrames.end());
        return t;
    }
    // A range: FIRST_FRAME..LAST_FRAME within the video.
    const std::int64_t first = std::max<std::int64_t>({job.firstFrame, 0, from});
    // A video without frames gives last = -1, below any `first`, so the routes below yield
    // nothing.
    const std::int64_t last = std::min<std::int64_t>(
        job.lastFrame.value_or(std::numeric_limits<std::int32_t>::max()), frameCount - 1);
    if (job.keyFrames != 0) {
        t.source = TargetSource::KeyFrames;
        t.keyReach = std::max<std::int64_t>(0, keyReach);
        for (const std::int64_t k : keyFrames) {
            // A key frame shown after its packet's slot may lie in the range when the slot does
            // not: the reach starts up to keyReach frames before the range.
            keyReach = std::max<std::int64_t>(0, keyReach);
            // With first = 100 and a reach of 3, key frame 98 is kept because 98 + 3 reaches 101:
            // frames 100 and 101 become targets, but 98 does not enter `keys`, which holds slots
            // inside the range.
            if (k + keyReach < first || k > last) {
                continue;
            }
            if (k >= first) {
                t.keys.push_back(k);
            }
            for (std::int64_t f = std::max(k, first); f <= std::min(k + keyReach, last); ++f) {
                // Reaches may overlap: keys 100 and 102 with a reach of 3 give 100 to 103, then
                // 104 and 105 only. This relies on keyFrames being ascending; a frame below the
                // last one added would be dropped.
                if (t.frames.empty() || f > t.frames.back()) {
                    t.frames.push_back(f);
                }
            }
        }
        return t;
    }
    // A step of 0 is every frame, a negative step its absolute value.
    const std::int64_t step = job.numSkip == 0 ? 1 : std::llabs(job.numSkip);
    // `frames` stays empty on this route: the run is described by its start and length, so users
    // of the plan must look at the source first.
    if (step == 1) {
        t.source = TargetSource::EveryFrame;
        t.firstEvery = first;
        // Clamped because a range that starts after its end would give a negative count.
        t.everyFrame = std::max<std::int64_t>(0, last - first + 1);
        return t;
    }
    t.source = TargetSource::Step;
    // The step keeps its phase from FIRST_FRAME, whatever frame the video or a resume starts at.
    const std::int64_t phase = job.firstFrame;
    // Rounds up to the first step at or after `first`: with phase 10, step 5 and first 23, (23 -
    // 10 + 4) / 5 is 3, so k starts at 25.
    std::int64_t k = first <= phase ? phase : phase + (first - phase + step - 1) / step * step;
    for (; k <= last; k += step) {
        t.frames.push_back(k);
    }
    return t;
}

// Builds the line in two parts, the count with its source and a bracket with the span, which is
// left out when empty. Three listed times on two frames give "targets: 2 from TIME_LIST (3 times;
// first 5, last 40)".
std::string TargetsLine(const BatchTargets& t, std::int32_t numSkip) {
    const bool every = t.source == TargetSource::EveryFrame;
    const std::int64_t count = every ? t.everyFrame : static_cast<std::int64_t>(t.frames.size());
    std::string line = "targets: " + std::to_string(count);
    switch (t.source) {
        case TargetSource::EveryFrame:
            line += ", every frame of FIRST_FRAME..LAST_FRAME";
            break;
        case TargetSource::Step:
            line += " on NUM_SKIP " + std::to_string(numSkip);
            break;
        default:
            line += std::string(" from ") + TargetSourceName(t.source);
    }
    if (t.source == TargetSource::KeyFrames) {
        // The index's key frames; the decoder's flags decide among the frames after each.
        line = "targets: " + std::to_string(t.keys.size()) + " from KEY_FRAMES";
        if (t.keys.empty()) {
            return line;
        }
        const std::string span =
            "first " + std::to_string(t.keys.front()) + ", last " + std::to_string(t.keys.back());
        return t.keyReach == 0 ? line + " (" + span + ")"
                               : line + " (key packets " + span + ", each with the " +
                                     std::to_string(t.keyReach) + " frames after it)";
    }
    std::string within;
    // The number of times is given separately because it can differ from the number of targets:
    // several may share a frame, lie beyond the video or fall before a resume point.
    if (t.source == TargetSource::TimeList) {
        within = std::to_string(t.listWords) + (t.listWords == 1 ? " time" : " times");
    }
    if (count > 0) {
        const std::int64_t first = every ? t.firstEvery : t.frames.front();
        // The last frame is included: a start of 10 and a length of 5 end at 14.
        const std::int64_t last = every ? t.firstEvery + t.everyFrame - 1 : t.frames.back();
        within += (within.empty() ? "" : "; ") + std::string("first ") + std::to_string(first) +
                  ", last " + std::to_string(last);
    }
    return within.empty() ? line : line + " (" + within + ")";
}

// Frames take precedence, though a plan fills at most one of the two vectors. For a video of 100
// frames, 120 and 130 give "2 frames asked for lie beyond the last frame 99: 120, 130".
std::string BeyondLine(const BatchTargets& targets, std::int64_t frameCount,
                       std::int64_t duration) {
    const bool frames = !targets.beyondFrames.empty();
    const std::size_t count = frames ? targets.beyondFrames.size() : targets.beyondTimes.size();
    if (count == 0) {
        return {};
    }
    std::string line = std::to_string(count) + (frames ? " frame" : " time") +
                       (count == 1 ? " asked for lies" : "s asked for lie") + " beyond ";
    line += frames ? (frameCount > 0 ? "the last frame " + std::to_string(frameCount - 1)
                                     : std::string("the video, which has no frames"))
                   : "the end of the video at " + GoToTimeText(std::max<std::int64_t>(0, duration));
    line += ": ";
    // At most kBeyondNamed entries are spelled out, which bounds the line for a long list; the
    // rest are counted at its end.
    for (std::size_t i = 0; i < count && i < kBeyondNamed; ++i) {
        line += (i > 0 ? ", " : "") +
                (frames ? std::to_string(targets.beyondFrames[i]) : targets.beyondTimes[i]);
    }
    if (count > kBeyondNamed) {
        line += " ... and " + std::to_string(count - kBeyondNamed) + " more";
    }
    return line;
}

}  // namespace kadrillo::processing
