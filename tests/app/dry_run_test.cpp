/*
 * Runs the built program as a separate process on small job files and compares its exit code and
 * printed text with what is expected. The fixture gives each test a scratch folder, writeJob puts
 * the job there, and runKadrillo passes its path on the command line. The record and the messages
 * about a job are expected on standard output, so the tests read them mostly from there.
 */
#include "app/dry_run.h"
#include "tests/support/run_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kadrillo::app {
namespace {

// The arguments are appended unquoted, so a path passed here must hold no blank or shell
// character.
test::ProgramResult runKadrillo(const std::string& arguments) {
    return test::runProgram(std::string(KADRILLO_EXE) + " " + arguments);
}

// The process id in the folder's name keeps test processes running at the same time apart. Tests
// within one process reuse the name, so TearDown must empty it for the next.
class DryRun : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kadrillo_dry_run_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the path is returned. Each call overwrites the same job.txt.
    std::string writeJob(const std::string& text) {
        auto p = dir_ / "job.txt";
        std::ofstream(p) << text;
        return p.string();
    }
    std::filesystem::path dir_;
};

// The record has its own order, whatever the job's: OUT_FILENAME is the second key here but the
// eighth line printed. The rate is held in single precision, so 23.976 prints as 23.9759998.
TEST_F(DryRun, PrintsEveryFieldThenTheVideosError) {
    std::string job = writeJob(
        "FILE_IN /clips/one.avi\nOUT_FILENAME /out/one\nOUT_FORMAT png\nFIRST_FRAME 100\n"
        "LAST_FRAME 200\nNUM_SKIP 10\nDOUBLECHECKSAVED 1\nFRAME_RATE 23.976\nMODE 1\n");
    test::ProgramResult r = runKadrillo("--batch --dry-run " + job);
    EXPECT_EQ(r.exitCode, 3) << "the video does not exist";
    EXPECT_EQ(r.out,
              "fileIn: /clips/one.avi\n"
              "firstFrame: 100\n"
              "numSkip: 10\n"
              "lastFrame: 200\n"
              "outFormat: png\n"
              "frameRate: 23.9759998\n"
              "noScrub: 0\n"
              "outFilename: /out/one\n"
              "doubleCheckSaved: 1\n"
              "mode: 1\n"
              "outDepth: automatic\n"
              "error: Unsupported media type! /clips/one.avi: cannot open (No such file or "
              "directory)\n");
    EXPECT_EQ(r.err, "") << "the failure is told once, as the record's last line";
}

// With no video named there is nothing to open, so the record ends without an error line and the
// exit code is 0, not 3.
TEST_F(DryRun, DefaultsShowUnsetFieldsAndTheSinglePrecisionRate) {
    test::ProgramResult r = runKadrillo("--batch --dry-run " + writeJob("# nothing here\n"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out,
              "fileIn: (unset)\n"
              "firstFrame: 0\n"
              "numSkip: 1\n"
              "lastFrame: (unset)\n"
              "outFormat: bmp\n"
              "frameRate: 29.9699993\n"
              "noScrub: 0\n"
              "outFilename: \n"
              "doubleCheckSaved: 0\n"
              "mode: 0\n"
              "outDepth: automatic\n");
}

// OUT_DEPTH is judged when the job is read: 16 where the format cannot hold it, and any depth
// but 8 and 16, are refused with a line naming the key, and the record says what stands.
TEST_F(DryRun, RefusedDepthsAreNamedWhenTheJobIsRead) {
    struct Case {
        std::string keys;
        std::string refusal;  // the reader's line, "" for none
        std::string depth;    // the record's outDepth line
    } cases[] = {
        {"OUT_FORMAT png OUT_DEPTH 16", "", "outDepth: 16\n"},
        {"OUT_FORMAT png OUT_DEPTH 8", "", "outDepth: 8\n"},
        {"OUT_DEPTH 16 OUT_FORMAT bmp",
         "Value of OUT_DEPTH is 16, which OUT_FORMAT bmp cannot hold (only png, tif and tiff "
         "can), and was ignored\n",
         "outDepth: automatic\n"},
        {"OUT_FORMAT jpg OUT_DEPTH 16",
         "Value of OUT_DEPTH is 16, which OUT_FORMAT jpg cannot hold (only png, tif and tiff "
         "can), and was ignored\n",
         "outDepth: automatic\n"},
        {"OUT_FORMAT png OUT_DEPTH 12",
         "Value of OUT_DEPTH is not 8 or 16 and was ignored: \"12\"\n", "outDepth: automatic\n"},
        {"OUT_FORMAT png OUT_DEPTH x", "Value of OUT_DEPTH is not 8 or 16 and was ignored\n",
         "outDepth: automatic\n"},
    };
    for (const Case& c : cases) {
        test::ProgramResult r = runKadrillo("--batch --dry-run " + writeJob(c.keys + "\n"));
        EXPECT_EQ(r.exitCode, 0) << c.keys;
        // Searching back from position 0 can only match at the start. Where refusal is empty, the
        // output must therefore begin with the record itself, and an unexpected message fails the
        // row too.
        EXPECT_EQ(r.out.rfind(c.refusal + "fileIn: (unset)\n", 0), 0u) << c.keys << "\n" << r.out;
        // Including the mode line ties the depth to its place right after it.
        EXPECT_NE(r.out.find("mode: 0\n" + c.depth), std::string::npos) << c.keys << "\n" << r.out;
    }
}

// A refused path or list ends the dry run as it would end the run: the record, then the line
// that names the job file, the key and the reason, and exit 2.
TEST_F(DryRun, ARefusedPathEndsItAsItWouldEndTheRun) {
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
    // and "b" is one.
    const std::string job = writeJob(
        "FILE_IN /clips/one.avi\nOUT_FILENAME /out/a\x01"
        "b\nMODE 1\n");
    test::ProgramResult r = runKadrillo("--batch --dry-run " + job);
    EXPECT_EQ(r.exitCode, 2);
    // The refused value is not kept, not even up to the control character: the field still has its
    // empty default.
    EXPECT_NE(r.out.find("outFilename: \n"), std::string::npos) << r.out;
    const std::string last = "error: " + job +
                             ": the value of OUT_FILENAME holds a control character "
                             "(\"/out/a\\x01b\"), and the job cannot run without it\n";
    // Stops the test if the output is shorter than the expected line, since the unsigned
    // subtraction below would wrap and substr would throw.
    ASSERT_GE(r.out.size(), last.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
    EXPECT_EQ(r.err, "");
}

// The file is never created. The reader's message is the whole output, with no record of defaults
// after it.
TEST_F(DryRun, UnreadableJobFileExitsTwoWithTheReadersMessage) {
    std::string missing = (dir_ / "missing.txt").string();
    test::ProgramResult r = runKadrillo("--batch --dry-run " + missing);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out,
              "Failed to open file.meta named " + missing + " - probably crash-worthy error\n");
}

// --batch without a job file is a usage error with its own code, 64, apart from the 2 and 3 that a
// bad job or video gives. Asking for help counts as success.
TEST_F(DryRun, UsageErrorsExitNonZero) {
    EXPECT_EQ(runKadrillo("--batch").exitCode, 64);
    EXPECT_EQ(runKadrillo("--help").exitCode, 0);
}

}  // namespace
}  // namespace kadrillo::app
