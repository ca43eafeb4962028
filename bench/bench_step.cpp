// What stepping, scrubbing and opening cost in Kadrillo's media graph, against the graph's own
// running speed measured in the same run.
//
// Clips (made with the ffmpeg command line into KADRILLO_BENCH_MEDIA_DIR or --dir, kept):
//   1080p H.264, x264 -preset veryfast -g 250 -bf 3, 750 frames (key frames at 0, 250, 500)
//   576p MPEG-2 in a program stream, GOP 12, 2 B-frames, 400 frames
//   720p MPEG-4 part 2 in AVI, GOP 100, 2 B-frames, 400 frames
// Each clip is measured twice, each time in a process of its own (so its peak memory is its own):
// as the graph works now (decoding on, the frame cache) and as before, with every seek decoded
// from its key frame (GraphOptions::reuseFrames off), which is the reference in the same run.
//   running: frames a second while the graph runs, as milliseconds a frame;
//   forward: paused at a frame deep inside a GOP, reached by playing, 30 steps of one frame on
//            (4 before: each costs a GOP);
//   back: from there twice as many steps of one frame back (the first into frames no step
//         passed);
//   jump: 12 slider jumps to frames picked with a fixed seed, the same both times;
//   memory: peak resident memory less files' pages (see peakMiB), the decoder's own (the peak
//           of the process as before, and of a third one decoding on with no frame kept: the
//           larger counts), and the cache's budget and peak (spare buffers included).
// Steps and jumps come at most ten a second, as clicks do (the graph's idle moments in between
// are its own to use); each is timed from the seek to its frame's arrival in the sink. Frames
// decoded and fresh starts from key frames are counted beside the times.
// Targets: step medians within 3x the running time a frame; jumps no slower than the same jumps
// decoded from their key frames; peak memory within the budget plus the decoder's own.
// It also measures what a cache entry costs at 1080p (a conversion to BGR rows against a copy of
// the decoded frame), what first touching fresh memory costs on this machine, and the time to open
// an hour of 1080p H.264 in MP4 (a short low-rate clip stream-copied end to end) with the file's
// pages dropped from the page cache first (and how much of it mincore still finds cached), from
// the container's index and by reading every packet as before; every cold time is printed, after
// one open of the short clip (so the first is not also the process's first open, which reads the
// opening code itself from the disk, some 200 ms here).
// Usage: bench_step [--dir FOLDER] [--skip-hour | --only-hour] [--only TEXT]
// (--only: the clips whose label contains TEXT)

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_media.h"
#include "bench/frame_counter.h"
#include "decode/frame_cache.h"
#include "decode/frame_converter.h"
#include "decode/graph_options.h"
#include "decode/library_log.h"
#include "decode/media_graph.h"

namespace fs = std::filesystem;
using namespace kadrillo::decode;
using namespace kadrillo::bench;

namespace {

// Peak resident memory of this process in MiB, less the pages of files it maps now (VmHWM -
// RssFile - RssShmem): the libraries' code that a run happened to touch (some 0.2 MiB more where
// frames are copied into the cache) is no memory the process asked for, and it stays mapped, so
// what it has now is what it had at the peak.
double peakMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    double peak = 0;
    double files = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            peak = std::atof(line.c_str() + 6);
        } else if (line.rfind("RssFile:", 0) == 0 || line.rfind("RssShmem:", 0) == 0) {
            files += std::atof(line.c_str() + line.find(':') + 1);
        }
    }
    return (peak - files) / 1024.0;
}

