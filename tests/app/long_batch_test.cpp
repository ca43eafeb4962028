// Long headless runs: the peak memory of `kadrillo --batch` over 25,000 and over 100,000 frames
// must be the same but for the per-frame index, and every selected frame is written.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_media.h"

namespace kadrillo::app {
namespace {

namespace fs = std::filesystem;

struct Child {
    int exitCode = -1;
    long peakKb = -1;
};

// Runs the program on a job file with standard output and error discarded; returns its exit
// code and peak resident size.
Child runJob(const fs::path& job) {
    Child c;
    pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) {
            _exit(126);
        }
        execl(KADRILLO_EXE, KADRILLO_EXE, "--batch", "--quiet", job.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
        c.exitCode = WEXITSTATUS(status);
        c.peakKb = usage.ru_maxrss;
    }
    return c;
}

TEST(LongBatch, PeakMemoryDoesNotGrowWithTheLength) {
    const fs::path dir = fs::temp_directory_path() / ("kadrillo_long_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    long peak[2] = {0, 0};
    const int lengths[2] = {25000, 100000};
    for (int i = 0; i < 2; ++i) {
        const std::string video =
            test::makeWithFfmpeg("long-" + std::to_string(lengths[i]) + ".avi",
                                 "-f lavfi -i testsrc2=size=32x24:rate=25 -frames:v " +
                                     std::to_string(lengths[i]) + " -c:v mpeg4 -g 250");
        const fs::path job = dir / "job.txt";
        std::ofstream(job) << "FILE_IN " << video << "\nOUT_FILENAME " << (dir / "f").string()
                           << "\nFIRST_FRAME 0\nNUM_SKIP 5000\nLAST_FRAME " << lengths[i] - 1
                           << "\nMODE 1\n";
        Child c = runJob(job);
        EXPECT_EQ(c.exitCode, 0);
        peak[i] = c.peakKb;
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            files += e.path().extension() == ".bmp";
        }
        EXPECT_EQ(files, static_cast<std::size_t>(lengths[i] / 5000));
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() == ".bmp") {
                fs::remove(e.path());
            }
        }
    }
    std::printf("[ figures  ] peak RSS %ld kB over %d frames, %ld kB over %d frames\n", peak[0],
                lengths[0], peak[1], lengths[1]);
    // The frame index costs some bytes a frame; anything per frame beyond that is a leak.
    EXPECT_LT(peak[1] - peak[0], 8 * 1024);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kadrillo::app
