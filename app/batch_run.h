#pragma once
// Headless batch runs: `kadrillo --batch [--quiet] JOB.txt` and the dry run's video measures.
// The same document, graph and dispatch as the window's batch run; messages go to the terminal.

#include <functional>
#include <iosfwd>
#include <string>

namespace kadrillo::app {

// Exit codes of the batch command line.
enum BatchExit : int {
    kExitOk = 0,             // the range was passed, or the video ended before LAST_FRAME
    kExitNotExact = 1,       // --audit: a frame a jump or step asked for was not the pass's frame
    kExitJobUnreadable = 2,  // the job file cannot be read
    kExitVideoUnusable = 3,  // the video cannot be opened or holds no usable video stream
    kExitOutputFailed = 4,   // an image could not be written, or never read back equal; or the
                             // video could not be read to the end of the range
    kExitJobInvalid = 5,  // no FILE_IN, or MODE is not 1, or --resume finds another job's journal
    kExitUsage = 64,      // the command line itself is wrong
};

struct BatchOptions {
    std::string jobFile;
    bool quiet = false;
    bool dryRun = false;
    std::string manifest;   // CSV of the files written (frame_manifest.h); empty for none
    unsigned encoders = 0;  // image encoder threads; 0 for one per core
    bool resume = false;    // go on from the journal of an earlier run of the job
    // How the process ends when a run is over before runBatch() returns (the range passed, or an
    // image could not be written once frames flow), with every file written by then complete.
    // Null: std::_Exit. One that returns is for running batches in-process (the fuzzer): the run
    // then writes nothing more, goes on to the end of the video, and runBatch() returns the code
    // given first. An in-process run takes no signals of its own.
    std::function<void(int exitCode)> endProcess;
};

// Runs the command on the calling thread (which plays the user-interface thread) and returns the
// exit code. A job that passes its last frame ends the process from the streaming thread, as the
// window's run does, after its message; every file written by then is complete (see endProcess).
int runBatch(const BatchOptions& options, std::ostream& out, std::ostream& err);

}  // namespace kadrillo::app
