// What `kadrillo --batch` does with bad input: broken videos, malformed job files and outputs that
// cannot be written. Each row: a clear message naming what is wrong, the documented exit code,
// no crash, no hang, and only complete files left behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "app/audit_run.h"
#include "app/batch_run.h"
#include "decode/graph_options.h"
#include "outputs/run_journal.h"
#include "settings/extract_settings.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/run_program.h"
#include "tests/support/test_media.h"

namespace kadrillo::app {
namespace {

namespace fs = std::filesystem;
using test::Media;

using Output = test::ProgramResult;

// FFmpeg's own lines stay off unless `libraryLog` asks for them (KADRILLO_LIBRARY_LOG).
Output runBatchProcess(const fs::path& job, bool libraryLog = false) {
    return test::runProgram(
        std::string(libraryLog ? "KADRILLO_LIBRARY_LOG=1 " : "env -u KADRILLO_LIBRARY_LOG ") +
        KADRILLO_EXE + " --batch --quiet " + test::shellQuote(job.string()));
}

// Files made for one row, in the scratch folder.
struct Scratch {
    fs::path dir;
    fs::path out;  // where the images go

    std::string cut(Media media, double fraction, const std::string& name) const {
        const std::string src = test::mediaPath(media);
        std::ifstream in(src, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction));
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
};

struct Row {
    std::string name;
    // Builds the job text from the scratch folders; may make files.
    std::function<std::string(const Scratch&)> job;
    int exitCode;
    std::string inStdout;  // must appear on standard output ("" for anything)
    std::string inStderr;  // must appear on standard error ("" for: nothing at all), which
                           // then holds one line: one failure, one message
    int files;             // images left in the output folder; -1: not checked
    bool needsNonRoot = false;
    std::string reason = {};  // must appear in that line too ("" for: not checked)
};

std::string video(Media m) {
    return test::mediaPath(m);
}

std::string range(const Scratch& s, int first, int last, const std::string& extra = "") {
    return " OUT_FILENAME " + (s.out / "f").string() + " FIRST_FRAME " + std::to_string(first) +
           " LAST_FRAME " + std::to_string(last) + " MODE 1 " + extra + "\n";
}

const char* kFinished = "Finished processing frames specified in the Extract txt file.";

// The longest name the file system holding `folder` takes.
std::size_t nameRoom(const fs::path& folder) {
    return static_cast<std::size_t>(::pathconf(folder.c_str(), _PC_NAME_MAX));
}

// The journal's name of the row's job (the job file is job.txt in the scratch folder).
std::string journalOf(const Scratch& s) {
    return outputs::JournalPath((s.out / "f").string(), (s.dir / "job.txt").string());
}

std::vector<Row> rows() {
    return {
        // Videos.
        // A video that cannot be opened: one line naming the file and the reason.
        {"empty_file",
         [](const Scratch& s) { return "FILE_IN " + video(Media::Empty) + range(s, 0, 3); },
         kExitVideoUnusable, "", "empty.avi", 0, false, "Unsupported media type!"},
        {"text_file_named_mp4",
         [](const Scratch& s) {
             const fs::path p = s.dir / "notes.mp4";
             std::ofstream(p) << "not a video, just some words\n";
             return "FILE_IN " + p.string() + range(s, 0, 3);
         },
         kExitVideoUnusable, "", "notes.mp4", 0, false, "Unsupported media type!"},
        {"random_bytes",
         [](const Scratch& s) { return "FILE_IN " + video(Media::RandomBytes) + range(s, 0, 3); },
         kExitVideoUnusable, "", "random_bytes.avi", 0},
        {"mp4_without_its_index",
         [](const Scratch& s) { return "FILE_IN " + video(Media::Truncated) + range(s, 0, 3); },
         kExitVideoUnusable, "", "truncated.mp4", 0},
        {"cut_inside_the_header",
         [](const Scratch& s) {
             return "FILE_IN " + s.cut(Media::AviMpeg4, 0.002, "head.avi") + range(s, 0, 3);
         },
         kExitVideoUnusable, "", "head.avi", 0, false, "Unsupported media type!"},
        {"avi_cut_mid_stream",
         [](const Scratch& s) {
             return "FILE_IN " + s.cut(Media::AviMpeg4, 0.5, "half.avi") +
                    range(s, 0, 1000, "NUM_SKIP 5");
         },
         kExitOk, "The video ended before frame 1000", "is cut short; it holds 23 frames (0 to 22)",
         -1},
        {"audio_only",
         [](const Scratch& s) { return "FILE_IN " + video(Media::AudioOnly) + range(s, 0, 3); },
         kExitVideoUnusable, "", "audio_only.wav", 0, false, "No video stream found!"},
        {"unknown_codec",
         [](const Scratch& s) { return "FILE_IN " + video(Media::UnknownCodec) + range(s, 0, 3); },
         kExitVideoUnusable, "", "Unsupported media type!", 0},
        {"one_frame",
         [](const Scratch& s) { return "FILE_IN " + video(Media::OneFrame) + range(s, 0, 5); },
         kExitOk, "The video ended before frame 5; 1 frames written.", "", 1},
        {"a_directory",
         [](const Scratch& s) { return "FILE_IN " + s.dir.string() + range(s, 0, 3); },
         kExitVideoUnusable, "", "Unsupported media type!", 0},
        {"missing_file",
         [](const Scratch& s) {
             return "FILE_IN " + (s.dir / "gone.avi").string() + range(s, 0, 3);
         },
         kExitVideoUnusable, "", "gone.avi", 0, false, "No such file or directory"},
        {"non_ascii_path",
         [](const Scratch& s) {
             const fs::path p = s.dir / "clïp_ü€.avi";
             fs::copy_file(video(Media::AviMpeg4), p, fs::copy_options::overwrite_existing);
             return "FILE_IN " + p.string() + range(s, 2, 3);
         },
         kExitOk, kFinished, "", 2},
        {"no_read_permission",
         [](const Scratch& s) {
             const fs::path p = s.dir / "locked.avi";
             fs::copy_file(video(Media::AviMpeg4), p, fs::copy_options::overwrite_existing);
             fs::permissions(p, fs::perms::none);
             return "FILE_IN " + p.string() + range(s, 0, 3);
         },
         kExitVideoUnusable, "", "locked.avi", 0, true},
        // Job files.
        {"no_file_in", [](const Scratch& s) { return range(s, 0, 3); }, kExitJobInvalid, "",
         "FILE_IN", 0},
        {"not_mode_1",
         [](const Scratch&) { return "FILE_IN " + video(Media::AviMpeg4) + " LAST_FRAME 3\n"; },
         kExitJobInvalid, "", "MODE 1", 0},
        {"no_last_frame_runs_to_the_end",
         [](const Scratch& s) {
             return "FILE_IN " + video(Media::AviMpeg4) + " OUT_FILENAME " +
                    (s.out / "f").string() + " FIRST_FRAME 40 MODE 1\n";
         },
         kExitOk, "The video ended; 8 frames written, the last frame 47.", "", 8},
        {"num_skip_zero_is_every_frame",
         [](const Scratch& s) {
             return "FILE_IN " + video(Media::AviMpeg4) + range(s, 5, 7, "NUM_SKIP 0");
         },
         kExitOk, kFinished, "", 3},
        {"num_skip_negative",
         [](const Scratch& s) {
             return "FILE_IN " + video(Media::AviMpeg4) + range(s, 5, 15, "NUM_SKIP -5");
         },
         kExitOk, kFinished, "", 3},
        {"first_frame_beyond_the_video",
         [](const Scratch& s) { return "FILE_IN " + video(Media::AviMpeg4) + range(s, 500, 600); },
         kExitOk, "The video ended before frame 600; 0 frames written.", "", 0},
        {"last_frame_before_first_frame",
         [](const Scratch& s) { return "FILE_IN " + video(Media::AviMpeg4) + range(s, 20, 10); },
         kExitOk, kFinished, "", 0},
        {"numbers_with_trailing_junk_and_a_huge_token",
         [](const Scratch& s) {
             return std::string(100000, 'x') + "\n\x01\x02\xff FILE_IN " + video(Media::AviMpeg4) +
                    " OUT_FILENAME " + (s.out / "f").string() +
                    " FIRST_FRAME 3frames LAST_FRAME 4zz MODE 1\n";
         },
         kExitOk, kFinished, "", 2},
        // A value of a key that names a file (FILE_IN, OUT_FILENAME, FRAME_LIST, TIME_LIST) that
        // the reader refuses ends the job before anything is opened or written: exit 2, one line
        // naming the key, the job file and the reason. Run with the field's earlier value (here
        // a good one given first) or its default, the job would write other files than it names.
        {"file_in_with_a_control_character",
         [](const Scratch& s) {
             return "FILE_IN " + video(Media::AviMpeg4) + " FILE_IN " + video(Media::AviMpeg4) +
                    "\x01" + range(s, 0, 3);
         },
         kExitJobUnreadable, "", "job.txt: the value of FILE_IN holds a control character", 0,
         false, "\\x01\")"},
        {"file_in_longer_than_999_characters",
         [](const Scratch& s) {
             return "FILE_IN " + video(Media::AviMpeg4) + " FILE_IN /" + std::string(999, 'v') +
                    range(s, 0, 3);
         },
         kExitJobUnreadable, "", "job.txt: the value of FILE_IN is longer than 999 characters", 0},
        {"out_filename_with_a_control_character",
         [](const Scratch& s) {
             return "FILE_IN " + video(Media::AviMpeg4) + range(s, 0, 3) + " OUT_FILENAME " +
                    (s.out / "a\x1b").string() + "\n";
         },
         kExitJobUnreadable, "", "job.txt: the value of OUT_FILENAME holds a control character", 0,
         false, "a\\x1B\")"},
        {"out_filename_longer_than_999_characters",
         [](const Scratch& s) {
             return "FILE_IN " + video(Media::AviMpeg4) + range(s, 0, 3) + " OUT_FILENAME " +
                    (s.out / std::string(1000, 'o')).string() + "\n";
         },
         kExitJobUnreadable, "", "job.txt: the value of OUT_FILENAME is longer than 999 characters",
         0},
        {"frame_list_with_a_control_character",
         [](const Scratch& s) {
             const fs::path p = s.dir / "frames\x01.txt";
             std::ofstream(p) << "1 2\n";
             return "FILE_IN " + video(Media::AviMpeg4) +
                    range(s, 0, 3, "FRAME_LIST " + p.string());
         },
         kExitJobUnreadable, "", "job.txt: the value of FRAME_LIST holds a control character", 0},
        {"time_list_longer_than_999_characters",
         [](const Scratch& s) {
             return "FILE_IN " + video(Media::AviMpeg4) +
                    range(s, 0, 3, "TIME_LIST /" + std::string(999, 't'));
         },
         kExitJobUnreadable, "", "job.txt: the value of TIME_LIST is longer than 999 characters",
         0},
        // List files (FRAME_LIST, TIME_LIST): one that cannot be read, or holds a word that is
        // not one, stops the job with exit 2 and one line naming it; an empty one writes nothing;
        // frames beyond the video are named in one line and the rest is written.
        {"frame_list_missing",
         [](const Scratch& s) {
             return "FILE_IN " + video(Media::AviMpeg4) +
                    range(s, 0, 3, "FRAME_LIST " + (s.dir / "gone.txt").string());
         },
         kExitJobUnreadable, "", "the FRAME_LIST file ", 0, false, "gone.txt cannot be opened"},
        {"frame_list_a_fifo",
         [](const Scratch& s) {
             const fs::path p = s.dir / "pipe.txt";
             ::mkfifo(p.c_str(), 0600);
             return "FILE_IN " + video(Media::AviMpeg4) +
                    range(s, 0, 3, "FRAME_LIST " + p.string());
         },
         kExitJobUnreadable, "", "pipe.txt", 0, false, "is a FIFO, not a regular file"},
        {"time_list_a_device",
         [](const Scratch& s) {
             return "FILE_IN " + video(Media::AviMpeg4) + range(s, 0, 3, "TIME_LIST /dev/zero");
         },
         kExitJobUnreadable, "", "the TIME_LIST file /dev/zero is a device", 0},
        {"frame_list_larger_than_4_mib",
         [](const Scratch& s) {
             const fs::path p = s.dir / "huge.txt";
             std::ofstream(p) << std::string((std::size_t{4} << 20) + 1, ' ');
             return "FILE_IN " + video(Media::AviMpeg4) +
                    range(s, 0, 3, "FRAME_LIST " + p.string());
         },
         kExitJobUnreadable, "", "huge.txt is larger than 4 MiB", 0},
        {"frame_list_bad_word",
         [](const Scratch& s) {
             const fs::path p = s.dir / "frames.txt";
             std::ofstream(p) << "1 2\n\n3 4b 5\n";
             return "FILE_IN " + video(Media::AviMpeg4) +
                    range(s, 0, 3, "FRAME_LIST " + p.string());
         },
         kExitJobUnreadable, "", "frames.txt line 3: \"4b\" is not a frame index", 0},
        {"time_list_bad_word",
         [](const Scratch& s) {
             const fs::path p = s.dir / "times.txt";
             std::ofstream(p) << "0.5\n1:75\n";
             return "FILE_IN " + video(Media::AviMpeg4) + range(s, 0, 3, "TIME_LIST " + p.string());
         },
         kExitJobUnreadable, "", "times.txt line 2: \"1:75\" is not a time", 0},
        {"frame_list_empty",
         [](const Scratch& s) {
             const fs::path p = s.dir / "none.txt";
             std::ofstream(p) << "# nothing yet\n";
             return "FILE_IN " + video(Media::AviMpeg4) +
                    range(s, 0, 3, "FRAME_LIST " + p.string());
         },
         kExitOk, "none.txt names no frame; nothing written.", "", 0},
        {"frame_list_beyond_the_video",
         [](const Scratch& s) {
             const fs::path p = s.dir / "frames.txt";
             std::ofstream(p) << "900 47 3 48 3\n";
             return "FILE_IN " + video(Media::AviMpeg4) +
                    range(s, 0, 3, "FRAME_LIST " + p.string());
         },
         kExitOk, "2 frames asked for lie beyond the last frame 47: 48, 900\nFinished FRAME_LIST ",
         "", 2},
        {"time_list_all_beyond_the_video",
         [](const Scratch& s) {
             const fs::path p = s.dir / "times.txt";
             std::ofstream(p) << "1:00:00 90\n";
             return "FILE_IN " + video(Media::AviMpeg4) + range(s, 0, 3, "TIME_LIST " + p.string());
         },
         kExitOk, "2 times asked for lie beyond the end of the video at 0:00:01.920: 1:00:00, 90",
         "", 0},
        {"frame_and_time_lists_together",
         [](const Scratch& s) {
             return "FILE_IN " + video(Media::AviMpeg4) +
                    range(s, 0, 3, "FRAME_LIST a TIME_LIST b");
         },
         kExitJobUnreadable, "", "FRAME_LIST and TIME_LIST cannot both be given", 0},
        {"key_frames_on_a_step",
         [](const Scratch& s) {
             return "FILE_IN " + video(Media::AviMpeg4) +
                    range(s, 0, 40, "KEY_FRAMES 1 NUM_SKIP 4");
         },
         kExitJobUnreadable, "", "KEY_FRAMES cannot be given with NUM_SKIP 4", 0},
        // Outputs.
        {"output_folder_missing",
         [](const Scratch& s) {
             return "FILE_IN " + video(Media::AviMpeg4) + " OUT_FILENAME " +
                    (s.dir / "nowhere" / "f").string() + " LAST_FRAME 3 MODE 1\n";
         },
         kExitOutputFailed, "", "nowhere/f_000000.bmp", 0},
        {"unknown_image_extension",
         [](const Scratch& s) {
             return "FILE_IN " + video(Media::AviMpeg4) + range(s, 0, 3, "OUT_FORMAT xyz");
         },
         kExitOutputFailed, "", "f_000000.xyz", 0},
        // A stem whose names do not all fit the file system (the journal's and the temporaries'
        // names are longer than the images') is refused before anything is written, saying by
        // how much it is too long; one at the longest that fits runs as any other.
        {"stem_one_byte_too_long_for_the_journal",
         [](const Scratch& s) {
             const std::size_t room = nameRoom(s.out) - outputs::LongestRunSuffix(3, 3);
             return "FILE_IN " + video(Media::AviMpeg4) + " OUT_FILENAME " +
                    (s.out / std::string(room + 1, 's')).string() + " LAST_FRAME 3 MODE 1\n";
         },
         kExitOutputFailed, "", "is 1 byte too long", 0, false, "nothing was written"},
        {"stem_whose_images_fit_but_not_their_temporaries",
         [](const Scratch& s) {
             const std::size_t image = std::string("_000003.bmp").size();
             return "FILE_IN " + video(Media::AviMpeg4) + " OUT_FILENAME " +
                    (s.out / std::string(nameRoom(s.out) - image, 's')).string() +
                    " LAST_FRAME 3 MODE 1\n";
         },
         kExitOutputFailed, "", "bytes too long", 0, false, "nothing was written"},
        {"stem_at_the_longest_that_fits",
         [](const Scratch& s) {
             const std::size_t room = nameRoom(s.out) - outputs::LongestRunSuffix(3, 3);
             return "FILE_IN " + video(Media::AviMpeg4) + " OUT_FILENAME " +
                    (s.out / std::string(room, 's')).string() + " LAST_FRAME 3 MODE 1\n";
         },
         kExitOk, kFinished, "", 4},
        // The journal's name and the temporary files: nothing planted there is followed, and a
        // killed run's leftovers go at the next run of the job.
        {"journal_name_is_a_fifo",
         [](const Scratch& s) {
             ::mkfifo(journalOf(s).c_str(), 0600);
             return "FILE_IN " + video(Media::AviMpeg4) + range(s, 0, 3);
         },
         kExitJobInvalid, "", "holds a named pipe, not a regular file", 0, false,
         ".kadrillo-journal-"},
        {"journal_name_is_a_link",
         [](const Scratch& s) {
             std::ofstream(s.dir / "victim.txt") << "the user's\n";
             fs::create_symlink(s.dir / "victim.txt", journalOf(s));
             return "FILE_IN " + video(Media::AviMpeg4) + range(s, 0, 3);
         },
         kExitJobInvalid, "", "holds a symbolic link, not a regular file", 0},
        {"leftovers_of_a_killed_run_go_at_a_fresh_run",
         [](const Scratch& s) {
             std::ofstream(s.out / "f_000002.bmp.tmp-k3x9qa") << "half an image";
             std::ofstream(journalOf(s) + ".tmp-7bq2mz") << "kadrillo journal 3\n";
             return "FILE_IN " + video(Media::AviMpeg4) + range(s, 0, 3);
         },
         kExitOk, kFinished, "", 4},
        {"lossy_format_with_verification",
         [](const Scratch& s) {
             return "FILE_IN " + video(Media::AviMpeg4) +
                    range(s, 0, 0, "OUT_FORMAT jpg DOUBLECHECKSAVED 1");
         },
         kExitOutputFailed, "", "f_000000.jpg", 1},
    };
}

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class Reliability : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        s.dir = fs::temp_directory_path() /
                ("kadrillo_rel_" + std::to_string(getpid()) + "_" + GetParam().name);
        fs::remove_all(s.dir);
        s.out = s.dir / "out";
        fs::create_directories(s.out);
    }
    void TearDown() override {
        fs::permissions(s.dir, fs::perms::all, fs::perm_options::add);
        fs::remove_all(s.dir);
    }
    Scratch s;
};

