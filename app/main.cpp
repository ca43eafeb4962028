// Kadrillo's entry point: picks the window or the headless batch form from the command line.

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "app/audit_run.h"
#include "app/batch_run.h"
#include "app/split_run.h"
#include "app/startup.h"
#include "decode/library_log.h"
#include "settings/printable_text.h"
#ifdef KADRILLO_HAVE_WINDOW
#include "app/tessel_app.h"
#endif

int main(int argc, char** argv) {
    using namespace kadrillo::app;
    std::vector<std::string> args(argv + 1, argv + argc);
    Command cmd = parseCommand(args);
    // FFmpeg reports every damaged packet on standard error; Kadrillo says what matters itself,
    // one line a failure. KADRILLO_LIBRARY_LOG=1 lets the library's own lines through.
    const bool headless = cmd.kind == CommandKind::Batch || cmd.kind == CommandKind::Audit ||
                          cmd.kind == CommandKind::Split;
    kadrillo::decode::setLibraryLog(
        kadrillo::decode::libraryLogFor(headless, std::getenv("KADRILLO_LIBRARY_LOG")));
    switch (cmd.kind) {
        case CommandKind::Help:
            std::cout << usageText() << '\n' << exitCodesText();
            return 0;
        case CommandKind::Version:
            std::cout << "Kadrillo " << KADRILLO_VERSION << '\n';
            return 0;
        case CommandKind::Usage:
            std::cerr << "kadrillo: " << kadrillo::PrintableText(cmd.error) << '\n' << usageText();
            return kExitUsage;
        case CommandKind::Batch: {
            BatchOptions options;
            options.jobFile = cmd.batch.jobFile;
            options.quiet = cmd.batch.quiet;
            options.dryRun = cmd.batch.dryRun;
            options.manifest = cmd.batch.manifest;
            options.encoders = cmd.batch.encoders;
            options.resume = cmd.batch.resume;
            options.manifestSafe = cmd.batch.manifestSafe;
            options.memoryBytes = cmd.batch.memoryBytes;
            return runBatch(options, std::cout, std::cerr);
        }
        case CommandKind::Split:
            return runSplit(cmd.split, std::cout, std::cerr);
        case CommandKind::Audit: {
            AuditOptions options;
            options.video = cmd.audit.video;
            options.seeks = cmd.audit.seeks;
            options.quiet = cmd.audit.quiet;
            // A seed of its own when none is given; the audit prints it, so --seed repeats it.
            options.seed = cmd.audit.seed.value_or(static_cast<std::uint32_t>(
                std::random_device{}() % (static_cast<std::uint32_t>(kMaxAuditSeed) + 1)));
            return runAudit(options, std::cout, std::cerr);
        }
        case CommandKind::Window:
            break;
    }
#ifdef KADRILLO_HAVE_WINDOW
    // Qt would abort without a display; say what to do instead.
    if (!displayAvailable(args, [](const char* name) { return std::getenv(name); })) {
        std::cerr << noDisplayText();
        return kExitNoDisplay;
    }
    return runWindow(argc, argv);
#else
    std::cerr << "kadrillo: this build has no window (configured without KADRILLO_BUILD_UI); "
                 "use --batch JOB.txt\n";
    return kExitNoWindow;
#endif
}
