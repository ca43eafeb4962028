#include "app/batch_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>

#include "app/dry_run.h"
#include "app/job_list.h"
#include "app/manifest_target.h"
#include "app/progress_line.h"
#include "app/signal_watch.h"
#include "decode/failure_text.h"
#include "decode/frame_index.h"
#include "decode/graph_options.h"
#include "decode/media_graph.h"
#include "decode/sparse_plan.h"
#include "outputs/encoder_pool.h"
#include "outputs/frame_manifest.h"
#include "outputs/image_sequence.h"
#include "outputs/pending_file.h"
#include "outputs/run_journal.h"
#include "processing/batch_list.h"
#include "processing/batch_targets.h"
#include "processing/tessel_doc.h"
#include "settings/extract_settings.h"
#include "settings/printable_text.h"

namespace kadrillo::app {

namespace {

using processing::CTesselDoc;
using processing::MessageKind;

// The terminal stands in for the window: frames are not shown, frame numbers feed the progress
// display, and the waiter's reports come back to the main thread through a queue.
class HeadlessView : public processing::DocumentView {
  public:
    void setImageFormat(const outputs::BITMAPINFOHEADER&) override {}
    void clearPicture() override {}
    void repaintAll() override {}
    void resetDisplay() override {}
    void setSliderRange(std::int32_t) override {}
    void startDisplayTimer(int) override {}
    void postFrameImage(std::unique_ptr<std::uint8_t[]>, std::int32_t) override {}
    bool wantsPictures() const override { return false; }

    void postFrameNumber(std::int32_t index, double) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lastFrame_ = index;
        haveFrame_ = true;
    }
    void postAnalysisFinished(std::uint64_t run) override {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.push_back(run);
        wake_.notify_all();
    }
    // The headless run opens its video on the main thread (PrepareVideo): no open in the
    // background reports here.
    void postOpenProgress(std::uint64_t, int) override {}
    void postOpenFinished(std::uint64_t) override {}

    // Main thread: waits up to `timeout` for a report; returns it, or 0 for none.
    std::uint64_t waitForReport(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, timeout, [&] { return !finished_.empty() || interrupted_; });
        if (finished_.empty()) {
            return 0;
        }
        std::uint64_t run = finished_.front();
        finished_.pop_front();
        return run;
    }
    // Any thread: wakes the main thread's wait at once (a signal asks the run to stop).
    void interrupt() {
        std::lock_guard<std::mutex> lock(mutex_);
        interrupted_ = true;
        wake_.notify_all();
    }
    bool lastFrame(std::int32_t& index) {
        std::lock_guard<std::mutex> lock(mutex_);
        index = lastFrame_;
        return haveFrame_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::uint64_t> finished_;  // guarded by mutex_
    bool interrupted_ = false;            // guarded by mutex_
    std::int32_t lastFrame_ = 0;          // guarded by mutex_
    bool haveFrame_ = false;              // guarded by mutex_
};

// A message's lines with any other control character escaped: a name inside it cannot start a
// line of its own or steer the terminal.
std::string printableLines(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        out += PrintableText(std::string_view(text).substr(start, end - start));
        if (end == std::string::npos) {
            return out;
        }
        out += '\n';
        start = end + 1;
    }
}

// Messages of the run: reports on standard output, failures on standard error, one line each. A
// failure while frames are written ends the run at once with kExitOutputFailed; files already
// written are complete (each is renamed into place only when whole).
class ConsolePrompter : public processing::Prompter {
  public:
    ConsolePrompter(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
    void showMessage(const std::string& text, MessageKind kind) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kind == MessageKind::Error && keepErrors) {
            lastError = text;  // the dry run prints it with its record
        } else if (kind == MessageKind::Error && ended_) {
            // In-process, a failure has ended the run already: it goes on to the end of the video
            // writing nothing, and says nothing more.
        } else if (kind == MessageKind::Error) {
            if (progressShown) {
                err_ << '\n';
            }
            err_ << "kadrillo: " << decode::oneLineMessage(text) << '\n';
            err_.flush();
            if (failOnError) {
                if (beforeFailing) {
                    beforeFailing();
                }
                out_.flush();
                std::fflush(stdout);
                ended_ = true;
                endProcess(kExitOutputFailed);
            }
            lastError = text;
        } else {
            if (progressShown) {
                err_ << '\n';
                err_.flush();
            }
            out_ << printableLines(text) << '\n';
            out_.flush();
        }
    }

    std::mutex mutex_;
    bool failOnError = false;  // set once frames flow
    bool keepErrors = false;   // set before the open: errors are kept, not printed (the dry run)
    // Called (under mutex_) before a failure ends the run: only whole files may be left.
    std::function<void()> beforeFailing;
    // Ends the run with an exit code (BatchOptions::endProcess).
    std::function<void(int)> endProcess;
    bool progressShown = false;  // guarded by mutex_
    std::string lastError;       // guarded by mutex_

  private:
    std::ostream& out_;
    std::ostream& err_;
    bool ended_ = false;  // guarded by mutex_: a failure has ended the run (in-process)
};

