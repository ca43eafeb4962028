// The manifest tells each frame's exact time: its pts, the stream's time base, its key flag and
// its picture type, each row against ffprobe's account of the same frame of the same file (frame
// k of ffprobe's decode is frame k of Kadrillo's), for a file with B-frames, a variable-rate one,
// 16-bit files from a 10-bit one and MP4s with B-frames cut short. And a resumed run refuses a
// journal of the earlier version, whose rows lack those columns.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "outputs/frame_manifest.h"
#include "outputs/run_journal.h"
#include "tests/support/folder_contents.h"
#include "tests/support/run_program.h"
#include "tests/support/test_media.h"

namespace kadrillo::app {
namespace {

namespace fs = std::filesystem;
using test::Media;
using test::shellQuote;

constexpr const char* kHeader = "frame,seconds,file,pts,time_base,key,type,asked";

std::string exe() {
    return shellQuote(KADRILLO_EXE);
}

// What ffprobe says of each frame it decodes, in presentation order.
struct ProbedFrame {
    std::string pts;  // "" for N/A
    std::string key;  // "1" or "0"
    std::string type;
};

std::string field(const std::string& line, const std::string& name) {
    const std::size_t at = line.find("|" + name + "=");
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t begin = at + name.size() + 2;
    return line.substr(begin, line.find('|', begin) - begin);
}

std::vector<ProbedFrame> probeFrames(const std::string& video) {
    const auto probed = test::runProgram(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "frame=pts,best_effort_timestamp,key_frame,pict_type -of compact " +
        shellQuote(video));
    EXPECT_EQ(probed.exitCode, 0) << probed.err;
    std::vector<ProbedFrame> frames;
    std::istringstream in(probed.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("frame|")) {
            // The frame's pts, or where the container stores none (AVI) the decoder's best
            // estimate, as the manifest gives it.
            std::string pts = field(line, "pts");
            if (pts == "N/A") {
                pts = field(line, "best_effort_timestamp");
            }
            frames.push_back(
                {pts == "N/A" ? "" : pts, field(line, "key_frame"), field(line, "pict_type")});
        }
    }
    return frames;
}

std::string probeTimeBase(const std::string& video) {
    const auto probed = test::runProgram(
        "ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 " +
        shellQuote(video));
    EXPECT_EQ(probed.exitCode, 0) << probed.err;
    return probed.out.substr(0, probed.out.find('\n'));
}

// A row's columns; plain file names (no quoting) here.
std::vector<std::string> columns(const std::string& line) {
    std::vector<std::string> cells;
    std::size_t at = 0;
    while (true) {
        const std::size_t comma = line.find(',', at);
        cells.push_back(line.substr(at, comma - at));
        if (comma == std::string::npos) {
            return cells;
        }
        at = comma + 1;
    }
}

class Manifest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kadrillo_manifest_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "out");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path writeJob(const std::string& text) {
        const fs::path p = dir_ / "job.txt";
        std::ofstream(p) << text;
        return p;
    }

    fs::path dir_;
};

struct ProbeCase {
    const char* name;
    std::function<std::string()> video;
    const char* keys;  // besides FILE_IN and OUT_FILENAME
    bool bFrames;      // the rows are to hold B-frames
};

void PrintTo(const ProbeCase& c, std::ostream* os) {
    *os << c.name;
}

std::function<std::string()> media(Media m) {
    return [m] { return test::mediaPath(m); };
}

class ManifestAgainstProbe : public Manifest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ManifestAgainstProbe, EveryRowTellsTheFramesOwnTimestampKeyAndType) {
    const ProbeCase& c = GetParam();
    const std::string video = c.video();
    const std::vector<ProbedFrame> probed = probeFrames(video);
    const std::string timeBase = probeTimeBase(video);
    ASSERT_FALSE(probed.empty());
    ASSERT_NE(timeBase.find('/'), std::string::npos) << timeBase;

    const fs::path manifest = dir_ / "m.csv";
    const fs::path job = writeJob("FILE_IN " + video + "\nOUT_FILENAME " +
                                  (dir_ / "out" / "f").string() + "\n" + c.keys + "MODE 1\n");
    const auto run =
        test::runProgram(exe() + " --batch --quiet --manifest " + shellQuote(manifest.string()) +
                         " " + shellQuote(job.string()));
    ASSERT_EQ(run.exitCode, 0) << run.err;

    std::istringstream in(test::fileBytes(manifest));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, kHeader);
    int rows = 0;
    bool sawB = false;
    while (std::getline(in, line)) {
        const std::vector<std::string> cells = columns(line);
        ASSERT_EQ(cells.size(), 8u) << line;
        const std::size_t frame = std::stoul(cells[0]);
        ASSERT_LT(frame, probed.size()) << line;
        const ProbedFrame& p = probed[frame];
        EXPECT_EQ(cells[3], p.pts) << "pts of frame " << frame << ": " << line;
        EXPECT_EQ(cells[4], timeBase) << line;
        EXPECT_EQ(cells[5], p.key) << "key flag of frame " << frame << ": " << line;
        EXPECT_EQ(cells[6], p.type) << "picture type of frame " << frame << ": " << line;
        EXPECT_EQ(cells[7], "") << "no time list asked for it";
        EXPECT_TRUE(fs::exists(cells[2])) << line;
        sawB = sawB || cells[6] == "B";
        ++rows;
    }
    EXPECT_GT(rows, 5);
    if (c.bFrames) {
        EXPECT_TRUE(sawB) << "the rows were to hold B-frames";
    }
}

