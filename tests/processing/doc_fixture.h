#pragma once
// A document over a scripted graph, with a view and a prompter that record what they are asked.
// The test's thread plays both the user-interface thread and (through FakeMediaGraph::deliver)
// the streaming thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "decode/fake_media_graph.h"
#include "processing/tessel_doc.h"
#include "settings/extract_settings.h"

namespace kadrillo::processing::test {

class RecordingView : public DocumentView {
  public:
    void setImageFormat(const outputs::BITMAPINFOHEADER& h) override {
        std::lock_guard lock(mutex);
        format = h;
    }
    void clearPicture() override { note("clear"); }
    void repaintAll() override { note("repaint"); }
    void resetDisplay() override { note("reset"); }
    void setSliderRange(std::int32_t maximum) override {
        std::lock_guard lock(mutex);
        sliderMax = maximum;
    }
    void startDisplayTimer(int ms) override {
        std::lock_guard lock(mutex);
        timerMs = ms;
    }
    void postFrameImage(std::unique_ptr<std::uint8_t[]> copy, std::int32_t length) override {
        std::lock_guard lock(mutex);
        EXPECT_NE(copy, nullptr);
        imageLengths.push_back(length);
        lastImage.assign(copy.get(), copy.get() + length);
    }
    void postFrameNumber(std::int32_t index, double) override {
        {
            std::lock_guard lock(mutex);
            shownFrames.push_back(index);
            wake.notify_all();
        }
        if (onFrameNumber) {
            onFrameNumber(index);
        }
    }
    void postAnalysisFinished(std::uint64_t run) override {
        std::lock_guard lock(mutex);
        reports.push_back(run);
        wake.notify_all();
    }
    void postOpenProgress(std::uint64_t open, int percent) override {
        {
            std::lock_guard lock(mutex);
            progress.emplace_back(open, percent);
            wake.notify_all();
        }
        if (onOpenProgress) {
            onOpenProgress(open, percent);
        }
    }
    void postOpenFinished(std::uint64_t open) override {
        std::lock_guard lock(mutex);
        opensEnded.push_back(open);
        wake.notify_all();
    }

    // Waits for the end of open `open` to be posted; false after a minute.
    bool waitOpenEnded(std::uint64_t open) {
        std::unique_lock lock(mutex);
        return wake.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::find(opensEnded.begin(), opensEnded.end(), open) != opensEnded.end();
        });
    }
    // The percentages posted for open `open`, in order.
    std::vector<int> progressOf(std::uint64_t open) {
        std::lock_guard lock(mutex);
        std::vector<int> out;
        for (const auto& [id, percent] : progress) {
            if (id == open) {
                out.push_back(percent);
            }
        }
        return out;
    }

    // Waits for the next waiter report; fails the test after a few seconds.
    std::uint64_t nextReport() {
        std::unique_lock lock(mutex);
        if (!wake.wait_for(lock, std::chrono::seconds(10), [&] { return !reports.empty(); })) {
            ADD_FAILURE() << "no waiter report";
            return 0;
        }
        std::uint64_t r = reports.front();
        reports.pop_front();
        return r;
    }
    std::vector<std::int32_t> shown() {
        std::lock_guard lock(mutex);
        return shownFrames;
    }
    // The frame shown last and its picture.
    std::pair<std::int32_t, std::vector<std::uint8_t>> lastShown() {
        std::lock_guard lock(mutex);
        return {shownFrames.empty() ? -1 : shownFrames.back(), lastImage};
    }
    // Waits until the frame shown last is `index`; false after a minute.
    bool waitShown(std::int32_t index) {
        std::unique_lock lock(mutex);
        return wake.wait_for(lock, std::chrono::seconds(60),
                             [&] { return !shownFrames.empty() && shownFrames.back() == index; });
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::uint64_t> reports;
    std::vector<std::string> calls;
    std::vector<std::int32_t> shownFrames;
    std::vector<std::int32_t> imageLengths;
    std::vector<std::uint8_t> lastImage;
    outputs::BITMAPINFOHEADER format{};
    std::int32_t sliderMax = -1;
    int timerMs = 0;
    // Called on the dispatching thread after a frame number is posted, while the dispatch of that
    // frame is under way: a test can act there as the user would at that moment. Set before frames
    // flow.
    std::function<void(std::int32_t)> onFrameNumber;
    // Called on the opener thread after a progress report is recorded; a test can hold the open
    // there. Set before the open begins.
    std::function<void(std::uint64_t open, int percent)> onOpenProgress;
    std::vector<std::pair<std::uint64_t, int>> progress;
    std::vector<std::uint64_t> opensEnded;

  private:
    void note(const char* what) {
        std::lock_guard lock(mutex);
        calls.emplace_back(what);
    }
};

