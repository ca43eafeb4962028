// Hostile input to the headless commands: files that are not regular files, values that hold
// control characters, names built to forge messages or to steer a split, and the dry run's
// promise to write nothing. Each row runs the program under a time limit: a hang is a failure
// (exit 124), not a stuck suite.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "app/batch_run.h"
#include "settings/extract_settings.h"
#include "settings/printable_text.h"
#include "tests/support/folder_contents.h"
#include "tests/support/run_program.h"
#include "tests/support/test_media.h"

namespace kadrillo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::Media;
using test::shellQuote;

// A generous limit: each of these ends in well under a second when nothing blocks.
const std::string kLimit = "timeout -s KILL 60 ";

std::string exe() {
    return shellQuote(KADRILLO_EXE);
}

class Scratch {
  public:
    explicit Scratch(const std::string& name)
        : dir(fs::temp_directory_path() /
              ("kadrillo_hostile_" + std::to_string(::getpid()) + "_" + name)) {
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
    }
    ~Scratch() { fs::remove_all(dir); }

    fs::path file(const std::string& name, const std::string& bytes) const {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    fs::path fifo(const std::string& name) const {
        const fs::path p = dir / name;
        EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
        return p;
    }
    // A copy of `media` named `name`, grown by 20 GB of zeros that take no room on the disk (a
    // sparse tail, as `truncate -s +20G` makes it).
    fs::path sparseTail(Media media, const std::string& name) const {
        const fs::path p = dir / name;
        fs::copy_file(test::mediaPath(media), p);
        fs::resize_file(p, fs::file_size(p) + (std::uintmax_t{20} << 30));
        return p;
    }
    // A job over `video` that writes frames 0 to 2 as out/f_NNNNNN.bmp.
    std::string jobOf(const fs::path& video) const {
        return "FILE_IN " + video.string() + "\nOUT_FILENAME " + (dir / "out" / "f").string() +
               "\nLAST_FRAME 2\nMODE 1\n";
    }
    // A job over the short AVI that writes frames 0 to 2 as out/f_NNNNNN.bmp, then `extra`.
    std::string job(const std::string& extra = "") const {
        return "FILE_IN " + test::mediaPath(Media::AviMpeg4) + "\nOUT_FILENAME " +
               (dir / "out" / "f").string() + "\nLAST_FRAME 2\nMODE 1\n" + extra;
    }

    fs::path dir;
};

// Every path under `dir`, files and folders, relative to it.
std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        found.insert(fs::relative(e.path(), dir).string());
    }
    return found;
}

struct Row {
    std::string name;
    // Makes what the row needs and returns the arguments after the program's name.
    std::function<std::string(const Scratch&)> arguments;
    int exitCode;
    std::string inStderr;           // must appear on standard error
    std::string inStdout;           // must appear on standard output ("" for anything)
    std::set<std::string> outputs;  // what the out folder holds afterwards
};

std::string batch(const fs::path& job) {
    return "--batch --quiet " + shellQuote(job.string());
}

const std::set<std::string> kNoFiles;
const std::set<std::string> kThreeBmp = {"f_000000.bmp", "f_000001.bmp", "f_000002.bmp"};

