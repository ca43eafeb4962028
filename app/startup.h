#pragma once
// Start-up's decisions, kept apart from the window so that they can be tested without one.
//
// Three families of command lines:
//   kadrillo [VIDEO | JOB.txt] [more ignored names] [switches]   the window
//   kadrillo --batch [--dry-run] [--quiet] [--manifest FILE.csv] [--manifest-safe]
//                    [--encoders N] [--memory SIZE] [--resume] JOB.txt
//                                                                 headless batch run
//   kadrillo --split N JOB.txt DIR                                 part jobs of a batch job
//   kadrillo --audit VIDEO [--seeks N] [--seed S] [--quiet]        exactness of a video's seeks
// All functions here are pure; they run on the user-interface thread at start-up.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings/extract_settings.h"

namespace kadrillo::app {

// True when the first argument names a job file: it contains ".txt" anywhere, case-sensitive
// (take.txt.avi counts, JOB.TXT does not).
bool namesJobFile(const std::vector<std::string>& args);

// True when an argument is a switch rather than a file name: it begins with "-", or it is a
// Windows-style switch word such as "/dde" or "/p" (a "/" followed by letters only). Absolute
// paths such as "/videos/a.avi" are file names.
bool isSwitch(const std::string& arg);

// The file the window opens: the preset (a job's FILE_IN) when there is one, else the first
// argument that is not a switch; later names are ignored. Empty when nothing is to be opened.
std::optional<std::string> documentToOpen(const std::vector<std::string>& args,
                                          const std::optional<std::string>& preset);

// What the window's start-up does with its arguments.
struct WindowStartup {
    std::optional<std::string> jobFile;   // set when the first argument named a job file
    std::optional<std::string> document;  // the video to open, if any
};

// Decides the window's start-up. When the first argument names a job file, `job` is read from
// it (reader messages go to standard output) and its FILE_IN presets the document.
WindowStartup planWindowStartup(const std::vector<std::string>& args, ExtractSettings& job);

// The headless command line.
struct BatchCommand {
    bool dryRun = false;
    bool quiet = false;
    std::string jobFile;
    std::string manifest;         // --manifest: the CSV of the files written; empty for none
    unsigned encoders = 0;        // --encoders: image encoder threads; 0 for one per core
    bool resume = false;          // --resume: go on from the journal of a stopped run of the job
    bool manifestSafe = false;    // --manifest-safe: formula-like text cells get an apostrophe
    std::size_t memoryBytes = 0;  // --memory: the byte budget of frames in flight; 0: default
};

// A size in bytes as --memory takes it: a whole number with an optional K, M, G or T (powers of
// 1024, either case, optionally followed by "iB" or "B"), from 1 MiB to 1 PiB; nothing otherwise.
std::optional<std::size_t> ParseByteSize(const std::string& text);

// Most parts a job can be split into.
inline constexpr long kMaxSplitParts = 100000;

// `kadrillo --split N JOB.txt DIR`.
struct SplitCommand {
    int parts = 0;
    std::string jobFile;
    std::string folder;
};

// Most jumps an audit makes, and the largest seed it takes (so that a seed it picks itself can
// be given back to it).
inline constexpr long kMaxAuditSeeks = 1000000;
inline constexpr long kMaxAuditSeed = 999999999;

// `kadrillo --audit VIDEO [--seeks N] [--seed S] [--quiet]` (audit_run.h).
struct AuditCommand {
    std::string video;
    int seeks = 200;                    // --seeks: random jumps after the pass
    std::optional<std::uint32_t> seed;  // --seed: the jumps' seed; none: one picked and printed
    bool quiet = false;                 // --quiet: no progress
};

enum class CommandKind { Window, Batch, Split, Audit, Help, Version, Usage };

struct Command {
    CommandKind kind = CommandKind::Window;
    BatchCommand batch;             // for Batch
    SplitCommand split;             // for Split
    AuditCommand audit;             // for Audit
    std::vector<std::string> args;  // for Window: the arguments as given
    std::string error;              // for Usage: what was wrong
};

// Splits the process's arguments (without the program name) into the window's or the batch form.
// In the window's form, an argument that begins with "--" and is none of Kadrillo's own options is
// a usage error; single-dash switches (Qt's own, such as -platform NAME) and Windows-style switch
// words stay ignored.
Command parseCommand(const std::vector<std::string>& args);

// Exit code of the window's form when there is no display to open the window on (sysexits'
// "service unavailable").
constexpr int kExitNoDisplay = 69;

// Exit code of the window's form in a build without the window (the headless package
// kadrillo-cli): sysexits' "internal software error" stands for "not in this build".
constexpr int kExitNoWindow = 70;

// Every exit code of the program with its meaning in one line, in ascending order: --help prints
// them, and README.md and the manual page list the same codes (a test compares them).
struct ExitCodeMeaning {
    int code;
    const char* meaning;
};
extern const std::vector<ExitCodeMeaning> kExitCodes;

// The one line printed, on standard error, when there is no display.
std::string noDisplayText();

// True when the window can be opened, decided before Qt is started (Qt aborts without a display).
// The platform is the one that Qt would pick: a -platform (or --platform) argument, else the
// QT_QPA_PLATFORM list (names separated by ";", each possibly followed by ":options"), else the
// default, X11. X11 needs DISPLAY and Wayland needs WAYLAND_DISPLAY to be set and not empty; the
// other platforms (offscreen, vnc, eglfs, linuxfb, ...) need no display. `env` reads an
// environment variable, null when it is not set.
bool displayAvailable(const std::vector<std::string>& args,
                      const std::function<const char*(const char*)>& env);

// The usage text printed by --help and after a usage error; --help adds exitCodesText().
std::string usageText();

// The exit codes and their meanings, as --help prints them after the usage text.
std::string exitCodesText();

}  // namespace kadrillo::app