void printMeasures(const CTesselDoc& doc, std::ostream& out) {
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.17g", doc.FrameRate());
    const decode::StreamFacts& facts = doc.StreamFacts();
    out << "width: " << doc.InfoHeader().biWidth << '\n'
        << "height: " << doc.InfoHeader().biHeight << '\n'
        << "frameCount: " << doc.FrameCount() << '\n'
        << "duration: " << doc.Duration() << '\n'
        << "streamFrameRate: " << rate << '\n'
        << "framePositions: " << (doc.FramePositions() ? "yes" : "no") << '\n'
        << "variableRate: " << (facts.variableRate ? "yes" : "no") << '\n'
        << "rotation: " << facts.rotation << '\n'
        << "mirrored: " << (facts.mirrored ? "yes" : "no") << '\n'
        << "pixelAspect: " << facts.pixelAspect.num << ':' << facts.pixelAspect.den << '\n'
        << "codec: " << facts.codec << '\n'
        << "numbering: " << (facts.decodeOrder ? "decode order" : "timestamps") << '\n'
        << "bitsPerComponent: " << facts.bitsPerComponent << '\n'
        << "truncated: " << (facts.truncated ? "yes" : "no") << '\n';
}

// Files written by this run and, on a resumed run, by the run it continues.
struct Written {
    std::int64_t count = 0;
    std::int64_t lastFrame = -1;
};

Written written(const Written& carried, const CTesselDoc& doc) {
    const std::int64_t now = doc.BatchFramesWritten();
    return {carried.count + now, now > 0 ? doc.LastBatchFrameWritten() : carried.lastFrame};
}

// The report of a run that reached the end of the video. "before frame N" only where frame N
// was asked for (LAST_FRAME) and never came; otherwise what was written, and the last of it.
// A run of chosen frames (a step other than 1) may end on its last target before the video's last
// frame: it has reached the end of the video all the same.
std::string endReport(const ExtractSettings& job, const CTesselDoc& doc, const Written& w,
                      bool targets) {
    const std::int64_t reached =
        targets ? std::max<std::int64_t>(doc.CurrentFrame(), doc.FrameCount() - 1)
                : doc.CurrentFrame();
    if (job.lastFrame && *job.lastFrame > reached) {
        return "The video ended before frame " + std::to_string(*job.lastFrame) + "; " +
               std::to_string(w.count) + " frames written.";
    }
    std::string text = "The video ended; " + std::to_string(w.count) + " frames written";
    if (w.count > 0) {
        text += ", the last frame " + std::to_string(w.lastFrame);
    }
    return text + ".";
}

// The end of a run that wrote the frames of a list or the key frames.
std::string pickedEndReport(const ExtractSettings& job, const Written& w) {
    std::string text = "Finished ";
    if (job.frameList || job.timeList) {
        text += std::string(job.frameList ? "FRAME_LIST " : "TIME_LIST ") +
                PrintableText(job.frameList ? *job.frameList : *job.timeList);
    } else {
        text += "the key frames of the range";
    }
    text += "; " + std::to_string(w.count) + " frames written";
    if (w.count > 0) {
        text += ", the last frame " + std::to_string(w.lastFrame);
    }
    return text + ".";
}

