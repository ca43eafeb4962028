#include "app/startup.h"

#include <algorithm>
#include <cctype>

#include "app/batch_run.h"

namespace kadrillo::app {

bool namesJobFile(const std::vector<std::string>& args) {
    return !args.empty() && args.front().find(".txt") != std::string::npos;
}

bool isSwitch(const std::string& arg) {
    if (arg.starts_with("-")) {
        return true;
    }
    if (arg.size() >= 2 && arg[0] == '/') {
        return std::all_of(arg.begin() + 1, arg.end(),
                           [](unsigned char c) { return std::isalpha(c) != 0; });
    }
    return false;
}

std::optional<std::string> documentToOpen(const std::vector<std::string>& args,
                                          const std::optional<std::string>& preset) {
    std::optional<std::string> name = preset;
    for (const auto& arg : args) {
        if (isSwitch(arg)) {
            continue;
        }
        if (!name) {
            name = arg;
        }
    }
    if (name && name->empty()) {
        return std::nullopt;
    }
    return name;
}

WindowStartup planWindowStartup(const std::vector<std::string>& args, ExtractSettings& job) {
    WindowStartup plan;
    std::optional<std::string> preset;
    if (namesJobFile(args)) {
        plan.jobFile = args.front();
        job.ReadExtractSettings(args.front());
        preset = job.fileIn;
        if (!preset) {
            // A job without FILE_IN opens nothing; the job file itself is not a video.
            preset = std::string();
        }
    }
    plan.document = documentToOpen(args, preset);
    return plan;
}

namespace {

// A whole decimal number from `low` to `high`, or nothing.
std::optional<long> wholeNumber(const std::string& text, long low, long high) {
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    const long value = std::stol(text);
    if (value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::size_t> ParseByteSize(const std::string& text) {
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
        ++digits;
    }
    if (digits == 0 || digits > 16) {
        return std::nullopt;
    }
    std::string unit = text.substr(digits);
    for (char& c : unit) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    int shift = 0;
    if (!unit.empty() && unit != "B") {
        const std::string units = "KMGT";
        const std::size_t at = units.find(unit[0]);
        const std::string rest = unit.substr(1);
        if (at == std::string::npos || (!rest.empty() && rest != "B" && rest != "IB")) {
            return std::nullopt;
        }
        shift = 10 * static_cast<int>(at + 1);
    }
    const unsigned long long number = std::stoull(text.substr(0, digits));
    constexpr unsigned long long kLow = 1ull << 20;
    constexpr unsigned long long kHigh = 1ull << 50;
    if (number > (kHigh >> shift)) {
        return std::nullopt;
    }
    const unsigned long long bytes = number << shift;
    if (bytes < kLow) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(bytes);
}

namespace {

Command usage(const std::string& error) {
    Command cmd;
    cmd.kind = CommandKind::Usage;
    cmd.error = error;
    return cmd;
}

Command parseSplit(const std::vector<std::string>& args) {
    if (args.size() != 4) {
        return usage("--split needs a number of parts, a job file and a folder");
    }
    const auto parts = wholeNumber(args[1], 1, kMaxSplitParts);
    if (!parts) {
        return usage("the number of parts must be a whole number from 1 to " +
                     std::to_string(kMaxSplitParts) + " (" + args[1] + ")");
    }
    Command cmd;
    cmd.kind = CommandKind::Split;
    cmd.split = {static_cast<int>(*parts), args[2], args[3]};
    return cmd;
}

Command parseAudit(const std::vector<std::string>& args) {
    Command cmd;
    cmd.kind = CommandKind::Audit;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--quiet" || a == "-q") {
            cmd.audit.quiet = true;
        } else if (a == "--seeks" || a == "--seed") {
            if (i + 1 >= args.size()) {
                return usage(a + " needs a value");
            }
            const std::string& value = args[++i];
            const long high = a == "--seeks" ? kMaxAuditSeeks : kMaxAuditSeed;
            const auto n = wholeNumber(value, 0, high);
            if (!n) {
                return usage(a + " takes a whole number from 0 to " + std::to_string(high) + " (" +
                             value + ")");
            }
            if (a == "--seeks") {
                cmd.audit.seeks = static_cast<int>(*n);
            } else {
                cmd.audit.seed = static_cast<std::uint32_t>(*n);
            }
        } else if (a.starts_with("--")) {
            return usage("unknown option " + a);
        } else if (cmd.audit.video.empty()) {
            cmd.audit.video = a;
        } else {
            return usage("only one video can be audited (" + a + ")");
        }
    }
    if (cmd.audit.video.empty()) {
        return usage("--audit needs a video");
    }
    return cmd;
}

// Kadrillo's own long options; anywhere but first they are ignored in the window's form.
bool isOwnOption(const std::string& arg) {
    return arg == "--batch" || arg == "--help" || arg == "--version" || arg == "--dry-run" ||
           arg == "--quiet" || arg == "--split" || arg == "--manifest" || arg == "--encoders" ||
           arg == "--manifest-safe" || arg == "--memory" || arg == "--resume" || arg == "--audit" ||
           arg == "--seeks" || arg == "--seed";
}

// Qt's own options, which Qt also takes with two dashes and which QApplication removes.
bool isQtOption(const std::string& arg) {
    static const char* const kQt[] = {"--platform",
                                      "--platformpluginpath",
                                      "--platformtheme",
                                      "--plugin",
                                      "--qwindowgeometry",
                                      "--qwindowicon",
                                      "--qwindowtitle",
                                      "--reverse",
                                      "--session",
                                      "--style",
                                      "--stylesheet",
                                      "--widgetcount",
                                      "--display",
                                      "--geometry",
                                      "--title",
                                      "--name",
                                      "--visual",
                                      "--ncols",
                                      "--cmap",
                                      "--nograb",
                                      "--dograb",
                                      "--sync",
                                      "--qmljsdebugger"};
    const std::string name = arg.substr(0, arg.find('='));
    return std::any_of(std::begin(kQt), std::end(kQt), [&](const char* q) { return name == q; });
}

}  // namespace

Command parseCommand(const std::vector<std::string>& args) {
    Command cmd;
    if (!args.empty() && args.front() == "--split") {
        return parseSplit(args);
    }
    if (!args.empty() && args.front() == "--audit") {
        return parseAudit(args);
    }
    if (args.empty() || (args.front() != "--batch" && args.front() != "--help" &&
                         args.front() != "-h" && args.front() != "--version")) {
        for (const auto& a : args) {
            if (a.starts_with("--") && !isOwnOption(a) && !isQtOption(a)) {
                cmd.kind = CommandKind::Usage;
                cmd.error = "unknown option " + a;
                return cmd;
            }
        }
        cmd.kind = CommandKind::Window;
        cmd.args = args;
        return cmd;
    }
    if (args.front() == "--help" || args.front() == "-h") {
        cmd.kind = CommandKind::Help;
        return cmd;
    }
    if (args.front() == "--version") {
        cmd.kind = CommandKind::Version;
        return cmd;
    }
    cmd.kind = CommandKind::Batch;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--dry-run") {
            cmd.batch.dryRun = true;
        } else if (a == "--resume") {
            cmd.batch.resume = true;
        } else if (a == "--quiet" || a == "-q") {
            cmd.batch.quiet = true;
        } else if (a == "--manifest-safe") {
            cmd.batch.manifestSafe = true;
        } else if (a == "--memory") {
            if (i + 1 >= args.size()) {
                return usage(a + " needs a value");
            }
            const std::string& value = args[++i];
            const auto bytes = ParseByteSize(value);
            if (!bytes) {
                return usage("--memory takes a size from 1M to 1024T, such as 512M or 2G (" +
                             value + ")");
            }
            cmd.batch.memoryBytes = *bytes;
        } else if (a == "--manifest" || a == "--encoders") {
            if (i + 1 >= args.size()) {
                return usage(a + " needs a value");
            }
            const std::string& value = args[++i];
            if (a == "--manifest") {
                cmd.batch.manifest = value;
            } else if (auto n = wholeNumber(value, 1, 256)) {
                cmd.batch.encoders = static_cast<unsigned>(*n);
            } else {
                return usage("--encoders takes a whole number from 1 to 256 (" + value + ")");
            }
        } else if (a.starts_with("--")) {
            cmd.kind = CommandKind::Usage;
            cmd.error = "unknown option " + a;
            return cmd;
        } else if (cmd.batch.jobFile.empty()) {
            cmd.batch.jobFile = a;
        } else {
            cmd.kind = CommandKind::Usage;
            cmd.error = "only one job file can be given (" + a + ")";
            return cmd;
        }
    }
    if (cmd.batch.jobFile.empty()) {
        cmd.kind = CommandKind::Usage;
        cmd.error = "--batch needs a job file";
    }
    return cmd;
}

