// What a run that delivers only some frames costs (MediaGraph::setRunTargets), against the ffmpeg
// command line measured in the same run.
//
// The video (made with the ffmpeg command line into KADRILLO_BENCH_MEDIA_DIR or --dir, kept): a
// piece of 1080p H.264 (x264 -preset veryfast -crf 26, GOPs of 250 frames, 3 B-frames) of 1490
// frames, stream-copied end to end 31 times: 30.8 minutes, 46190 frames, 186 key frames. The piece
// ends 10 frames into its last GOP, so the key frames drift against a fixed step as those of real
// footage do (scene cuts), and a step of 250 lands anywhere in a GOP rather than on its key frame.
// Cases (targets as frame numbers):
//   a  NUM_SKIP 250                            d  100 random times (TIME_LIST)
//   b  NUM_SKIP 30                             e  KEY_FRAMES 1
//   c  100 random frames (FRAME_LIST)          f  every frame of one minute from the middle
// For each, the frame index gives the chain limit (sparse_plan.h: the frames from the key frame
// before each target, or from the previous target when nearer, up to it) and the plan's decodes.
//   graph: the media graph opened with counters, given the targets, run to its end: time from
//          run() to the end, frames decoded (against the chain limit), converted, skipped
//          undecoded, and key frames read alone. Frames are converted to BGR but written nowhere.
//   kadrillo: `kadrillo --batch JOB` writing PNG (with --kadrillo EXE), the job's keys as above.
//   ffmpeg select: `-vf select=...` over the same targets writing PNG, which decodes every frame;
//          over the first 5 minutes (7500 frames) with the targets within them, its time scaled
//          by 6 to the whole half hour. The chain's share of it (chain limit / frames, times that
//          time) is what a decode of the chain alone would take at select's speed: (a)-(d) count
//          against 1.3 times that share, and decoded against 1.1 times the chain.
//   ffmpeg seeks (c): one `ffmpeg -ss T -i FILE -frames:v 1 out.png` per target, in turn (<= 0.7).
//   ffmpeg nokey (e): `ffmpeg -skip_frame nokey -i FILE out%d.png` (<= 1.3).
//   (f) against the same graph run over the same minute without targets (no slower than today),
//       the best of four runs of each, taken in turn.
// Usage: bench_sparse [--dir FOLDER] [--kadrillo EXE] [--only LETTERS]

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_media.h"
#include "bench/frame_counter.h"
#include "decode/frame_index.h"
#include "decode/graph_options.h"
#include "decode/library_log.h"
#include "decode/media_graph.h"
#include "decode/sparse_plan.h"

namespace fs = std::filesystem;
using namespace kadrillo::decode;
using namespace kadrillo::bench;

namespace {

constexpr int kPieceFrames = 1490;           // six GOPs, the last 10 frames short of 250
constexpr int kPieces = 31;                  // 30.8 minutes at 25 fps
constexpr int kMinuteFrames = 1500;          // case (f)
constexpr std::int64_t kShortFrames = 7500;  // select's piece: the first 5 minutes
constexpr double kRate = 25.0;

using Targets = std::vector<std::int64_t>;

struct GraphRun {
    double seconds = 0;
    long delivered = 0;
    std::int64_t decoded = 0, converted = 0, skipped = 0, keyAlone = 0, restarts = 0;
};

// Opens `video`, then times a run: with `targets`, to its end; without, from `first` to `last`.
std::optional<GraphRun> runGraph(const fs::path& video, const Targets* targets, std::int64_t first,
                                 std::int64_t last) {
    GraphOptions options;
    options.counters = std::make_shared<GraphCounters>();
    OpenResult opened = openMediaGraph(video.string(), options);
    if (!opened.graph) {
        std::fprintf(stderr, "cannot open %s: %s\n", video.c_str(), opened.message.c_str());
        return std::nullopt;
    }
    MediaGraph& graph = *opened.graph;
    FrameCounter sink(&graph);
    graph.setFrameSink(&sink);
    graph.setTimeFormat(TimeFormat::Frame);
    long expected = 0;
    if (targets) {
        if (!graph.setRunTargets(std::make_shared<const Targets>(*targets))) {
            std::fprintf(stderr, "the graph takes no targets\n");
            return std::nullopt;
        }
        expected = static_cast<long>(targets->size());
    }
    const GraphCounters& c = *options.counters;
    const std::int64_t decoded = c.decoded, converted = c.converted, restarts = c.restarts;
    const auto start = Clock::now();
    if (!targets) {
        // The seek is decoded while the graph stands, inside the time as a run's first jump is.
        sink.pauseAt(last);
        graph.setPosition(first);  // delivered with the run
        expected = static_cast<long>(last - first + 1);
    }
    graph.run();
    graph.waitForCompletion();
    GraphRun r;
    r.seconds = secondsSince(start);
    r.delivered = sink.count();
    r.decoded = c.decoded - decoded;
    r.converted = c.converted - converted;
    r.skipped = c.skippedUndecoded;
    r.keyAlone = c.keyAlone;
    r.restarts = c.restarts - restarts;
    if (r.delivered != expected) {
        std::fprintf(stderr, "warning: the graph delivered %ld frames of %ld\n", r.delivered,
                     expected);
    }
    return r;
}

double timeCommand(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        return -1;
    }
    return secondsSince(start);
}

