// Decoding speed of Kadrillo's media graph against the ffmpeg command line, in one run.
//
// 1. A 720p H.264 clip (testsrc2, B-frames), 1080p clips of a fifth of its length in AVI (H.264
//    and MPEG-4 part 2) and in MP4 (H.264, plain and turned 90 degrees by its display matrix)
//    are made with ffmpeg. Each round times a whole run through the graph (open, run, wait for
//    the end; the sink does nothing) and `ffmpeg -i FILE -pix_fmt bgr24 -f null -` on the same
//    file, alternating, `--repeat` rounds.
//    It prints the ratio of frame rates (ours / ffmpeg's, goal >= 0.9) from the best wall times,
//    the median of the per-round wall ratios, and the ratio of CPU times (user + system, all
//    threads; less disturbed by other work on a shared machine). It also prints the mean time of
//    a paused seek to frames picked with a fixed seed.
// 2. One hour's worth of packets (90,000 frames at 25 fps, 64x64) in MP4/H.264 and in MPEG-2
//    program stream: the time to open each (graph built, positioned on frame 0), best of 3.
//
// Files are made once into KADRILLO_BENCH_MEDIA_DIR (or --dir) and kept.
// Usage: bench_decode [--frames N] [--repeat N] [--dir FOLDER] [--only TITLE-PART]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "bench/bench_media.h"
#include "decode/media_graph.h"

namespace fs = std::filesystem;
using namespace kadrillo::decode;
using namespace kadrillo::bench;

namespace {

// CPU seconds (user + system) of this process, or of its finished children.
double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Counts frames; wakes a waiter after each one (for the seek timing).
class CountingSink : public FrameSink {
  public:
    void onFrame(double, std::int64_t, const std::uint8_t*, int) override {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    long count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    void waitFor(long n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long count_ = 0;  // guarded by mutex_: streaming thread writes, main thread reads
};

// Whole runs through the graph (open, run, wait for the end; the sink does nothing) and
// `ffmpeg -i FILE -pix_fmt bgr24 -f null -` on the same file, alternating so both see the same
// machine load, `repeat` rounds. Prints the ratios; false when something fails.
std::string g_only;  // --only: runs whose title contains it; the other parts are skipped

bool compareRuns(const std::string& title, const fs::path& clip, int frames, int repeat) {
    if (!g_only.empty() && title.find(g_only) == std::string::npos) {
        return true;
    }
    double ours = 1e30;
    double theirs = 1e30;
    double oursCpu = 1e30;
    double theirsCpu = 1e30;
    std::vector<double> ratios;
    long delivered = 0;
    for (int round = 0; round < repeat; ++round) {
        Clock::time_point start = Clock::now();
        double cpu = cpuSeconds(RUSAGE_SELF);
        {
            OpenResult opened = openMediaGraph(clip.string());
            if (!opened.graph) {
                std::fprintf(stderr, "%s\n", opened.message.c_str());
                return false;
            }
            CountingSink sink;
            opened.graph->setFrameSink(&sink);
            opened.graph->run();
            opened.graph->waitForCompletion();
            delivered = sink.count();
        }
        const double oursWall = secondsSince(start);
        oursCpu = std::min(oursCpu, cpuSeconds(RUSAGE_SELF) - cpu);

        start = Clock::now();
        cpu = cpuSeconds(RUSAGE_CHILDREN);
        const std::string command =
            "ffmpeg -nostdin -v error -i " + quote(clip.string()) + " -pix_fmt bgr24 -f null -";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "failed: %s\n", command.c_str());
            return false;
        }
        const double theirsWall = secondsSince(start);
        theirsCpu = std::min(theirsCpu, cpuSeconds(RUSAGE_CHILDREN) - cpu);
        ours = std::min(ours, oursWall);
        theirs = std::min(theirs, theirsWall);
        ratios.push_back((static_cast<double>(delivered) / oursWall) / (frames / theirsWall));
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("\n%s (%s), %d frames, %d rounds\n", title.c_str(), clip.filename().c_str(), frames,
                repeat);
    std::printf("  media graph: %6.1f fps best (%ld frames delivered, %.2f s, open included)\n",
                static_cast<double>(delivered) / ours, delivered, ours);
    std::printf("  ffmpeg     : %6.1f fps best (%.2f s)\n", frames / theirs, theirs);
    std::printf(
        "  ratio ours/ffmpeg (goal >= 0.9): %.2f best wall, %.2f median wall, "
        "%.2f CPU (%.2f s / %.2f s)\n",
        (static_cast<double>(delivered) / ours) / (frames / theirs), ratios[ratios.size() / 2],
        theirsCpu / oursCpu, oursCpu, theirsCpu);
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 1500;
    int repeat = 5;
    fs::path dir = KADRILLO_BENCH_MEDIA_DIR;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--frames") {
            frames = std::atoi(argv[i + 1]);
        } else if (flag == "--repeat") {
            repeat = std::max(1, std::atoi(argv[i + 1]));
        } else if (flag == "--dir") {
            dir = argv[i + 1];
        } else if (flag == "--only") {
            g_only = argv[i + 1];
        }
    }
    fs::create_directories(dir);

