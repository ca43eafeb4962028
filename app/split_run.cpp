#include "app/split_run.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <ostream>
#include <span>

#include "app/batch_run.h"
#include "decode/media_graph.h"
#include "outputs/pending_file.h"
#include "settings/job_split.h"
#include "settings/printable_text.h"

namespace kadrillo::app {

namespace {

namespace fs = std::filesystem;

// The video's frame count, as the run will see it: the graph's own count where frames are
// addressed by number, else the duration at the job's frame rate. Only the balance of the parts
// depends on it: the last part of a job without LAST_FRAME runs to the end of the video.
std::optional<std::int64_t> measureFrames(const ExtractSettings& job, std::ostream& err) {
    decode::OpenResult opened = decode::openMediaGraph(*job.fileIn);
    if (!opened.graph) {
        err << "kadrillo: "
            << FailedOpenLine(opened.failure == decode::OpenFailure::NoVideo, opened.message,
                              *job.fileIn)
            << '\n';
        return std::nullopt;
    }
    decode::MediaGraph& graph = *opened.graph;
    if (graph.isFrameFormatSupported()) {
        graph.setTimeFormat(decode::TimeFormat::Frame);
        return graph.duration();
    }
    graph.setTimeFormat(decode::TimeFormat::MediaTime);
    const double rate = job.frameRate > 0 && std::isfinite(job.frameRate) ? job.frameRate : 29.97;
    return static_cast<std::int64_t>(static_cast<double>(graph.duration()) * rate / 10000000.0);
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
    std::int32_t last = 0;
    if (job.lastFrame) {
        last = *job.lastFrame;
    } else {
        const auto frames = measureFrames(job, err);
        if (!frames) {
            return kExitVideoUnusable;
        }
        last = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(*frames - 1, -1, std::numeric_limits<std::int32_t>::max()));
    }
    const std::vector<PartRange> ranges =
        SplitFrameRange(job.firstFrame, last, job.numSkip, command.parts, !job.lastFrame);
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
