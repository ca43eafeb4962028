// Writing speed of Kadrillo's frame writers against the ffmpeg command line, in one run.
//
// A 720p clip is made with ffmpeg and decoded once to BGR frames in memory (turned into the
// decoder's layout: bottom-up rows padded to 4 bytes). Each writer then writes every frame; the
// ffmpeg commands read the clip and write the same kind of files. Every figure is the best of
// `--repeat` runs (default 2), printed as frames per second and as the ratio ours / ffmpeg's.
// ffmpeg's times include decoding the clip (in threads of its own, overlapping the writing),
// which ours do not; a second ratio therefore sets ours against the same ffmpeg command fed the
// already decoded BGR frames from a raw file.
//
// Usage: bench_outputs [--frames N] [--repeat N] [--dir FOLDER]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "outputs/avi_writer.h"
#include "outputs/bitmap_headers.h"
#include "outputs/image_sequence.h"
#include "outputs/snapshot.h"

namespace fs = std::filesystem;
using namespace kadrillo::outputs;

namespace {

// The ffmpeg commands below spell this size out as 1280x720, so both must change together; the raw
// file is read in frames of exactly this size.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Best time of `repeat` runs. `reset` runs before the clock starts, so emptying a folder is never
// counted. A failed run ends the whole program, since its time would mean nothing. `repeat` must
// be at least 1, or the 1e30 start value comes back; main clamps it.
double seconds(const std::function<bool()>& work, int repeat, const std::function<void()>& reset) {
    double best = 1e30;
    for (int i = 0; i < repeat; ++i) {
        reset();
        const auto start = std::chrono::steady_clock::now();
        if (!work()) {
            std::fprintf(stderr, "a run failed\n");
            std::exit(1);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Adds up regular files at any depth. Because the folder is emptied before each run, the sum is
// what the last run wrote.
std::uintmax_t folderBytes(const fs::path& folder) {
    std::uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            total += entry.file_size();
        }
    }
    return total;
}

// A folder that does not exist yet is fine: remove_all then removes nothing.
void freshFolder(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
}

}  // namespace

int main(int argc, char** argv) {
    int frameCount = 60;
    int repeat = 2;
    std::string base;
    // Flags are taken in pairs: a last flag without a value is ignored, and an unknown one is
    // skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--frames") {
            frameCount = std::atoi(argv[i + 1]);
        } else if (flag == "--repeat") {
            repeat = std::max(1, std::atoi(argv[i + 1]));
        } else if (flag == "--dir") {
            base = argv[i + 1];
        }
    }
    if (base.empty()) {
        // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer, and afterwards
        // `pattern` holds the name of the folder it made.
        std::string pattern = (fs::temp_directory_path() / "kadrillo-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        base = pattern;
    }
    const fs::path dir = base;
    fs::create_directories(dir);
    const std::string clip = (dir / "clip.mp4").string();
    const std::string raw = (dir / "clip.bgr").string();

    std::printf("Making a %dx%d clip of %d frames and decoding it once...\n", kWidth, kHeight,
                frameCount);
    // The exit status of a pipeline is that of its last command, so grep decides: without libx264
    // in the list the clip is made with mpeg4.
    const std::string encoder = run("ffmpeg -v error -hide_banner -encoders | grep -q libx264")
                                    ? "libx264 -preset veryfast"
                                    : "mpeg4 -q:v 2";
    // The second command reads the clip the first one makes; || runs it only when the first
    // succeeded. Its output is bare pixels, top row first, 1280 * 720 * 3 = 2764800 bytes a frame.
    if (!run("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v " +
             std::to_string(frameCount) + " -pix_fmt yuv420p -c:v " + encoder + " '" + clip +
             "'") ||
        !run("ffmpeg -v error -nostdin -y -i '" + clip + "' -f rawvideo -pix_fmt bgr24 '" + raw +
             "'")) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }

    // The frames in the decoder's layout.
    const BITMAPINFOHEADER info = MakeBitmapInfoHeader(kWidth, kHeight);
    // Kept apart from rowBytes because rows are padded to 4 bytes. At this width they agree (1280
    // * 3 = 3840, a multiple of 4); at a width of 1278 a row would be 3834 bytes and its stride
    // 3836.
    const std::size_t stride = static_cast<std::size_t>(RowStride(kWidth));
    const std::size_t rowBytes = kWidth * 3;
    std::vector<std::vector<std::uint8_t>> frames;
    {
        std::FILE* in = std::fopen(raw.c_str(), "rb");
        std::vector<std::uint8_t> upright(rowBytes * kHeight);
        // A short read ends the loop, and a file that did not open gives no frames at all; the
        // count check below catches both.
        while (in && std::fread(upright.data(), 1, upright.size(), in) == upright.size()) {
            std::vector<std::uint8_t> frame(stride * kHeight);
            // Turns the frame over: row 0 of the file lands in row 719 of the buffer, row 719 in
            // row 0.
            for (int row = 0; row < kHeight; ++row) {
                std::copy_n(upright.data() + row * rowBytes, rowBytes,
                            frame.data() + (kHeight - 1 - row) * stride);
            }
            frames.push_back(std::move(frame));
        }
        if (in) {
            std::fclose(in);
        }
    }
    const int n = static_cast<int>(frames.size());
    // Every frame rate below divides by n, ffmpeg's included, so both sides must handle exactly
    // this many frames.
    if (n != frameCount) {
        std::fprintf(stderr, "decoded %d frames, expected %d\n", n, frameCount);
        return 1;
    }

    const fs::path ours = dir / "ours";
    const fs::path theirs = dir / "ffmpeg";
    auto resetOurs = [&] { freshFolder(ours); };
    auto resetTheirs = [&] { freshFolder(theirs); };
    // Both prefixes end in a space because the output arguments are appended directly.
    const std::string ff = "ffmpeg -v error -nostdin -y -i '" + clip + "' ";
    // A raw file has no header, so pixel format, size and rate have to be given before -i.
    const std::string ffRaw =
        "ffmpeg -v error -nostdin -y -f rawvideo -pix_fmt bgr24 -s 1280x720 -r 25 -i '" + raw +
        "' ";

    // Decodes and throws the frames away, which shows how much of ffmpeg's time is decoding.
    // Nothing is written, so there is nothing to reset.
    const double decodeOnly = seconds([&] { return run(ff + "-f null -"); }, repeat, [] {});

    struct Row {
        const char* what;
        double oursSeconds;
        double ffmpegSeconds;
        double ffmpegRawSeconds;
        std::uintmax_t oursBytes;
        std::uintmax_t ffmpegBytes;
    };
    std::vector<Row> rows;

    // Runs one output three ways: our writer, ffmpeg from the clip, ffmpeg from the raw frames.
    // The order matters: ffmpeg's bytes are counted before the raw runs, which empty and refill
    // the same folder.
    auto measure = [&](const char* what, const std::function<bool()>& oursWork,
                       const std::string& ffmpegArgs) {
        Row row{what, 0, 0, 0, 0, 0};
        row.oursSeconds = seconds(oursWork, repeat, resetOurs);
        row.oursBytes = folderBytes(ours);
        row.ffmpegSeconds = seconds([&] { return run(ff + ffmpegArgs); }, repeat, resetTheirs);
        row.ffmpegBytes = folderBytes(theirs);
        row.ffmpegRawSeconds =
            seconds([&] { return run(ffRaw + ffmpegArgs); }, repeat, resetTheirs);
        rows.push_back(row);
    };

    // Passthrough keeps ffmpeg from repeating or dropping frames, so it writes one file per frame
    // as our loop does.
    measure(
        "BMP (snapshot writer)",
        [&] {
            for (int i = 0; i < n; ++i) {
                const auto name = (ours / SnapshotFileName("out", i)).string();
                if (!WriteSnapshot(name, info, frames[i].data(), frames[i].size())) {
                    return false;
                }
            }
            return true;
        },
        "-fps_mode passthrough -pix_fmt bgr24 '" + (theirs / "out_%06d.bmp").string() + "'");
    measure(
        "BMP (sequence writer)",
        [&] {
            // Made inside the work, so each run starts its numbering afresh, just as its folder
            // starts empty.
            SequenceNumbering numbering;
            for (int i = 0; i < n; ++i) {
                if (!SaveSequenceFrame(info, frames[i].data(), frames[i].size(),
                                       (ours / "out").string(), "bmp", numbering, true, i)) {
                    return false;
                }
            }
            return true;
        },
        "-fps_mode passthrough -pix_fmt bgr24 '" + (theirs / "out_%06d.bmp").string() + "'");
    measure(
        "PNG (sequence writer)",
        [&] {
            SequenceNumbering numbering;
            for (int i = 0; i < n; ++i) {
                if (!SaveSequenceFrame(info, frames[i].data(), frames[i].size(),
                                       (ours / "out").string(), "png", numbering, true, i)) {
                    return false;
                }
            }
            return true;
        },
        "-fps_mode passthrough -pix_fmt bgr24 '" + (theirs / "out_%06d.png").string() + "'");
    measure(
        "MJPEG AVI (q 3)",
        [&] {
            // The writer is opened and closed within the timed work, so finishing the file counts
            // too.
            const std::string name = (ours / "out.avi").string();
            CAviWriter writer(name.c_str(), 25.0, static_cast<int>(FourCC('M', 'J', 'P', 'G')),
                              nullptr);
            bool ok = true;
            for (int i = 0; i < n; ++i) {
                // AddFrame stands before && so that it is still called after an earlier failure.
                ok = writer.AddFrame(frames[i].data(), kWidth, kHeight) && ok;
            }
            // Close comes first so that the file is closed even when a frame failed.
            return writer.Close() && ok;
        },
        "-c:v mjpeg -q:v 3 '" + (theirs / "out.avi").string() + "'");

    std::printf("\n%d frames %dx%d, best of %d; ffmpeg decode alone: %.1f fps (%.3f s)\n", n,
                kWidth, kHeight, repeat, n / decodeOnly, decodeOnly);
    std::printf("%-24s %9s %11s %7s %15s %9s %8s %10s\n", "output", "ours fps", "ffmpeg fps",
                "ratio", "ffmpeg raw fps", "ratio raw", "ours MB", "ffmpeg MB");
    for (const Row& row : rows) {
        // With 60 frames, 0.5 s for ours and 1.0 s for ffmpeg give 120 and 60 fps, a ratio of
        // 2.00: above 1 ours is faster. MB here means 1e6 bytes.
        const double oursFps = n / row.oursSeconds;
        const double ffmpegFps = n / row.ffmpegSeconds;
        const double ffmpegRawFps = n / row.ffmpegRawSeconds;
        std::printf("%-24s %9.1f %11.1f %7.2f %15.1f %9.2f %8.1f %10.1f\n", row.what, oursFps,
                    ffmpegFps, oursFps / ffmpegFps, ffmpegRawFps, oursFps / ffmpegRawFps,
                    row.oursBytes / 1e6, row.ffmpegBytes / 1e6);
    }
    fs::remove_all(dir);
    return 0;
}
