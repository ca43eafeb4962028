#include "app/split_run.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "app/batch_run.h"
#include "app/job_list.h"
#include "decode/failure_text.h"
#include "decode/frame_index.h"
#include "decode/media_graph.h"
#include "outputs/pending_file.h"
#include "processing/batch_list.h"
#include "processing/batch_targets.h"
#include "processing/go_to_entry.h"
#include "settings/job_split.h"
#include "settings/printable_text.h"

namespace kadrillo::app {

namespace {

namespace fs = std::filesystem;

// What the split measures of the video: its frame count, as the run will see it (the graph's
// own count where frames are addressed by number, else the duration at the job's frame rate),
// and its key frames where the graph has a frame index. Only the balance of the parts depends on
// the count: the last part of a job without LAST_FRAME runs to the end of the video; the key
// frames place a sparse job's part boundaries between GOPs.
struct VideoMeasure {
    std::int64_t frames = 0;
    std::optional<std::vector<std::int64_t>> keyFrames;  // none: no frame index
    std::vector<std::int64_t> times;  // each frame's time (100 ns); empty: no frame index
    std::int64_t duration = 0;        // media time (100 ns)
};

std::optional<VideoMeasure> measureVideo(const ExtractSettings& job, std::ostream& err) {
    decode::OpenResult opened = decode::openMediaGraph(*job.fileIn);
    if (!opened.graph) {
        err << "kadrillo: "
            << decode::failedOpenLine(opened.failure == decode::OpenFailure::NoVideo,
                                      opened.message, *job.fileIn)
            << '\n';
        return std::nullopt;
    }
    decode::MediaGraph& graph = *opened.graph;
    VideoMeasure measure;
    if (graph.isFrameFormatSupported()) {
        graph.setTimeFormat(decode::TimeFormat::Frame);
        measure.frames = graph.duration();
        if (const decode::FrameIndex* index = graph.frameIndex()) {
            measure.keyFrames = index->keyFrames();
            measure.times = index->times();
        }
        graph.setTimeFormat(decode::TimeFormat::MediaTime);
        measure.duration = graph.duration();
        return measure;
    }
    graph.setTimeFormat(decode::TimeFormat::MediaTime);
    measure.duration = graph.duration();
    const double rate = job.frameRate > 0 && std::isfinite(job.frameRate) ? job.frameRate : 29.97;
    measure.frames =
        static_cast<std::int64_t>(static_cast<double>(graph.duration()) * rate / 10000000.0);
    return measure;
}

std::string padded(long value, int width) {
    std::string digits = std::to_string(value);
    return std::string(static_cast<std::size_t>(std::max(0, width - int(digits.size()))), '0') +
           digits;
}

// "<job name without .txt>.part-<k>-of-<n>.txt", k from 1, both padded to the same width.
// Control characters of the job's name become "_": the parts' paths are printed one a line for
// GNU parallel and job arrays to read, so a line break in a name would split a path in two.
std::vector<std::string> partNames(const std::string& jobFile, int parts) {
    std::string stem = fs::path(jobFile).filename().string();
    if (stem.ends_with(".txt")) {
        stem.resize(stem.size() - 4);
    }
    for (char& c : stem) {
        if (IsControlByte(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    const int width = std::max<int>(3, static_cast<int>(std::to_string(parts).size()));
    std::vector<std::string> names;
    for (int k = 1; k <= parts; ++k) {
        names.push_back(stem + ".part-" + padded(k, width) + "-of-" + padded(parts, width) +
                        ".txt");
    }
    return names;
}

// How a job that picks its frames is cut: the parts' ranges, and for a list job the text of each
// part's list (its share of the job's list, in the list's order).
struct PickedSplit {
    std::vector<PartRange> ranges;
    std::vector<std::string> lists;  // list jobs only: one a part
};

// Cuts a job that picks its frames (FRAME_LIST, TIME_LIST or KEY_FRAMES) into `parts` along the
// GOPs of its targets. A list's frames past the video stay in the list (they fall to the part of
// the last GOP, which then does with them what one run does). Without a frame index, every frame
// counts as a GOP of its own for a list job, and a key-frame job goes whole to part 0. Nothing
// when the list cannot be read (said on `err`).
std::optional<PickedSplit> splitPicked(const ExtractSettings& job, const VideoMeasure& video,
                                       int parts, std::ostream& err) {
    PickedSplit split;
    if (!job.frameList && !job.timeList) {
        // KEY_FRAMES: the key frames of the job's range, as the run plans them; each part a range
        // of them, the ranges without gaps (the run may find a key frame a frame or two past the
        // index's).
        const processing::BatchTargets planned = processing::PlanBatchTargets(
            job, processing::BatchList{}, video.frames, video.times, video.duration,
            video.keyFrames.value_or(std::vector<std::int64_t>{}));
        split.ranges = RangesOfTargetSpans(
            planned.frames,
            video.keyFrames ? SplitTargetsByGop(planned.frames, *video.keyFrames, parts)
                            : std::vector<TargetSpan>(static_cast<std::size_t>(parts)),
            job.firstFrame, job.lastFrame, true);
        return split;
    }
    const bool frames = job.frameList.has_value();
    processing::BatchList list;
    std::string text;
    if (std::string failure; !ReadJobList(job, list, text, failure)) {
        err << "kadrillo: " << failure << '\n';
        return std::nullopt;
    }
    // Each word's frame: its index, or the frame on screen at its time, as the run names it
    // (PlanBatchTargets); a time past the video names its last frame, whose part then reports it
    // beyond as one run does.
    std::vector<std::int64_t> frameOf;
    for (const processing::BatchListEntry& e : list.entries) {
        frameOf.push_back(
            frames ? e.value
                   : processing::FrameOnScreen(e.value, std::max<std::int64_t>(1, video.frames),
                                               video.times, video.duration));
    }
    // Without a frame index every frame counts as a GOP of its own.
    const std::vector<int> partOf =
        ListWordParts(frameOf, video.keyFrames.value_or(frameOf), parts);
    const std::size_t count = static_cast<std::size_t>(std::max(parts, 1));
    split.ranges.assign(count, PartRange{job.firstFrame, job.lastFrame, true});
    split.lists.assign(count, std::string());
    // Frames as numbers, times as the list wrote them (the manifest names the time asked for as
    // written).
    for (std::size_t w = 0; w < frameOf.size(); ++w) {
        const auto k = static_cast<std::size_t>(partOf[w]);
        split.ranges[k].empty = false;
        split.lists[k] +=
            (frames ? std::to_string(list.entries[w].value) : list.entries[w].word) + "\n";
    }
    return split;
}

// A path a job file can name: job values are runs of non-blank characters.
bool HoldsBlank(const std::string& path) {
    return path.find_first_of(" \t\r\n\v\f") != std::string::npos;
}

}  // namespace

int runSplit(const SplitCommand& command, std::ostream& out, std::ostream& err) {
    // The reader's own complaints go to standard error: standard output is the list of parts.
    const std::string jobName = PrintableText(command.jobFile);
    ExtractSettings job;
    if (!job.ReadExtractSettings(command.jobFile, err)) {
        err << "kadrillo: cannot read the job file " << jobName << '\n';
        return kExitJobUnreadable;
    }
    if (!job.fileIn) {
        err << "kadrillo: " << jobName << " names no video (FILE_IN)\n";
        return kExitJobInvalid;
    }
    if (!job.isBatch()) {
        err << "kadrillo: " << jobName << " is not a batch job (it needs MODE 1)\n";
        return kExitJobInvalid;
    }
    // A job of every frame with a LAST_FRAME is cut without opening the video; any other is
    // measured: a sparse job's parts end between GOPs, so that no GOP is decoded by two parts.
    // A job that picks its frames is cut by its targets' GOPs; a list job's parts get a list each.
    if (const std::string conflict = processing::ConflictingKeys(job); !conflict.empty()) {
        err << "kadrillo: " << jobName << ": " << conflict << '\n';
        return kExitJobUnreadable;
    }
    const bool sparse = job.numSkip != 0 && job.numSkip != 1 && job.numSkip != -1;
    std::vector<PartRange> ranges;
    std::vector<std::string> partLists;
    if (job.picksFrames()) {
        const auto measure = measureVideo(job, err);
        if (!measure) {
            return kExitVideoUnusable;
        }
        auto picked = splitPicked(job, *measure, command.parts, err);
        if (!picked) {
            return kExitJobUnreadable;
        }
        ranges = std::move(picked->ranges);
        partLists = std::move(picked->lists);
    } else if (job.lastFrame && !sparse) {
        ranges = SplitFrameRange(job.firstFrame, *job.lastFrame, job.numSkip, command.parts, false);
    } else {
        const auto measure = measureVideo(job, err);
        if (!measure) {
            return kExitVideoUnusable;
        }
        if (sparse && measure->keyFrames) {
            ranges = SplitStepJobByGop(job.firstFrame, job.lastFrame, job.numSkip, command.parts,
                                       measure->frames, *measure->keyFrames);
        } else {
            const std::int32_t last =
                job.lastFrame.value_or(static_cast<std::int32_t>(std::clamp<std::int64_t>(
                    measure->frames - 1, -1, std::numeric_limits<std::int32_t>::max())));
            ranges =
                SplitFrameRange(job.firstFrame, last, job.numSkip, command.parts, !job.lastFrame);
        }
    }
    const std::vector<std::string> names = partNames(command.jobFile, command.parts);

    // The parts' paths are printed one a line for GNU parallel and job arrays to read: a folder
    // whose name holds a line break would split every path in two.
    if (HoldsControlByte(command.folder)) {
        err << "kadrillo: the folder " << PrintableText(command.folder)
            << " has a control character in its name; the parts' paths could not be listed one "
               "a line\n";
        return kExitUsage;
    }
    const fs::path folder(command.folder);
    std::error_code ec;
    // A list job's parts name their lists by absolute path, so that a part finds its list from
    // whatever folder it runs in (FILE_IN is copied as it stands: relative paths are read from
    // the folder a part runs in). Job values hold no blanks: a folder whose absolute path holds
    // one could not be named.
    // Checked before the folder is made, so that a refused split leaves nothing.
    fs::path listFolder;
    if (!partLists.empty()) {
        listFolder = fs::absolute(folder, ec).lexically_normal();
        if (ec || HoldsBlank(listFolder.string())) {
            err << "kadrillo: the folder " << PrintableText(listFolder.string())
                << " has a blank in its path; a part job could not name its list there\n";
            return kExitUsage;
        }
    }

    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder)) {
        err << "kadrillo: cannot make the folder " << PrintableText(command.folder) << ": "
            << (ec ? ec.message() : "not a folder") << '\n';
        return kExitOutputFailed;
    }
    // Other job files there would be run with the parts (a glob, a job array's index).
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".txt") && std::find(names.begin(), names.end(), name) == names.end()) {
            err << "kadrillo: " << PrintableText(command.folder) << " holds other job files ("
                << PrintableText(name)
                << "), which would run with the parts; give an empty folder\n";
            return kExitUsage;
        }
    }

    std::vector<std::string> written;
    for (int k = 0; k < command.parts; ++k) {
        const PartRange& range = ranges[static_cast<std::size_t>(k)];
        ExtractSettings part = job;
        part.firstFrame = range.firstFrame;
        part.lastFrame = range.lastFrame;
        if (!partLists.empty()) {
            // "<part>.frames" or "<part>.times": not ".txt", which a glob of the parts would run.
            std::string name = names[static_cast<std::size_t>(k)];
            name.resize(name.size() - 4);
            name += job.frameList ? ".frames" : ".times";
            const std::string listPath = (listFolder / name).string();
            const std::string& listText = partLists[static_cast<std::size_t>(k)];
            outputs::PendingFile list(listPath);
            if (!list.isOpen() || !list.write(std::as_bytes(std::span(listText))) ||
                !list.commit()) {
                err << "kadrillo: cannot write " << PrintableText(listPath) << ": "
                    << PrintableText(list.error()) << '\n';
                return kExitOutputFailed;
            }
            (job.frameList ? part.frameList : part.timeList) = listPath;
        }
        const std::string comment = "Part " + std::to_string(k + 1) + " of " +
                                    std::to_string(command.parts) + " of " + command.jobFile +
                                    ", written by kadrillo --split" +
                                    (range.empty ? " (no frames fall to it)" : "");
        const std::string text = JobFileText(part, comment);
        const std::string path = (folder / names[static_cast<std::size_t>(k)]).string();
        outputs::PendingFile file(path);
        if (!file.isOpen() || !file.write(std::as_bytes(std::span(text))) || !file.commit()) {
            err << "kadrillo: cannot write " << PrintableText(path) << ": "
                << PrintableText(file.error()) << '\n';
            return kExitOutputFailed;
        }
        written.push_back(path);
    }
    for (const auto& path : written) {
        out << path << '\n';
    }
    out.flush();
    return kExitOk;
}

}  // namespace kadrillo::app