std::string usageText() {
    return "Usage:\n"
           "  kadrillo [VIDEO | JOB.txt]                 open the window\n"
           "  kadrillo --batch [--quiet] JOB.txt         run a job file without a window\n"
           "      [--manifest FILE.csv]                  also list every file written\n"
           "      [--manifest-safe]                      ... with formula-like cells made text\n"
           "      [--encoders N]                         image encoder threads (one per core)\n"
           "      [--memory SIZE]                        bytes of frames in flight (512M, 2G;\n"
           "                                             default 1G or a quarter of memory)\n"
           "      [--resume]                             go on where a stopped run of the job "
           "stopped\n"
           "  kadrillo --batch --dry-run JOB.txt         print what a job file says and exit\n"
           "  kadrillo --split N JOB.txt DIR             write N part jobs of JOB.txt into DIR\n"
           "  kadrillo --audit [--quiet] VIDEO           check that jumps and steps give the "
           "frames\n"
           "      [--seeks N]                            of one pass in order: N random jumps\n"
           "                                             (default 200), each with steps around it\n"
           "      [--seed S]                             seed of the jumps (printed when not "
           "given)\n"
           "      positions: every frame of the pass, and every frame a jump or step asked for;\n"
           "      exact when it is the pass's frame of that number, pixel for pixel\n"
           "  kadrillo --help | --version\n";
}