std::size_t images(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        // Job files, and the journal a failed run keeps for --resume, are no images.
        n += e.is_regular_file() && e.path().extension() != ".txt" &&
             e.path().filename().string().find(".kadrillo-journal-") == std::string::npos;
    }
    return n;
}

TEST_P(Reliability, Behaves) {
    const Row& row = GetParam();
    if (row.needsNonRoot && geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    const fs::path job = s.dir / "job.txt";
    std::ofstream(job, std::ios::binary) << row.job(s);
    Output o = runBatchProcess(job);
    EXPECT_EQ(o.exitCode, row.exitCode) << o.out << o.err;
    if (!row.inStdout.empty()) {
        EXPECT_NE(o.out.find(row.inStdout), std::string::npos) << o.out;
    }
    if (row.inStderr.empty()) {
        EXPECT_EQ(o.err, "") << "--quiet and no failure: nothing on standard error";
    } else {
        EXPECT_NE(o.err.find(row.inStderr), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(row.reason), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("kadrillo: "), 0u) << "one message from Kadrillo: " << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one line: " << o.err;
        EXPECT_EQ(o.err.back(), '\n') << o.err;
    }
    if (row.files >= 0) {
        EXPECT_EQ(images(s.out), static_cast<std::size_t>(row.files));
    }
    // Whatever is there is complete: every image reads back (what a row planted that is no
    // regular file is not opened).
    for (const auto& e : fs::directory_iterator(s.out)) {
        if (e.is_symlink() || !e.is_regular_file()) {
            continue;
        }
        EXPECT_FALSE(cv::imread(e.path().string(), cv::IMREAD_UNCHANGED).empty()) << e.path();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Reliability, ::testing::ValuesIn(rows()),
                         [](const auto& p) { return p.param.name; });

// The manifest is never one of the job's own files: a --manifest naming the video, the job file,
// the list, an image the job writes or its journal, under any spelling or through a link, is
// refused before the run starts (exit 64, one line naming what it is) and that file is left as it
// was, with no image written. A name beside them that is none of them runs as usual.
struct ManifestCase {
    std::string name;
    // The job's text; sets `manifest` (the --manifest argument) and `kept` (the file that must
    // be left as it was; empty for none). May make files.
    std::function<std::string(const Scratch&, std::string& manifest, fs::path& kept)> job;
    int exitCode;
    std::string inStderr;  // in the one line on standard error ("" for: nothing at all)
};

void PrintTo(const ManifestCase& c, std::ostream* os) {
    *os << c.name;
}

std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A copy of the test video in the scratch folder (the run would replace the shared one).
std::string ownVideo(const Scratch& s) {
    const fs::path p = s.dir / "clip.avi";
    fs::copy_file(video(Media::AviMpeg4), p, fs::copy_options::overwrite_existing);
    return p.string();
}

std::vector<ManifestCase> manifestCases() {
    return {
        {"the_video",
         [](const Scratch& s, std::string& m, fs::path& kept) {
             m = ownVideo(s);
             kept = m;
             return "FILE_IN " + m + range(s, 0, 3);
         },
         kExitUsage, "is the job's video (FILE_IN "},
        {"the_video_by_another_spelling",
         [](const Scratch& s, std::string& m, fs::path& kept) {
             const std::string v = ownVideo(s);
             kept = v;
             m = (s.out / ".." / "." / "clip.avi").string();
             return "FILE_IN " + v + range(s, 0, 3);
         },
         kExitUsage, "is the job's video (FILE_IN "},
        {"a_hard_link_to_the_video",
         [](const Scratch& s, std::string& m, fs::path& kept) {
             const std::string v = ownVideo(s);
             kept = v;
             m = (s.dir / "link.csv").string();
             fs::create_hard_link(v, m);
             return "FILE_IN " + v + range(s, 0, 3);
         },
         kExitUsage, "is the job's video (FILE_IN "},
        {"the_job_file",
         [](const Scratch& s, std::string& m, fs::path& kept) {
             m = (s.dir / "job.txt").string();
             kept = m;
             return "FILE_IN " + video(Media::AviMpeg4) + range(s, 0, 3);
         },
         kExitUsage, "is the job file "},
        {"the_frame_list",
         [](const Scratch& s, std::string& m, fs::path& kept) {
             m = (s.dir / "frames.txt").string();
             kept = m;
             std::ofstream(m) << "1 2\n";
             return "FILE_IN " + video(Media::AviMpeg4) + range(s, 0, 3, "FRAME_LIST " + m);
         },
         kExitUsage, "is the job's FRAME_LIST file "},
        {"an_image_the_job_writes",
         [](const Scratch& s, std::string& m, fs::path& kept) {
             m = (s.out / "f_000002.bmp").string();
             return "FILE_IN " + video(Media::AviMpeg4) + range(s, 0, 3);
         },
         kExitUsage, "is one of the images the job writes ("},
        {"an_image_name_in_another_spelling_of_the_folder",
         [](const Scratch& s, std::string& m, fs::path& kept) {
             m = (s.dir / "." / "out" / "f_000900.bmp").string();
             return "FILE_IN " + video(Media::AviMpeg4) + range(s, 0, 3);
         },
         kExitUsage, "is one of the images the job writes ("},
        {"the_images_beside_a_video_without_out_filename",
         [](const Scratch& s, std::string& m, fs::path& kept) {
             const std::string v = ownVideo(s);
             m = v + "_000001.bmp";
             return "FILE_IN " + v + " LAST_FRAME 3 MODE 1\n";
         },
         kExitUsage, "is one of the images the job writes ("},
        // Names that only look like the job's: the run goes on and the manifest is written.
        {"a_name_beside_the_images",
         [](const Scratch& s, std::string& m, fs::path& kept) {
             m = (s.out / "f_000002.bmp.csv").string();
             return "FILE_IN " + video(Media::AviMpeg4) + range(s, 0, 3);
         },
         kExitOk, ""},
        {"an_image_name_of_another_format",
         [](const Scratch& s, std::string& m, fs::path& kept) {
             m = (s.out / "f_000002.png").string();
             return "FILE_IN " + video(Media::AviMpeg4) + range(s, 0, 3);
         },
         kExitOk, ""},
    };
}

class ManifestTarget : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestTarget, IsNeverOneOfTheJobsOwnFiles) {
    const ManifestCase& c = GetParam();
    Scratch s;
    s.dir = fs::temp_directory_path() /
            ("kadrillo_rel_manifest_" + std::to_string(getpid()) + "_" + c.name);
    fs::remove_all(s.dir);
    s.out = s.dir / "out";
    fs::create_directories(s.out);
    std::string manifest;
    fs::path kept;
    const fs::path job = s.dir / "job.txt";
    const std::string text = c.job(s, manifest, kept);
    std::ofstream(job, std::ios::binary) << text;
    const std::string before = kept.empty() ? "" : bytesOf(kept);
    const Output o =
        test::runProgram(std::string(KADRILLO_EXE) + " --batch --quiet --manifest " +
                         test::shellQuote(manifest) + " " + test::shellQuote(job.string()));
    EXPECT_EQ(o.exitCode, c.exitCode) << o.out << o.err;
    if (c.inStderr.empty()) {
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(bytesOf(manifest).rfind("frame,seconds,file,", 0), 0u) << "a manifest is written";
    } else {
        EXPECT_EQ(o.err.find("kadrillo: the manifest "), 0u) << o.err;
        EXPECT_NE(o.err.find(c.inStderr), std::string::npos) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one line: " << o.err;
        EXPECT_EQ(images(s.out), 0u) << "refused before the run starts";
    }
    if (!kept.empty()) {
        EXPECT_EQ(bytesOf(kept), before) << kept << " was changed";
    }
    fs::remove_all(s.dir);
}

INSTANTIATE_TEST_SUITE_P(Table, ManifestTarget, ::testing::ValuesIn(manifestCases()),
                         [](const auto& p) { return p.param.name; });

// A manifest's text cells that a spreadsheet would run as a formula (beginning with =, +, - or
// @) get a leading apostrophe only with --manifest-safe; by default every cell is the data as it
// is. The run is in the images' folder, so that the `file` cell is the stem as the job wrote it.
TEST(ReliabilityManifest, FormulaCellsOnlyWithManifestSafe) {
    struct Case {
        const char* stem;
        bool safe;
        const char* cell;  // the `file` cell of frame 1, as the manifest writes it
    } cases[] = {
        {"=2+5", false, ",=2+5_000001.bmp,"},       {"=2+5", true, ",'=2+5_000001.bmp,"},
        {"@SUM(1)", true, ",'@SUM(1)_000001.bmp,"}, {"+x", true, ",'+x_000001.bmp,"},
        {"=a,b", false, ",\"=a,b_000001.bmp\","},   {"=a,b", true, ",\"'=a,b_000001.bmp\","},
        {"plain", true, ",plain_000001.bmp,"},
    };
    const fs::path dir =
        fs::temp_directory_path() / ("kadrillo_rel_safe_" + std::to_string(getpid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stem) + (c.safe ? " --manifest-safe" : ""));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path job = dir / "job.txt";
        std::ofstream(job) << "FILE_IN " << video(Media::AviMpeg4) << " OUT_FILENAME " << c.stem
                           << " FIRST_FRAME 1 LAST_FRAME 2 MODE 1\n";
        const Output o = test::runProgram("cd " + test::shellQuote(dir.string()) + " && " +
                                          KADRILLO_EXE + " --batch --quiet --manifest m.csv " +
                                          (c.safe ? "--manifest-safe " : "") + "job.txt");
        ASSERT_EQ(o.exitCode, kExitOk) << o.err;
        const std::string csv = bytesOf(dir / "m.csv");
        EXPECT_NE(csv.find("\n1,"), std::string::npos) << csv;
        const std::size_t row = csv.find("\n1,");
        const std::string line = csv.substr(row + 1, csv.find('\n', row + 1) - row);
        EXPECT_NE(line.find(c.cell), std::string::npos) << line;
        EXPECT_EQ(csv.rfind("frame,seconds,file,pts,time_base,key,type,asked\n", 0), 0u) << csv;
    }
    fs::remove_all(dir);
}

