/*
 * Checks how a command line becomes a decision, mostly by passing argument lists straight to the
 * parsing functions and comparing the results with tables of rows. The lists hold what follows the
 * program's name, so element 0 is the user's first argument. parseCommand picks the form of the
 * run; for the window's form, planWindowStartup then reads a job file if the first argument names
 * one and settles which video to open. The last test runs the built program instead, since exit
 * codes and the text on stderr show only from outside.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/batch_run.h"
#include "tests/support/run_program.h"

namespace kadrillo::app {
namespace {

using Args = std::vector<std::string>;

// The match is on ".txt" anywhere in the name, not on the extension: "take.txt.avi" counts as a
// job, while "JOB.TXT" and a bare "txt" do not. A job named second is not looked at.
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
        // The first row has no arguments, so the message must not index args[0] unguarded.
        EXPECT_EQ(namesJobFile(r.args), r.job) << (r.args.empty() ? "(none)" : r.args[0]);
    }
}

// A leading slash can begin either a Windows-style switch or an absolute path. "/dde" and
// "/Embedding" are switches, but "/a.avi" is a file although it has just one slash, and a lone "/"
// or an empty argument is no switch.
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

// The preset is the video a job has already supplied, and it wins over names on the command line:
// "job.txt other.avi" with "video.avi" preset opens "video.avi". Without one, the first argument
// that is not a switch is opened and later names are dropped. "JOB.TXT" is not recognised as a
// job, so it is opened like any other document.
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
    // The stream that wrote the job was a temporary, destroyed at the end of its statement, so the
    // text is flushed and the file closed before it is read here. The plan carries the names; the
    // job's other values go into the settings passed in.
    WindowStartup plan = planWindowStartup({job.string(), "other.avi"}, s);
    EXPECT_EQ(plan.jobFile, job.string());
    EXPECT_EQ(plan.document, "/v/clip.avi");
    EXPECT_EQ(s.mode, 1);
    EXPECT_EQ(s.firstFrame, 3);

    // A job without FILE_IN opens nothing: neither the job file nor a later name.
    { std::ofstream(job) << "MODE 1\n"; }
    // Fresh settings, so that nothing from the first job carries over. Opening the stream again
    // truncated the file, so no FILE_IN is left in it.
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

// After a leading "--batch", switches may stand before or after the job file, but there must be
// exactly one job file: none or two give a usage error.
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

    // The window's form: unknown long options are usage errors; Windows-style switch words, Qt's
    // own options and single-dash switches are not.
    struct Row {
        Args args;
        CommandKind kind;
    } rows[] = {
        {{"--bogus"}, CommandKind::Usage},
        {{"clip.avi", "--fullscreen"}, CommandKind::Usage},
        {{"--platform=offscreen", "clip.avi"}, CommandKind::Window},
        {{"--style", "fusion"}, CommandKind::Window},
        {{"/dde", "clip.avi", "/p"}, CommandKind::Window},
        {{"-platform", "offscreen", "-x"}, CommandKind::Window},
        {{"clip.avi", "--quiet"}, CommandKind::Window},
    };
    for (const auto& r : rows) {
        // The message reads the first and last argument, so a row added here needs at least one.
        EXPECT_EQ(parseCommand(r.args).kind, r.kind) << r.args[0] << " " << r.args.back();
    }
    // The error names the offending option, not the first argument.
    EXPECT_EQ(parseCommand({"a.avi", "--bogus"}).error, "unknown option --bogus");
}

// Without options an audit makes 200 seeks and has no seed. Both upper limits are inclusive:
// 1000000 seeks and seed 999999999 pass, 1000001 seeks do not.
TEST(Startup, AuditCommand) {
    struct Row {
        Args args;
        CommandKind kind;
        std::string video;
        int seeks;
        std::optional<std::uint32_t> seed;
        bool quiet;
        std::string error;  // for Usage
    } rows[] = {
        {{"--audit", "clip.mp4"}, CommandKind::Audit, "clip.mp4", 200, std::nullopt, false, ""},
        {{"--audit", "--seed", "9", "clip.mp4", "--seeks", "0", "-q"},
         CommandKind::Audit,
         "clip.mp4",
         0,
         9u,
         true,
         ""},
        {{"--audit", "clip.mp4", "--seeks", "1000000", "--seed", "999999999", "--quiet"},
         CommandKind::Audit,
         "clip.mp4",
         1000000,
         999999999u,
         true,
         ""},
        {{"--audit"}, CommandKind::Usage, "", 0, std::nullopt, false, "--audit needs a video"},
        {{"--audit", "a.mp4", "b.mp4"},
         CommandKind::Usage,
         "",
         0,
         std::nullopt,
         false,
         "only one video can be audited (b.mp4)"},
        {{"--audit", "a.mp4", "--seeks"},
         CommandKind::Usage,
         "",
         0,
         std::nullopt,
         false,
         "--seeks needs a value"},
        {{"--audit", "a.mp4", "--seeks", "1000001"},
         CommandKind::Usage,
         "",
         0,
         std::nullopt,
         false,
         "--seeks takes a whole number from 0 to 1000000 (1000001)"},
        {{"--audit", "a.mp4", "--seed", "-1"},
         CommandKind::Usage,
         "",
         0,
         std::nullopt,
         false,
         "--seed takes a whole number from 0 to 999999999 (-1)"},
        {{"--audit", "a.mp4", "--encoders", "2"},
         CommandKind::Usage,
         "",
         0,
         std::nullopt,
         false,
         "unknown option --encoders"},
        // Only as the first argument; later it is one of Kadrillo's own options, ignored.
        {{"clip.mp4", "--audit"}, CommandKind::Window, "", 200, std::nullopt, false, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args.back());
        const Command c = parseCommand(r.args);
        EXPECT_EQ(c.kind, r.kind) << c.error;
        // The kind decides which columns count: audit rows compare the parsed options, usage rows
        // just the error text, and the window row nothing beyond its kind. The numbers in the
        // other columns of those rows are not checked.
        if (r.kind == CommandKind::Audit) {
            EXPECT_EQ(c.audit.video, r.video);
            EXPECT_EQ(c.audit.seeks, r.seeks);
            EXPECT_EQ(c.audit.seed, r.seed);
            EXPECT_EQ(c.audit.quiet, r.quiet);
        } else if (r.kind == CommandKind::Usage) {
            EXPECT_EQ(c.error, r.error);
        }
    }
}

// --memory takes a size in bytes with an optional binary unit; --manifest-safe is a switch.
TEST(Startup, MemoryAndManifestSafeOptions) {
    // The units are powers of two: 2G is 2048 * 2^20 = 2^31 bytes, and the largest size, 1024T, is
    // 2^10 * 2^40 = 2^50, which needs a 64-bit size_t.
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    struct Row {
        const char* text;
        std::optional<std::size_t> bytes;
    } sizes[] = {
        {"512M", 512 * kMiB},    {"2G", 2048 * kMiB},
        {"2g", 2048 * kMiB},     {"1GiB", 1024 * kMiB},
        {"768MB", 768 * kMiB},   {"1048576", kMiB},
        {"4096K", 4 * kMiB},     {"1024T", std::size_t{1} << 50},
        {"1025T", std::nullopt}, {"1048575", std::nullopt},  // below 1 MiB
        {"0", std::nullopt},     {"", std::nullopt},
        {"M", std::nullopt},     {"1.5G", std::nullopt},
        {"-1G", std::nullopt},   {"2X", std::nullopt},
        {"2GG", std::nullopt},   {"99999999999999999999G", std::nullopt},
    };
    for (const Row& r : sizes) {
        // Both ends of the range are accepted and their neighbours, 1048575 and 1025T, refused.
        // The 20-digit row is too large for 64 bits even before its unit is applied, so it must be
        // refused rather than wrap round to a plausible size.
        EXPECT_EQ(ParseByteSize(r.text), r.bytes) << r.text;
    }
    Command c = parseCommand({"--batch", "--memory", "512M", "--manifest-safe", "job.txt"});
    ASSERT_EQ(c.kind, CommandKind::Batch) << c.error;
    EXPECT_EQ(c.batch.memoryBytes, 512 * kMiB);
    EXPECT_TRUE(c.batch.manifestSafe);
    c = parseCommand({"--batch", "job.txt"});
    // Zero can stand for the default because "0" is refused as a size, so no user's value can be
    // mistaken for it.
    EXPECT_EQ(c.batch.memoryBytes, 0u) << "the default budget";
    EXPECT_FALSE(c.batch.manifestSafe);
    c = parseCommand({"--batch", "--memory", "lots", "job.txt"});
    EXPECT_EQ(c.kind, CommandKind::Usage);
    EXPECT_EQ(c.error, "--memory takes a size from 1M to 1024T, such as 512M or 2G (lots)");
    EXPECT_EQ(parseCommand({"--batch", "job.txt", "--memory"}).error, "--memory needs a value");
}

// A platform argument beats QT_QPA_PLATFORM, which beats the default that needs DISPLAY:
// "--platform xcb" fails without DISPLAY even when the variable says offscreen. Empty variables
// count as unset, text after a colon is just options, and in a list such as "wayland;xcb" one
// usable entry is enough.
TEST(Startup, DisplayIsThereWhenThePlatformQtWouldPickHasOne) {
    struct Row {
        const char* name;
        Args args;
        const char* display;
        const char* wayland;
        const char* platform;  // QT_QPA_PLATFORM
        bool available;
    } rows[] = {
        {"nothing set", {}, nullptr, nullptr, nullptr, false},
        {"empty DISPLAY", {}, "", nullptr, nullptr, false},
        {"X11", {}, ":0", nullptr, nullptr, true},
        {"Wayland alone is not the default", {}, nullptr, "wayland-0", nullptr, false},
        {"Wayland asked for", {}, nullptr, "wayland-0", "wayland", true},
        {"wayland-egl without a compositor", {}, ":0", nullptr, "wayland-egl", false},
        {"offscreen needs none", {}, nullptr, nullptr, "offscreen", true},
        {"vnc with options", {}, nullptr, nullptr, "vnc:size=800x600", true},
        {"xcb without DISPLAY", {}, nullptr, nullptr, "xcb", false},
        {"fallback list", {}, ":1", nullptr, "wayland;xcb", true},
        {"empty QT_QPA_PLATFORM is the default", {}, nullptr, nullptr, "", false},
        {"-platform argument", {"-platform", "offscreen"}, nullptr, nullptr, "xcb", true},
        {"--platform argument", {"--platform", "xcb"}, nullptr, nullptr, "offscreen", false},
        {"-platform without a name", {"clip.avi", "-platform"}, nullptr, nullptr, nullptr, false},
    };
    for (const auto& r : rows) {
        // Stands in for getenv, with null for an unset variable, so the rows neither depend on nor
        // change the environment of the test process.
        auto env = [&](const char* name) -> const char* {
            const std::string n = name;
            return n == "DISPLAY"           ? r.display
                   : n == "WAYLAND_DISPLAY" ? r.wayland
                   : n == "QT_QPA_PLATFORM" ? r.platform
                                            : nullptr;
        };
        EXPECT_EQ(displayAvailable(r.args, env), r.available) << r.name;
    }
}

// The program itself without a display, and with a wrong command line: a clear line and a
// documented exit code, never Qt's abort.
TEST(StartupProgram, NoDisplayAndUnknownOptions) {
    // The variables are removed for the child process alone, so the result is the same on a
    // desktop as on a machine without a display.
    const std::string bare =
        "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + std::string(KADRILLO_EXE);
    struct Row {
        std::string arguments;
        int exitCode;
        std::string inStderr;
    };
#ifdef KADRILLO_HAVE_WINDOW
    // The window's form: it needs a display.
    const Row windowForm = {"", kExitNoDisplay, noDisplayText()};
#else
    // A build without the window says so, display or none.
    const Row windowForm = {"", kExitNoWindow, "this build has no window"};
#endif
    // Each non-empty entry starts with a space because it is appended directly to the command. The
    // usage rows also fix the order of checks: a wrong option is reported as such even though
    // there is no display either.
    const Row rows[] = {
        {"", windowForm.exitCode, windowForm.inStderr},
        {" clip.avi /dde", windowForm.exitCode, windowForm.inStderr},
        {" --bogus", kExitUsage, "kadrillo: unknown option --bogus\n" + usageText()},
        {" clip.avi --no-such-thing", kExitUsage, "unknown option --no-such-thing"},
    };
    for (const auto& r : rows) {
        test::ProgramResult o = test::runProgram(bare + r.arguments);
        EXPECT_EQ(o.exitCode, r.exitCode) << r.arguments << ": " << o.err;
        EXPECT_EQ(o.out, "") << r.arguments;
        EXPECT_NE(o.err.find(r.inStderr), std::string::npos) << r.arguments << ": " << o.err;
        // "Reinstalling" comes from the message Qt prints before it aborts for want of a platform
        // plugin; its absence shows that the program stopped before Qt got that far.
        EXPECT_EQ(o.err.find("Reinstalling"), std::string::npos) << o.err;
    }
#ifdef KADRILLO_HAVE_WINDOW
    const std::string line = noDisplayText();
#else
    // The row above holds just a part of this build's message, so the whole text is taken from the
    // program to count its lines.
    const std::string line = test::runProgram(bare).err;
#endif
    // Exactly one newline means that the message ends its own line and has no second one.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << "one line";
}

}  // namespace
}  // namespace kadrillo::app