const ProbeCase kProbeCases[] = {
    // Every frame: I, P and B-frames, whose pts are not in decode order.
    {"b_frames", media(Media::Mp4H264), "OUT_FORMAT bmp\nNUM_SKIP 1\n", true},
    // 30 then 10 frames a second: the pts tell the change that a frame rate would hide.
    {"variable_rate", media(Media::VariableRate), "OUT_FORMAT bmp\nFIRST_FRAME 40\nNUM_SKIP 3\n",
     false},
    // MPEG-4 part 2 in AVI, packed B-frames: the container stores no presentation timestamps.
    {"avi_packed_b_frames", media(Media::AviMpeg4), "OUT_FORMAT bmp\nNUM_SKIP 1\n", false},
    // 16-bit files go through the dispatch's deep path.
    {"deep_frames", media(Media::TenBit), "OUT_FORMAT png\nOUT_DEPTH 16\nNUM_SKIP 2\n", false},
    // MP4s with B-frames cut short, their index naming frames past the end: the frames the file
    // holds keep the times its edit list gives them (the first at 0), in one chunk cut in two
    // and in a file of many chunks with an audio track.
    {"cut_b_frames", test::faststartMp4CutAt60, "OUT_FORMAT bmp\nNUM_SKIP 1\n", true},
    {"cut_b_frames_and_audio", test::faststartMp4WithAudioCutAt60, "OUT_FORMAT bmp\nNUM_SKIP 1\n",
     true},
};

INSTANTIATE_TEST_SUITE_P(Files, ManifestAgainstProbe, ::testing::ValuesIn(kProbeCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A journal of the earlier version (rows of frame, seconds and file only) cannot give a resumed
// run the manifest of one run: --resume refuses it with exit 5 and writes nothing.
TEST_F(Manifest, ResumeRefusesAJournalOfTheEarlierVersion) {
    const std::string video = test::mediaPath(Media::Mp4H264);
    const std::string stem = (dir_ / "out" / "f").string();
    const fs::path job =
        writeJob("FILE_IN " + video + "\nOUT_FILENAME " + stem + "\nOUT_FORMAT bmp\nMODE 1\n");
    const std::string journal = outputs::JournalPath(stem, job.string());
    std::ofstream(journal) << "kadrillo journal 1\njob " << job.string()
                           << "\nidentity 0123456789abcdef\n100,0,0," << stem << "_000000.bmp\n";
    const auto run =
        test::runProgram(exe() + " --batch --quiet --resume " + shellQuote(job.string()));
    EXPECT_EQ(run.exitCode, 5) << run.err;
    EXPECT_NE(run.err.find("written by an earlier version of kadrillo"), std::string::npos)
        << run.err;
    EXPECT_TRUE(fs::exists(journal)) << "the journal is the user's to remove";
    EXPECT_EQ(test::folderContents(dir_ / "out").size(), 1u) << "only the journal is there";
}

// --manifest-safe's rule on rows: only the text cells (`file`, `asked`) that begin with =, +, -
// or @ get an apostrophe, inside their quotes when quoted; the numbers, negative ones too, stay.
TEST(ManifestCells, SpreadsheetSafeRowTouchesOnlyFormulaLikeTextCells) {
    struct Case {
        outputs::ManifestFrame frame;
        const char* row;
    };
    const auto frame = [](const std::string& file, const std::string& asked, std::int64_t pts) {
        outputs::ManifestFrame f;
        f.frame = 3;
        f.seconds = -0.5;
        f.fileName = file;
        f.pts = pts;
        f.timeBaseNum = 1;
        f.timeBaseDen = 25;
        f.key = true;
        f.type = 'I';
        f.asked = asked;
        return f;
    };
    const Case cases[] = {
        {frame("out/f_000003.bmp", "", -12), "3,-0.5,out/f_000003.bmp,-12,1/25,1,I,\n"},
        {frame("=1+2_000003.bmp", "", 7), "3,-0.5,'=1+2_000003.bmp,7,1/25,1,I,\n"},
        {frame("-x_000003.bmp", "@a", 7), "3,-0.5,'-x_000003.bmp,7,1/25,1,I,'@a\n"},
        {frame("=a,\"b\"_000003.bmp", "+1.5 +2", 7),
         "3,-0.5,\"'=a,\"\"b\"\"_000003.bmp\",7,1/25,1,I,'+1.5 +2\n"},
        {frame("a,=b", "x,=y", 7), "3,-0.5,\"a,=b\",7,1/25,1,I,\"x,=y\"\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outputs::SpreadsheetSafeRow(outputs::ManifestRow(c.frame)), c.row)
            << outputs::ManifestRow(c.frame);
    }
}

}  // namespace
}  // namespace kadrillo::app
