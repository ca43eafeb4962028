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

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "outputs/run_journal.h"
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
            for (int header = 0; header < 4 && std::getline(in, line); ++header) {
            }
            // size,hash,time,frame,seconds,file,pts,...: plain names here, no quoting.
            while (std::getline(in, line)) {
                std::size_t at = 0;
                for (int comma = 0; comma < 5; ++comma) {
                    at = line.find(',', at) + 1;
                }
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

// A short job for the journal's own cases: 60 frames. A folder where frame 30's image goes stops
// its first run there (exit 4), with the journal of frames 0 to 29 kept.
const Job kShort = {"bmp_short", "LAST_FRAME 59\n", "bmp"};

// A journal as it is on disk: its header, then a line for each file (the lines that begin with a
// digit), whatever its version.
struct JournalText {
    fs::path path;
    std::vector<std::string> header, lines;

    static JournalText of(const fs::path& out) {
        JournalText j;
        for (const auto& e : fs::directory_iterator(out)) {
            const std::string name = e.path().filename().string();
            if (name.find(".kadrillo-journal-") != std::string::npos &&
                name.find(".tmp") == std::string::npos) {
                j.path = e.path();
            }
        }
        std::ifstream in(j.path);
        for (std::string line; std::getline(in, line);) {
            (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) ? j.lines
                                                                                : j.header)
                .push_back(line);
        }
        return j;
    }
    void write() const {
        std::ofstream o(path, std::ios::trunc);
        for (const auto& l : header) {
            o << l << '\n';
        }
        for (const auto& l : lines) {
            o << l << '\n';
        }
    }
};

class Journals : public Resume {
  protected:
    // The first run of kShort into `out`, stopped at frame 30 (see kShort), with `args` before
    // the job file.
    void runToFrame30(const fs::path& out, const fs::path& jobFile, const std::string& args = "") {
        fs::remove_all(out);
        fs::create_directories(out / "f_000030.bmp");
        const auto r = test::runProgram(exe() + " --batch --quiet " + args + " " +
                                        shellQuote(jobFile.string()));
        ASSERT_EQ(r.exitCode, 4) << r.out << r.err;
        fs::remove(out / "f_000030.bmp");
    }
};

// A journal with a line removed or two lines swapped, or a kept file replaced by same-size bytes
// or by a link of the same size: the resumed run keeps the files only up to there, and ends with
// the files and the manifest of one run.
TEST_F(Journals, ATamperedJournalOrFileKeepsOnlyWhatItCanVouchFor) {
    const Expected want = uninterrupted(kShort);
    const fs::path out = dir_ / "out";
    const fs::path manifest = dir_ / "m.csv";
    const std::string withManifest = "--manifest " + shellQuote(manifest.string());
    struct Case {
        std::string name;
        std::function<void(JournalText&)> tamper;
    };
    const auto file = [&](int frame) {
        char name[32];
        std::snprintf(name, sizeof name, "f_%06d.bmp", frame);
        return out / name;
    };
    const Case cases[] = {
        {"a_line_removed", [](JournalText& j) { j.lines.erase(j.lines.begin() + 5); }},
        {"two_lines_swapped", [](JournalText& j) { std::swap(j.lines[5], j.lines[6]); }},
        {"same_size_garbage",
         [&](JournalText&) {
             const auto size = fs::file_size(file(3));
             std::ofstream(file(3), std::ios::binary | std::ios::trunc) << std::string(size, 'x');
         }},
        {"a_symbolic_link_of_the_same_size",
         [&](JournalText&) {
             fs::copy_file(file(4), dir_ / "elsewhere.bmp", fs::copy_options::overwrite_existing);
             fs::remove(file(3));
             fs::create_symlink(dir_ / "elsewhere.bmp", file(3));
         }},
        {"a_hard_link_of_the_same_size",
         [&](JournalText&) {
             fs::remove(file(3));
             fs::create_hard_link(file(4), file(3));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path jobFile = writeJob(kShort, out);
        runToFrame30(out, jobFile, withManifest);
        JournalText journal = JournalText::of(out);
        ASSERT_GE(journal.lines.size(), 8u);
        c.tamper(journal);
        journal.write();
        const auto r = test::runProgram(exe() + " --batch --quiet --resume " + withManifest + " " +
                                        shellQuote(jobFile.string()));
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file(3))));
        EXPECT_TRUE(test::folderContents(out) == want.files)
            << "the resumed run's files differ from one run's";
        EXPECT_EQ(test::fileBytes(manifest), want.manifest);
    }
}

// A killed run's manifest temporary goes at the next run of the job, also one without --manifest
// (its journal names the manifest).
TEST_F(Journals, AKilledRunsManifestTemporaryGoesWithoutManifest) {
    const fs::path out = dir_ / "out";
    const fs::path manifest = dir_ / "m.csv";
    const fs::path jobFile = writeJob(kShort, out);
    runToFrame30(out, jobFile, "--manifest " + shellQuote(manifest.string()));
    const fs::path left = dir_ / "m.csv.tmp-q7w2e9";  // as a kill would leave it
    std::ofstream(left) << "frame,seconds,file,pts,time_base,key,type,asked\n";
    const auto r =
        test::runProgram(exe() + " --batch --quiet --resume " + shellQuote(jobFile.string()));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(manifest)) << "this run asked for none";
}

