#include "processing/command_rules.h"

namespace kadrillo::processing {

CommandUpdate UpdateRule(int command, int state, int outputMode) {
    const bool buildingOrPaused = state == STATE_BUILDING || state == STATE_PAUSED;
    const bool runningOrPaused = state == STATE_RUNNING || state == STATE_PAUSED;
    CommandUpdate u;
    switch (command) {
        case ID_ANALYSIS_START:
        case ID_FRAME_NEXT:
        case ID_FRAME_PREV:
            u.enabled = buildingOrPaused;
            break;
        case ID_ANALYSIS_PAUSE:
        case ID_ANALYSIS_STOP:
            u.enabled = runningOrPaused;
            break;
        case ID_CONVERT_FRAME:
            u.enabled = outputMode == OUTPUT_NONE && runningOrPaused;
            break;
        case ID_CONVERT_SEQUENCE:
            u.enabled = buildingOrPaused;
            if (u.enabled) {
                u.checked = outputMode == OUTPUT_SEQUENCE;
            }
            break;
        case ID_CONVERT_AVI:
            u.enabled = buildingOrPaused;
            if (u.enabled) {
                u.checked = outputMode == OUTPUT_AVI;
            }
            break;
        case ID_ANALYSIS_FINISHED:
            u.enabled = true;
            break;
        default:
            break;
    }
    return u;
}

}  // namespace kadrillo::processing
