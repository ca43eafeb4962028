#include "decode/library_log.h"

extern "C" {
#include <libavutil/log.h>
}

namespace kadrillo::decode {

void setLibraryLog(LibraryLog level) {
    av_log_set_level(level == LibraryLog::Silent ? AV_LOG_QUIET : AV_LOG_FATAL);
}

}  // namespace kadrillo::decode