// Nothing planted at the journal's names is read or written through: a FIFO at its name is
// refused by a resumed run too (it used to wait on it for ever), and a link at the name its
// temporary file once had is left alone, its target untouched.
TEST_F(Journals, NothingPlantedAtTheJournalsNamesIsFollowed) {
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    const fs::path jobFile = writeJob(kShort, out);
    const std::string journal = outputs::JournalPath((out / "f").string(), jobFile.string());
    ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    auto r = test::runProgram("timeout 60 " + exe() + " --batch --quiet --resume " +
                              shellQuote(jobFile.string()));
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
    EXPECT_NE(r.err.find(journal + " holds a named pipe, not a regular file"), std::string::npos)
        << r.err;
    EXPECT_EQ(images(out, "bmp"), 0u);
    fs::remove(journal);

    const fs::path victim = dir_ / "victim.txt";
    std::ofstream(victim) << "the user's\n";
    fs::create_symlink(victim, journal + ".tmp");
    r = test::runProgram(exe() + " --batch --quiet " + shellQuote(jobFile.string()));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(test::fileBytes(victim), "the user's\n");
}

// The process that holds a lock on `file` (byte 1, as a run takes it, or any), or 0 for none.
pid_t lockHolder(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    pid_t holder = 0;
    for (const off_t start : {off_t{1}, off_t{0}}) {
        struct flock q {};
        q.l_type = F_WRLCK;
        q.l_whence = SEEK_SET;
        q.l_start = start;
        q.l_len = start == 0 ? 0 : 1;
        if (holder == 0 && ::fcntl(fd, F_GETLK, &q) == 0 && q.l_type != F_UNLCK && q.l_pid > 0) {
            holder = q.l_pid;
        }
    }
    ::close(fd);
    return holder;
}

// One run of a job at a time: a second run, resumed or not, exits 6 naming the process that holds
// the job, and touches nothing (a killed run's temporary file stays: it may be the live run's).
// The job held by this test process first, then by a real run, stopped (SIGSTOP) while it holds it.
TEST_F(Journals, ASecondRunOfTheJobExitsSixAndTouchesNothing) {
    const Job& job = kJobs[0];  // 900 files: long enough to be caught running
    const Expected want = uninterrupted(job);
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    const fs::path jobFile = writeJob(job, out);
    const std::string journal = outputs::JournalPath((out / "f").string(), jobFile.string());
    // The folder is read before and after, not between: a process lock of this process goes
    // when it closes any descriptor of the journal.
    const auto second = [&](pid_t holder, const std::map<std::string, std::string>& before) {
        for (const char* resume : {"", "--resume "}) {
            const auto r = test::runProgram(exe() + " --batch --quiet " + resume +
                                            shellQuote(jobFile.string()));
            EXPECT_EQ(r.exitCode, 6) << resume << r.out << r.err;
            EXPECT_NE(r.err.find("another run of this job is under way (process " +
                                 std::to_string(holder) + ")"),
                      std::string::npos)
                << r.err;
        }
        EXPECT_TRUE(test::folderContents(out) == before) << "touched nothing";
    };
    {
        std::ofstream(out / "f_000001.bmp.tmp-abc123") << "half an image";
        const int fd = ::open(journal.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const auto before = test::folderContents(out);
        struct flock all {};
        all.l_type = F_WRLCK;
        all.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(fd, F_SETLK, &all), 0);
        second(::getpid(), before);
        ::close(fd);
        fs::remove(journal);
    }

    // A real run, caught while it holds the job (on a starved machine it may end first: again).
    pid_t first = -1;
    bool caught = false;
    for (int attempt = 0; attempt < 4 && !caught; ++attempt) {
        fs::remove_all(out);
        fs::create_directories(out);
        first = start({"--batch", "--quiet", jobFile.string()});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline && lockHolder(journal) != first &&
               waitpid(first, &status, WNOHANG) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (lockHolder(journal) == first) {
            ::kill(first, SIGSTOP);
            caught = lockHolder(journal) == first;  // it had not let go meanwhile
            if (!caught) {
                ::kill(first, SIGCONT);
            }
        }
        if (!caught) {
            waitpid(first, &status, 0);
        }
    }
    ASSERT_TRUE(caught) << "the run ended before it could be caught, four times";
    second(first, test::folderContents(out));
    ::kill(first, SIGCONT);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::fileBytes(dir_ / "stderr");
    EXPECT_TRUE(test::folderContents(out) == want.files) << "the first run was not disturbed";
}

}  // namespace
}  // namespace kadrillo::app
