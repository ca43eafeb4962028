#include "app/batch_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "app/progress_line.h"
#include "app/signal_watch.h"
#include "decode/failure_text.h"
#include "decode/frame_index.h"
#include "decode/media_graph.h"
#include "decode/sparse_plan.h"
#include "outputs/encoder_pool.h"
#include "outputs/frame_manifest.h"
#include "outputs/image_sequence.h"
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

// Removes what a run that was killed outright can leave: the temporary files of images of the
// job ("<stem>_NNNNNN.<format>.tmp-XXXXXX"), of its manifest and of its journal. Nothing else.
void removeLeftovers(const std::string& stem, const std::string& format,
                     const std::string& manifest, const std::string& journal) {
    namespace fs = std::filesystem;
    // Removes the regular files in `file`'s folder whose names `leftover` picks.
    const auto removeBeside = [](const fs::path& file,
                                 const std::function<bool(std::string_view)>& leftover) {
        std::error_code ec;
        const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (leftover(e.path().filename().string()) && e.is_regular_file(ec)) {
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
        return digits >= 6 && digits != std::string_view::npos &&
               name.substr(digits, temporary.size()) == temporary &&
               name.size() == digits + temporary.size() + 6;
    });
    for (const std::string& file : {manifest, journal}) {
        if (!file.empty()) {
            const std::string prefix = fs::path(file).filename().string() + ".tmp";
            removeBeside(file, [&](std::string_view name) { return name.starts_with(prefix); });
        }
    }
}

}  // namespace

