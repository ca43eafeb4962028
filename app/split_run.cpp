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
#include "decode/frame_index.h"
#include "decode/media_graph.h"
#include "outputs/pending_file.h"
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
};

std::optional<VideoMeasure> measureVideo(const ExtractSettings& job, std::ostream& err) {
    decode::OpenResult opened = decode::openMediaGraph(*job.fileIn);
    if (!opened.graph) {
        err << "kadrillo: "
            << FailedOpenLine(opened.failure == decode::OpenFailure::NoVideo, opened.message,
                              *job.fileIn)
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
        }
        return measure;
    }
    graph.setTimeFormat(decode::TimeFormat::MediaTime);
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
    const bool sparse = job.numSkip != 0 && job.numSkip != 1 && job.numSkip != -1;
    std::vector<PartRange> ranges;
    if (job.lastFrame && !sparse) {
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
