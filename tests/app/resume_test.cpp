// A headless run that is stopped on the way (SIGTERM, SIGKILL, a full disk) and then resumed with
// `--resume` ends with exactly the files, byte for byte, and the manifest of one uninterrupted
// run. The runs are stopped at random points: once a random number of their files is there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "tests/support/folder_contents.h"
#include "tests/support/run_program.h"
#include "tests/support/test_media.h"

extern char** environ;

namespace kadrillo::app {
namespace {

namespace fs = std::filesystem;
using test::shellQuote;

// 900 frames of 320x240 MPEG-4 with B-frames: long enough to be stopped in the middle.
std::string video() {
    return test::makeWithFfmpeg(
        "resume_source.avi",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 900 -c:v mpeg4 -g 25 -bf 2");
}

struct Job {
    std::string name;
    std::string keys;  // besides FILE_IN, OUT_FILENAME and MODE 1
    std::string extension;
};

const Job kJobs[] = {
    {"bmp_every_frame", "", "bmp"},
    {"png_verified", "OUT_FORMAT png\nDOUBLECHECKSAVED 1\n", "png"},
    {"png_sparse", "OUT_FORMAT png\nFIRST_FRAME 3\nNUM_SKIP 7\n", "png"},
    // LIST names the list file below, written beside the job.
    {"frame_list", "FRAME_LIST LIST\n", "bmp"},
    {"time_list", "OUT_FORMAT png\nTIME_LIST LIST\n", "png"},
};

// The list of a list job: every fifth frame from the end down, then every seventh from the start
// (repeats among them), or the times of those frames and of some between them.
std::string listText(const Job& job) {
    std::string text;
    for (int k = 899; k >= 0; k -= 5) {
        text += std::to_string(k) + "\n";
    }
    for (int k = 0; k < 900; k += 7) {
        if (job.name == "time_list") {
            char time[32];  // 1 ms after frame k comes on screen, at 25 fps
            std::snprintf(time, sizeof time, "%d.%03d ", k / 25, k % 25 * 40 + 1);
            text += time;
        } else {
            text += std::to_string(k) + " ";
        }
    }
    if (job.name == "time_list") {
        text = "0:00:10.000 0:10.5 " + text.substr(text.find('\n', text.size() / 2) + 1);
    }
    return text;
}

class Resume : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kadrillo_resume_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path writeJob(const Job& job, const fs::path& out, const std::string& name = "job.txt") {
        const fs::path p = dir_ / name;
        std::string keys = job.keys;
        if (const auto at = keys.find("LIST\n"); at != std::string::npos) {
            const fs::path list = dir_ / (job.name + ".list");
            std::ofstream(list) << listText(job);
            keys.replace(at, 4, list.string());
        }
        std::ofstream(p) << "FILE_IN " << video() << "\nOUT_FILENAME " << (out / "f").string()
                         << "\n"
                         << keys << "MODE 1\n";
        return p;
    }

    // The files and the manifest of one uninterrupted run of `job`.
    struct Expected {
        std::map<std::string, std::string> files;
        std::string manifest;
    };
    Expected uninterrupted(const Job& job) {
        const fs::path out = dir_ / ("expected_" + job.name);
        fs::create_directories(out);
        const fs::path jobFile = writeJob(job, out, "expected_" + job.name + ".txt");
        const fs::path manifest = dir_ / ("expected_" + job.name + ".csv");
        const auto r =
            test::runProgram(exe() + " --batch --quiet --manifest " +
                             shellQuote(manifest.string()) + " " + shellQuote(jobFile.string()));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        Expected e{test::folderContents(out), test::fileBytes(manifest)};
        // The manifest names the files of that folder; the runs under test write another.
        const std::string from = (out / "f").string();
        const std::string to = (dir_ / "out" / "f").string();
        for (std::size_t at = e.manifest.find(from); at != std::string::npos;
             at = e.manifest.find(from, at + to.size())) {
            e.manifest.replace(at, from.size(), to);
        }
        return e;
    }

    static std::string exe() { return shellQuote(KADRILLO_EXE); }

    // Starts kadrillo with `arguments`, its output into files of the scratch folder.
    pid_t start(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {KADRILLO_EXE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> raw;
        for (auto& a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, KADRILLO_EXE, &actions, nullptr, raw.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Complete images in `out` (not temporary files).
    static std::size_t images(const fs::path& out, const std::string& extension) {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(out, ec)) {
            n += e.path().extension() == "." + extension;
        }
        return n;
    }

    // Waits (deadline 120 s) until `count` images are there while the process runs.
    static bool waitForImages(pid_t pid, const fs::path& out, const std::string& extension,
                              std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            if (images(out, extension) >= count) {
                return true;
            }
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                return false;  // it ended first
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // The files a run's journal in `out` lists, with their inodes; empty without a journal.
    static std::map<std::string, ino_t> journalledFiles(const fs::path& out) {
        std::map<std::string, ino_t> files;
        for (const auto& e : fs::directory_iterator(out)) {
            if (e.path().filename().string().find(".kadrillo-journal-") == std::string::npos ||
                e.path().filename().string().ends_with(".tmp")) {
                continue;
            }
            std::ifstream in(e.path());
            std::string line;
            for (int header = 0; header < 3 && std::getline(in, line); ++header) {
            }
            // size,frame,seconds,file,pts,...: plain names here, no quoting.
            while (std::getline(in, line)) {
                const std::size_t at = line.find(',', line.find(',', line.find(',') + 1) + 1) + 1;
                const std::string file = line.substr(at, line.find(',', at) - at);
                struct stat st {};
                if (::stat(file.c_str(), &st) == 0) {
                    files[file] = st.st_ino;
                }
            }
        }
        return files;
    }

    fs::path dir_;
};

TEST_F(Resume, StoppedAtRandomPointsAndResumedGivesOneRunsFiles) {
    std::map<std::string, Expected> expected;
    for (const Job& job : kJobs) {
        expected[job.name] = uninterrupted(job);
        ASSERT_FALSE(expected[job.name].files.empty());
    }
    std::mt19937 random(20261216);
    const fs::path out = dir_ / "out";
    const fs::path manifest = dir_ / "m.csv";
    for (int round = 0; round < 20; ++round) {
        const Job& job = kJobs[static_cast<std::size_t>(round) % std::size(kJobs)];
        const int signal = round < 10 ? SIGTERM : SIGKILL;
        const Expected& want = expected[job.name];
        const std::size_t stopAt =
            std::uniform_int_distribution<std::size_t>(1, want.files.size() / 2)(random);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + job.name + ", " +
                     (signal == SIGTERM ? "SIGTERM" : "SIGKILL") + " after " +
                     std::to_string(stopAt) + " files");
        const fs::path jobFile = writeJob(job, out);
        const std::vector<std::string> args = {"--batch", "--quiet", "--manifest",
                                               manifest.string(), jobFile.string()};
        // On a starved machine this thread may not look at the folder until the whole run has
        // ended: such a start says nothing about stopping, and the round starts again.
        pid_t pid = -1;
        bool caught = false;
        for (int attempt = 0; attempt < 4 && !caught; ++attempt) {
            fs::remove_all(out);
            fs::create_directories(out);
            fs::remove(manifest);
            pid = start(args);
            caught = waitForImages(pid, out, job.extension, stopAt);
        }
        ASSERT_TRUE(caught) << "the run ended before it could be stopped, four times";
        ASSERT_EQ(::kill(pid, signal), 0);
        // Twice in the last two SIGTERM rounds: the second signal ends the run at once, still
        // with whole files only.
        const bool twice = signal == SIGTERM && round >= 8;
        if (twice) {
            ::kill(pid, SIGTERM);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (signal == SIGTERM) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status;
            const std::string err = test::fileBytes(dir_ / "stderr");
            if (!twice) {
                EXPECT_NE(err.find("kadrillo: stopped by SIGTERM with "), std::string::npos) << err;
                EXPECT_NE(err.find("--resume"), std::string::npos) << err;
            }
            for (const auto& e : fs::directory_iterator(out)) {
                EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos)
                    << "a clean stop leaves no temporary file: " << e.path();
            }
            EXPECT_FALSE(fs::exists(manifest)) << "a manifest only for a run that ended well";
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }

        // The files the journal lists are kept as they are, not written again.
        const std::map<std::string, ino_t> journalled = journalledFiles(out);
        if (signal == SIGTERM && !twice) {
            // Stopped cleanly, the run finished its files in flight (and their read-backs), so
            // its journal lists at least the files that were there when it was stopped.
            EXPECT_GE(journalled.size(), stopAt);
        }

        std::vector<std::string> resumeArgs = args;
        resumeArgs.insert(resumeArgs.begin() + 1, "--resume");
        const pid_t again = start(resumeArgs);
        ASSERT_EQ(waitpid(again, &status, 0), again);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << test::fileBytes(dir_ / "stderr");
        for (const auto& [file, inode] : journalled) {
            struct stat st {};
            EXPECT_TRUE(::stat(file.c_str(), &st) == 0 && st.st_ino == inode)
                << file << " was written again";
        }
        EXPECT_TRUE(test::folderContents(out) == want.files)
            << "the resumed run's files differ from one run's (" << test::folderContents(out).size()
            << " files against " << want.files.size() << ")";
        EXPECT_EQ(test::fileBytes(manifest), want.manifest);
    }
}

// A journal is taken only for the job and the video that wrote it; without one, --resume runs
// the whole job.
TEST_F(Resume, AJournalOfAnotherJobOrVideoIsRefused) {
    const Job& job = kJobs[0];
    const Expected want = uninterrupted(job);
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    const fs::path jobFile = writeJob(job, out);
    const std::string resume = exe() + " --batch --quiet --resume " + shellQuote(jobFile.string());

    auto r = test::runProgram(resume);  // no journal yet: the whole job
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(test::folderContents(out) == want.files);

    // A stopped run, then the job changed: its journal is refused, and the files stay.
    fs::remove_all(out);
    fs::create_directories(out);
    const pid_t pid = start({"--batch", "--quiet", jobFile.string()});
    ASSERT_TRUE(waitForImages(pid, out, job.extension, 50));
    ::kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto before = test::folderContents(out);
    std::ofstream(jobFile, std::ios::app) << "# changed\n";
    r = test::runProgram(resume);
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
    EXPECT_NE(r.err.find("was written by another job or for another version of the video"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(test::folderContents(out) == before) << "nothing written, nothing removed";
}

// A disk that fills up ends the run with exit 4; once there is room again the run resumes, and
// the files written before the disk filled are neither lost nor written again.
TEST_F(Resume, AFullDiskResumesOnceThereIsRoom) {
    const Job& job = kJobs[0];  // 230 KB a file, 900 files
    const Expected want = uninterrupted(job);
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    if (::mount("tmpfs", out.c_str(), "tmpfs", 0, "size=256m") != 0) {
        GTEST_SKIP() << "cannot mount a small filesystem here";
    }
    // Room for about a third of the files.
    {
        std::ofstream filler(out / "filler", std::ios::binary);
        filler << std::string(std::size_t{256 - 72} << 20, 'x');
    }
    const fs::path jobFile = writeJob(job, out);
    const fs::path manifest = dir_ / "m.csv";
    const std::string run = exe() + " --batch --quiet --manifest " + shellQuote(manifest.string()) +
                            " " + shellQuote(jobFile.string());
    auto r = test::runProgram(run);
    EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    std::map<std::string, ino_t> inodes;
    for (const auto& e : fs::directory_iterator(out)) {
        struct stat st {};
        if (e.path().extension() == ".bmp" && ::stat(e.path().c_str(), &st) == 0) {
            inodes[e.path().filename().string()] = st.st_ino;
        }
    }
    EXPECT_GT(inodes.size(), 100u);
    fs::remove(out / "filler");
    r = test::runProgram(exe() + " --batch --quiet --resume --manifest " +
                         shellQuote(manifest.string()) + " " + shellQuote(jobFile.string()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(test::folderContents(out) == want.files);
    EXPECT_EQ(test::fileBytes(manifest), want.manifest);
    std::size_t unchanged = 0;
    for (const auto& [name, inode] : inodes) {
        struct stat st {};
        unchanged += ::stat((out / name).c_str(), &st) == 0 && st.st_ino == inode;
    }
    // Every file journalled before the failure is kept as it was; only those still in flight
    // when it came (a few per encoder) can be written again.
    EXPECT_GE(unchanged + 16, inodes.size());
    ::umount(out.c_str());
}

}  // namespace
}  // namespace kadrillo::app
