// A job split with `kadrillo --split` and its parts run by the engines the README shows, GNU
// parallel and a Slurm job array (on a private one-node cluster that the test starts as root and
// stops again): together the parts write exactly the files of one run of the job, byte for byte,
// and their manifests join into the job's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/support/folder_contents.h"
#include "tests/support/run_program.h"
#include "tests/support/test_media.h"

namespace kadrillo::app {
namespace {

namespace fs = std::filesystem;
using test::Media;
using test::shellQuote;

constexpr int kParts = 3;

using test::fileBytes;
constexpr auto contents = test::folderContents;

class SplitEngines : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kadrillo_split_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "out");
        // No LAST_FRAME: the split measures the video, and the last part runs to its end. An mp4
        // with B-frames, so that every part starts with an exact seek into the stream.
        std::ofstream(dir_ / "frames.list") << "47 3 12 5\n13 3 30 11\n24 46\n";
        std::ofstream(dir_ / "times.list") << "0.5 0.1 1.9\n0:00.45 0.46 1.0s\n";
        std::ofstream(dir_ / "job.txt")
            << "FILE_IN " << test::mediaPath(media()) << "\nOUT_FILENAME "
            << (dir_ / "out" / "f").string() << "\nOUT_FORMAT png\n"
            << jobKeys(dir_) << "MODE 1\n";
        const auto single = test::runProgram(exe() + " --batch --quiet --manifest " +
                                             shellQuote((dir_ / "job.csv").string()) + " " + job());
        ASSERT_EQ(single.exitCode, 0) << single.err;
        expected_ = contents(dir_ / "out");
        ASSERT_EQ(expected_.size(), expectedFiles());
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out");

        // Split in the job's folder, into a folder named relative to it; the parts then run from
        // elsewhere, so that what they name must not depend on the folder they run in.
        const auto split =
            test::runProgram("cd " + shellQuote(dir_.string()) + " && " + exe() + " --split " +
                             std::to_string(kParts) + " job.txt parts");
        ASSERT_EQ(split.exitCode, 0) << split.err;
        ASSERT_EQ(std::count(split.out.begin(), split.out.end(), '\n'), kParts) << split.out;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The job's frames: every third from frame 2 unless a test says otherwise.
    // `lists`: the folder of the lists "frames.list" and "times.list".
    virtual std::string jobKeys(const fs::path& lists) const {
        (void)lists;
        return "FIRST_FRAME 2\nNUM_SKIP 3\n";
    }
    virtual std::size_t expectedFiles() const { return 16; }  // frames 2, 5, ..., 47
    virtual Media media() const { return Media::Mp4H264; }

    static std::string exe() { return shellQuote(KADRILLO_EXE); }
    std::string job() const { return shellQuote((dir_ / "job.txt").string()); }
    fs::path parts() const { return dir_ / "parts"; }

    // The parts wrote the single run's files, and their manifests (each with its header) join
    // into the single run's manifest as README shows.
    void expectTheFilesOfOneRun() {
        EXPECT_TRUE(contents(dir_ / "out") == expected_) << "the parts wrote other files";
        const auto joined = test::runProgram("awk 'FNR == 1 && NR != 1 {next} 1' " +
                                             shellQuote(parts().string()) + "/*.csv");
        EXPECT_EQ(joined.exitCode, 0) << joined.err;
        EXPECT_EQ(joined.out, fileBytes(dir_ / "job.csv"));
    }

    fs::path dir_;
    std::map<std::string, std::string> expected_;
};

TEST_F(SplitEngines, GnuParallelRunsThePartsAsOneRun) {
    const auto run = test::runProgram(
        "parallel --will-cite --halt now,fail=1 " + exe() +
        " --batch --quiet --manifest {.}.csv {} ::: " + shellQuote(parts().string()) + "/*.txt");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    expectTheFilesOfOneRun();
}

// Sparse jobs: a step, a frame list (any order, repeats) and the key frames. Their parts run
// one after another and under GNU parallel write what one run writes, and no two parts write
// frames of one GOP (ffprobe's key frames), so that no GOP is decoded twice.
struct SparseJob {
    const char* name;
    const char* keys;  // "%LISTS%" stands for the lists' folder
    std::size_t files;
    Media media = Media::Mp4H264;
};

class SplitSparse : public SplitEngines, public ::testing::WithParamInterface<SparseJob> {
  protected:
    std::string jobKeys(const fs::path& lists) const override {
        std::string keys = GetParam().keys;
        const std::size_t at = keys.find("%LISTS%");
        if (at != std::string::npos) {
            keys.replace(at, 7, lists.string());
        }
        return keys;
    }
    std::size_t expectedFiles() const override { return GetParam().files; }
    Media media() const override { return GetParam().media; }