    const fs::path clip = dir / ("h264_720p_" + std::to_string(frames) + ".mp4");
    const fs::path hourMp4 = dir / "hour_64x64.mp4";
    const fs::path hourMpg = dir / "hour_64x64.mpg";
    const std::string small = "-f lavfi -i testsrc2=size=64x64:rate=25 -frames:v 90000 ";
    if (!make(clip, "-f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v " +
                        std::to_string(frames) +
                        " -c:v libx264 -preset veryfast -bf 3 -g 50 -pix_fmt yuv420p") ||
        !make(hourMp4, small + "-c:v libx264 -preset ultrafast -bf 2 -g 250") ||
        !make(hourMpg, small + "-c:v mpeg2video -bf 2 -g 12 -q:v 8 -f vob")) {
        return 1;
    }

    // 1. Whole runs, ours and ffmpeg's: the 720p clip; 1080p in AVI (frames named by the packet
    // fed), H.264 and MPEG-4 part 2; and 1080p H.264 turned by its display matrix, with the same
    // clip unturned (the cost of the turn).
    const int hdFrames = std::max(1, frames / 5);
    const std::string hd =
        "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " + std::to_string(hdFrames);
    const std::string hdName = "_1080p_" + std::to_string(hdFrames);
    const fs::path aviH264 = dir / ("h264" + hdName + ".avi");
    const fs::path aviMpeg4 = dir / ("mpeg4" + hdName + ".avi");
    const fs::path mp4 = dir / ("h264" + hdName + ".mp4");
    const fs::path turned = dir / ("h264" + hdName + "_rotate90.mp4");
    if (!make(aviH264, hd + " -c:v libx264 -preset veryfast -bf 3 -g 50 -pix_fmt yuv420p") ||
        !make(aviMpeg4, hd + " -c:v mpeg4 -bf 2 -g 50 -q:v 4") ||
        !make(mp4, hd + " -c:v libx264 -preset veryfast -bf 3 -g 50 -pix_fmt yuv420p") ||
        !make(turned, "-i " + quote(mp4.string()) + " -c copy -metadata:s:v:0 rotate=90")) {
        return 1;
    }
    if (!compareRuns("720p H.264", clip, frames, repeat) ||
        !compareRuns("1080p H.264 in AVI", aviH264, hdFrames, repeat) ||
        !compareRuns("1080p MPEG-4 part 2 in AVI", aviMpeg4, hdFrames, repeat) ||
        !compareRuns("1080p H.264 in MP4", mp4, hdFrames, repeat) ||
        !compareRuns("1080p H.264 in MP4, turned 90 degrees", turned, hdFrames, repeat)) {
        return 1;
    }
    if (!g_only.empty()) {
        return 0;
    }

    {
        OpenResult opened = openMediaGraph(clip.string());
        CountingSink sink;
        opened.graph->setFrameSink(&sink);
        opened.graph->setTimeFormat(TimeFormat::Frame);
        opened.graph->pause();
        std::mt19937 random(7);
        const int seeks = 20;
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < seeks; ++i) {
            opened.graph->setPosition(static_cast<std::int64_t>(random() % frames));
            sink.waitFor(i + 1);
        }
        std::printf("  paused seek to a random frame: %.1f ms mean over %d (GOP 50)\n",
                    secondsSince(start) * 1000 / seeks, seeks);
    }

    // 2. Opening an hour of packets.
    std::printf("\nopen (graph built, positioned on frame 0), 90,000 frames 64x64, best of 3\n");
    for (const fs::path& file : {hourMp4, hourMpg}) {
        double best = 1e30;
        std::int64_t count = 0;
        bool exact = false;
        for (int i = 0; i < 3; ++i) {
            const Clock::time_point start = Clock::now();
            OpenResult opened = openMediaGraph(file.string());
            best = std::min(best, secondsSince(start));
            if (!opened.graph) {
                std::fprintf(stderr, "%s\n", opened.message.c_str());
                return 1;
            }
            exact = opened.graph->isFrameFormatSupported();
            opened.graph->setTimeFormat(TimeFormat::Frame);
            count = opened.graph->duration();
        }
        std::printf("  %-16s %7.0f ms  (%lld frames, frame addressing %s)\n",
                    file.filename().c_str(), best * 1000, static_cast<long long>(count),
                    exact ? "exact" : "not exact");
    }
    return 0;
}
