#include "app/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kadrillo::app {
namespace {

using Args = std::vector<std::string>;

TEST(Startup, JobFileIsRecognisedByCaseSensitiveSubstringOfTheFirstArgument) {
    struct Row {
        Args args;
        bool job;
    } rows[] = {
        {{}, false},
        {{"job.txt"}, true},
        {{"take.txt.avi"}, true},
        {{"JOB.TXT"}, false},
        {{"clip.avi", "job.txt"}, false},
        {{"/data/notes.txt"}, true},
        {{"txt"}, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(namesJobFile(r.args), r.job) << (r.args.empty() ? "(none)" : r.args[0]);
    }
}

TEST(Startup, SwitchesAndFileNames) {
    struct Row {
        const char* arg;
        bool isSwitchArg;
    } rows[] = {
        {"-x", true},      {"--batch", true},    {"/dde", true},
        {"/p", true},      {"/Embedding", true}, {"/videos/a.avi", false},
        {"/a.avi", false}, {"clip.avi", false},  {"/", false},
        {"", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(isSwitch(r.arg), r.isSwitchArg) << r.arg;
    }
}

TEST(Startup, DocumentToOpen) {
    struct Row {
        Args args;
        std::optional<std::string> preset;
        std::optional<std::string> expected;
    } rows[] = {
        {{}, std::nullopt, std::nullopt},
        {{"clip.avi"}, std::nullopt, "clip.avi"},
        {{"clip.avi", "other.avi"}, std::nullopt, "clip.avi"},
        {{"-x", "clip.avi"}, std::nullopt, "clip.avi"},
        {{"/dde", "/v/clip.avi"}, std::nullopt, "/v/clip.avi"},
        {{"job.txt"}, "video.avi", "video.avi"},
        {{"job.txt", "other.avi"}, "video.avi", "video.avi"},
        {{"JOB.TXT"}, std::nullopt, "JOB.TXT"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(documentToOpen(r.args, r.preset), r.expected);
    }
}

TEST(Startup, JobFileIsReadAndItsVideoOpened) {
    auto dir = std::filesystem::temp_directory_path() / "kadrillo_startup_test";
    std::filesystem::create_directories(dir);
    auto job = dir / "job.txt";
    { std::ofstream(job) << "FILE_IN /v/clip.avi\nMODE 1\nFIRST_FRAME 3\n"; }
    ExtractSettings s;
    WindowStartup plan = planWindowStartup({job.string(), "other.avi"}, s);
    EXPECT_EQ(plan.jobFile, job.string());
    EXPECT_EQ(plan.document, "/v/clip.avi");
    EXPECT_EQ(s.mode, 1);
    EXPECT_EQ(s.firstFrame, 3);

    // A job without FILE_IN opens nothing: neither the job file nor a later name.
    { std::ofstream(job) << "MODE 1\n"; }
    ExtractSettings t;
    plan = planWindowStartup({job.string(), "other.avi"}, t);
    EXPECT_EQ(plan.document, std::nullopt);

    // An ordinary video: no job is read.
    ExtractSettings u;
    plan = planWindowStartup({"clip.avi"}, u);
    EXPECT_FALSE(plan.jobFile);
    EXPECT_EQ(plan.document, "clip.avi");
    std::filesystem::remove_all(dir);
}

TEST(Startup, CommandForms) {
    Command c = parseCommand({"--batch", "--dry-run", "job.txt"});
    EXPECT_EQ(c.kind, CommandKind::Batch);
    EXPECT_TRUE(c.batch.dryRun);
    EXPECT_FALSE(c.batch.quiet);
    EXPECT_EQ(c.batch.jobFile, "job.txt");

    c = parseCommand({"--batch", "job.txt", "--quiet"});
    EXPECT_EQ(c.kind, CommandKind::Batch);
    EXPECT_TRUE(c.batch.quiet);

    EXPECT_EQ(parseCommand({"--batch"}).kind, CommandKind::Usage);
    EXPECT_EQ(parseCommand({"--batch", "a.txt", "b.txt"}).kind, CommandKind::Usage);
    EXPECT_EQ(parseCommand({"--batch", "--bogus", "a.txt"}).kind, CommandKind::Usage);
    EXPECT_EQ(parseCommand({"--help"}).kind, CommandKind::Help);

    c = parseCommand({"clip.avi", "--batch"});
    EXPECT_EQ(c.kind, CommandKind::Window) << "--batch counts only as the first argument";
    EXPECT_EQ(parseCommand({}).kind, CommandKind::Window);
}

}  // namespace
}  // namespace kadrillo::app
