// Drives the headless commands in-process: a fuzzed job file, under a fuzzed name, over one of the
// seed videos or over fuzzed bytes, through the dry run (`--batch --dry-run`), the batch run
// (`--batch --manifest`) and the split (`--split`). Each input runs in a fresh folder of its own,
// the working directory, inside a folder that holds nothing else. What must hold:
// - nothing crashes, leaks or touches memory out of bounds, and every command ends;
// - a dry run writes nothing at all: the folders are as they were;
// - a batch run writes only its images, "<stem>_<number>.<format>" as the job names them, in the
//   stem's folder, and the manifest; nothing else, nowhere else, and it removes nothing;
// - a split writes only its part jobs into the folder it was given, and every part reads back as
//   the job with its own range.
//
// Input: byte 0 picks the video (its low bits) and the number of parts (bits 4 and 5); byte 1 is
// the length of the job file's name that follows (0: "job.txt"); when bit 3 of byte 0 is set, two
// bytes give the length of the job text that follows and the rest is the video, else the rest is
// the job text. The video is the file "clip" next to the job file.
//
// The seed videos come from the folder KADRILLO_FUZZ_VIDEOS names (scripts/fuzz.sh makes them).
// A batch run whose images would land outside the input's folder (a path from the root, or "..")
// is not made: the fuzzer is not to write around the machine. Nor is one that verifies its files
// (DOUBLECHECKSAVED), which waits before each read-back: a few such inputs would take most of the
// fuzzer's time. The dry run and the split are always run.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/batch_run.h"
#include "app/split_run.h"
#include "decode/library_log.h"
#include "outputs/image_sequence.h"
#include "settings/extract_settings.h"

namespace {

namespace fs = std::filesystem;
using kadrillo::ExtractSettings;

std::vector<std::string> g_videos;  // contents of the seed videos
fs::path g_home;                    // holds only the folder of the input being run
fs::path g_run;                     // that folder
fs::path g_origin;                  // the fuzzer's own working directory, its corpus relative to it

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_batch: %s\n", what.c_str());
    std::abort();
}

std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeWhole(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        fail("cannot write " + path.string());
    }
}

// Every entry below `root` (links not followed), by path, with its type and size.
using Tree = std::map<std::string, std::string>;
Tree treeOf(const fs::path& root) {
    Tree tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != end(it);
         it.increment(ec)) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0) {
            continue;
        }
        const char* type = S_ISREG(st.st_mode) ? "file" : S_ISDIR(st.st_mode) ? "folder" : "other";
        tree[it->path().string()] =
            std::string(type) + " " + std::to_string(S_ISREG(st.st_mode) ? st.st_size : 0);
    }
    if (ec) {
        fail("cannot list " + root.string() + ": " + ec.message());
    }
    return tree;
}

// What `after` has that `before` has not, or has changed; fails when `after` lost an entry.
std::vector<std::string> added(const Tree& before, const Tree& after, const char* command) {
    for (const auto& [path, what] : before) {
        if (!after.count(path)) {
            fail(std::string(command) + " removed " + path);
        }
    }
    std::vector<std::string> out;
    for (const auto& [path, what] : after) {
        const auto it = before.find(path);
        if (it == before.end() || it->second != what) {
            out.push_back(path);
        }
    }
    return out;
}

bool sameJob(const ExtractSettings& a, const ExtractSettings& b) {
    // A frame rate is compared by its bits: a NaN must come back as the same NaN.
    return a.fileIn == b.fileIn && a.numSkip == b.numSkip && a.outFormat == b.outFormat &&
           std::memcmp(&a.frameRate, &b.frameRate, sizeof a.frameRate) == 0 &&
           a.noScrub == b.noScrub && a.outFilename == b.outFilename &&
           a.doubleCheckSaved == b.doubleCheckSaved && a.mode == b.mode && a.outDepth == b.outDepth;
}

// The image the batch run writes for frame `number`, as a normal path from the root.
fs::path imagePath(const ExtractSettings& job, std::int32_t number) {
    const std::string stem = job.outFilename.empty() ? job.fileIn.value_or("") : job.outFilename;
    return (g_run / kadrillo::outputs::SequenceFileName(stem, number, job.outFormat))
        .lexically_normal();
}

// Whether the job's batch run is made: its images land in the input's own folder, and it does
// not ask to read every file back (which waits half a second a file before it reads).
bool batchRunMade(const ExtractSettings& job) {
    return job.fileIn && job.isBatch() && job.doubleCheckSaved == 0 &&
           imagePath(job, 0).parent_path() == g_run && imagePath(job, 1).parent_path() == g_run;
}

// Whether `path` is the image of a frame that the job writes.
bool jobImage(const fs::path& path, const ExtractSettings& job) {
    const std::string tail = "." + job.outFormat;
    std::string name = path.string();
    if (name.size() < tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail)) {
        return false;
    }
    name.resize(name.size() - tail.size());
    const std::string digits = name.substr(name.rfind('_') + 1);
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const std::int32_t number = std::stoi(digits);
    const std::int64_t step = job.numSkip == 0 ? 1 : std::abs(std::int64_t{job.numSkip});
    return imagePath(job, number) == path && number >= job.firstFrame &&
           (!job.lastFrame || number <= *job.lastFrame) &&
           (std::int64_t{number} - job.firstFrame) % step == 0;
}

void dryRun(const std::string& jobName) {
    const Tree before = treeOf(g_home);
    *kadrillo::g_pExtractSettings = ExtractSettings{};
    kadrillo::app::BatchOptions options;
    options.jobFile = jobName;
    options.quiet = true;
    options.dryRun = true;
    options.endProcess = [](int) {};
    std::ostringstream out, err;
    kadrillo::app::runBatch(options, out, err);
    for (const auto& path : added(before, treeOf(g_home), "a dry run")) {
        fail("a dry run wrote " + path);
    }
}