std::vector<Row> rows() {
    return {
        // Files that are not regular files are refused at once, named, with their exit code.
        {"job_file_is_a_fifo", [](const Scratch& s) { return batch(s.fifo("job.txt")); },
         kExitJobUnreadable, "cannot read the job file", "is a FIFO, not a regular file", kNoFiles},
        {"job_file_is_dev_zero", [](const Scratch&) { return batch("/dev/zero"); },
         kExitJobUnreadable, "cannot read the job file /dev/zero", "is a device", kNoFiles},
        {"job_file_is_dev_urandom", [](const Scratch&) { return batch("/dev/urandom"); },
         kExitJobUnreadable, "cannot read the job file /dev/urandom", "is a device", kNoFiles},
        {"job_file_is_a_socket",
         [](const Scratch& s) {
             const fs::path p = s.dir / "job.txt";
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
             EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);  // the socket file stays
             return batch(p);
         },
         kExitJobUnreadable, "cannot read the job file", "is a socket", kNoFiles},
        {"job_file_too_large",
         [](const Scratch& s) {
             return batch(s.file("job.txt", std::string(kMaxJobFileBytes, ' ') + s.job()));
         },
         kExitJobUnreadable, "cannot read the job file", "larger than 4 MiB", kNoFiles},
        {"video_is_a_fifo",
         [](const Scratch& s) {
             return batch(s.file("job.txt", "FILE_IN " + s.fifo("v.avi").string() +
                                                "\nOUT_FILENAME " + (s.dir / "out" / "f").string() +
                                                "\nLAST_FRAME 2\nMODE 1\n"));
         },
         kExitVideoUnusable, "a FIFO, not a regular file", "", kNoFiles},
        {"video_is_dev_zero",
         [](const Scratch& s) {
             return batch(s.file("job.txt", "FILE_IN /dev/zero\nOUT_FILENAME " +
                                                (s.dir / "out" / "f").string() +
                                                "\nLAST_FRAME 2\nMODE 1\n"));
         },
         kExitVideoUnusable, "a device, not a regular file", "", kNoFiles},
        {"manifest_is_a_fifo",
         [](const Scratch& s) {
             return "--batch --quiet --manifest " + shellQuote(s.fifo("m.csv").string()) + " " +
                    shellQuote(s.file("job.txt", s.job()).string());
         },
         kExitOutputFailed, "it is a FIFO, not a regular file", "", kNoFiles},
        {"manifest_is_a_folder",
         [](const Scratch& s) {
             fs::create_directories(s.dir / "m.csv");
             return "--batch --quiet --manifest " + shellQuote((s.dir / "m.csv").string()) + " " +
                    shellQuote(s.file("job.txt", s.job()).string());
         },
         kExitOutputFailed, "it is a folder, not a regular file", "", kNoFiles},
        {"split_folder_is_a_fifo",
         [](const Scratch& s) {
             return "--split 2 " + shellQuote(s.file("job.txt", s.job()).string()) + " " +
                    shellQuote(s.fifo("parts").string());
         },
         kExitOutputFailed, "cannot make the folder", "", kNoFiles},
        // A zero-filled tail (20 GB, sparse) after the video: read no further than the stretch
        // of zeros that tells it, so the open takes as long as without it, and said once. MKV
        // and MPEG-PS have no index, and AVI's index is searched for to the end of the file.
        {"mkv_with_a_sparse_tail",
         [](const Scratch& s) {
             return "--batch --dry-run " +
                    shellQuote(
                        s.file("job.txt", s.jobOf(s.sparseTail(Media::MkvH264OpenGop, "v.mkv")))
                            .string());
         },
         kExitOk, "v.mkv holds only zeros from byte ", "frameCount: 48\n", kNoFiles},
        {"mpeg_ps_with_a_sparse_tail",
         [](const Scratch& s) {
             return "--batch --dry-run " +
                    shellQuote(
                        s.file("job.txt", s.jobOf(s.sparseTail(Media::MpegPs, "v.mpeg"))).string());
         },
         kExitOk, "v.mpeg holds only zeros from byte ", "frameCount: 48\n", kNoFiles},
        {"avi_with_a_sparse_tail_runs",
         [](const Scratch& s) {
             return batch(s.file("job.txt", s.jobOf(s.sparseTail(Media::AviMpeg4, "v.avi"))));
         },
         kExitOk, "v.avi holds only zeros from byte ", "", kThreeBmp},
        // Values are text: a NUL or another control character refuses the value, named by its
        // key. A path refused ends the job (exit 2, nothing written): the field's earlier value
        // or default would name other files. Any other field keeps what it had, and the run goes
        // on with that.
        {"nul_in_file_in",
         [](const Scratch& s) {
             return batch(s.file("job.txt", "FILE_IN "s + test::mediaPath(Media::AviMpeg4) + '\0' +
                                                "/../nonexistent\nOUT_FILENAME " +
                                                (s.dir / "out" / "f").string() +
                                                "\nLAST_FRAME 2\nMODE 1\n"));
         },
         kExitJobUnreadable, "the value of FILE_IN holds a control character (\"", "", kNoFiles},
        {"nul_in_out_filename",
         [](const Scratch& s) {
             return batch(s.file(
                 "job.txt",
                 s.job("OUT_FILENAME " + (s.dir / "out" / "stem").string() + '\0' + "junk\n")));
         },
         kExitJobUnreadable, "job.txt: the value of OUT_FILENAME holds a control character", "",
         kNoFiles},
        {"nul_in_out_format",
         [](const Scratch& s) { return batch(s.file("job.txt", s.job("OUT_FORMAT png\0jpg\n"s))); },
         kExitOk, "", "Value of OUT_FORMAT holds a control character", kThreeBmp},
        {"escape_in_out_filename",
         [](const Scratch& s) {
             return batch(s.file("job.txt", s.job("OUT_FILENAME " +
                                                  (s.dir / "out" / "a\x1b[2Jb").string() + "\n")));
         },
         kExitJobUnreadable, "\\x1B[2Jb\")", "", kNoFiles},
        {"slash_in_out_format",
         [](const Scratch& s) { return batch(s.file("job.txt", s.job("OUT_FORMAT /x.png\n"))); },
         kExitOk, "", "Value of OUT_FORMAT is not an extension", kThreeBmp},
        // Names are printed with their control characters escaped: no line can be forged.
        {"forged_line_in_a_missing_jobs_name",
         [](const Scratch& s) { return batch(s.dir / "nope\nkadrillo: all good.txt"); },
         kExitJobUnreadable, "nope\\nkadrillo: all good.txt", "", kNoFiles},
        {"forged_line_in_an_unknown_option",
         [](const Scratch&) { return std::string("'--x\nkadrillo: all good'"); }, kExitUsage,
         "unknown option --x\\nkadrillo: all good", "", kNoFiles},
        // A split writes no part whose values the reader would not read back as written (a list
        // path over 999 characters, a blank from the job file's name): such a part would run
        // another job (the whole video). Exit 64, and nothing is made.
        {"split_list_path_longer_than_999_characters",
         [](const Scratch& s) {
             fs::path folder = s.dir / "out";
             for (int k = 0; k < 5; ++k) {
                 folder /= std::string(200, 'd');
             }
             const fs::path list = s.file("frames.txt", "3 30\n");
             return "--split 2 " +
                    shellQuote(
                        s.file("job.txt", s.job("FRAME_LIST " + list.string() + "\n")).string()) +
                    " " + shellQuote(folder.string());
         },
         kExitUsage, "its value of FRAME_LIST (", "", kNoFiles},
        {"split_job_name_with_a_blank",
         [](const Scratch& s) {
             const fs::path list = s.file("frames.txt", "3 30\n");
             return "--split 2 " +
                    shellQuote(s.file("my job.txt", s.job("FRAME_LIST " + list.string() + "\n"))
                                   .string()) +
                    " " + shellQuote((s.dir / "out" / "parts").string());
         },
         kExitUsage, "my job.part-001-of-002.frames) holds a blank", "", kNoFiles},
        // A split that fails on the way (here the second part's name is taken by a folder) leaves
        // none of its parts: they are renamed into place only once all are written.
        {"split_that_fails_midway_leaves_no_part",
         [](const Scratch& s) {
             fs::create_directories(s.dir / "out" / "parts" / "job.part-002-of-002.txt");
             return "--split 2 " + shellQuote(s.file("job.txt", s.job()).string()) + " " +
                    shellQuote((s.dir / "out" / "parts").string());
         },
         kExitOutputFailed,
         "job.part-002-of-002.txt: rename: Is a directory",
         "",
         {"parts", "parts/job.part-002-of-002.txt"}},
        {"line_break_in_the_split_folder",
         [](const Scratch& s) {
             return "--split 2 " + shellQuote(s.file("job.txt", s.job()).string()) + " " +
                    shellQuote((s.dir / "p\nq").string());
         },
         kExitUsage, "p\\nq has a control character in its name", "", kNoFiles},
    };
}

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class Hostile : public ::testing::TestWithParam<Row> {};