    // No GOP holds frames of two parts: each part's manifest against ffprobe's key frames.
    void expectNoSharedGop() {
        const std::vector<int> keys = test::referenceKeyFrames(test::mediaPath(media()));
        ASSERT_GT(keys.size(), 2u);
        std::map<std::size_t, std::string> owner;  // GOP -> the part whose frames it holds
        for (const auto& e : fs::directory_iterator(parts())) {
            if (e.path().extension() != ".csv") {
                continue;
            }
            std::istringstream rows(fileBytes(e.path()));
            std::string row;
            std::getline(rows, row);  // the header
            while (std::getline(rows, row)) {
                const int frame = std::stoi(row);
                const std::size_t gop = static_cast<std::size_t>(
                    std::upper_bound(keys.begin(), keys.end(), frame) - keys.begin());
                const auto [at, fresh] = owner.emplace(gop, e.path().filename().string());
                EXPECT_TRUE(fresh || at->second == e.path().filename().string())
                    << "frame " << frame << " of " << e.path().filename() << " lies in a GOP of "
                    << at->second;
            }
        }
    }
};

TEST_P(SplitSparse, PartsRunOneAfterAnotherWriteOneRunsFilesAndShareNoGop) {
    for (const auto& e : fs::directory_iterator(parts())) {
        if (e.path().extension() != ".txt") {
            continue;
        }
        const std::string csv = e.path().string().substr(0, e.path().string().size() - 4) + ".csv";
        const auto run = test::runProgram(exe() + " --batch --quiet --manifest " + shellQuote(csv) +
                                          " " + shellQuote(e.path().string()));
        ASSERT_EQ(run.exitCode, 0) << e.path() << "\n" << run.err;
    }
    expectTheFilesOfOneRun();
    expectNoSharedGop();
}

TEST_P(SplitSparse, GnuParallelRunsThePartsAsOneRun) {
    // From another folder than the split's: a part finds its list wherever it runs.
    const auto run = test::runProgram(
        "cd / && parallel --will-cite --halt now,fail=1 " + exe() +
        " --batch --quiet --manifest {.}.csv {} ::: " + shellQuote(parts().string()) + "/*.txt");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    expectTheFilesOfOneRun();
    expectNoSharedGop();
}

const SparseJob kSparseJobs[] = {
    {"step", "FIRST_FRAME 2\nNUM_SKIP 3\n", 16},
    {"frame_list", "FRAME_LIST %LISTS%/frames.list\n", 9},  // 3 5 11 12 13 24 30 46 47
    // 0.1 0.45 0.46 0.5 1.0 1.9 s at 25 frames a second: frames 2 11 11 12 25 47; the manifest
    // names the times asked for, so the parts' lists must keep every word as written.
    {"time_list", "TIME_LIST %LISTS%/times.list\n", 5},
    {"key_frames", "KEY_FRAMES 1\n", 4},  // 0 12 24 36 (a GOP of 12)
    // MPEG-4 in AVI with packed B-frames, where a key frame may be shown after its packet's slot:
    // the parts' ranges leave no gap where the run could find one.
    {"key_frames_avi", "KEY_FRAMES 1\n", 5, Media::AviMpeg4},
};

INSTANTIATE_TEST_SUITE_P(Jobs, SplitSparse, ::testing::ValuesIn(kSparseJobs),
                         [](const auto& p) { return std::string(p.param.name); });

// Stops the cluster whatever happens to the test.
struct Cluster {
    fs::path dir;
    std::string script = std::string(KADRILLO_SOURCE_DIR) + "/tests/support/slurm_one_node.sh";
    bool started = false;

