#pragma once
// What the benchmarks share: making their clips with the ffmpeg command line (once; a clip already
// there is kept) and timing with the steady clock. Header only: each benchmark is one program.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kadrillo::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `s` in single quotes, for the shell.
inline std::string quote(const std::string& s) {
    return "'" + s + "'";
}

// Makes `file` with `ffmpeg ARGUMENTS FILE` unless it exists; written under another name first, so
// that a run cut short leaves no half file behind. False (and the command on stderr) on failure.
inline bool make(const std::filesystem::path& file, const std::string& arguments) {
    if (std::filesystem::exists(file)) {
        return true;
    }
    const std::filesystem::path temp = file.parent_path() / ("part-" + file.filename().string());
    std::printf("making %s ...\n", file.filename().c_str());
    std::fflush(stdout);
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " " + quote(temp);
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        return false;
    }
    std::filesystem::rename(temp, file);
    return true;
}

}  // namespace kadrillo::bench