long countFiles(const fs::path& dir, const std::string& extension) {
    long n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        n += e.path().extension() == extension ? 1 : 0;
    }
    return n;
}

fs::path freshDir(const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

const std::string kFfmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y ";

// ffmpeg select over the first kShortFrames frames, writing the targets among them as PNG; its
// time scaled to `frames`.
// `expr`: select's own expression for the targets (a step), else one made of them.
double selectScaled(const fs::path& video, const Targets& targets, std::string expr,
                    std::int64_t frames, const fs::path& work) {
    for (const std::int64_t t : expr.empty() ? targets : Targets()) {
        if (t < kShortFrames) {
            expr += (expr.empty() ? "" : "+") + std::string("eq(n\\,") + std::to_string(t) + ")";
        }
    }
    if (expr.empty()) {
        expr = "0";
    }
    const fs::path script = work / "select.txt";
    std::ofstream(script) << "select='" << expr << "'";
    const fs::path out = freshDir(work / "select");
    const double s =
        timeCommand(kFfmpeg + "-t " + std::to_string(kShortFrames / kRate) + " -i " +
                    quote(video.string()) + " -filter_script:v " + quote(script.string()) +
                    " -fps_mode passthrough " + quote((out / "f%06d.png").string()));
    return s < 0 ? s : s * static_cast<double>(frames) / static_cast<double>(kShortFrames);
}

std::string timeText(double seconds) {
    const int h = static_cast<int>(seconds / 3600);
    const int m = static_cast<int>(seconds / 60) % 60;
    const double s = seconds - h * 3600 - m * 60;
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d:%06.3f", h, m, s);
    return text;
}

struct Case {
    char letter;
    std::string name;
    Targets targets;
    std::string jobKeys;      // the job's lines beyond FILE_IN, OUT_FILENAME, OUT_FORMAT and MODE
    std::string select = {};  // select's expression for a step (a long sum of eq() fails)
};

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = KADRILLO_BENCH_MEDIA_DIR;
    std::string kadrillo;
    std::string only = "abcdef";
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (flag == "--kadrillo" && i + 1 < argc) {
            kadrillo = argv[++i];
        } else if (flag == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: bench_sparse [--dir FOLDER] [--kadrillo EXE] [--only "
                         "LETTERS]\n");
            return 2;
        }
    }
    setLibraryLog(LibraryLog::Silent);
    fs::create_directories(dir);
    const fs::path piece = dir / "sparse_piece_1490.mp4";
    const fs::path video = dir / "sparse_half_hour_1490.mp4";
    const fs::path list = dir / "sparse_list.txt";
    if (!make(piece, "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
                         std::to_string(kPieceFrames) +
                         " -c:v libx264 -preset veryfast -crf 26 -g 250 -keyint_min 250 "
                         "-sc_threshold 0 -bf 3 -pix_fmt yuv420p")) {
        return 1;
    }
    {
        std::ofstream out(list);
        for (int i = 0; i < kPieces; ++i) {
            out << "file '" << piece.string() << "'\n";
        }
    }
    if (!make(video, "-f concat -safe 0 -i " + quote(list.string()) + " -c copy")) {
        return 1;
    }

    OpenResult opened = openMediaGraph(video.string());
    if (!opened.graph || !opened.graph->frameIndex()) {
        std::fprintf(stderr, "cannot open %s\n", video.c_str());
        return 1;
    }
    const FrameIndex index = *opened.graph->frameIndex();
    opened.graph.reset();
    const std::int64_t n = index.frameCount();
    const fs::path work = dir / "sparse_work";
    fs::create_directories(work);

    std::vector<Case> cases;
    {
        Targets a, b;
        for (std::int64_t k = 0; k < n; ++k) {
            if (k % 250 == 0) {
                a.push_back(k);
            }
            if (k % 30 == 0) {
                b.push_back(k);
            }
        }
        cases.push_back({'a', "NUM_SKIP 250", a, "NUM_SKIP 250\n", "not(mod(n\\,250))"});
        cases.push_back({'b', "NUM_SKIP 30", b, "NUM_SKIP 30\n", "not(mod(n\\,30))"});

        std::mt19937 random(7);
        std::uniform_int_distribution<std::int64_t> frame(0, n - 1);
        std::set<std::int64_t> picked;
        while (picked.size() < 100) {
            picked.insert(frame(random));
        }
        const fs::path frameList = work / "frames.txt";
        {
            std::ofstream out(frameList);
            for (const std::int64_t k : picked) {
                out << k << "\n";
            }
        }
        cases.push_back({'c', "100 random frames", Targets(picked.begin(), picked.end()),
                         "FRAME_LIST " + frameList.string() + "\n"});

        // Times in milliseconds; each names the last frame whose time is at or before it.
        std::uniform_int_distribution<std::int64_t> ms(0, index.duration() / 10'000 - 1);
        std::set<std::int64_t> times;
        while (times.size() < 100) {
            times.insert(ms(random));
        }
        const fs::path timeList = work / "times.txt";
        std::set<std::int64_t> named;
        {
            std::ofstream out(timeList);
            for (const std::int64_t t : times) {
                out << timeText(static_cast<double>(t) / 1000.0) << "\n";
                const auto& all = index.times();
                const auto at = std::upper_bound(all.begin(), all.end(), t * 10'000);
                named.insert(std::max<std::int64_t>(at - all.begin() - 1, 0));
            }
        }
        cases.push_back({'d', "100 random times", Targets(named.begin(), named.end()),
                         "TIME_LIST " + timeList.string() + "\n"});
        cases.push_back({'e', "KEY_FRAMES 1", index.keyFrames(), "KEY_FRAMES 1\n"});

        Targets f;
        const std::int64_t from = n / 2;
        for (std::int64_t k = from; k < std::min(n, from + kMinuteFrames); ++k) {
            f.push_back(k);
        }
        cases.push_back({'f', "one minute, every frame", f,
                         "FIRST_FRAME " + std::to_string(f.front()) + "\nLAST_FRAME " +
                             std::to_string(f.back()) + "\n"});
    }

    std::printf("%s: %lld frames, %zu key frames, %.0f MB; load average ", video.c_str(),
                static_cast<long long>(n), index.keyFrames().size(),
                static_cast<double>(fs::file_size(video)) / 1e6);
    {
        std::ifstream load("/proc/loadavg");
        std::string one, five, fifteen;
        load >> one >> five >> fifteen;
        std::printf("%s %s %s\n", one.c_str(), five.c_str(), fifteen.c_str());
    }

    for (const Case& c : cases) {
        if (only.find(c.letter) == std::string::npos) {
            continue;
        }
        const std::int64_t chain = ChainLimit(index, c.targets);
        const std::int64_t planned = PlannedDecodes(index, c.targets);
        std::printf("\n(%c) %s: %zu targets, chain limit %lld frames, plan decodes %lld\n",
                    c.letter, c.name.c_str(), c.targets.size(), static_cast<long long>(chain),
                    static_cast<long long>(planned));
        std::fflush(stdout);
        // (f) is timed against a run without targets: the best of four of each, in turn.
        const int rounds = c.letter == 'f' ? 4 : 1;
        std::optional<GraphRun> g, plain;
        for (int round = 0; round < rounds; ++round) {
            // In turn, each first every other round, so that neither always follows the other.
            for (const bool withTargets : {round % 2 == 0, round % 2 != 0}) {
                if (withTargets) {
                    const auto with = runGraph(video, &c.targets, 0, 0);
                    if (!with) {
                        return 1;
                    }
                    if (!g || with->seconds < g->seconds) {
                        g = with;
                    }
                } else if (c.letter == 'f') {
                    const auto without =
                        runGraph(video, nullptr, c.targets.front(), c.targets.back());
                    if (without && (!plain || without->seconds < plain->seconds)) {
                        plain = without;
                    }
                }
            }
        }
        std::printf(
            "  graph     %8.2f s  decoded %lld (%.2f x chain), converted %lld, skipped "
            "undecoded %lld, key frames alone %lld, restarts %lld\n",
            g->seconds, static_cast<long long>(g->decoded),
            static_cast<double>(g->decoded) / static_cast<double>(chain),
            static_cast<long long>(g->converted), static_cast<long long>(g->skipped),
            static_cast<long long>(g->keyAlone), static_cast<long long>(g->restarts));
        std::fflush(stdout);

        double ours = -1;
        if (!kadrillo.empty()) {
            const fs::path out = freshDir(work / "kadrillo");
            const fs::path job = work / "job.txt";
            std::ofstream(job) << "FILE_IN " << video.string() << "\nOUT_FILENAME "
                               << (out / "k").string() << "\nOUT_FORMAT png\nMODE 1\n"
                               << c.jobKeys;
            ours = timeCommand(quote(kadrillo) + " --batch --quiet " + quote(job.string()) +
                               " > /dev/null");
            const long files = countFiles(out, ".png");
            std::printf("  kadrillo  %8.2f s  (--batch, %ld PNG files%s)\n", ours, files,
                        files == static_cast<long>(c.targets.size()) ? "" : ": NOT the targets");
        }

        if (c.letter <= 'd') {
            const double select = selectScaled(video, c.targets, c.select, n, work);
            const double share = select * static_cast<double>(chain) / static_cast<double>(n);
            std::printf("  ffmpeg select %6.2f s (5 minutes x %.2f); the chain's share %.2f s\n",
                        select, static_cast<double>(n) / static_cast<double>(kShortFrames), share);
            std::printf("  graph / share %.2f (target <= 1.3)", g->seconds / share);
            if (ours > 0) {
                std::printf(", kadrillo / share %.2f", ours / share);
            }
            std::printf("; decoded / chain %.2f (target <= 1.1)\n",
                        static_cast<double>(g->decoded) / static_cast<double>(chain));
        }
        if (c.letter == 'c') {
            const fs::path out = freshDir(work / "seeks");
            const auto start = Clock::now();
            for (const std::int64_t t : c.targets) {
                char at[32];
                std::snprintf(at, sizeof at, "%.3f", static_cast<double>(t) / kRate);
                timeCommand(kFfmpeg + "-ss " + at + " -i " + quote(video.string()) +
                            " -frames:v 1 " +
                            quote((out / ("s" + std::to_string(t) + ".png")).string()));
            }
            const double seeks = secondsSince(start);
            std::printf("  ffmpeg seeks  %6.2f s (100 accurate seeks); graph / seeks %.2f", seeks,
                        g->seconds / seeks);
            if (ours > 0) {
                std::printf(", kadrillo / seeks %.2f", ours / seeks);
            }
            std::printf(" (target <= 0.7)\n");
        }
        if (c.letter == 'e') {
            const fs::path out = freshDir(work / "nokey");
            const double nokey =
                timeCommand(kFfmpeg + "-skip_frame nokey -i " + quote(video.string()) +
                            " -fps_mode passthrough " + quote((out / "f%06d.png").string()));
            std::printf("  ffmpeg nokey  %6.2f s (%ld PNG files); graph / nokey %.2f", nokey,
                        countFiles(out, ".png"), g->seconds / nokey);
            if (ours > 0) {
                std::printf(", kadrillo / nokey %.2f", ours / nokey);
            }
            std::printf(" (target <= 1.3)\n");
        }
        if (c.letter == 'f') {
            if (plain) {
                std::printf(
                    "  graph without targets %6.2f s (%.0f frames/s, with targets %.0f; best of "
                    "%d each); with / without %.2f (target <= 1.0)\n",
                    plain->seconds, static_cast<double>(plain->delivered) / plain->seconds,
                    static_cast<double>(g->delivered) / g->seconds, rounds,
                    g->seconds / plain->seconds);
            }
        }
        std::fflush(stdout);
    }
    fs::remove_all(work / "select");
    fs::remove_all(work / "seeks");
    fs::remove_all(work / "nokey");
    fs::remove_all(work / "kadrillo");
    return 0;
}
