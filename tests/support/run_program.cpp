/*
 * Runs a command line through popen, which carries only standard output; standard error goes to a
 * temporary file that is read once the program has ended and is then removed.
 */
#include "tests/support/run_program.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/test_media.h"

namespace kadrillo::test {

ProgramResult runProgram(const std::string& commandLine) {
    static std::atomic<int> counter{0};
    const std::filesystem::path errFile =
        std::filesystem::temp_directory_path() /
        ("kadrillo_stderr_" + std::to_string(getpid()) + "_" + std::to_string(++counter));
    // The parentheses make the redirection cover the whole command line: with `a; b` the errors of
    // both reach the file.
    const std::string cmd = "(" + commandLine + ") 2>" + shellQuote(errFile.string());
    ProgramResult r;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) {
        return r;
    }
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) {
        r.out.append(buf.data(), n);
    }
    const int status = pclose(pipe);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(errFile);
    r.err.assign(std::istreambuf_iterator<char>(err), {});
    std::filesystem::remove(errFile);
    return r;
}

}  // namespace kadrillo::test