struct Series {
    std::vector<double> ms;
    double median() const {
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    double worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

struct Clip {
    const char* label;
    fs::path file;
    int frames;
    int gop;
    int deep;  // a frame deep inside a GOP
};

// What one clip measured in one mode.
struct ClipResult {
    double running = 0;  // ms a frame
    Series forward, back, jump;
    std::string forwardWork, backWork, jumpWork;
    double peakMiB = 0, budgetMiB = 0, cachePeakMiB = 0;
};

// One clip, with frames reused (decoding on, the cache within `budget` bytes, 0 the default) or,
// as before, every seek from its key frame: `steps` one-frame steps forward from `deep` (reached
// by playing), twice as many back, and the jumps. False when something failed.
bool measureClip(const Clip& clip, bool reuse, std::int64_t budget, int steps,
                 const std::vector<int>& jumps, ClipResult& r) {
    auto counters = std::make_shared<GraphCounters>();
    GraphOptions options;
    options.counters = counters;
    options.reuseFrames = reuse;
    options.cacheBudget = budget;
    OpenResult opened = openMediaGraph(clip.file.string(), options);
    if (!opened.graph) {
        std::fprintf(stderr, "%s\n", opened.message.c_str());
        return false;
    }
    MediaGraph& graph = *opened.graph;
    FrameCounter sink(&graph);
    graph.setFrameSink(&sink);
    graph.setTimeFormat(TimeFormat::Frame);
    long seen = 0;
    Clock::time_point lastStep = Clock::now();
    auto stepTo = [&](std::int64_t k) {
        // Steps come as clicks do, at most ten a second; the graph's idle moments in between are
        // its own to use.
        std::this_thread::sleep_until(lastStep + std::chrono::milliseconds(100));
        const Clock::time_point start = Clock::now();
        lastStep = start;
        graph.setPosition(k);
        sink.waitFor(++seen);
        const double ms = msSince(start);
        if (sink.last() != k) {
            std::fprintf(stderr, "asked for %lld, got %lld\n", static_cast<long long>(k),
                         static_cast<long long>(sink.last()));
        }
        return ms;
    };

    // Running: from frame 0 to `deep`, where the sink pauses it.
    sink.pauseAt(clip.deep);
    Clock::time_point start = Clock::now();
    graph.run();
    sink.waitFor(clip.deep + 1);
    r.running = msSince(start) / (clip.deep + 1);
    graph.waitForCompletion();
    seen = sink.count();

    // Frames decoded and fresh starts from key frames since the last call.
    std::int64_t decodedMark = counters->decoded;
    std::int64_t restartMark = counters->restarts;
    auto work = [&] {
        char text[96];
        std::snprintf(text, sizeof text, "%lld frames decoded, %lld fresh starts",
                      static_cast<long long>(counters->decoded - decodedMark),
                      static_cast<long long>(counters->restarts - restartMark));
        decodedMark = counters->decoded;
        restartMark = counters->restarts;
        return std::string(text);
    };
    for (int i = 1; i <= steps; ++i) {
        r.forward.ms.push_back(stepTo(clip.deep + i));
    }
    r.forwardWork = work();
    for (int i = steps - 1; i >= -steps; --i) {
        r.back.ms.push_back(stepTo(clip.deep + i));
    }
    r.backWork = work();
    for (const int k : jumps) {
        r.jump.ms.push_back(stepTo(k));
    }
    r.jumpWork = work();
    r.peakMiB = peakMiB();
    r.budgetMiB = static_cast<double>(counters->cacheBudget) / (1024.0 * 1024.0);
    r.cachePeakMiB = static_cast<double>(counters->cacheMemoryPeak) / (1024.0 * 1024.0);
    return true;
}

// Both modes of one clip, each in a process of its own (so that its peak memory is its own).
bool compareClip(const Clip& clip) {
    std::mt19937 random(11);
    std::vector<int> jumps;
    for (int i = 0; i < 12; ++i) {
        jumps.push_back(static_cast<int>(random() % static_cast<unsigned>(clip.frames)));
    }
    ClipResult now;
    ClipResult before;
    // The decoder's own memory measured a second way: decoding on as now, with a budget of one
    // byte (no frame kept), the same steps as now (the decoder's own peak grows a little with the
    // work it is given). What the two ways differ by is how much the
    // decoder's own peak moves with the way it is driven.
    ClipResult unkept;
    for (const int mode : {0, 1, 2}) {
        const bool reuse = mode != 1;
        int pipe[2];
        if (::pipe(pipe) != 0) {
            return false;
        }
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            ::close(pipe[0]);
            ClipResult r;
            const bool ok =
                measureClip(clip, reuse, mode == 2 ? 1 : 0, mode == 1 ? 4 : 30, jumps, r);
            // Numbers back to the parent as text, one series a line.
            std::string text = std::to_string(r.running) + " " + std::to_string(r.peakMiB) + " " +
                               std::to_string(r.budgetMiB) + " " + std::to_string(r.cachePeakMiB) +
                               "\n";
            for (const Series* series : {&r.forward, &r.back, &r.jump}) {
                for (const double ms : series->ms) {
                    text += std::to_string(ms) + " ";
                }
                text += "\n";
            }
            text += r.forwardWork + "\n" + r.backWork + "\n" + r.jumpWork + "\n";
            const bool written =
                ::write(pipe[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            std::_Exit(ok && written ? 0 : 1);
        }
        ::close(pipe[1]);
        std::string text;
        char chunk[4096];
        ssize_t got = 0;
        while ((got = ::read(pipe[0], chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        }
        ::close(pipe[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return false;
        }
        ClipResult& r = mode == 0 ? now : mode == 1 ? before : unkept;
        std::istringstream in(text);
        std::string line;
        std::getline(in, line);
        std::istringstream(line) >> r.running >> r.peakMiB >> r.budgetMiB >> r.cachePeakMiB;
        for (Series* series : {&r.forward, &r.back, &r.jump}) {
            std::getline(in, line);
            std::istringstream values(line);
            for (double ms = 0; values >> ms;) {
                series->ms.push_back(ms);
            }
        }
        std::getline(in, r.forwardWork);
        std::getline(in, r.backWork);
        std::getline(in, r.jumpWork);
    }

    std::printf("\n%s (%d frames, GOP %d, paused at %d by playing)\n", clip.label, clip.frames,
                clip.gop, clip.deep);
    std::printf("  running                 %8.1f ms a frame (before: %.1f)\n", now.running,
                before.running);
    auto line = [&](const char* what, const Series& a, const Series& b, const std::string& work,
                    const std::string& workBefore) {
        std::printf(
            "  %-22s %8.1f ms median (%5.1fx a frame), %8.1f ms worst; %zu: %s\n"
            "  %-22s %8.1f ms median (%5.1fx a frame), %8.1f ms worst; %zu: %s\n",
            what, a.median(), a.median() / now.running, a.worst(), a.ms.size(), work.c_str(),
            "  before", b.median(), b.median() / before.running, b.worst(), b.ms.size(),
            workBefore.c_str());
    };
    line("one frame forward", now.forward, before.forward, now.forwardWork, before.forwardWork);
    line("one frame back", now.back, before.back, now.backWork, before.backWork);
    line("slider jump", now.jump, before.jump, now.jumpWork, before.jumpWork);
    double total = 0;
    double totalBefore = 0;
    for (std::size_t i = 0; i < now.jump.ms.size(); ++i) {
        total += now.jump.ms[i];
        totalBefore += before.jump.ms[i];
    }
    std::printf("  jumps / the same jumps decoded from their key frames: %.2f in total\n",
                total / totalBefore);
    // The decoder's own memory: the peak of the same steps and jumps made as before, without a
    // frame kept.
    const double own = std::max(before.peakMiB, unkept.peakMiB);
    std::printf(
        "  memory: peak %.1f MiB; the decoder's own %.1f MiB as before, %.1f MiB decoding on with "
        "no frame kept; cache budget %.1f MiB, its peak %.1f MiB; peak - own - budget = %+.1f MiB "
        "(against before: %+.1f)\n",
        now.peakMiB, before.peakMiB, unkept.peakMiB, now.budgetMiB, now.cachePeakMiB,
        now.peakMiB - own - now.budgetMiB, now.peakMiB - before.peakMiB - now.budgetMiB);
    auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
    std::printf(
        "  targets: step medians <= 3x a frame %s; jumps <= from key frames %s; memory %s\n",
        verdict(now.forward.median() <= 3 * now.running && now.back.median() <= 3 * now.running),
        verdict(total <= totalBefore), verdict(now.peakMiB <= own + now.budgetMiB));
    return true;
}

// What first touching fresh memory costs on this machine, in ms per MiB (64 MiB, touched once).
double freshMemoryMsPerMiB() {
    const std::size_t size = 64u << 20;
    const Clock::time_point start = Clock::now();
    const std::unique_ptr<char[]> block(new char[size]);
    volatile char* pages = block.get();
    for (std::size_t i = 0; i < size; i += 4096) {
        pages[i] = 1;  // one write a page: the page's first touch
    }
    return msSince(start) / 64;
}

// The cost of a cache entry at 1080p: converting a decoded frame to BGR rows (what a hit costs)
// against copying it (what keeping it costs), best of 50.
void measureEntry() {
    FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 1920;
    frame->height = 1080;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return;
    }
    for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? 1080 : 540;
        for (int i = 0; i < frame->linesize[p] * rows; ++i) {
            frame->data[p][i] = static_cast<std::uint8_t>(i * 7 + p * 31);
        }
    }
    FrameConverter converter(1920, 1080);
    std::vector<std::uint8_t> rows;
    std::string error;
    double convert = 1e30;
    double copy = 1e30;       // into a spare readied ahead, as idle moments leave them
    double copyFresh = 1e30;  // into fresh memory, as when no spare is ready
    FrameCache cache(1LL << 30);
    for (int i = 0; i < 50; ++i) {
        Clock::time_point start = Clock::now();
        converter.convert(frame.get(), rows, error);
        convert = std::min(convert, msSince(start));
        const bool spare = cache.spareBytes() > 0;
        start = Clock::now();
        cache.offer(i, frame.get(), i);
        (spare ? copy : copyFresh) = std::min(spare ? copy : copyFresh, msSince(start));
        while (i % 2 == 0 && cache.warm(1)) {
        }
    }
    std::printf(
        "\ncache entry at 1920x1080 4:2:0: convert to BGR %.2f ms (%zu bytes), copy the decoded "
        "frame %.2f ms into a spare readied ahead, %.2f ms into fresh memory (%lld bytes)\n",
        convert, rows.size(), copy, copyFresh,
        static_cast<long long>(FrameCache::bytesFor(frame.get())));
}

// Percent of the file's pages in the page cache now (mincore), or -1 when it cannot be told.
double residentPercent(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    const auto size = static_cast<std::size_t>(fs::file_size(file));
    void* map = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED) {
        return -1;
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((size + page - 1) / page);
    double percent = -1;
    if (mincore(map, size, pages.data()) == 0) {
        const auto resident =
            std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; });
        percent = 100.0 * static_cast<double>(resident) / static_cast<double>(pages.size());
    }
    munmap(map, size);
    return percent;
}

// Drops the file's pages from the page cache: the whole cache when allowed, else the file's own
// pages (fsync, then POSIX_FADV_DONTNEED). Returns how.
std::string dropPages(const fs::path& file) {
    sync();
    {
        std::ofstream drop("/proc/sys/vm/drop_caches");
        if (drop && (drop << "3\n") && drop.flush()) {
            return "drop_caches";
        }
    }
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) {
        return "nothing (cannot open)";
    }
    fsync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    return "posix_fadvise(DONTNEED)";
}

bool measureHour(const fs::path& dir) {
    const fs::path clip = dir / "h264_1080p_10s_lowrate.mp4";
    const fs::path list = dir / "hour_list.txt";
    const fs::path hour = dir / "h264_1080p_hour.mp4";
    if (!make(clip,
              "-f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 300 -c:v libx264 "
              "-preset ultrafast -b:v 600k -g 250 -bf 3 -pix_fmt yuv420p")) {
        return false;
    }
    {
        std::ofstream out(list);
        for (int i = 0; i < 360; ++i) {
            out << "file " << quote(clip.string()) << "\n";
        }
    }
    if (!make(hour, "-f concat -safe 0 -i " + quote(list.string()) + " -c copy")) {
        return false;
    }
    std::printf("\nopen an hour of 1080p H.264 in MP4 (%s, %.0f MB): graph built, on frame 0\n",
                hour.filename().c_str(), static_cast<double>(fs::file_size(hour)) / 1e6);
    // The opening code's own pages, read once as any first open reads them (the short clip),
    // so that the first cold open below is not also the first open of the process.
    if (!openMediaGraph(clip.string()).graph) {
        return false;
    }
    for (const bool index : {true, false}) {
        GraphOptions options;
        options.containerIndex = index;
        double cold = 1e30;
        std::string colds;  // every cold open, in order
        double warm = 1e30;
        double resident = 0;  // most of the file found in the page cache after a drop, percent
        std::string how;
        std::int64_t frames = 0;
        for (int i = 0; i < 3; ++i) {
            how = dropPages(hour);
            resident = std::max(resident, residentPercent(hour));
            Clock::time_point start = Clock::now();
            OpenResult opened = openMediaGraph(hour.string(), options);
            const double ms = msSince(start);
            cold = std::min(cold, ms);
            colds += (colds.empty() ? "" : ", ") + std::to_string(std::lround(ms));
            if (!opened.graph) {
                std::fprintf(stderr, "%s\n", opened.message.c_str());
                return false;
            }
            opened.graph->setTimeFormat(TimeFormat::Frame);
            frames = opened.graph->duration();
            opened = {};
            start = Clock::now();
            opened = openMediaGraph(hour.string(), options);
            warm = std::min(warm, msSince(start));
        }
        std::printf(
            "  %-28s cold %7.0f ms (%s), warm %7.0f ms, best of 3 (%lld frames; pages dropped by "
            "%s, %.1f %% of the file still cached after it)\n",
            index ? "from the container's index" : "reading every packet", cold, colds.c_str(),
            warm, static_cast<long long>(frames), how.c_str(), resident);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = KADRILLO_BENCH_MEDIA_DIR;
    bool hour = true;
    bool clips = true;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (flag == "--skip-hour") {
            hour = false;
        } else if (flag == "--only-hour") {
            clips = false;
        } else if (flag == "--only" && i + 1 < argc) {
            only = argv[++i];
        }
    }
    fs::create_directories(dir);
    setLibraryLog(LibraryLog::Fatal);  // as the program runs
    const std::vector<Clip> all = {
        {"1080p H.264 in MP4, x264 veryfast", dir / "h264_1080p_gop250.mp4", 750, 250, 400},
        {"576p MPEG-2 program stream", dir / "mpeg2_576p_gop12.mpg", 400, 12, 305},
        {"720p MPEG-4 part 2 in AVI", dir / "mpeg4_720p_gop100.avi", 400, 100, 260},
    };
    if (!clips) {
        return measureHour(dir) ? 0 : 1;
    }
    if (!make(all[0].file,
              "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 750 -c:v "
              "libx264 -preset veryfast -g 250 -keyint_min 250 -sc_threshold 0 "
              "-bf 3 -pix_fmt yuv420p") ||
        !make(all[1].file,
              "-f lavfi -i testsrc2=size=720x576:rate=25 -frames:v 400 -c:v "
              "mpeg2video -g 12 -bf 2 -q:v 4 -f vob") ||
        !make(all[2].file,
              "-f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 400 -c:v "
              "mpeg4 -g 100 -bf 2 -q:v 4")) {
        return 1;
    }
    for (const Clip& clip : all) {
        if (std::string(clip.label).find(only) == std::string::npos) {
            continue;
        }
        if (!compareClip(clip)) {
            return 1;
        }
    }
    measureEntry();
    std::printf("fresh memory, first touched: %.2f ms per MiB on this machine\n",
                freshMemoryMsPerMiB());
    if (hour && !measureHour(dir)) {
        return 1;
    }
    return 0;
}