const std::vector<ExitCodeMeaning> kExitCodes = {
    {kExitOk,
     "done: the range was passed or the video ended (--dry-run: printed; --audit: every "
     "position exact)"},
    {kExitNotExact, "--audit: a position was not exact (a line for each is printed)"},
    {kExitJobUnreadable,
     "the job file cannot be read, is not a regular file, or is over 4 MiB; or a path or list "
     "value in it (FILE_IN, OUT_FILENAME, FRAME_LIST, TIME_LIST) was refused"},
    {kExitVideoUnusable,
     "the video cannot be opened, is not a regular file, or holds no usable "
     "video stream (--batch and --audit)"},
    {kExitOutputFailed,
     "an image could not be written, or never read back equal to its frame, or the video could "
     "not be read to the end of the range, or changed while it was read (also --audit); or the "
     "run's names (journal, temporaries) would not fit the file system"},
    {kExitJobInvalid,
     "the job names no video (FILE_IN) or is not a batch job (MODE 1), or "
     "--resume found another job's journal, or the journal's name holds something that is "
     "not a regular file"},
    {kExitJobBusy,
     "another run of this job is under way (it holds the job's journal); nothing "
     "was touched"},
    {kExitUsage,
     "the command line is wrong; --split: a part would not read back as written, or DIR begins "
     "with -; or --manifest names one of the job's own files (its video, job file, list, "
     "journal or an image it writes)"},
    {kExitNoDisplay, "the window was asked for and there is no display to open it on"},
    {kExitNoWindow, "the window was asked for and this build has none (kadrillo-cli)"},
    {130, "a headless run was stopped by SIGINT (resume it with --resume)"},
    {143, "a headless run was stopped by SIGTERM or SIGHUP (resume it with --resume)"},
};

std::string exitCodesText() {
    std::string text = "Exit codes:\n";
    for (const auto& [code, meaning] : kExitCodes) {
        std::string number = std::to_string(code);
        number.resize(4, ' ');
        text += "  " + number + meaning + "\n";
    }
    return text;
}

std::string noDisplayText() {
    return "kadrillo: there is no display to open the window on (neither DISPLAY nor "
           "WAYLAND_DISPLAY is set); kadrillo --batch JOB.txt runs a job without one\n";
}

bool displayAvailable(const std::vector<std::string>& args,
                      const std::function<const char*(const char*)>& env) {
    auto set = [&](const char* name) {
        const char* value = env(name);
        return value != nullptr && *value != '\0';
    };
    std::string platforms;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-platform" || args[i] == "--platform") {
            platforms = args[i + 1];  // the last one counts, as in Qt
        }
    }
    if (platforms.empty() && set("QT_QPA_PLATFORM")) {
        platforms = env("QT_QPA_PLATFORM");
    }
    if (platforms.empty()) {
        platforms = "xcb";
    }
    // Qt tries the names in turn; the window can open if any of them can.
    std::size_t at = 0;
    while (at <= platforms.size()) {
        std::size_t end = platforms.find(';', at);
        if (end == std::string::npos) {
            end = platforms.size();
        }
        const std::string entry = platforms.substr(at, end - at);
        const std::string name = entry.substr(0, entry.find(':'));
        if (name == "xcb") {
            if (set("DISPLAY")) {
                return true;
            }
        } else if (name.starts_with("wayland")) {
            if (set("WAYLAND_DISPLAY")) {
                return true;
            }
        } else if (!name.empty()) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

}  // namespace kadrillo::app
