/*
 * Forks a child, lowers its file size limit before any work is done there, and brings the result
 * back to the parent through a pipe. Both entry points keep the same order: flush stdio, fork, set
 * the limit in the child, read the pipe to its end in the parent, and only then wait for the
 * child. The limit applies to files and not to pipes, so it does not shorten what the child sends
 * back.
 */
#include "tests/support/file_size_limit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/test_media.h"

namespace kadrillo::test {
namespace {

// In the child, before anything is written: a write past the limit fails instead of killing.
void limitFileSize(std::uint64_t bytes) {
    // An ignored signal stays ignored across exec, so this also covers the shell and the program
    // it starts.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both set, so an unprivileged child cannot raise its limit again.
    const rlimit limit{bytes, bytes};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        _exit(120);
    }
}

// Reads `fd` to its end.
std::string readAll(int fd) {
    std::string text;
    std::array<char, 4096> buf{};
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) != 0) {
        if (n > 0) {
            // A read may return less than the buffer holds, so only the `n` bytes received are
            // taken. An interrupted read is retried; another error ends the loop with the text so
            // far.
            text.append(buf.data(), static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
    return text;
}

int waitFor(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

std::string reportFromLimitedChild(std::uint64_t fileSizeLimit,
                                   const std::function<void(std::ostream& report)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return "no pipe";
    }
    // Text still buffered in stdio would be copied into the child by fork and could come out
    // twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        return "no child";
    }
    if (child == 0) {
        ::close(fds[0]);
        limitFileSize(fileSizeLimit);
        std::ostringstream report;
        body(report);
        const std::string text = report.str();
        std::size_t sent = 0;
        // A write may take only part of the text, so `sent` moves on by what was accepted.
        while (sent < text.size()) {
            const ssize_t n = ::write(fds[1], text.data() + sent, text.size() - sent);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    ::close(fds[1]);
    // The parent's own write end has to be closed by now, or this read would never see the end.
    // Reading comes before waiting because a child with more text than the pipe holds blocks until
    // it is read.
    std::string text = readAll(fds[0]);
    ::close(fds[0]);
    const int status = waitFor(child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child ended abnormally (status " + std::to_string(status) + ")\n" + text;
    }
    return text;
}

ProgramResult runProgramWithFileSizeLimit(const std::string& commandLine,
                                          std::uint64_t fileSizeLimit) {
    static std::atomic<int> counter{0};
    const std::filesystem::path errFile =
        std::filesystem::temp_directory_path() /
        ("kadrillo_limited_stderr_" + std::to_string(getpid()) + "_" + std::to_string(++counter));
    const std::string cmd = "(" + commandLine + ") 2>" + shellQuote(errFile.string());
    ProgramResult r;
    int fds[2];
    if (::pipe(fds) != 0) {
        return r;
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        return r;
    }
    if (child == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], 1);
        ::close(fds[1]);
        limitFileSize(fileSizeLimit);  // inherited by the shell and the program it starts
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(fds[1]);
    r.out = readAll(fds[0]);
    ::close(fds[0]);
    const int status = waitFor(child);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(errFile);
    r.err.assign(std::istreambuf_iterator<char>(err), {});
    std::filesystem::remove(errFile);
    return r;
}

}  // namespace kadrillo::test