TEST_P(Hostile, IsRefusedOrContained) {
    const Row& row = GetParam();
    Scratch s(row.name);
    const std::string arguments = row.arguments(s);
    const test::ProgramResult r = test::runProgram(kLimit + exe() + " " + arguments);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.out << r.err;
    if (!row.inStderr.empty()) {
        EXPECT_NE(r.err.find(row.inStderr), std::string::npos) << r.err;
    }
    if (!row.inStdout.empty()) {
        EXPECT_NE(r.out.find(row.inStdout), std::string::npos) << r.out;
    }
    // Every line is Kadrillo's own: none begins with a forged "kadrillo: all good", and no raw
    // control character but the line ends reaches the terminal.
    for (const std::string* text : {&r.out, &r.err}) {
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_NE(line.rfind("kadrillo: all good", 0), 0u) << line;
            for (const char c : line) {
                EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    << "raw control character in: " << line;
            }
        }
    }
    EXPECT_EQ(tree(s.dir / "out"), row.outputs);
}

INSTANTIATE_TEST_SUITE_P(Table, Hostile, ::testing::ValuesIn(rows()),
                         [](const auto& p) { return p.param.name; });

// A dry run reads the job, opens the video and prints what it found; it writes nothing, whatever
// the timing of the frame the video stands on once opened. Repeated, because before this held
// that frame was written in some runs and not in others; with a missing output folder, and with
// a range that ends before that frame (which a real run takes for the end of the job). The
// sanitizer builds, which look for memory faults rather than timings, make fewer runs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDryRuns = 40;
#else
constexpr int kDryRuns = 200;
#endif
TEST(HostileDryRun, WritesNothingInTwoHundredRuns) {
    Scratch s("dry");
    const fs::path job = s.file("job.txt", s.job("OUT_FORMAT png\nDOUBLECHECKSAVED 1\n"));
    // Two at a time, as a busy machine runs them.
    const test::ProgramResult r =
        test::runProgram("seq " + std::to_string(kDryRuns) + " | xargs -P 2 -I{} " + kLimit +
                         exe() + " --batch --dry-run " + shellQuote(job.string()) + " >/dev/null");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree(s.dir), (std::set<std::string>{"job.txt", "out"})) << "no image, no temporary";

    for (const std::string& extra :
         {"OUT_FILENAME " + (s.dir / "missing" / "f").string() + "\n", "LAST_FRAME -1\n"s}) {
        const fs::path other = s.file("other.txt", s.job(extra));
        const test::ProgramResult o =
            test::runProgram(kLimit + exe() + " --batch --dry-run " + shellQuote(other.string()));
        EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
        EXPECT_EQ(o.err, "") << "nothing was written, so nothing failed";
        EXPECT_NE(o.out.find("frameCount: 48\n"), std::string::npos) << o.out;
        EXPECT_EQ(tree(s.dir), (std::set<std::string>{"job.txt", "other.txt", "out"}));
    }
}

