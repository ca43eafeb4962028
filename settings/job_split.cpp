#include "settings/job_split.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "settings/printable_text.h"

namespace kadrillo {

std::vector<PartRange> SplitFrameRange(std::int32_t firstFrame, std::int32_t lastFrame,
                                       std::int32_t numSkip, int parts, bool openEnd) {
    const std::int64_t count = parts < 1 ? 1 : parts;
    const std::int64_t step = numSkip == 0 ? 1 : std::llabs(numSkip);
    // The first selected frame that can be delivered (indices start at 0).
    std::int64_t start = firstFrame;
    if (start < 0) {
        start += (-start + step - 1) / step * step;
    }
    const std::int64_t selected = lastFrame < start ? 0 : (lastFrame - start) / step + 1;

    std::vector<PartRange> result(static_cast<std::size_t>(count), kEmptyPart);
    const std::int64_t owners = std::min(count, selected);
    std::int64_t offset = 0;  // selected frames owned by the parts before
    for (std::int64_t k = 0; k < owners; ++k) {
        const std::int64_t size = selected / owners + (k < selected % owners ? 1 : 0);
        PartRange& part = result[static_cast<std::size_t>(k)];
        part.firstFrame = static_cast<std::int32_t>(start + offset * step);
        part.lastFrame = static_cast<std::int32_t>(start + (offset + size - 1) * step);
        part.empty = false;
        offset += size;
    }
    if (openEnd) {
        PartRange& last = result[static_cast<std::size_t>(owners > 0 ? owners - 1 : 0)];
        if (owners == 0) {
            last.firstFrame = static_cast<std::int32_t>(
                std::min<std::int64_t>(start, std::numeric_limits<std::int32_t>::max()));
        }
        last.lastFrame.reset();
        last.empty = false;
    }
    return result;
}

std::vector<TargetSpan> SplitTargetsByGop(const std::vector<std::int64_t>& targets,
                                          const std::vector<std::int64_t>& keyFrames, int parts) {
    const std::size_t count = parts < 1 ? 1 : static_cast<std::size_t>(parts);
    // Where each interval's targets begin: a target opens a new group when the last key frame at
    // or before it is not the one of the target before it.
    std::vector<std::size_t> groupStarts;
    std::size_t previousKey = std::numeric_limits<std::size_t>::max();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const auto after = std::upper_bound(keyFrames.begin(), keyFrames.end(), targets[i]);
        const std::size_t key = after == keyFrames.begin()
                                    ? 0
                                    : static_cast<std::size_t>(after - keyFrames.begin() - 1);
        if (i == 0 || key != previousKey) {
            groupStarts.push_back(i);
        }
        previousKey = key;
    }
    groupStarts.push_back(targets.size());

    std::vector<TargetSpan> spans(count, TargetSpan{targets.size(), targets.size()});
    std::size_t group = 0;  // the next group not yet owned
    for (std::size_t k = 0; k < count && group + 1 < groupStarts.size(); ++k) {
        const std::size_t begin = groupStarts[group];
        if (k + 1 == count) {
            spans[k] = {begin, targets.size()};
            break;
        }
        // An even share of what is left, in targets; whole groups are taken while one more brings
        // the part nearer to it (the first is always taken).
        const double share =
            static_cast<double>(targets.size() - begin) / static_cast<double>(count - k);
        std::size_t end = groupStarts[++group];
        while (group + 1 < groupStarts.size()) {
            const double now = static_cast<double>(end - begin);
            const double next = static_cast<double>(groupStarts[group + 1] - begin);
            if (next - share > share - now) {
                break;
            }
            end = groupStarts[++group];
        }
        spans[k] = {begin, end};
    }
    return spans;
}

std::vector<PartRange> SplitStepJobByGop(std::int32_t firstFrame,
                                         std::optional<std::int32_t> lastFrame,
                                         std::int32_t numSkip, int parts, std::int64_t videoFrames,
                                         const std::vector<std::int64_t>& keyFrames) {
    const std::int64_t step = numSkip == 0 ? 1 : std::llabs(numSkip);
    if (step == 1) {
        const std::int64_t measured =
            std::clamp<std::int64_t>(videoFrames - 1, -1, std::numeric_limits<std::int32_t>::max());
        return SplitFrameRange(firstFrame, lastFrame.value_or(static_cast<std::int32_t>(measured)),
                               numSkip, parts, !lastFrame);
    }
    // The first selected frame that can be delivered (indices start at 0).
    std::int64_t start = firstFrame;
    if (start < 0) {
        start += (-start + step - 1) / step * step;
    }
    // Targets in the video only: a job's LAST_FRAME may lie far beyond it.
    const std::int64_t end = std::min<std::int64_t>(
        videoFrames - 1, lastFrame.value_or(std::numeric_limits<std::int32_t>::max()));
    std::vector<std::int64_t> targets;
    for (std::int64_t f = start; f <= end; f += step) {
        targets.push_back(f);
    }
    return RangesOfTargetSpans(targets, SplitTargetsByGop(targets, keyFrames, parts),
                               static_cast<std::int32_t>(std::min<std::int64_t>(
                                   start, std::numeric_limits<std::int32_t>::max())),
                               lastFrame);
}