void batchRun(const std::string& jobName, const ExtractSettings& job) {
    if (!batchRunMade(job)) {
        return;
    }
    const Tree before = treeOf(g_home);
    *kadrillo::g_pExtractSettings = ExtractSettings{};
    kadrillo::app::BatchOptions options;
    options.jobFile = jobName;
    options.quiet = true;
    options.manifest = "frames.csv";
    options.endProcess = [](int) {};
    std::ostringstream out, err;
    const int code = kadrillo::app::runBatch(options, out, err);
    if (code != 0 && code != 2 && code != 3 && code != 4 && code != 5) {
        fail("a batch run ended with " + std::to_string(code));
    }
    std::vector<std::string> images;
    bool manifest = false;
    for (const auto& path : added(before, treeOf(g_home), "a batch run")) {
        const fs::path p(path);
        if (p == g_run / "frames.csv") {
            manifest = true;
        } else if (jobImage(p, job)) {
            images.push_back(p.filename().string());
        } else {
            fail("a batch run wrote " + path + ", not an image of the job (" +
                 imagePath(job, 0).string() + ")");
        }
    }
    if (manifest) {
        const std::string rows = readWhole(g_run / "frames.csv");
        for (const auto& image : images) {
            if (rows.find(image) == std::string::npos) {
                fail("the manifest does not name " + image);
            }
        }
    }
}

void split(const std::string& jobName, const ExtractSettings& job, int parts) {
    const Tree before = treeOf(g_home);
    kadrillo::app::SplitCommand command;
    command.parts = parts;
    command.jobFile = jobName;
    command.folder = "parts";
    std::ostringstream out, err;
    const int code = kadrillo::app::runSplit(command, out, err);
    const std::vector<std::string> written = added(before, treeOf(g_home), "a split");
    std::size_t partFiles = 0;
    for (const auto& path : written) {
        const fs::path p(path);
        if (p == g_run / "parts") {
            continue;
        }
        if (p.parent_path() != g_run / "parts" || p.extension() != ".txt") {
            fail("a split wrote " + path);
        }
        ++partFiles;
        ExtractSettings part;
        std::ostringstream complaints;
        if (!part.ReadExtractSettings(path, complaints) || !sameJob(part, job)) {
            fail("the part " + path + " does not read back as the job:\n" + readWhole(p));
        }
    }
    if (code == 0 && partFiles != static_cast<std::size_t>(parts)) {
        fail("a split into " + std::to_string(parts) + " wrote " + std::to_string(partFiles) +
             " parts");
    }
}

// The job file's name: no folder part and no NUL (a name cannot hold them), never "." or "..".
std::string jobNameOf(std::string name) {
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '\0', '_');
    if (name.empty() || name == "." || name == ".." || name == "parts" || name == "clip" ||
        name == "frames.csv") {
        return "job.txt";
    }
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kadrillo::decode::setLibraryLog(kadrillo::decode::LibraryLog::Silent);
    const char* videos = std::getenv("KADRILLO_FUZZ_VIDEOS");
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(videos ? videos : "", ec)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        g_videos.push_back(readWhole(f));
    }
    if (g_videos.empty()) {
        std::fprintf(stderr, "fuzz_batch: KADRILLO_FUZZ_VIDEOS names no folder of seed videos\n");
        std::exit(1);
    }
    char home[] = "/tmp/kadrillo-fuzz-batch-XXXXXX";
    if (!mkdtemp(home)) {
        std::perror("fuzz_batch: mkdtemp");
        std::exit(1);
    }
    g_origin = fs::current_path();
    g_home = fs::path(home);
    g_run = g_home / "input";
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_home, ec);
    });
    kadrillo::EnsureExtractSettings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint8_t pick = data[0];
    std::size_t at = 2;
    const std::size_t nameLength = std::min<std::size_t>(data[1], size - at);
    const std::string jobName =
        jobNameOf(std::string(reinterpret_cast<const char*>(data + at), nameLength));
    at += nameLength;
    std::string jobText;
    std::string video;
    if (pick & 0x08) {
        if (size - at < 2) {
            return 0;
        }
        const std::size_t textLength =
            std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
        at += 2;
        jobText.assign(reinterpret_cast<const char*>(data + at), textLength);
        video.assign(reinterpret_cast<const char*>(data + at + textLength), size - at - textLength);
    } else {
        jobText.assign(reinterpret_cast<const char*>(data + at), size - at);
        video = g_videos[(pick & 0x07) % g_videos.size()];
    }
    const int parts = 1 + ((pick >> 4) & 0x03);

    std::error_code ec;
    fs::remove_all(g_run, ec);
    if (!fs::create_directory(g_run, ec)) {
        fail("cannot make " + g_run.string());
    }
    writeWhole(g_run / "clip", video);
    writeWhole(g_run / jobName, jobText);
    if (chdir(g_run.c_str()) != 0) {
        fail("cannot enter " + g_run.string());
    }

    // The job as every command reads it.
    ExtractSettings job;
    std::ostringstream complaints;
    if (!job.ReadExtractSettings(jobName, complaints)) {
        fail("cannot read back the job file " + jobName);
    }

    dryRun(jobName);
    batchRun(jobName, job);
    split(jobName, job, parts);

    if (chdir(g_origin.c_str()) != 0) {
        fail("cannot go back to " + g_origin.string());
    }
    fs::remove_all(g_run, ec);
    return 0;
}
