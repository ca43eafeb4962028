#pragma once
// A document over the real FFmpeg graph, with the window's handling of waiter reports.

#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "doc_fixture.h"
#include "outputs/compressor_choice.h"
#include "outputs/image_sequence.h"
#include "tests/support/test_media.h"

namespace kadrillo::processing::test {

namespace fs = std::filesystem;
using kadrillo::test::Media;

// Reads a number field ("VmRSS:", "Threads:") of /proc/self/status.
inline long procStatus(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stol(line.substr(field.size()));
        }
    }
    return -1;
}

// Waits until `condition` holds, checking it now and then; false if it still does not after
// `limit` (generous: a busy machine may keep a thread from running for seconds).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Always answers MJPEG (small files for long runs).
class MjpegChooser : public outputs::CompressorChooser {
  public:
    std::optional<outputs::CompressorChoice> choose(
        const std::vector<outputs::AviCompressor>& available) override {
        for (const auto& c : available) {
            if (c.encoderName == "mjpeg") {
                return outputs::CompressorChoice{c, 80, 1};
            }
        }
        return std::nullopt;
    }
};

class RealDoc : public ::testing::Test {
  protected:
    void SetUp() override {
        g_pExtractSettings = nullptr;
        dir = fs::temp_directory_path() /
              ("kadrillo_real_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        doc = std::make_unique<CTesselDoc>(
            &view, &prompter,
            [](const std::string& path, const decode::OpenControl& control) {
                return decode::openMediaGraph(path, control);
            },
            &chooser);
        doc->exitProcess = [](int) { ADD_FAILURE() << "no batch job here"; };
    }
    void TearDown() override {
        doc.reset();
        delete g_pExtractSettings;
        g_pExtractSettings = nullptr;
        fs::remove_all(dir);
    }

    // Opens a video and waits until the document stands paused on its first frame.
    void open(const std::string& path) {
        doc->SetPathName(path);
        doc->PrepareVideo();
        ASSERT_EQ(doc->State(), STATE_PAUSED) << path;
    }

    // Handles waiter reports as the window does until the document is paused again; calls
    // `during` between reports. Fails after a minute.
    void runToPause(const std::function<void()>& during = {}) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (doc->State() != STATE_PAUSED) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "run never ended";
            std::uint64_t report = 0;
            {
                std::unique_lock lock(view.mutex);
                if (view.wake.wait_for(lock, std::chrono::milliseconds(20),
                                       [&] { return !view.reports.empty(); })) {
                    report = view.reports.front();
                    view.reports.pop_front();
                }
            }
            if (report) {
                doc->OnAnalysisFinished(report);
            }
            if (during) {
                during();
            }
        }
    }

    ExtractSettings& job() {
        if (!g_pExtractSettings) {
            g_pExtractSettings = new ExtractSettings();
        }
        return *g_pExtractSettings;
    }

    fs::path dir;
    RecordingView view;
    RecordingPrompter prompter;
    MjpegChooser chooser;
    std::unique_ptr<CTesselDoc> doc;
};

// Counts the frames of a file with ffprobe.
inline int probeFrameCount(const std::string& path) {
    const std::string out = path + ".count";
    kadrillo::test::runCommand(
        "ffprobe -v error -count_packets -select_streams v:0 -show_entries "
        "stream=nb_read_packets -of csv=p=0 " +
        kadrillo::test::shellQuote(path) + " > " + kadrillo::test::shellQuote(out));
    std::ifstream in(out);
    int n = -1;
    in >> n;
    return n;
}

}  // namespace kadrillo::processing::test