    test::ProgramResult start() {
        auto r = test::runProgram("bash " + shellQuote(script) + " start " +
                                  shellQuote(dir.string()) + " </dev/null");
        started = true;  // stop whatever did start
        return r;
    }
    test::ProgramResult run(const std::string& command) const {
        return test::runProgram(". " + shellQuote((dir / "env").string()) + " && " + command);
    }
    ~Cluster() {
        if (started) {
            auto r = test::runProgram("bash " + shellQuote(script) + " stop " +
                                      shellQuote(dir.string()) + " </dev/null");
            EXPECT_EQ(r.exitCode, 0) << "the cluster did not stop: " << r.err;
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

// Starts a private one-node cluster in a short folder of its own (munge's socket path must stay
// within the 107 bytes of a socket); null, with the test skipped or failed, when it cannot.
std::unique_ptr<Cluster> startCluster() {
    if (::geteuid() != 0) {
        return nullptr;
    }
    std::string folder = "/tmp/kadrillo-slurm-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
        ADD_FAILURE() << "no folder for the cluster";
        return nullptr;
    }
    auto cluster = std::make_unique<Cluster>(Cluster{folder});
    const auto started = cluster->start();
    if (started.exitCode != 0) {
        ADD_FAILURE() << "the one-node cluster did not start: " << started.err;
        return nullptr;
    }
    return cluster;
}

// Submits the array script over the `parts` part jobs in `parts()`'s folder, calls `whileRunning`
// with the array's id, waits until the queue no longer holds the array (a generous deadline: CI
// is busy), and checks that every task ended with exit code 0. Returns the tasks' output.
std::string runArray(const Cluster& cluster, const fs::path& dir, const fs::path& parts, int count,
                     const std::function<void(const std::string&)>& whileRunning) {
    const std::string sbatchScript =
        std::string(KADRILLO_SOURCE_DIR) + "/tools/slurm/extract-array.sbatch";
    const auto submitted =
        cluster.run("cd " + shellQuote(dir.string()) + " && KADRILLO=" + shellQuote(KADRILLO_EXE) +
                    " sbatch --parsable --array=0-" + std::to_string(count - 1) +
                    " --output=" + shellQuote((dir / "task-%a.out").string()) + " " +
                    shellQuote(sbatchScript) + " " + shellQuote(parts.string()));
    EXPECT_EQ(submitted.exitCode, 0) << submitted.err;
    const std::string jobId = submitted.out.substr(0, submitted.out.find_first_of(";\n"));
    if (jobId.empty()) {
        ADD_FAILURE() << "no job id: " << submitted.out;
        return {};
    }
    whileRunning(jobId);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(8);
    while (true) {
        const auto queued = cluster.run("squeue -h -j " + jobId);
        if (queued.exitCode == 0 && queued.out.empty()) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the job array did not end:\n"
                          << queued.out << cluster.run("squeue; sinfo").out;
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const auto shown = cluster.run("scontrol -o show job " + jobId);
    EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), count) << shown.out;
    std::size_t at = 0;
    int succeeded = 0;
    while ((at = shown.out.find(" ExitCode=", at)) != std::string::npos) {
        succeeded += shown.out.compare(at, 14, " ExitCode=0:0 ") == 0;
        ++at;
    }
    std::string tasks;
    for (int k = 0; k < count; ++k) {
        tasks += fileBytes(dir / ("task-" + std::to_string(k) + ".out"));
    }
    EXPECT_EQ(succeeded, count) << shown.out << tasks;
    return tasks;
}

TEST_F(SplitEngines, SlurmJobArrayRunsThePartsAsOneRun) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a private Slurm cluster needs root (CI runs as root)";
    }
    const auto cluster = startCluster();
    ASSERT_NE(cluster, nullptr);
    runArray(*cluster, dir_, parts(), kParts, [](const std::string&) {});
    expectTheFilesOfOneRun();
}

// A task preempted in the middle of its part (here `scontrol requeue`, which ends it as a
// preemption does and queues it again) comes back and goes on where it stopped: the array still
// writes exactly what one run writes.
TEST_F(SplitEngines, SlurmRequeuedTaskGoesOnWhereItStopped) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a private Slurm cluster needs root (CI runs as root)";
    }
    // A job long enough to be caught running: 600 frames of 640x360 as PNG, two parts.
    const std::string video = test::makeWithFfmpeg(
        "requeue_source.avi",
        "-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 600 -c:v mpeg4 -g 25 -bf 2");
    const fs::path work = dir_ / "requeue";
    fs::create_directories(work / "out");
    std::ofstream(work / "job.txt")
        << "FILE_IN " << video << "\nOUT_FILENAME " << (work / "out" / "f").string()
        << "\nOUT_FORMAT png\nMODE 1\n";
    const auto single =
        test::runProgram(exe() + " --batch --quiet " + shellQuote((work / "job.txt").string()));
    ASSERT_EQ(single.exitCode, 0) << single.err;
    const auto expected = contents(work / "out");
    ASSERT_EQ(expected.size(), 600u);
    fs::remove_all(work / "out");
    fs::create_directories(work / "out");
    const auto split =
        test::runProgram(exe() + " --split 2 " + shellQuote((work / "job.txt").string()) + " " +
                         shellQuote((work / "parts").string()));
    ASSERT_EQ(split.exitCode, 0) << split.err;

    const auto cluster = startCluster();
    ASSERT_NE(cluster, nullptr);
    const std::string tasks =
        runArray(*cluster, work, work / "parts", 2, [&](const std::string& id) {
            // Once task 0 has written a few of its 300 files, requeue it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            while (!fs::exists(work / "out" / "f_000020.png")) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "task 0 never started";
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const auto requeued = cluster->run("scontrol requeue " + id + "_0");
            EXPECT_EQ(requeued.exitCode, 0) << requeued.out << requeued.err;
        });
    EXPECT_TRUE(contents(work / "out") == expected) << "the array wrote other files";
    EXPECT_NE(tasks.find("kadrillo: stopped by SIGTERM with "), std::string::npos)
        << "task 0 was not stopped in the middle of its part:\n"
        << tasks;
    EXPECT_NE(tasks.find("(restart 1)"), std::string::npos) << "task 0 did not come back:\n"
                                                            << tasks;
}

}  // namespace
}  // namespace kadrillo::app