// The video's size and modification time, for the journal's identity (zeros when it cannot be
// read: the open fails then anyway). `list`: the bytes of the job's list file, so that a journal
// of the job with another list is another job's.
std::uint64_t jobIdentity(const std::string& jobFile, const std::string& video,
                          const std::string& list) {
    std::string bytes;
    ReadJobFileText(jobFile, bytes);
    if (!list.empty()) {
        bytes += '\0' + list;
    }
    struct stat st {};
    if (::stat(video.c_str(), &st) != 0) {
        st = {};
    }
    return outputs::JobIdentity(
        bytes, static_cast<std::uint64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

// Removes what a run of the job that was killed outright can leave: the temporary files of the
// images it may write ("<stem>_NNNNNN.<format>.tmp-XXXXXX" of a frame `mayWrite` names: the parts
// of a split job share a stem, not their frames), of its manifests (`manifests`: this run's and
// the one its journal names) and of its journal. Nothing else. Called while the job's lock is
// held: no live run of the job has a temporary file there.
void removeLeftovers(const std::string& stem, const std::string& format,
                     const std::function<bool(std::int64_t frame)>& mayWrite,
                     const std::vector<std::string>& manifests, const std::string& journal) {
    namespace fs = std::filesystem;
    // Removes the regular files in `file`'s folder whose names `leftover` picks.
    const auto removeBeside = [](const fs::path& file,
                                 const std::function<bool(std::string_view)>& leftover) {
        std::error_code ec;
        const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (leftover(e.path().filename().string()) && e.is_regular_file(ec) &&
                !e.is_symlink(ec)) {
                fs::remove(e.path(), ec);
            }
        }
    };
    const std::string base = fs::path(stem).filename().string() + "_";
    const std::string temporary = "." + format + ".tmp-";
    removeBeside(stem, [&](std::string_view name) {
        if (!name.starts_with(base)) {
            return false;
        }
        name.remove_prefix(base.size());
        const std::size_t digits = name.find_first_not_of("0123456789");
        std::int64_t frame = -1;
        return digits >= 6 && digits != std::string_view::npos && digits < 12 &&
               name.substr(digits, temporary.size()) == temporary &&
               name.size() == digits + temporary.size() + 6 &&
               std::from_chars(name.data(), name.data() + digits, frame).ec == std::errc() &&
               mayWrite(frame);
    });
    // Only names of the form PendingFile gives ("<name>.tmp-" and six letters or digits), and the
    // journal's own temporary of earlier versions ("<journal>.tmp"): a manifest a journal names
    // is no licence to remove anything else.
    const auto temporaryOf = [](std::string_view name, const std::string& of) {
        if (!name.starts_with(of + ".tmp-") ||
            name.size() != of.size() + outputs::kTemporarySuffixLength) {
            return false;
        }
        name.remove_prefix(of.size() + 5);
        return name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") ==
               std::string_view::npos;
    };
    std::vector<std::string> files = manifests;
    files.push_back(journal);
    for (const std::string& file : files) {
        if (!file.empty()) {
            const std::string own = fs::path(file).filename().string();
            removeBeside(file, [&](std::string_view name) {
                return temporaryOf(name, own) || (&file == &files.back() && name == own + ".tmp");
            });
        }
    }
}

// The line that refuses a run whose names would not all fit the file system, before anything is
// written: a name the file system cannot take fails only when it is made, and the journal's and
// the temporaries' names are longer than the images', so a stem whose images fit could otherwise
// leave an image and fail at its journal. Empty when every name fits, or when the folder cannot
// be asked (it is missing: the first image then names the failure).
std::string stemTooLong(const std::string& stem, std::size_t formatLength,
                        std::int64_t largestFrame) {
    namespace fs = std::filesystem;
    const fs::path path(stem);
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (longest <= 0) {
        return {};
    }
    const std::size_t last = path.filename().string().size();
    const std::size_t suffix = outputs::LongestRunSuffix(formatLength, largestFrame);
    const auto room = static_cast<std::size_t>(longest);
    if (last + suffix <= room) {
        return {};
    }
    const std::size_t over = last + suffix - room;
    return "the name stem " + PrintableText(stem) + " is " + std::to_string(over) +
           (over == 1 ? " byte" : " bytes") +
           " too long: the names the run writes (its images, journal and temporaries) add up to " +
           std::to_string(suffix) + " bytes to its last part (" + std::to_string(last) +
           "), and this file system takes names of at most " + std::to_string(room) +
           "; nothing was written";
}

}  // namespace

