// Reading every frame of a 1080p H.264 file into a caller's top-down RGB buffer, in one run:
//
//   graph        the media graph's own decode and convert (open, run, wait; the sink does
//                nothing with the bottom-up BGR rows it is given): the reference.
//   graph + copy the graph, its sink copying each frame into a top-down RGB buffer (rows turned
//                over, components swapped), the way callers had to before the reader.
//   reader       the frame reader: open, then next() into a top-down RGB buffer, frame by frame.
//   reader CHW   the same into three planes.
//
// Rounds alternate the four so that all see the same machine load; `--repeat` rounds. Prints the
// best wall time of each, its ratio to the graph's, and the CPU time (user + system, all threads).
// The clip (testsrc2, 3 B-frames, 250-frame GOPs) is made once into KADRILLO_BENCH_MEDIA_DIR.
// Usage: bench_reader [--frames N] [--repeat N] [--dir FOLDER]

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_media.h"
#include "decode/frame_reader.h"
#include "decode/media_graph.h"

namespace fs = std::filesystem;
using namespace kadrillo::decode;
using namespace kadrillo::bench;

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Counts the frames; with `copy`, copies each into a top-down RGB buffer first.
class CopyingSink : public FrameSink {
  public:
    CopyingSink(int width, int height, bool copy)
        : width_(width),
          height_(height),
          copy_(copy),
          rgb_(static_cast<std::size_t>(width) * height * 3) {}
    void onFrame(double, std::int64_t, const std::uint8_t* buffer, int) override {
        ++count_;
        if (!copy_) {
            return;
        }
        const int stride = (width_ * 3 + 3) & ~3;
        for (int y = 0; y < height_; ++y) {
            const std::uint8_t* from =
                buffer + static_cast<std::ptrdiff_t>(height_ - 1 - y) * stride;
            std::uint8_t* to = rgb_.data() + static_cast<std::size_t>(y) * width_ * 3;
            for (int x = 0; x < width_; ++x) {
                to[3 * x] = from[3 * x + 2];
                to[3 * x + 1] = from[3 * x + 1];
                to[3 * x + 2] = from[3 * x];
            }
        }
    }
    long count() const { return count_; }

  private:
    int width_;
    int height_;
    bool copy_;
    std::vector<std::uint8_t> rgb_;
    long count_ = 0;  // streaming thread only, read after the run
};

long graphRun(const fs::path& clip, bool copy) {
    OpenResult opened = openMediaGraph(clip.string());
    if (!opened.graph) {
        std::fprintf(stderr, "%s\n", opened.message.c_str());
        return -1;
    }
    CopyingSink sink(opened.graph->width(), opened.graph->height(), copy);
    opened.graph->setFrameSink(&sink);
    opened.graph->run();
    opened.graph->waitForCompletion();
    opened.graph.reset();  // the streaming thread has ended: the count is final
    return sink.count();
}

long readerRun(const fs::path& clip, PixelLayout layout) {
    ReaderOptions options;
    options.layout = layout;
    options.indexCache = false;  // each round opens as the graph does
    ReaderError error;
    auto reader = FrameReader::open(clip.string(), options, error);
    if (!reader) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
        return -1;
    }
    std::vector<std::uint8_t> rgb(reader->frameBytes());
    long count = 0;
    while (reader->next(rgb.data(), nullptr, error)) {
        ++count;
    }
    if (error) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
        return -1;
    }
    return count;
}

struct Way {
    const char* name;
    std::function<long()> run;
    double wall = 1e30;
    double cpu = 1e30;
    long frames = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int frames = 750;
    int repeat = 5;
    fs::path dir = KADRILLO_BENCH_MEDIA_DIR;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--frames") {
            frames = std::max(1, std::atoi(argv[i + 1]));
        } else if (flag == "--repeat") {
            repeat = std::max(1, std::atoi(argv[i + 1]));
        } else if (flag == "--dir") {
            dir = argv[i + 1];
        }
    }
    fs::create_directories(dir);
    const fs::path clip = dir / ("h264_1080p_gop250_" + std::to_string(frames) + ".mp4");
    if (!make(clip, "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " +
                        std::to_string(frames) +
                        " -c:v libx264 -preset veryfast -bf 3 -g 250 -pix_fmt yuv420p")) {
        return 1;
    }
    Way ways[] = {
        {"graph", [&] { return graphRun(clip, false); }},
        {"graph + copy to top-down RGB", [&] { return graphRun(clip, true); }},
        {"reader, top-down RGB", [&] { return readerRun(clip, PixelLayout::HWC); }},
        {"reader, RGB planes", [&] { return readerRun(clip, PixelLayout::CHW); }},
    };
    for (int round = 0; round < repeat; ++round) {
        for (Way& way : ways) {
            const Clock::time_point start = Clock::now();
            const double cpu = cpuSeconds();
            way.frames = way.run();
            if (way.frames < 0) {
                return 1;
            }
            way.wall = std::min(way.wall, secondsSince(start));
            way.cpu = std::min(way.cpu, cpuSeconds() - cpu);
        }
    }
    std::printf("\nevery frame of %s (%d frames, 1920x1080), best of %d rounds, open included\n",
                clip.filename().c_str(), frames, repeat);
    for (const Way& way : ways) {
        std::printf("  %-30s %6.2f s  %5.2f x the graph   CPU %6.2f s  (%ld frames)\n", way.name,
                    way.wall, way.wall / ways[0].wall, way.cpu, way.frames);
    }
    return 0;
}