// The peak resident memory of one run of the program (its own, from wait4), and its exit code.
struct PeakRun {
    int exitCode = -1;
    std::size_t peakBytes = 0;
};

PeakRun runMeasuringPeak(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    PeakRun run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        struct rusage usage {};
        if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
            run.exitCode = WEXITSTATUS(status);
            run.peakBytes = static_cast<std::size_t>(usage.ru_maxrss) * 1024;  // kilobytes
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// Memory is bounded in bytes, not in frames: runs of 4000x4000 MJPEG frames with four encoders
// and --memory 100M peak below the budget plus a stated allowance: what one frame needs outside
// the pool's budget (the decoder's picture and its conversions) and past it (the oldest frame,
// which goes on with its work whatever the budget), the frame cache's quarter of the budget, and
// 64 MiB for the program itself. Without the budget, the frames waiting for the encoders passed
// that (png 620-920 MB, verified 16-bit TIFF 1.45 GB; bitmaps, which encode fast, 260-520 MB).
TEST(ReliabilityMemory, PeakStaysWithinTheByteBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory is no part of the program's";
#endif
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    constexpr std::size_t kFrame = std::size_t{4000} * 4000 * 3;  // one 8-bit BGR frame
    constexpr std::size_t kOwn = 25 * kMiB + 64 * kMiB;           // the cache's share; the program
    struct Case {
        const char* name;
        int frames;
        const char* keys;
        std::size_t allowance;
    } cases[] = {
        // Bitmaps: the decoder's picture and its BGR conversion, one pool frame past the budget.
        {"bmp", 16, "", 3 * kFrame + kOwn},
        // png: those, and the oldest frame's upright copy and encoded bytes.
        {"png", 10, "OUT_FORMAT png", 5 * kFrame + kOwn},
        // 16-bit TIFF verified: a 16-bit frame (two 8-bit frames' bytes) exceeds the budget, so
        // it goes alone with its upright copy, its encoded bytes and the judging of the first
        // file (8 frames' bytes), beside the decoder's picture and its 8- and 16-bit conversions
        // (4 frames' bytes).
        {"tiff_16_bit_verified", 6, "OUT_FORMAT tiff OUT_DEPTH 16 DOUBLECHECKSAVED 1",
         12 * kFrame + kOwn},
    };
    const fs::path dir =
        fs::temp_directory_path() / ("kadrillo_rel_memory_" + std::to_string(getpid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string clip = test::makeWithFfmpeg(
            std::string("large_frames_") + std::to_string(c.frames) + ".avi",
            "-f lavfi -i testsrc2=size=4000x4000:rate=5 -frames:v " + std::to_string(c.frames) +
                " -pix_fmt yuvj420p -c:v mjpeg -q:v 8");
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
        const fs::path job = dir / "job.txt";
        std::ofstream(job) << "FILE_IN " << clip << " OUT_FILENAME " << (dir / "out" / "f").string()
                           << " MODE 1 " << c.keys << "\n";
        const PeakRun run = runMeasuringPeak({KADRILLO_EXE, "--batch", "--quiet", "--encoders", "4",
                                              "--memory", "100M", job.string()});
        ASSERT_EQ(run.exitCode, kExitOk);
        EXPECT_EQ(images(dir / "out"), static_cast<std::size_t>(c.frames));
        EXPECT_LT(run.peakBytes, 100 * kMiB + c.allowance)
            << "peak " << run.peakBytes / kMiB << " MiB";
    }
    fs::remove_all(dir);
}

bool sameAsReference(const fs::path& image, const std::vector<std::uint8_t>& frame, int width,
                     int height) {
    cv::Mat img = cv::imread(image.string(), cv::IMREAD_UNCHANGED);
    return !img.empty() && img.cols == width && img.rows == height && img.isContinuous() &&
           std::memcmp(img.data, frame.data(), frame.size()) == 0;
}

// Byte position and size of the video packet in decode slot `slot` (ffprobe's view).
std::pair<std::size_t, std::size_t> packetSpan(const std::string& path, int slot) {
    const std::string out = path + ".packets";
    test::runCommand(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of "
        "csv=p=0 " +
        test::shellQuote(path) + " > " + test::shellQuote(out));
    std::ifstream in(out);
    std::string line;
    for (int k = 0; std::getline(in, line); ++k) {
        if (k == slot) {
            std::size_t pos = 0;
            std::size_t size = 0;
            std::sscanf(line.c_str(), "%zu,%zu", &size, &pos);  // ffprobe's order
            return {pos, size};
        }
    }
    return {0, 0};
}

// A damaged packet in the middle: decoding goes on past it, and the frames after it keep the
// index of their own place in the stream, so nothing after the damage shifts. AVI files, whose
// frames are named by the packet fed (decoded with frame threads): MPEG-4 part 2 damaged across
// 2000 bytes of the middle of the file, H.264 in the payload of the packet in slot 25 (the
// container intact, so the damage costs frames, not packets).
TEST(ReliabilityVideo, CorruptPacketInTheMiddle) {
    for (const Media media : {Media::AviMpeg4, Media::H264Avi}) {
        SCOPED_TRACE(test::spec(media).name);
        const fs::path dir =
            fs::temp_directory_path() / ("kadrillo_rel_bad_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
        const std::string original = video(media);  // 48 frames, a key frame every 12
        std::ifstream in(original, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::size_t from = bytes.size() / 2;
        std::size_t to = from + 2000;
        if (media == Media::H264Avi) {
            const auto [pos, size] = packetSpan(original, 25);
            ASSERT_GT(size, 16u);
            from = pos + size / 4;
            to = pos + size * 3 / 4;
        }
        for (std::size_t i = from; i < to; ++i) {
            bytes[i] = static_cast<char>(i * 7);
        }
        const fs::path damaged = dir / "damaged.avi";
        std::ofstream(damaged, std::ios::binary) << bytes;
        const fs::path job = dir / "job.txt";
        std::ofstream(job) << "FILE_IN " << damaged.string() << " OUT_FILENAME "
                           << (dir / "out" / "f").string() << " LAST_FRAME 47 MODE 1\n";
        Output o = runBatchProcess(job);
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(o.err, "");
        test::RawVideo ref = test::referenceDecode(original);
        for (int k : {0, 5, 11, 36, 40, 47}) {  // before the damage, and from the next key frame
            char name[32];
            std::snprintf(name, sizeof name, "f_%06d.bmp", k);
            EXPECT_TRUE(sameAsReference(dir / "out" / name,
                                        ref.frames.at(static_cast<std::size_t>(k)), ref.width,
                                        ref.height))
                << name << " is not the undamaged video's frame " << k;
        }
        fs::remove_all(dir);
    }
}

// A file whose last packet the decoder cannot give: the frames it holds back are still drained,
// so a whole run writes exactly the command line's frames, in its order, one file each.
TEST(ReliabilityVideo, DamagedLastPacketWritesEveryFrameTheCommandLineDecodes) {
    for (const Media media : {Media::Mp4H264, Media::H264Avi}) {
        SCOPED_TRACE(test::spec(media).name);
        const std::string damaged = test::withLastPacketBlank(
            media, std::string("last_packet_blank_") + test::spec(media).name);
        const test::RawVideo ref = test::referenceDecode(damaged);
        const fs::path dir =
            fs::temp_directory_path() / ("kadrillo_rel_last_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
        const fs::path job = dir / "job.txt";
        std::ofstream(job) << "FILE_IN " << damaged << " OUT_FILENAME "
                           << (dir / "out" / "f").string() << " MODE 1\n";
        const Output o = runBatchProcess(job);
        EXPECT_EQ(o.exitCode, kExitOk) << o.err;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir / "out")) {
            files.push_back(e.path());
        }
        std::sort(files.begin(), files.end());
        ASSERT_EQ(files.size(), ref.frames.size()) << o.out;
        for (std::size_t k = 0; k < files.size(); ++k) {
            EXPECT_TRUE(sameAsReference(files[k], ref.frames[k], ref.width, ref.height))
                << files[k] << " is not the command line's frame " << k;
        }
        fs::remove_all(dir);
    }
}

// KADRILLO_LIBRARY_LOG=1 lets FFmpeg's own lines through (here the MP4 demuxer's, which finds no
// index in a text file), ahead of Kadrillo's one line; without it the table above sees only that
// line.
TEST(ReliabilityVideo, LibraryLinesOnlyWhenAskedFor) {
    const fs::path dir =
        fs::temp_directory_path() / ("kadrillo_rel_log_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    std::ofstream(dir / "notes.mp4") << "not a video, just some words\n";
    const fs::path job = dir / "job.txt";
    std::ofstream(job) << "FILE_IN " << (dir / "notes.mp4").string() << " OUT_FILENAME "
                       << (dir / "out" / "f").string() << " LAST_FRAME 3 MODE 1\n";
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "KADRILLO_LIBRARY_LOG=1" : "unset");
        const Output o = runBatchProcess(job, asked);
        EXPECT_EQ(o.exitCode, kExitVideoUnusable) << o.err;
        const bool library = o.err.find("moov atom not found") != std::string::npos;
        EXPECT_EQ(library, asked) << o.err;
        const std::size_t ours = o.err.find("kadrillo: Unsupported media type!");
        ASSERT_NE(ours, std::string::npos) << o.err;
        EXPECT_EQ(std::count(o.err.begin() + static_cast<std::ptrdiff_t>(ours), o.err.end(), '\n'),
                  1)
            << o.err;
        EXPECT_EQ(o.err.find("kadrillo: ") == 0, !asked) << o.err;
    }
    fs::remove_all(dir);
}

// A stream whose frame size changes mid-way: every frame keeps the size the video opened with.
TEST(ReliabilityVideo, FrameSizeChangesMidway) {
    const std::string a = test::makeWithFfmpeg(
        "size_a.ts", "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 25 -c:v mpeg2video");
    const std::string b =
        test::makeWithFfmpeg("size_b.ts",
                             "-f lavfi -i testsrc2=size=96x72:rate=25 -frames:v 25 -c:v mpeg2video "
                             "-output_ts_offset 1");
    const fs::path dir =
        fs::temp_directory_path() / ("kadrillo_rel_size_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    const fs::path joined = dir / "joined.ts";
    {
        std::ofstream out(joined, std::ios::binary);
        for (const auto& part : {a, b}) {
            std::ifstream in(part, std::ios::binary);
            out << in.rdbuf();
        }
    }
    const fs::path job = dir / "job.txt";
    std::ofstream(job) << "FILE_IN " << joined.string() << " OUT_FILENAME "
                       << (dir / "out" / "f").string() << " LAST_FRAME 1000 MODE 1\n";
    Output o = runBatchProcess(job);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(o.out.find("The video ended before frame 1000"), std::string::npos) << o.out;
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir / "out")) {
        cv::Mat img = cv::imread(e.path().string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(img.cols, 64) << e.path();
        EXPECT_EQ(img.rows, 48) << e.path();
        ++files;
    }
    EXPECT_GE(files, 45u) << "the frames after the change are written too";
    test::RawVideo ref = test::referenceDecode(a);
    EXPECT_TRUE(sameAsReference(dir / "out" / "f_000010.bmp", ref.frames.at(10), 64, 48));
    fs::remove_all(dir);
}

// The peak resident memory (VmHWM, from the kernel's accounting of the child) of `command` run by
// the shell, its output to files; and its exit code.
struct Peak {
    int exitCode = -1;
    long peakBytes = 0;
};
Peak runMeasured(const std::string& command) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    Peak peak;
    if (child > 0 && ::wait4(child, &status, 0, &usage) == child && WIFEXITED(status)) {
        peak.exitCode = WEXITSTATUS(status);
        peak.peakBytes = usage.ru_maxrss * 1024L;  // kilobytes
    }
    return peak;
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A 2 KB MP4 whose sample table claims 85 million samples, every one but the first past the end of
// the file: the dry run, the batch run and the audit each find its one frame without building an
// index of the rest (which took 2 GB and seconds): each stays within a bound in bytes far below
// what such an index takes, and the file is said to be cut short.
TEST(ReliabilityVideo, IndexNoLargerThanTheFileHolds) {
    const std::string video = test::withClaimedSamples(85'000'000, "claims_85m_samples.mp4");
    ASSERT_LT(fs::file_size(video), 2048u);
    const fs::path dir =
        fs::temp_directory_path() / ("kadrillo_rel_claims_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    const fs::path job = dir / "job.txt";
    std::ofstream(job) << "FILE_IN " << video << " OUT_FILENAME " << (dir / "out" / "f").string()
                       << " MODE 1\n";
    constexpr long kBound = 256L << 20;  // the program itself takes some 50 MB
    const std::string exe = test::shellQuote(KADRILLO_EXE);
    const std::string files = " >" + test::shellQuote((dir / "o").string()) + " 2>" +
                              test::shellQuote((dir / "e").string());
    const struct {
        const char* what;
        std::string arguments;
        int exitCode;
        const char* inStdout;
        const char* inStderr;
    } cases[] = {
        {"dry run", "--batch --dry-run " + test::shellQuote(job.string()), kExitOk,
         "frameCount: 1\n", ""},
        {"batch run", "--batch --quiet " + test::shellQuote(job.string()), kExitOk,
         "The video ended; 1 frames written", "is cut short; it holds 1 frames"},
        {"audit", "--audit --quiet --seeks 5 " + test::shellQuote(video), kExitOk,
         "6 of 6 positions exact", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Peak peak = runMeasured(exe + " " + c.arguments + files);
        const std::string out = readText(dir / "o");
        const std::string err = readText(dir / "e");
        EXPECT_EQ(peak.exitCode, c.exitCode) << out << err;
        EXPECT_GT(peak.peakBytes, 0);
        EXPECT_LT(peak.peakBytes, kBound) << "peak resident bytes";
        EXPECT_NE(out.find(c.inStdout), std::string::npos) << out;
        EXPECT_NE(err.find(c.inStderr), std::string::npos) << err;
        if (std::string(c.what) == "dry run") {
            EXPECT_NE(out.find("truncated: yes\n"), std::string::npos) << out;
        }
    }
    fs::remove_all(dir);
}

// A video that changes while a run reads it (cut short, rewritten in place, replaced by another
// file at its path), at frame 20 of the run: the run fails with exit 4 and one line naming the
// video and the change, keeps its journal for --resume and leaves no manifest, whether the run
// would have ended at the end of the video or at its LAST_FRAME. MP4, AVI and MKV alike. The
// change is made from the graph's hook for frames out of the decoder, so it comes at the same
// place in every run.
TEST(ReliabilityVideo, VideoChangedWhileItWasRead) {
    enum class Change { Cut, Rewritten, Replaced };
    const struct {
        const char* what;
        Change change;
        const char* reason;
    } changes[] = {
        {"cut to a third", Change::Cut, "its size went from "},
        {"rewritten in place", Change::Rewritten, "it was modified"},
        {"replaced", Change::Replaced, "another file is at its path"},
    };
    const fs::path dir =
        fs::temp_directory_path() / ("kadrillo_rel_changed_" + std::to_string(getpid()));
    for (const Media media : {Media::Mp4H264, Media::AviMpeg4, Media::MkvH264OpenGop}) {
        for (const auto& c : changes) {
            for (const char* range : {"", " LAST_FRAME 40"}) {
                SCOPED_TRACE(std::string(test::spec(media).name) + ", " + c.what + range);
                fs::remove_all(dir);
                fs::create_directories(dir / "out");
                const fs::path video =
                    dir / ("v" + fs::path(test::mediaPath(media)).extension().string());
                fs::copy_file(test::mediaPath(media), video);
                // Made long ago: any write from now on gives it another modification time.
                fs::last_write_time(video, fs::last_write_time(video) - std::chrono::hours(24));
                const auto size = fs::file_size(video);
                std::ofstream(dir / "job.txt")
                    << "FILE_IN " << video.string() << " OUT_FILENAME "
                    << (dir / "out" / "f").string() << range << " MODE 1\n";
                std::atomic<bool> changed{false};
                BatchOptions options;
                options.jobFile = (dir / "job.txt").string();
                options.quiet = true;
                options.manifest = (dir / "m.csv").string();
                std::vector<int> ends;
                options.endProcess = [&](int code) { ends.push_back(code); };
                options.onDecoded = [&](std::int64_t frame) {
                    if (frame != 20 || changed.exchange(true)) {
                        return;
                    }
                    switch (c.change) {
                        case Change::Cut:
                            ASSERT_EQ(::truncate(video.c_str(), static_cast<off_t>(size / 3)), 0);
                            break;
                        case Change::Rewritten: {
                            std::fstream f(video, std::ios::in | std::ios::out | std::ios::binary);
                            f.seekp(static_cast<std::streamoff>(size / 2));
                            f << std::string(size / 4, '\x55');
                            break;
                        }
                        case Change::Replaced: {
                            const fs::path other = dir / "other.tmp";
                            fs::copy_file(video, other);
                            fs::rename(other, video);
                            break;
                        }
                    }
                };
                EnsureExtractSettings() = ExtractSettings{};
                std::ostringstream printed, failed;
                EXPECT_EQ(runBatch(options, printed, failed), kExitOutputFailed)
                    << printed.str() << failed.str();
                const std::string out = printed.str();
                const std::string err = failed.str();
                EXPECT_TRUE(changed.load()) << "frame 20 came";
                ASSERT_FALSE(ends.empty());
                EXPECT_EQ(ends.front(), kExitOutputFailed);
                const std::string line = "kadrillo: " + video.string() +
                                         ": the video changed while it was read (" + c.reason;
                EXPECT_NE(err.find(line), std::string::npos) << err;
                EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
                EXPECT_EQ(out.find("The video ended"), std::string::npos) << out;
                EXPECT_EQ(out.find("Finished"), std::string::npos) << out;
                EXPECT_FALSE(fs::exists(dir / "m.csv")) << "no manifest";
                bool journal = false;
                for (const auto& e : fs::directory_iterator(dir / "out")) {
                    journal = journal || e.path().filename().string().find(".kadrillo-journal-") !=
                                             std::string::npos;
                }
                EXPECT_TRUE(journal) << "the journal is kept";
            }
        }
    }
    fs::remove_all(dir);
}

// The audit of a video cut short during its pass (at frame 20): the same line as the batch run's,
// exit 4, and no jumps sent to frames that are gone.
TEST(ReliabilityVideo, AuditOfAVideoChangedWhileItWasRead) {
    const fs::path dir =
        fs::temp_directory_path() / ("kadrillo_rel_audit_changed_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path video = dir / "v.avi";
    fs::copy_file(test::mediaPath(Media::AviMpeg4), video);
    std::atomic<bool> cut{false};
    AuditOptions options;
    options.video = video.string();
    options.quiet = true;
    options.seeks = 20;
    options.deliveryTimeoutSeconds = 600;  // a jump that waited would show as a hang
    options.opener = [&](const std::string& path) {
        decode::GraphOptions graph;
        graph.onDecoded = [&](std::int64_t frame) {
            if (frame == 20 && !cut.exchange(true)) {
                ASSERT_EQ(::truncate(video.c_str(), static_cast<off_t>(fs::file_size(video) / 3)),
                          0);
            }
        };
        return decode::openMediaGraph(path, graph);
    };
    std::ostringstream out, err;
    EXPECT_EQ(runAudit(options, out, err), kExitOutputFailed) << out.str() << err.str();
    EXPECT_TRUE(cut.load());
    const std::string printed = err.str();
    EXPECT_NE(printed.find("kadrillo: " + video.string() +
                           ": the video changed while it was read (its size went from "),
              std::string::npos)
        << printed;
    EXPECT_EQ(out.str().find("jump 1:"), std::string::npos) << "no jumps: " << out.str();
    fs::remove_all(dir);
}

// An unreadable job file.
TEST(ReliabilityJob, JobFileThatCannotBeRead) {
    const fs::path dir =
        fs::temp_directory_path() / ("kadrillo_rel_job_" + std::to_string(getpid()));
    fs::create_directories(dir);
    Output o = runBatchProcess(dir);  // a folder where a job file should be
    EXPECT_EQ(o.exitCode, kExitJobUnreadable);
    EXPECT_NE(o.err.find(dir.string()), std::string::npos);
    fs::remove_all(dir);
}

// Outputs on a filesystem that fills up, and on one that is read-only: the run ends with the
// failure named, and no partial image is left behind. Images are written several at a time, so
// which one meets the full disk first depends on timing: any of the first three may be named,
// and it is then not among the files left.
TEST(ReliabilityDisk, FullAndReadOnlyFilesystems) {
    const fs::path dir =
        fs::temp_directory_path() / ("kadrillo_rel_disk_" + std::to_string(getpid()));
    fs::create_directories(dir / "small");
    if (mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=200k") != 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << "cannot mount a small filesystem here";
    }
    // 176x144 BMP images are 76 KB: the third does not fit.
    const fs::path job = dir / "job.txt";
    std::ofstream(job) << "FILE_IN " << video(Media::AviMpeg4) << " OUT_FILENAME "
                       << (dir / "small" / "f").string() << " LAST_FRAME 20 MODE 1\n";
    Output o = runBatchProcess(job);
    EXPECT_EQ(o.exitCode, kExitOutputFailed);
    EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o.err;
    std::string named;
    for (const char* name : {"f_000000.bmp", "f_000001.bmp", "f_000002.bmp"}) {
        if (o.err.find(name) != std::string::npos) {
            named = name;
        }
    }
    EXPECT_NE(named, "") << "one of the first three images is named: " << o.err;
    EXPECT_FALSE(fs::exists(dir / "small" / named));
    EXPECT_LE(images(dir / "small"), 2u) << "two images fit, and no partial third is left";
    for (const auto& e : fs::directory_iterator(dir / "small")) {
        if (e.path().filename().string().find(".kadrillo-journal-") == std::string::npos) {
            EXPECT_EQ(fs::file_size(e.path()), 54u + 176u * 3u * 144u) << e.path();
        }
    }
    umount((dir / "small").c_str());

    if (mount("tmpfs", (dir / "small").c_str(), "tmpfs", MS_RDONLY, "size=200k") == 0) {
        o = runBatchProcess(job);
        EXPECT_EQ(o.exitCode, kExitOutputFailed);
        EXPECT_NE(o.err.find("f_000000.bmp"), std::string::npos) << o.err;
        umount((dir / "small").c_str());
    }
    fs::remove_all(dir);
}

// A disk with room for no image (files may not grow past 2 KiB), with and without verified
// saving: the run ends with kExitOutputFailed, naming the first file and the system's reason, and
// leaves no image, whole or partial, and no temporary file.
TEST(ReliabilityDisk, FullDiskUnderVerifiedAndPlainSaving) {
    const fs::path dir =
        fs::temp_directory_path() / ("kadrillo_rel_limit_" + std::to_string(getpid()));
    for (const char* extra :
         {"DOUBLECHECKSAVED 1", "DOUBLECHECKSAVED 1 OUT_FORMAT png", "DOUBLECHECKSAVED 0"}) {
        SCOPED_TRACE(extra);
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
        Scratch s{dir, dir / "out"};
        const fs::path job = dir / "job.txt";
        std::ofstream(job) << "FILE_IN " << video(Media::AviMpeg4) << range(s, 0, 5, extra);
        const Output o = test::runProgramWithFileSizeLimit(
            std::string(KADRILLO_EXE) + " --batch --quiet " + test::shellQuote(job.string()), 2048);
        EXPECT_EQ(o.exitCode, kExitOutputFailed) << o.out << o.err;
        EXPECT_NE(o.err.find("f_000000."), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(std::strerror(EFBIG)), std::string::npos) << o.err;
        EXPECT_EQ(o.out.find("Finished"), std::string::npos) << o.out;
        EXPECT_EQ(images(dir / "out"), 0u);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kadrillo::app