int runBatch(const BatchOptions& options, std::ostream& out, std::ostream& err) {
    ExtractSettings& job = EnsureExtractSettings();
    const std::string jobName = PrintableText(options.jobFile);
    if (!job.ReadExtractSettings(options.jobFile, out)) {
        out.flush();
        err << "kadrillo: cannot read the job file " << jobName << '\n';
        return kExitJobUnreadable;
    }
    if (options.dryRun) {
        printJobRecord(job, out);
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
    const bool listJob = job.frameList || job.timeList;
    if (listJob && list.entries.empty() && !options.dryRun) {
        out << "The " << (job.frameList ? "FRAME_LIST" : "TIME_LIST") << " file "
            << PrintableText(job.frameList ? *job.frameList : *job.timeList)
            << " names no frame; nothing written.\n";
        return kExitOk;
    }

    // The journal: each file the run completes, so that a run stopped on the way can go on.
    const std::string stem = job.outFilename.empty() ? *job.fileIn : job.outFilename;
    std::unique_ptr<outputs::RunJournal> journal;
    Written carried;
    std::vector<outputs::JournalEntry> kept;
    std::int64_t resumeAfter = -1;  // a resumed run of chosen frames: the last frame kept
    if (!options.dryRun) {
        const std::uint64_t identity = jobIdentity(options.jobFile, *job.fileIn, listBytes);
        std::error_code ec;
        const std::string jobPath =
            std::filesystem::absolute(options.jobFile, ec).lexically_normal().string();
        journal = std::make_unique<outputs::RunJournal>(
            outputs::JournalPath(stem, options.jobFile),
            PrintableText(ec ? options.jobFile : jobPath), identity);
        if (options.resume) {
            const outputs::JournalContents found = outputs::ReadJournal(journal->path(), identity);
            using Status = outputs::JournalContents::Status;
            // A journal of the earlier version lists its files with rows that lack the
            // manifest's later columns: taken, the resumed run's manifest would not be one run's.
            // It is refused like another job's, and the run keeps nothing it cannot vouch for.
            if (found.status == Status::OtherJob || found.status == Status::Unreadable ||
                found.status == Status::OlderVersion) {
                err << "kadrillo: the journal " << PrintableText(journal->path())
                    << (found.status == Status::OtherJob
                            ? " was written by another job or for another version of the video (" +
                                  PrintableText(found.job) + ")"
                        : found.status == Status::OlderVersion
                            ? " was written by an earlier version of kadrillo, whose manifest "
                              "rows lack the frames' timestamps"
                            : " cannot be read")
                    << "; remove it to run " << jobName << " from its start\n";
                return kExitJobInvalid;
            }
            removeLeftovers(stem, job.outFormat, options.manifest, journal->path());
            const std::int64_t step = job.numSkip == 0 ? 1 : std::llabs(job.numSkip);
            const std::int64_t last =
                job.lastFrame.value_or(std::numeric_limits<std::int32_t>::max());
            // A FRAME_LIST job's files are its list's frames; a TIME_LIST job's are known only
            // against the video, and its journal is of this very list (the identity holds it).
            std::vector<std::int64_t> listed;
            if (job.frameList) {
                for (const processing::BatchListEntry& e : list.entries) {
                    listed.push_back(e.value);
                }
                std::sort(listed.begin(), listed.end());
            }
            kept = found.entries;
            kept.resize(outputs::KeptEntries(
                found.entries,
                [&](std::int64_t frame) {
                    if (job.frameList) {
                        return std::binary_search(listed.begin(), listed.end(), frame);
                    }
                    if (job.timeList) {
                        return frame >= 0;
                    }
                    const bool inRange = frame >= job.firstFrame && frame >= 0 && frame <= last;
                    return inRange && (job.keyFrames != 0 || (frame - job.firstFrame) % step == 0);
                },
                [&](std::int64_t frame) {
                    return outputs::SequenceFileName(stem, static_cast<std::int32_t>(frame),
                                                     job.outFormat);
                },
                [](const std::string& file) -> std::int64_t {
                    struct stat st {};
                    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
                }));
            if (!kept.empty() && job.picksFrames()) {
                carried = {static_cast<std::int64_t>(kept.size()), kept.back().frame};
                resumeAfter = kept.back().frame;  // goes on at the next target after it
            } else if (!kept.empty()) {
                carried = {static_cast<std::int64_t>(kept.size()), kept.back().frame};
                // Goes on at the job's next frame after the last one kept; the step's phase is
                // kept, since that frame is the job's own.
                job.firstFrame = static_cast<std::int32_t>(std::min<std::int64_t>(
                    kept.back().frame + step, std::numeric_limits<std::int32_t>::max()));
            }
            if (found.status == Status::Ok && !journal->start(kept)) {
                err << "kadrillo: " << PrintableText(journal->error()) << '\n';
                return kExitOutputFailed;
            }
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
    // The control carries the job's deep pixels (CTesselDoc::BuildGraph fills it in).
    CTesselDoc doc(&view, &prompter,
                   [](const std::string& path, const decode::OpenControl& control) {
                       return decode::openMediaGraph(path, control);
                   });
    if (options.encoders > 0) {
        doc.SetEncoderWorkers(options.encoders);
    }
    signalledDoc.store(&doc);
    struct Forget {
        std::atomic<CTesselDoc*>& doc;
        ~Forget() { doc.store(nullptr); }
    } forget{signalledDoc};
    std::unique_ptr<outputs::FrameManifest> manifest;
    if (!options.dryRun && !options.manifest.empty()) {
        manifest = std::make_unique<outputs::FrameManifest>(options.manifest);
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
            const std::string& file = f.fileName;
            if (manifest && !manifest->addRow(row)) {
                prompter.showMessage(manifest->error(), MessageKind::Error);
            }
            struct stat st {};
            const std::uint64_t size =
                ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
            if (!journal->add(size, row)) {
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
        if (manifest) {
            manifest->discard();
        }
        if (journal) {
            journal->sync();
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
    const bool picked = job.picksFrames();
    const auto beyondLine = [&] {
        return processing::BeyondLine(targets, doc.FrameCount(), doc.Duration());
    };
    // The end of the range: every file is written (the document waits for them first).
    doc.exitProcess = [&](int code) {
        if (endCode.load() >= 0) {
            return;  // in-process, every frame past the range comes here
        }
        if (picked && code == kExitOk) {
            // The last target is behind the run, and every file is written.
            if (const std::string beyond = beyondLine(); !beyond.empty()) {
                prompter.showMessage(beyond, MessageKind::Info);
            }
            prompter.showMessage(pickedEndReport(job, written(carried, doc)), MessageKind::Info);
        }
        ending.lock();  // held until the process ends (given back in-process by endProcess)
        if (manifest && !manifest->commit()) {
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
    // The frames the job writes, against the video's frame index.
    // Where the frames' timestamps show B-frames reordered (a packet after its frame's place), they
    // are presentation times and the index's key frames are exact; otherwise a key frame may be
    // shown a few frames after its packet's number, and a KEY_FRAMES run looks there too.
    const decode::FrameIndex* frameIndex = doc.GraphFrameIndex();
    const std::int64_t keyReach =
        frameIndex && decode::sparseCosts(*frameIndex).reorder > 0 ? 0 : processing::kKeyFrameReach;
    targets = processing::PlanBatchTargets(job, list, doc.FrameCount(), doc.FrameTimes(),
                                           doc.Duration(), doc.KeyFrames(), resumeAfter, keyReach);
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
        // The frame the video stands on once opened has passed through the job's rules already;
        // a failure to write it has been printed and ends the run here.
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
        if (manifest) {
            manifest->discard();  // a manifest is there only for a run that ended well
        }
        if (journal) {
            journal->sync();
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