int runBatch(const BatchOptions& options, std::ostream& out, std::ostream& err) {
    ExtractSettings& job = EnsureExtractSettings();
    const std::string jobName = PrintableText(options.jobFile);
    std::vector<RefusedValue> refused;
    if (!job.ReadExtractSettings(options.jobFile, out, &refused)) {
        out.flush();
        err << "kadrillo: cannot read the job file " << jobName << '\n';
        return kExitJobUnreadable;
    }
    if (options.dryRun) {
        printJobRecord(job, out);
    }
    // A refused path or list is not run without: the default in its place would read or write
    // other files than the job names (images beside the video, every frame for a list). The job
    // ends as one whose list cannot be read does, before anything is opened or written.
    if (!refused.empty()) {
        (options.dryRun ? out : err) << (options.dryRun ? "error: " : "kadrillo: ")
                                     << RefusedValueLine(jobName, refused) << '\n';
        return kExitJobUnreadable;
    }
    if (!job.fileIn) {
        err << "kadrillo: " << jobName << " names no video (FILE_IN)\n";
        return options.dryRun ? kExitOk : kExitJobInvalid;
    }
    if (!options.dryRun && !job.isBatch()) {
        err << "kadrillo: " << jobName << " is not a batch job (it needs MODE 1)\n";
        return kExitJobInvalid;
    }
    // The keys that pick frames, and the list a job names: a contradiction or a list that cannot
    // be read stops the job before the video is opened, as a job file that cannot be read does.
    processing::BatchList list;
    std::string listBytes;
    {
        std::string failure = processing::ConflictingKeys(job);
        if (!failure.empty()) {
            failure = jobName + ": " + failure;
        } else {
            ReadJobList(job, list, listBytes, failure);
        }
        if (!failure.empty()) {
            (options.dryRun ? out : err)
                << (options.dryRun ? "error: " : "kadrillo: ") << failure << '\n';
            return kExitJobUnreadable;
        }
    }
    // The manifest replaces the file of its name when the run ends well: one of the job's own
    // files there (its video, the job file, its list, an image it writes, its journal) would be
    // lost to CSV text. Refused as a wrong command line, before anything is read or written.
    if (!options.dryRun && !options.manifest.empty()) {
        JobOwnFiles own;
        own.jobFile = options.jobFile;
        own.video = *job.fileIn;
        if (job.frameList || job.timeList) {
            own.listKey = job.frameList ? "FRAME_LIST" : "TIME_LIST";
            own.list = job.frameList ? *job.frameList : *job.timeList;
        }
        own.stem = job.outFilename.empty() ? *job.fileIn : job.outFilename;
        own.format = job.outFormat;
        own.journal = outputs::JournalPath(own.stem, options.jobFile);
        if (const auto clash = ManifestClash(options.manifest, own)) {
            err << "kadrillo: the manifest " << PrintableText(options.manifest) << " is " << *clash
                << "; name another file for --manifest\n";
            return kExitUsage;
        }
    }
    const bool listJob = job.frameList || job.timeList;
    if (listJob && list.entries.empty() && !options.dryRun) {
        out << "The " << (job.frameList ? "FRAME_LIST" : "TIME_LIST") << " file "
            << PrintableText(job.frameList ? *job.frameList : *job.timeList)
            << " names no frame; nothing written.\n";
        return kExitOk;
    }

    // The journal: each file the run completes, so that a run stopped on the way can go on. Its
    // lock is the job's: taken before the run touches anything, held to its end.
    const std::string stem = job.outFilename.empty() ? *job.fileIn : job.outFilename;
    if (!options.dryRun) {
        // The largest frame the job may write, as far as the job says: its list's, its
        // LAST_FRAME, else any (a frame's number has at most ten digits).
        std::int64_t largest = std::numeric_limits<std::int32_t>::max();
        if (job.frameList) {
            largest = 0;
            for (const processing::BatchListEntry& e : list.entries) {
                largest = std::max(largest, e.value);
            }
            largest = std::min<std::int64_t>(largest, std::numeric_limits<std::int32_t>::max());
        } else if (!job.timeList && job.lastFrame) {
            largest = *job.lastFrame;
        }
        if (const std::string line = stemTooLong(stem, job.outFormat.size(), largest);
            !line.empty()) {
            err << "kadrillo: " << line << '\n';
            return kExitOutputFailed;
        }
    }
    std::unique_ptr<outputs::RunJournal> journal;
    Written carried;
    std::vector<outputs::JournalEntry> kept;
    // A resumed run of picked frames: the earlier run's entries, judged once the video is open and
    // the job's frames are known (nothing is written before that).
    std::optional<std::vector<outputs::JournalEntry>> journalled;
    std::int64_t resumeAfter = -1;  // a resumed run of chosen frames: the last frame kept
    const auto nameOf = [&](std::int64_t frame) {
        return outputs::SequenceFileName(stem, static_cast<std::int32_t>(frame), job.outFormat);
    };
    if (!options.dryRun) {
        const std::uint64_t identity = jobIdentity(options.jobFile, *job.fileIn, listBytes);
        std::error_code ec;
        const std::string jobPath =
            std::filesystem::absolute(options.jobFile, ec).lexically_normal().string();
        std::string manifestPath;
        if (!options.manifest.empty()) {
            manifestPath =
                std::filesystem::absolute(options.manifest, ec).lexically_normal().string();
            if (ec) {
                manifestPath = options.manifest;
            }
        }
        journal = std::make_unique<outputs::RunJournal>(
            outputs::JournalPath(stem, options.jobFile),
            PrintableText(jobPath.empty() ? options.jobFile : jobPath), identity,
            PrintableText(manifestPath));
        const std::string journalName = PrintableText(journal->path());
        const outputs::JournalLock held = journal->lock();
        switch (held.status) {
            case outputs::JournalLock::Status::Held:
            case outputs::JournalLock::Status::Unavailable:  // the first file fails, named
                break;
            case outputs::JournalLock::Status::Busy:
                err << "kadrillo: another run of this job is under way"
                    << (held.holder > 0 ? " (process " + std::to_string(held.holder) + ")"
                                        : std::string())
                    << ": it holds the journal " << journalName << "; " << jobName
                    << " is left to it\n";
                return kExitJobBusy;
            case outputs::JournalLock::Status::NotRegular:
                err << "kadrillo: the journal's name " << journalName << " holds " << held.what
                    << ", not a regular file; remove it to run " << jobName << '\n';
                return kExitJobInvalid;
            case outputs::JournalLock::Status::Failed:
                err << "kadrillo: cannot open the journal " << journalName << ": "
                    << PrintableText(held.error) << '\n';
                return kExitOutputFailed;
        }
        const outputs::JournalContents found = journal->read();
        using Status = outputs::JournalContents::Status;
        if (options.resume) {
            // A journal of an earlier version lists its files with rows that lack the manifest's
            // later columns, or without their hashes: taken, the resumed run's manifest would not
            // be one run's, or a file changed since would pass for the run's. It is refused like
            // another job's, and the run keeps nothing it cannot vouch for.
            if (found.status == Status::OtherJob || found.status == Status::Unreadable ||
                found.status == Status::OlderVersion) {
                err << "kadrillo: the journal " << journalName
                    << (found.status == Status::OtherJob
                            ? " was written by another job or for another version of the video (" +
                                  PrintableText(found.job) + ")"
                        : found.status == Status::OlderVersion && found.version == 1
                            ? " was written by an earlier version of kadrillo, whose manifest "
                              "rows lack the frames' timestamps"
                        : found.status == Status::OlderVersion
                            ? " was written by an earlier version of kadrillo, which kept no "
                              "hash of the files' bytes"
                            : " cannot be read")
                    << "; remove it to run " << jobName << " from its start\n";
                return kExitJobInvalid;
            }
        }
        const std::int64_t step = job.numSkip == 0 ? 1 : std::llabs(job.numSkip);
        const std::int64_t last = job.lastFrame.value_or(std::numeric_limits<std::int32_t>::max());
        // A FRAME_LIST job's files are its list's frames; any other's lie in its range.
        std::vector<std::int64_t> listed;
        if (job.frameList) {
            for (const processing::BatchListEntry& e : list.entries) {
                listed.push_back(e.value);
            }
            std::sort(listed.begin(), listed.end());
        }
        // Every run, resumed or not: what a killed run of this job left.
        removeLeftovers(
            stem, job.outFormat,
            [&](std::int64_t frame) {
                return job.frameList ? std::binary_search(listed.begin(), listed.end(), frame)
                                     : frame >= job.firstFrame && frame <= last;
            },
            {options.manifest, found.manifest}, journal->path());
        if (options.resume && found.status == Status::Ok && job.picksFrames()) {
            journalled = found.entries;
        } else if (options.resume && found.status == Status::Ok) {
            // Each file the job's next frame, from its first on: FIRST_FRAME's phase of the step.
            std::int64_t first = job.firstFrame;
            if (first < 0) {
                first += (-first + step - 1) / step * step;
            }
            kept = found.entries;
            kept.resize(outputs::KeptEntries(
                found.entries,
                [&](std::int64_t previous) -> std::optional<std::int64_t> {
                    const std::int64_t next = previous < 0 ? first : previous + step;
                    return next <= last ? std::optional(next) : std::nullopt;
                },
                nameOf, outputs::FileFactsOf, outputs::HashOfFile));
            if (!kept.empty()) {
                carried = {static_cast<std::int64_t>(kept.size()), kept.back().frame};
                // Goes on at the job's next frame after the last one kept; the step's phase is
                // kept, since that frame is the job's own.
                job.firstFrame = static_cast<std::int32_t>(std::min<std::int64_t>(
                    kept.back().frame + step, std::numeric_limits<std::int32_t>::max()));
            }
            if (!journal->start(kept)) {
                err << "kadrillo: " << PrintableText(journal->error()) << '\n';
                return kExitOutputFailed;
            }
        }
        // A run with a manifest names it in its journal before the manifest's temporary file is
        // made, so that a run after a kill finds that file (the entries of a resumed run of picked
        // frames stay until they are judged).
        if (!options.manifest.empty() && !journal->isStarted() &&
            !journal->start(journalled.value_or(std::vector<outputs::JournalEntry>{}))) {
            err << "kadrillo: " << PrintableText(journal->error()) << '\n';
            return kExitOutputFailed;
        }
    }

    // SIGINT, SIGTERM and SIGHUP end the run cleanly: no more frames are queued, those queued are
    // finished, the journal is put on the disk, and one line says how to go on. A second signal
    // ends it at once, with whole files only. Set up before the document starts any thread.
    HeadlessView view;
    std::atomic<int> stopSignal{0};
    std::atomic<CTesselDoc*> signalledDoc{nullptr};  // set while the document exists
    std::optional<SignalWatch> signals;
    if (!options.dryRun && !options.endProcess) {
        signals.emplace(
            [&](int signal) {
                stopSignal.store(signal);
                view.interrupt();
            },
            [&](int signal) {
                if (CTesselDoc* d = signalledDoc.load()) {
                    d->AbandonWrites();
                }
                std::fflush(stdout);
                std::_Exit(ExitCodeForSignal(signal));
            });
    }

    ConsolePrompter prompter(out, err);
    prompter.keepErrors = options.dryRun;
    std::atomic<int> endCode{-1};  // the code a run that ended in-process was given first
    // The control carries the job's deep pixels (CTesselDoc::BuildGraph fills it in). The frame
    // cache serves a window's steps back; a headless run only its jumps, and while the encoders
    // hold the streaming thread back it would ready spare frames in the idle moments. Its bytes
    // are held to a quarter of the budget, so that large frames stay within the budget's terms.
    const std::size_t memory =
        options.memoryBytes > 0 ? options.memoryBytes : outputs::DefaultMemoryBudget();
    const auto cacheBytes = static_cast<std::int64_t>(memory / 4);
    CTesselDoc doc(
        &view, &prompter,
        [&options, cacheBytes](const std::string& path, const decode::OpenControl& control) {
            decode::GraphOptions graph;
            graph.open = control;
            graph.onDecoded = options.onDecoded;
            graph.cacheBudget = cacheBytes;
            return decode::openMediaGraph(path, graph);
        });
    if (options.encoders > 0 || options.memoryBytes > 0) {
        doc.SetEncoders(options.encoders, options.memoryBytes);
    }
    signalledDoc.store(&doc);
    struct Forget {
        std::atomic<CTesselDoc*>& doc;
        ~Forget() { doc.store(nullptr); }
    } forget{signalledDoc};
    std::unique_ptr<outputs::FrameManifest> manifest;
    if (!options.dryRun && !options.manifest.empty()) {
        manifest = std::make_unique<outputs::FrameManifest>(
            options.manifest, options.manifestSafe ? outputs::ManifestCells::Spreadsheet
                                                   : outputs::ManifestCells::AsData);
        for (const outputs::JournalEntry& e : kept) {
            manifest->addRow(e.manifestRow);
        }
        if (!manifest->isOpen()) {
            err << "kadrillo: " << PrintableText(manifest->error()) << '\n';
            return kExitOutputFailed;
        }
    }
    // The frames a job that picks them writes: planned once the video is open, before the run
    // (so before an encoder calls the handler below with a file of one of them).
    processing::BatchTargets targets;
    // The manifest's rows come from the encoders' threads; a failure, on any thread, discards it.
    std::mutex manifestMutex;
    bool manifestGone = false;  // guarded by manifestMutex
    const auto discardManifest = [&] {
        std::lock_guard<std::mutex> lock(manifestMutex);
        if (manifest && !manifestGone) {
            manifest->discard();  // a manifest is there only for a run that ended well
        }
        manifestGone = true;
    };
    if (journal) {
        doc.onBatchFileWritten = [&](const outputs::ImageFile& f) {
            outputs::ManifestFrame frame;
            frame.frame = f.frameIndex;
            frame.seconds = f.sampleTime;
            frame.fileName = f.fileName;
            frame.pts = f.pts;
            frame.timeBaseNum = f.timeBaseNum;
            frame.timeBaseDen = f.timeBaseDen;
            frame.key = f.key;
            frame.type = f.pictureType;
            frame.asked = f.askedTime;
            if (frame.asked.empty() && !targets.asked.empty()) {
                // The times of the list that named this frame, as the list wrote them.
                const auto at =
                    std::lower_bound(targets.frames.begin(), targets.frames.end(), f.frameIndex);
                if (at != targets.frames.end() && *at == f.frameIndex) {
                    frame.asked =
                        targets.asked[static_cast<std::size_t>(at - targets.frames.begin())];
                }
            }
            const std::string row = outputs::ManifestRow(frame);
            std::string manifestFailure;
            {
                // Not while a failure on another thread discards the manifest.
                std::lock_guard<std::mutex> lock(manifestMutex);
                if (manifest && !manifestGone && !manifest->addRow(row)) {
                    manifestFailure = manifest->error();
                }
            }
            if (!manifestFailure.empty()) {
                prompter.showMessage(manifestFailure, MessageKind::Error);
            }
            if (!journal->add(f.bytes, f.contentHash, row)) {
                prompter.showMessage(journal->error(), MessageKind::Error);
            }
        };
    }
    // One way out at a time: the end of the range (streaming thread), a failure (an encoder), a
    // signal and the end of the video (this thread). Whoever comes first ends the process; the
    // others wait here until it has. Taken after the prompter's mutex where both are taken.
    std::mutex ending;
    // A failure ends the run once the files being written are whole; the manifest goes too, and
    // the journal stays, on the disk, for a resumed run.
    prompter.beforeFailing = [&] {
        ending.lock();  // held until the process ends
        doc.AbandonWrites();
        discardManifest();
        if (journal) {
            journal->sync();
            journal->removeIfEmpty();
        }
    };
    // The run ends here, or (in-process) at the next report with the first code given. Whoever
    // calls it holds `ending`; in-process it is given back, since the process goes on.
    prompter.endProcess = [&](int code) {
        if (!options.endProcess) {
            std::_Exit(code);
        }
        int none = -1;
        endCode.compare_exchange_strong(none, code);
        ending.unlock();
        options.endProcess(code);
    };
    // A video that changed while it was read ends the run as a failure (exit 4, the journal kept,
    // no manifest): its files are not all frames of one video. Asked at every look at the journal
    // and before the run is called done; said once. False when it changed.
    std::atomic<bool> changeTold{false};
    const auto videoUnchanged = [&] {
        if (endCode.load() >= 0) {
            return true;  // in-process, the run has ended already
        }
        if (const std::string change = doc.SourceChange(); !change.empty()) {
            if (!changeTold.exchange(true)) {
                prompter.showMessage(change, MessageKind::Error);
            }
            return false;
        }
        return !changeTold.load();
    };
    const bool picked = job.picksFrames();
    const auto beyondLine = [&] {
        return processing::BeyondLine(targets, doc.FrameCount(), doc.Duration());
    };
    // The end of the range: every file is written (the document waits for them first).
    doc.exitProcess = [&](int code) {
        if (endCode.load() >= 0) {
            return;  // in-process, every frame past the range comes here
        }
        if (code == kExitOk && !videoUnchanged()) {
            return;  // ended as a failure
        }
        if (picked && code == kExitOk) {
            // The last target is behind the run, and every file is written.
            if (const std::string beyond = beyondLine(); !beyond.empty()) {
                prompter.showMessage(beyond, MessageKind::Info);
            }
            prompter.showMessage(pickedEndReport(job, written(carried, doc)), MessageKind::Info);
        }
        ending.lock();  // held until the process ends (given back in-process by endProcess)
        if (code != kExitOk) {
            discardManifest();
        } else if (manifest && !manifest->commit()) {
            err << "kadrillo: " << PrintableText(manifest->error()) << '\n';
            code = kExitOutputFailed;
        }
        if (journal && code == kExitOk) {
            journal->finish();
        }
        std::fflush(stdout);
        std::fflush(stderr);
        out.flush();
        err.flush();
        prompter.endProcess(code);
    };
    // A dry run reads, opens and prints: whatever the timing, the frame the video stands on once
    // opened is not taken for the job's first file.
    doc.SetDryRun(options.dryRun);
    doc.SetPathName(*job.fileIn);
    doc.PrepareVideo();
    if (doc.State() != processing::STATE_PAUSED) {
        std::string message;
        {
            std::lock_guard<std::mutex> lock(prompter.mutex_);
            message = prompter.lastError;
        }
        if (options.dryRun) {
            // The record's last line: the one message of the failure, naming the file.
            out << "error: " << decode::oneLineMessage(message) << '\n';
        }
        return kExitVideoUnusable;
    }
    if (const std::int64_t zeros = doc.StreamFacts().zerosFrom; zeros >= 0) {
        // A zero-filled tail (a sparse file grown with truncate): read no further than the
        // stretch that tells it, said once.
        std::lock_guard<std::mutex> lock(prompter.mutex_);
        err << "kadrillo: warning: " << PrintableText(*job.fileIn) << " holds only zeros from byte "
            << zeros << " on, no packet; it is read as ending there\n";
        err.flush();
    }
    // The frames the job writes, against the video's frame index.
    // Where the frames' timestamps show B-frames reordered (a packet after its frame's place), they
    // are presentation times and the index's key frames are exact; otherwise a key frame may be
    // shown a few frames after its packet's number, and a KEY_FRAMES run looks there too.
    const decode::FrameIndex* frameIndex = doc.GraphFrameIndex();
    const std::int64_t keyReach =
        frameIndex && decode::sparseCosts(*frameIndex).reorder > 0 ? 0 : processing::kKeyFrameReach;
    targets = processing::PlanBatchTargets(job, list, doc.FrameCount(), doc.FrameTimes(),
                                           doc.Duration(), doc.KeyFrames(), resumeAfter, keyReach);
    if (journalled) {
        // A resumed run of picked frames keeps the earlier run's files while each is the job's
        // next target. A run of key frames that writes only those its decoder flags writes some
        // of its targets: each file one of them, after the one before.
        const std::vector<std::int64_t>& all = targets.frames;
        const bool subset =
            targets.source == processing::TargetSource::KeyFrames && targets.keyReach > 0;
        const auto isTarget = [&](std::int64_t f) {
            return std::binary_search(all.begin(), all.end(), f);
        };
        kept = *journalled;
        kept.resize(outputs::KeptEntries(
            *journalled,
            [&](std::int64_t previous) -> std::optional<std::int64_t> {
                if (subset) {
                    for (const outputs::JournalEntry& e : *journalled) {
                        if (e.frame > previous) {
                            return isTarget(e.frame) ? std::optional(e.frame) : std::nullopt;
                        }
                    }
                }
                const auto next = std::upper_bound(all.begin(), all.end(), previous);
                return next == all.end() ? std::nullopt : std::optional(*next);
            },
            nameOf, outputs::FileFactsOf, outputs::HashOfFile));
        if (!kept.empty()) {
            carried = {static_cast<std::int64_t>(kept.size()), kept.back().frame};
            resumeAfter = kept.back().frame;  // goes on at the next target after it
            targets = processing::PlanBatchTargets(job, list, doc.FrameCount(), doc.FrameTimes(),
                                                   doc.Duration(), doc.KeyFrames(), resumeAfter,
                                                   keyReach);
        }
        if (!journal->start(kept)) {
            err << "kadrillo: " << PrintableText(journal->error()) << '\n';
            return kExitOutputFailed;
        }
        if (manifest) {
            for (const outputs::JournalEntry& e : kept) {
                manifest->addRow(e.manifestRow);
            }
        }
    }
    if (options.dryRun) {
        printMeasures(doc, out);
        // What the job asks for, for a job that picks its frames (a job of every frame of its
        // range prints its measures only, as it always has): the targets, what the graph decodes
        // for them, and what lies beyond the video.
        if (targets.picked()) {
            out << processing::TargetsLine(targets, job.numSkip) << '\n';
            if (const decode::FrameIndex* index = doc.GraphFrameIndex()) {
                out << "decodes: " << decode::PlannedDecodes(*index, targets.frames) << " of "
                    << index->frameCount() << '\n';
            }
            if (const std::string beyond =
                    processing::BeyondLine(targets, doc.FrameCount(), doc.Duration());
                !beyond.empty()) {
                out << "beyond: " << beyond << '\n';
            }
        }
        return kExitOk;
    }
    // Chosen frames go to the graph as targets; a job of every frame of its range, and a step job
    // whose range holds no frame of the video, run frame by frame as they always have.
    const bool targetRun = picked || !targets.frames.empty();
    // The run of a list or of key frames ends at its last target; a step job's, where its range
    // ends inside the video, as at the first frame past its range.
    const bool endsAtLast = picked || (job.lastFrame && *job.lastFrame < doc.FrameCount() - 1);

    if (doc.StreamFacts().truncated) {
        // A cut file (an interrupted download or copy) runs with the frames it holds; the user is
        // told once that the video goes on past them.
        std::lock_guard<std::mutex> lock(prompter.mutex_);
        err << "kadrillo: warning: " << PrintableText(*job.fileIn) << " is cut short; it holds "
            << doc.FrameCount() << " frames (0 to " << doc.FrameCount() - 1 << ")\n";
        err.flush();
    }
    {
        // The open writes nothing (its cue is not one of the run's frames), but a failure that
        // the open printed ends the run here all the same.
        doc.WaitForWrites();
        std::lock_guard<std::mutex> lock(prompter.mutex_);
        if (!prompter.lastError.empty()) {
            return kExitOutputFailed;
        }
        prompter.failOnError = true;
    }

    // Stopped by a signal: what is queued is finished and journalled, nothing more is queued.
    const auto stopOnSignal = [&](int signal) {
        doc.StopWriting();
        doc.WaitForWrites();     // a failure among them ends the run from its thread
        prompter.mutex_.lock();  // held until the process ends
        ending.lock();           // likewise
        discardManifest();
        if (journal) {
            journal->sync();
            journal->removeIfEmpty();
        }
        const Written w = written(carried, doc);
        if (prompter.progressShown) {
            err << '\n';
        }
        err << "kadrillo: stopped by "
            << (signal == SIGINT   ? "SIGINT"
                : signal == SIGHUP ? "SIGHUP"
                                   : "SIGTERM")
            << " with " << w.count << " frames written"
            << (w.count > 0 ? ", the last frame " + std::to_string(w.lastFrame) : std::string())
            << "; kadrillo --batch --resume " << jobName << " goes on from there\n";
        out.flush();
        err.flush();
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(ExitCodeForSignal(signal));
    };

    if (targetRun && targets.frames.empty()) {
        // Nothing to write here (every frame asked for lies beyond the video, or a resumed run
        // kept them all): the run ends at once, as at its last target.
        doc.exitProcess(kExitOk);
        return endCode.load() >= 0 ? endCode.load() : kExitOk;
    }
    // Key frames found by their packets: of the frames looked at, only those the decoder flags are
    // written, and a frame among them that does not come is no key frame that was lost.
    const bool keyFlagsOnly =
        targets.source == processing::TargetSource::KeyFrames && targets.keyReach > 0;
    if (targetRun) {
        doc.SetBatchTargets(std::make_shared<const std::vector<std::int64_t>>(targets.frames),
                            endsAtLast, keyFlagsOnly);
    }
    const std::int64_t first = targetRun ? targets.frames.front() : job.firstFrame;
    const std::int64_t last =
        targetRun ? targets.frames.back() : job.lastFrame.value_or(doc.FrameCount() - 1);
    ProgressLine progress(err, prompter.mutex_, prompter.progressShown, first, last);
    doc.OnAnalysisStart();  // the command stands for the user's Start: seek to FIRST_FRAME, run
    while (true) {
        if (const int signal = stopSignal.load()) {
            stopOnSignal(signal);
        }
        if (journal) {
            journal->syncIfDue();
        }
        videoUnchanged();
        if (!options.quiet) {
            doc.SignalFrameEvent();  // a progress tick lets one frame number through
        }
        std::uint64_t report = view.waitForReport(std::chrono::milliseconds(200));
        std::int32_t frame = 0;
        if (!options.quiet && view.lastFrame(frame)) {
            progress.update(frame);
        }
        if (report != 0) {
            doc.OnAnalysisFinished(report);
            if (doc.State() == processing::STATE_PAUSED) {
                doc.WaitForWrites();  // a failure among them ends the run from its thread
                videoUnchanged();     // a change ends it here
                if (const int code = endCode.load(); code >= 0) {
                    return code;
                }
                if (targetRun && endsAtLast && !keyFlagsOnly) {
                    // The video ended before the last target: those it never gave cannot be
                    // decoded (a range job names them when a later frame comes).
                    if (const std::vector<std::int64_t> left = doc.BatchTargetsLeft();
                        !left.empty()) {
                        processing::BatchCursor::Arrival missed;
                        missed.missed = static_cast<std::int64_t>(left.size());
                        missed.missedFirst = left.front();
                        missed.missedLast = left.back();
                        prompter.showMessage(processing::MissedTargetsText(missed, listJob),
                                             MessageKind::Info);
                    }
                }
                std::lock_guard<std::mutex> lock(prompter.mutex_);
                std::lock_guard<std::mutex> end(ending);
                if (manifest && !manifest->commit()) {
                    err << "kadrillo: " << PrintableText(manifest->error()) << '\n';
                    return kExitOutputFailed;
                }
                if (journal) {
                    journal->finish();
                }
                if (prompter.progressShown) {
                    err << '\n';
                }
                if (picked) {
                    if (const std::string beyond = beyondLine(); !beyond.empty()) {
                        out << beyond << '\n';
                    }
                    out << pickedEndReport(job, written(carried, doc)) << '\n';
                } else if (targetRun && endsAtLast) {
                    out << "Finished processing frames specified in the Extract txt file. "
                           "Shutting down!\n";
                } else {
                    out << endReport(job, doc, written(carried, doc), targetRun) << '\n';
                }
                out.flush();
                return kExitOk;
            }
        }
    }
}

}  // namespace kadrillo::app