std::vector<int> ListWordParts(const std::vector<std::int64_t>& frameOf,
                               const std::vector<std::int64_t>& keyFrames, int parts) {
    std::vector<std::int64_t> targets = frameOf;
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    const std::vector<TargetSpan> spans = SplitTargetsByGop(targets, keyFrames, parts);
    // The part of each distinct frame, by its position among the targets.
    std::vector<int> partOfTarget(targets.size(), 0);
    for (std::size_t k = 0; k < spans.size(); ++k) {
        for (std::size_t t = spans[k].begin; t < spans[k].end; ++t) {
            partOfTarget[t] = static_cast<int>(k);
        }
    }
    std::vector<int> result;
    result.reserve(frameOf.size());
    for (std::int64_t frame : frameOf) {
        result.push_back(partOfTarget[static_cast<std::size_t>(
            std::lower_bound(targets.begin(), targets.end(), frame) - targets.begin())]);
    }
    return result;
}

std::vector<PartRange> RangesOfTargetSpans(const std::vector<std::int64_t>& targets,
                                           const std::vector<TargetSpan>& spans,
                                           std::int32_t firstFrame,
                                           std::optional<std::int32_t> lastFrame, bool contiguous) {
    std::vector<PartRange> result(spans.empty() ? 1 : spans.size(), kEmptyPart);
    std::size_t owners = 0;
    PartRange* previous = nullptr;  // contiguous: the owner before, whose end waits for this one
    for (std::size_t k = 0; k < spans.size(); ++k) {
        if (!spans[k].empty()) {
            const auto first = static_cast<std::int32_t>(targets[spans[k].begin]);
            result[k] = {first, static_cast<std::int32_t>(targets[spans[k].end - 1]), false};
            if (contiguous) {
                if (previous) {
                    previous->lastFrame = first - 1;
                } else {
                    result[k].firstFrame = std::min(firstFrame, first);
                }
                previous = &result[k];
            }
            owners = k + 1;
        }
    }
    PartRange& last = result[owners > 0 ? owners - 1 : 0];
    if (owners == 0) {
        last.firstFrame = firstFrame;
    }
    last.lastFrame = lastFrame;
    last.empty = false;
    return result;
}

namespace {

// A frame rate that the reader turns back into the same float: the shortest decimal form, and
// for an infinite rate (read from a value beyond single precision) such a value again.
std::string rateText(float rate) {
    if (std::isinf(rate)) {
        return rate > 0 ? "1e39" : "-1e39";
    }
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, rate);
    return ec == std::errc() ? std::string(text, end) : std::string("29.97");
}

}  // namespace

std::string JobFileText(const ExtractSettings& job, const std::string& comment) {
    std::string text;
    if (!comment.empty()) {
        // One line whatever the comment holds: a line break in it (a job file's name can hold
        // one) would end the comment and make what follows keys of the part.
        text += "# " + PrintableText(comment) + "\n";
    }
    if (job.fileIn) {
        text += "FILE_IN " + *job.fileIn + "\n";
    }
    text += "FIRST_FRAME " + std::to_string(job.firstFrame) + "\n";
    text += "NUM_SKIP " + std::to_string(job.numSkip) + "\n";
    if (job.lastFrame) {
        text += "LAST_FRAME " + std::to_string(*job.lastFrame) + "\n";
    }
    if (!job.outFormat.empty()) {
        text += "OUT_FORMAT " + job.outFormat + "\n";
    }
    text += "FRAME_RATE " + rateText(job.frameRate) + "\n";
    text += "NO_SCRUB " + std::to_string(job.noScrub) + "\n";
    if (!job.outFilename.empty()) {
        text += "OUT_FILENAME " + job.outFilename + "\n";
    }
    text += "DOUBLECHECKSAVED " + std::to_string(job.doubleCheckSaved) + "\n";
    text += "MODE " + std::to_string(job.mode) + "\n";
    if (job.outDepth != 0) {
        text += "OUT_DEPTH " + std::to_string(job.outDepth) + "\n";
    }
    if (job.frameList) {
        text += "FRAME_LIST " + *job.frameList + "\n";
    }
    if (job.timeList) {
        text += "TIME_LIST " + *job.timeList + "\n";
    }
    if (job.keyFrames != 0) {
        text += "KEY_FRAMES " + std::to_string(job.keyFrames) + "\n";
    }
    return text;
}

}  // namespace kadrillo