class RecordingPrompter : public Prompter {
  public:
    void showMessage(const std::string& text, MessageKind kind) override {
        std::lock_guard lock(mutex);
        messages.push_back(text);
        kinds.push_back(kind);
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return messages;
    }
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<MessageKind> kinds;
};

// Fixture: a document whose opener hands out FakeMediaGraphs scripted by `script`.
class DocTest : public ::testing::Test {
  protected:
    struct Script {
        bool frameFormat = true;
        std::int64_t mediaDuration = 100000000;  // 10 s
        std::int64_t frameDuration = 250;        // 25 fps
        int width = 64;
        int height = 48;
        decode::OpenFailure failure = decode::OpenFailure::None;
    };

    void SetUp() override {
        g_pExtractSettings = nullptr;
        dir = std::filesystem::temp_directory_path() /
              ("kadrillo_doc_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        doc = std::make_unique<CTesselDoc>(&view, &prompter, scriptedOpener());
        doc->exitProcess = [this](int code) { exitCodes.push_back(code); };
    }

    // Opens the fakes that `script` describes.
    GraphOpener scriptedOpener() {
        return [this](const std::string& path, const decode::OpenControl&) {
            ++opened;
            openedPath = path;
            decode::OpenResult r;
            if (script.failure != decode::OpenFailure::None) {
                r.failure = script.failure;
                r.message = path + ": test failure";
                return r;
            }
            auto g = std::make_unique<decode::FakeMediaGraph>(script.width, script.height);
            g->setFrameFormatSupported(script.frameFormat);
            g->setDuration(decode::TimeFormat::MediaTime, script.mediaDuration);
            g->setDuration(decode::TimeFormat::Frame, script.frameDuration);
            fake = g.get();
            r.graph = std::move(g);
            return r;
        };
    }

    void TearDown() override {
        doc.reset();
        delete g_pExtractSettings;
        g_pExtractSettings = nullptr;
        std::filesystem::remove_all(dir);
    }

    // A job record owned by the test (the document treats it as the process's record).
    ExtractSettings& job() {
        if (!g_pExtractSettings) {
            g_pExtractSettings = new ExtractSettings();
        }
        return *g_pExtractSettings;
    }

    // Opens a video (the fake) and handles the build's report: the document stands paused.
    void open(const std::string& name = "clip.avi") {
        doc->SetPathName((dir / name).string());
        doc->PrepareVideo();
        if (doc->State() == STATE_PAUSED) {
            doc->OnAnalysisFinished(view.nextReport());
        }
    }

    // Delivers frame k of a 25 fps stream (sample time k / 25).
    void deliverFrame(int k) { fake->deliver(k / 25.0); }

    std::filesystem::path dir;
    RecordingView view;
    RecordingPrompter prompter;
    Script script;
    std::unique_ptr<CTesselDoc> doc;
    decode::FakeMediaGraph* fake = nullptr;  // the current graph; gone after another build
    int opened = 0;
    std::string openedPath;
    std::vector<int> exitCodes;
};

}  // namespace kadrillo::processing::test
