#pragma once
// Runs a command line through the shell and captures what it prints, for the tests that drive the
// kadrillo program itself.

#include <string>

namespace kadrillo::test {

struct ProgramResult {
    int exitCode = -1;  // -1 when the program did not exit normally
    std::string out;    // standard output
    std::string err;    // standard error
};

// `commandLine` is handed to /bin/sh as it is (quote arguments with shellQuote).
ProgramResult runProgram(const std::string& commandLine);

}  // namespace kadrillo::test
