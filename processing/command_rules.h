#pragma once
// Which commands are available in which state: one pure function of the document's state and
// output mode, used by the window to enable and check every menu item and toolbar button, and
// evaluated again before a command is carried out.

#include <optional>

namespace kadrillo::processing {

enum State : int {
    STATE_IDLE = 0,
    STATE_BUILDING = 1,
    STATE_RUNNING = 2,
    STATE_PAUSED = 3,
    STATE_PAUSING = 4,
    STATE_STOPPED = 5,
};

enum OutputMode : int {
    OUTPUT_NONE = 0,
    OUTPUT_SNAPSHOT = 1,
    OUTPUT_SEQUENCE = 2,
    OUTPUT_AVI = 3,
};

enum Command : int {
    ID_ANALYSIS_START = 32772,
    ID_ANALYSIS_PAUSE = 32773,
    ID_ANALYSIS_STOP = 32774,
    ID_ANALYSIS_FINISHED = 32775,
    ID_CONVERT_FRAME = 32779,
    ID_CONVERT_SEQUENCE = 32780,
    ID_CONVERT_AVI = 32781,
    ID_FRAME_NEXT = 32782,
    ID_FRAME_PREV = 32783,
};

struct CommandUpdate {
    bool enabled = false;
    // Set when the rule decides the check mark; empty when the mark is left as it is.
    std::optional<bool> checked;
};

// The update rule of `command` in `state` with `outputMode`. ID_ANALYSIS_FINISHED is always
// enabled; unknown commands are disabled.
CommandUpdate UpdateRule(int command, int state, int outputMode);

}  // namespace kadrillo::processing
