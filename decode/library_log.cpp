/*
 * Choosing a level and applying it are separate steps: libraryLogFor() only returns one, and
 * FFmpeg's setting changes when setLibraryLog() is given it.
 */
#include "decode/library_log.h"

#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

namespace kadrillo::decode {

void setLibraryLog(LibraryLog level) {
    switch (level) {
        case LibraryLog::Silent:
            av_log_set_level(AV_LOG_QUIET);
            break;
        case LibraryLog::Fatal:
            av_log_set_level(AV_LOG_FATAL);
            break;
        case LibraryLog::Warnings:
            av_log_set_level(AV_LOG_WARNING);
            break;
    }
}

LibraryLog libraryLogFor(bool headless, const char* requested) {
    // Null is ruled out before strcmp; the match is exact, so "00" or "no" still gives Warnings.
    if (requested && *requested && std::strcmp(requested, "0") != 0) {
        return LibraryLog::Warnings;
    }
    return headless ? LibraryLog::Silent : LibraryLog::Fatal;
}

}  // namespace kadrillo::decode
