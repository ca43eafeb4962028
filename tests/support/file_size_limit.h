#pragma once
// A disk that fills up, for tests: work done in a child process whose files cannot grow past a
// limit (RLIMIT_FSIZE, with SIGXFSZ ignored), so that a write past the limit fails with EFBIG,
// "File too large", as a write to a full disk fails with ENOSPC. Works without privileges; the
// test process itself is never limited.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "tests/support/run_program.h"

namespace kadrillo::test {

// A limit that limits nothing (RLIM_INFINITY).
constexpr std::uint64_t kNoFileSizeLimit = ~std::uint64_t{0};

// Runs `body` in a forked child under the limit and returns what it wrote to `report`. The child
// ends without running destructors, so `body` must finish (close, join) whatever it started. A
// child that crashes or is killed gives "child ended abnormally" instead. Call it from a test's
// own thread while no other thread of the test is at work (as a death test is).
std::string reportFromLimitedChild(std::uint64_t fileSizeLimit,
                                   const std::function<void(std::ostream& report)>& body);

// runProgram(commandLine) with the program's files limited likewise.
ProgramResult runProgramWithFileSizeLimit(const std::string& commandLine,
                                          std::uint64_t fileSizeLimit);

}  // namespace kadrillo::test