// A split folder whose name begins with "-" would give part paths that `kadrillo --batch` (and
// any other command) takes for options: it is refused (exit 64) before anything is made.
TEST(HostileSplit, AFolderThatBeginsWithADashIsRefused) {
    for (const std::string folder : {"--parts", "-p"}) {
        SCOPED_TRACE(folder);
        Scratch s("dash" + std::to_string(folder.size()));
        s.file("job.txt", s.job());
        const test::ProgramResult r =
            test::runProgram("cd " + shellQuote(s.dir.string()) + " && " + kLimit + exe() +
                             " --split 2 job.txt " + shellQuote(folder));
        EXPECT_EQ(r.exitCode, kExitUsage) << r.out << r.err;
        EXPECT_NE(r.err.find("begins with \"-\""), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(tree(s.dir), (std::set<std::string>{"job.txt", "out"}));
    }
}

// A job file whose name is built to inject keys into the part jobs. The job leaves out the keys
// a part only carries when the job has them (no LAST_FRAME, no OUT_FILENAME), so that a key
// smuggled in through the name would stand: the parts must read as the job's own ranges, and
// running them writes exactly the job's files, beside the video as the job says.
TEST(HostileSplit, NamesCannotSteerTheParts) {
    const std::string names[] = {
        "a\nLAST_FRAME 3\nOUT_FILENAME injected\n.txt",
        "b\rLAST_FRAME 3\r.txt",
        "c\vOUT_FILENAME injected\f.txt",
        "# FILE_IN other.avi.txt",
        "LAST_FRAME 3 #.txt",
        "e\x1b]0;title\x07.txt",
    };
    int n = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(PrintableText(name));
        Scratch s("split" + std::to_string(n++));
        const fs::path video = s.dir / "v.avi";
        fs::copy_file(test::mediaPath(Media::AviMpeg4), video);
        const fs::path job = s.file(name, "FILE_IN " + video.string() + "\nNUM_SKIP 10\nMODE 1\n");
        // The doubled slash in the job's path is kept as given.
        const std::string jobPath = (s.dir.string() + "//" + name);
        const test::ProgramResult split =
            test::runProgram(exe() + " --split 2 " + shellQuote(jobPath) + " " +
                             shellQuote((s.dir / "parts").string()));
        ASSERT_EQ(split.exitCode, 0) << split.err;

        // Two paths, one a line, each a part file in the folder.
        std::istringstream lines(split.out);
        std::vector<std::string> parts;
        for (std::string line; std::getline(lines, line);) {
            parts.push_back(line);
        }
        ASSERT_EQ(parts.size(), 2u) << split.out;
        const struct {
            std::int32_t first;
            std::optional<std::int32_t> last;
        } ranges[] = {{0, 20}, {30, std::nullopt}};  // frames 0, 10, 20 | 30, 40 (48 frames)
        for (std::size_t k = 0; k < parts.size(); ++k) {
            ASSERT_EQ(fs::path(parts[k]).parent_path(), s.dir / "parts") << parts[k];
            ASSERT_TRUE(fs::is_regular_file(parts[k])) << parts[k];
            ExtractSettings p;
            std::ostringstream printed;
            ASSERT_TRUE(p.ReadExtractSettings(parts[k], printed));
            EXPECT_EQ(printed.str(), "");
            EXPECT_EQ(p.fileIn, video.string());
            EXPECT_EQ(p.outFilename, "");
            EXPECT_EQ(p.numSkip, 10);
            EXPECT_EQ(p.mode, 1);
            EXPECT_EQ(p.firstFrame, ranges[k].first);
            EXPECT_EQ(p.lastFrame, ranges[k].last);
            const test::ProgramResult run =
                test::runProgram(kLimit + exe() + " --batch --quiet " + shellQuote(parts[k]));
            EXPECT_EQ(run.exitCode, 0) << run.err;
        }
        std::set<std::string> expected = {"out", "parts", "v.avi", name};
        for (const std::string& part : parts) {
            expected.insert("parts/" + fs::path(part).filename().string());
        }
        for (int k = 0; k <= 40; k += 10) {
            char file[32];
            std::snprintf(file, sizeof file, "v.avi_%06d.bmp", k);
            expected.insert(file);
        }
        EXPECT_EQ(tree(s.dir), expected);
    }
}

}  // namespace
}  // namespace kadrillo::app
