#include "app/batch_run.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>

#include "app/dry_run.h"
#include "decode/media_graph.h"
#include "outputs/frame_manifest.h"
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

    // Main thread: waits up to `timeout` for a report; returns it, or 0 for none.
    std::uint64_t waitForReport(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, timeout, [&] { return !finished_.empty(); });
        if (finished_.empty()) {
            return 0;
        }
        std::uint64_t run = finished_.front();
        finished_.pop_front();
        return run;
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

// Messages of the run: reports on standard output, failures on standard error. A failure while
// frames are written ends the run at once with kExitOutputFailed; files already written are
// complete (each is renamed into place only when whole).
class ConsolePrompter : public processing::Prompter {
  public:
    ConsolePrompter(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
    void showMessage(const std::string& text, MessageKind kind) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kind == MessageKind::Error) {
            if (progressShown) {
                err_ << '\n';
            }
            err_ << "kadrillo: " << printableLines(text) << '\n';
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

// Progress on standard error: a bar redrawn in place on a terminal, a line every few seconds
// otherwise.
class Progress {
  public:
    Progress(std::ostream& err, ConsolePrompter& prompter, std::int64_t first, std::int64_t last)
        : err_(err), prompter_(prompter), first_(first), last_(last), tty_(isatty(2) != 0) {}

    void update(std::int64_t frame) {
        auto now = std::chrono::steady_clock::now();
        if (!started_) {
            started_ = true;
            start_ = now;
            lastLine_ = now - std::chrono::seconds(60);
        }
        if (!tty_ && now - lastLine_ < std::chrono::seconds(5)) {
            return;
        }
        lastLine_ = now;
        double seconds = std::chrono::duration<double>(now - start_).count();
        std::int64_t done = frame - first_ + 1;
        std::int64_t total = last_ - first_ + 1;
        double fps = seconds > 0 && done > 0 ? done / seconds : 0;
        double left = fps > 0 && total > done ? (total - done) / fps : 0;
        char line[160];
        int width = 30;
        int filled =
            total > 0 ? static_cast<int>(width * std::min<double>(1.0, double(done) / total)) : 0;
        if (filled < 0) {
            filled = 0;
        }
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(static_cast<std::size_t>(width), '.');
        std::snprintf(line, sizeof line, "[%s] frame %lld of %lld..%lld, %.1f fps, %d:%02d left",
                      bar.c_str(), static_cast<long long>(frame), static_cast<long long>(first_),
                      static_cast<long long>(last_), fps, static_cast<int>(left) / 60,
                      static_cast<int>(left) % 60);
        std::lock_guard<std::mutex> lock(prompter_.mutex_);
        if (tty_) {
            err_ << '\r' << line << "\x1b[K";
            prompter_.progressShown = true;
        } else {
            err_ << line << '\n';
        }
        err_.flush();
    }

  private:
    std::ostream& err_;
    ConsolePrompter& prompter_;
    std::int64_t first_, last_;
    bool tty_;
    bool started_ = false;
    std::chrono::steady_clock::time_point start_, lastLine_;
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
        << "codec: " << facts.codec << '\n';
}

// The report of a run that reached the end of the video. "before frame N" only where frame N
// was asked for (LAST_FRAME) and never came; otherwise what was written, and the last of it.
std::string endReport(const ExtractSettings& job, const CTesselDoc& doc) {
    const std::int64_t written = doc.BatchFramesWritten();
    if (job.lastFrame && *job.lastFrame > doc.CurrentFrame()) {
        return "The video ended before frame " + std::to_string(*job.lastFrame) + "; " +
               std::to_string(written) + " frames written.";
    }
    std::string text = "The video ended; " + std::to_string(written) + " frames written";
    if (written > 0) {
        text += ", the last frame " + std::to_string(doc.LastBatchFrameWritten());
    }
    return text + ".";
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

    HeadlessView view;
    ConsolePrompter prompter(out, err);
    std::atomic<int> endCode{-1};  // the code a run that ended in-process was given first
    CTesselDoc doc(&view, &prompter, decode::openMediaGraph);
    if (options.encoders > 0) {
        doc.SetEncoderWorkers(options.encoders);
    }
    std::unique_ptr<outputs::FrameManifest> manifest;
    if (!options.dryRun && !options.manifest.empty()) {
        manifest = std::make_unique<outputs::FrameManifest>(options.manifest);
        if (!manifest->isOpen()) {
            err << "kadrillo: " << PrintableText(manifest->error()) << '\n';
            return kExitOutputFailed;
        }
        doc.onBatchFileWritten = [&](std::int64_t index, double seconds, const std::string& file) {
            if (!manifest->add(index, seconds, file)) {
                prompter.showMessage(manifest->error(), MessageKind::Error);
            }
        };
    }
    // A failure ends the run once the files being written are whole; the manifest goes too.
    prompter.beforeFailing = [&] {
        doc.AbandonWrites();
        if (manifest) {
            manifest->discard();
        }
    };
    // The run ends here, or (in-process) at the next report with the first code given.
    prompter.endProcess = [&](int code) {
        if (!options.endProcess) {
            std::_Exit(code);
        }
        int none = -1;
        endCode.compare_exchange_strong(none, code);
        options.endProcess(code);
    };
    // The end of the range: every file is written (the document waits for them first).
    doc.exitProcess = [&](int code) {
        if (endCode.load() >= 0) {
            return;  // in-process, every frame past the range comes here
        }
        if (manifest && !manifest->commit()) {
            err << "kadrillo: " << PrintableText(manifest->error()) << '\n';
            code = kExitOutputFailed;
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
            // The first line of the build's message is the short form.
            out << "error: " << PrintableText(message.substr(0, message.find('\n'))) << '\n';
        }
        return kExitVideoUnusable;
    }
    if (options.dryRun) {
        printMeasures(doc, out);
        return kExitOk;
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

    const std::int64_t last = job.lastFrame.value_or(doc.FrameCount() - 1);
    Progress progress(err, prompter, job.firstFrame, last);
    doc.OnAnalysisStart();  // the command stands for the user's Start: seek to FIRST_FRAME, run
    while (true) {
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
                if (manifest && !manifest->commit()) {
                    err << "kadrillo: " << PrintableText(manifest->error()) << '\n';
                    return kExitOutputFailed;
                }
                std::lock_guard<std::mutex> lock(prompter.mutex_);
                if (prompter.progressShown) {
                    err << '\n';
                }
                out << endReport(job, doc) << '\n';
                out.flush();
                return kExitOk;
            }
        }
    }
}

}  // namespace kadrillo::app
