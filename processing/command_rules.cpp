/*
 * Decides from plain values which commands are available and which frame a move lands on, and
 * holds the tables of keys and mouse actions. Nothing here keeps state between calls: the answers
 * depend on the arguments alone, and the tables are constant. UpdateRule works by precedence, so
 * the order of its early returns is part of the rule. The Play command is resolved in two steps,
 * since UpdateRule enables it and PlayCommand then names the Start or Pause command it stands for.
 */
#include "processing/command_rules.h"

namespace kadrillo::processing {

namespace {

// Relies on the zoom commands having consecutive numbers, 32800 to 32807, with Fit lowest and Zoom
// Out highest. A zoom command numbered outside that range would reach the switches in UpdateRule
// and come out disabled.
bool IsZoomCommand(int command) {
    return command >= ID_VIEW_ZOOM_FIT && command <= ID_VIEW_ZOOM_OUT;
}

}  // namespace

CommandUpdate UpdateRule(int command, int state, int outputMode, bool opening) {
    if (IsZoomCommand(command)) {
        return {true, std::nullopt};  // a view option: nothing about the video stands in its way
    }
    switch (command) {
        // The window's own commands are there whatever the document does. Copy takes the frame
        // on screen, which an open under way leaves there: there is one once a video has been
        // opened (the window checks that its picture box holds it).
        case ID_FILE_OPEN:
        case ID_FILE_SAVE:
        case ID_HELP_KEYS:
            return {true, std::nullopt};
        case ID_EDIT_COPY:
            return {state != STATE_IDLE, std::nullopt};
        default:
            break;
    }
    // Stop and Finished pass through to the state rules below, so during an open Stop still needs
    // a running or paused graph. Everything else ends here: Start in STATE_PAUSED, for example, is
    // disabled while an open is under way.
    if (opening && command != ID_ANALYSIS_STOP && command != ID_ANALYSIS_FINISHED) {
        return {command == ID_OPEN_CANCEL, std::nullopt};
    }
    // STATE_PAUSING and STATE_STOPPED belong to neither pair, so in those states only
    // ID_ANALYSIS_FINISHED is enabled by the switch below.
    const bool buildingOrPaused = state == STATE_BUILDING || state == STATE_PAUSED;
    const bool runningOrPaused = state == STATE_RUNNING || state == STATE_PAUSED;
    CommandUpdate u;
    switch (command) {
        case ID_ANALYSIS_START:
        case ID_FRAME_NEXT:
        case ID_FRAME_PREV:
        case ID_FRAME_NEXT_10:
        case ID_FRAME_PREV_10:
        case ID_FRAME_FIRST:
        case ID_FRAME_LAST:
        case ID_FRAME_NEXT_KEY:
        case ID_FRAME_PREV_KEY:
            u.enabled = buildingOrPaused;
            break;
        case ID_FRAME_GOTO:
            // Also without a video (idle), so that Go to can say there is none.
            u.enabled = buildingOrPaused || state == STATE_IDLE;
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
            // The mark is decided only while the command is enabled. During a run `checked` stays
            // empty, so the menu keeps the mark it had.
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
        case ID_ANALYSIS_PLAY:
            // The union of the states in which Start or Pause is enabled, as PlayCommand turns
            // Play into one of them. A change to either rule has to be matched here.
            u.enabled = state == STATE_BUILDING || runningOrPaused;
            break;
        case ID_ANALYSIS_FINISHED:
            u.enabled = true;
            break;
        // Unknown commands keep the defaults, disabled and with no say on the mark. ID_OPEN_CANCEL
        // also ends here when no open is under way.
        default:
            break;
    }
    return u;
}

std::optional<std::int64_t> StepTarget(int command, std::int64_t from, std::int64_t frameCount) {
    // Without this, `last` would be -1 and the clamp below could return -1 as a frame.
    if (frameCount <= 0) {
        return std::nullopt;
    }
    const std::int64_t last = frameCount - 1;
    std::int64_t to;
    switch (command) {
        case ID_FRAME_NEXT:
            to = from + 1;
            break;
        case ID_FRAME_PREV:
            to = from - 1;
            break;
        case ID_FRAME_NEXT_10:
            to = from + 10;
            break;
        case ID_FRAME_PREV_10:
            to = from - 10;
            break;
        case ID_FRAME_FIRST:
            to = 0;
            break;
        case ID_FRAME_LAST:
            to = last;
            break;
        default:
            return std::nullopt;
    }
    // Clamping comes before the comparison so that a step against an end counts as no move. With
    // 100 frames, ten forward from 95 gives 105, then 99; one back from 0 gives -1, then 0, which
    // equals `from` and returns nothing.
    to = to < 0 ? 0 : to > last ? last : to;
    if (to == from) {
        return std::nullopt;
    }
    return to;
}

std::optional<std::int64_t> KeyFrameTarget(int command, std::int64_t from,
                                           std::span<const std::int64_t> keyFrames,
                                           std::int64_t frameCount) {
    const bool forward = command == ID_FRAME_NEXT_KEY;
    if (!forward && command != ID_FRAME_PREV_KEY) {
        return std::nullopt;
    }
    std::optional<std::int64_t> to;
    // The whole list is scanned because it need not be sorted, with `to` holding the nearest match
    // so far. The comparisons with `from` are strict, so a key frame never leads to itself: with
    // keys 60, 0, 30 and `from` 30, forward gives 60 and back gives 0.
    for (const std::int64_t key : keyFrames) {
        if (key < 0 || key >= frameCount) {
            continue;
        }
        if (forward ? key > from && (!to || key < *to) : key < from && (!to || key > *to)) {
            to = key;
        }
    }
    return to;
}

int PlayCommand(int state) {
    // Idle and pausing also map to Start; UpdateRule is what keeps Play disabled in those states.
    return state == STATE_RUNNING ? ID_ANALYSIS_PAUSE : ID_ANALYSIS_START;
}

// The table is static, so the returned span stays valid after the call. Several keys may share a
// command, one row each.
std::span<const KeyBinding> KeyBindings() {
    // One row a key; Help > Keys lists this table as it stands, so a key is added here only.
    static constexpr KeyBinding kKeys[] = {
        {"Right", ID_FRAME_NEXT, "one frame forward, counted from the frame last asked for"},
        {"Left", ID_FRAME_PREV, "one frame back, counted from the frame last asked for"},
        {"Shift+Right", ID_FRAME_NEXT_10, "ten frames forward"},
        {"Shift+Left", ID_FRAME_PREV_10, "ten frames back"},
        {"Home", ID_FRAME_FIRST, "the first frame"},
        {"End", ID_FRAME_LAST, "the last frame"},
        {"Ctrl+G", ID_FRAME_GOTO,
         "go to a frame by its number or a time (1:02.5, 0:01:02.500, 62.5s): the frame on "
         "screen then"},
        {"Ctrl+Right", ID_FRAME_NEXT_KEY, "the next key frame"},
        {"Ctrl+Left", ID_FRAME_PREV_KEY, "the previous key frame"},
        {"Space", ID_ANALYSIS_PLAY, "Start, Pause, Resume"},
        {"Escape", ID_OPEN_CANCEL, "call off the open of a video under way"},
        // Zoom. "Ctrl+=" is Ctrl++ on keyboards where + needs Shift.
        {"Ctrl++", ID_VIEW_ZOOM_IN, "zoom in one step, around the pointer"},
        {"Ctrl+=", ID_VIEW_ZOOM_IN, "zoom in one step, around the pointer"},
        {"Ctrl+-", ID_VIEW_ZOOM_OUT, "zoom out one step, around the pointer"},
        {"Ctrl+0", ID_VIEW_ZOOM_FIT, "back to Fit: natural size, shrunk to fit"},
        // The window's own commands.
        {"Ctrl+O", ID_FILE_OPEN, "open a video file"},
        {"Ctrl+S", ID_FILE_SAVE, "save (writes nothing: Kadrillo never changes a video)"},
        {"Ctrl+C", ID_EDIT_COPY,
         "copy the frame shown to the clipboard, at its full size, upright"},
        {"F1", ID_HELP_KEYS, "this list of keys and mouse actions"},
    };
    return kKeys;
}

std::span<const MouseAction> MouseActions() {
    static constexpr MouseAction kMouse[] = {
        {"click the slider", "go to the frame at that point"},
        {"drag the slider", "go through the frames as the handle moves"},
        {"Ctrl+wheel", "zoom in or out one step a notch, around the pointer"},
        {"wheel, Shift+wheel", "scroll a zoomed picture down, across"},
        {"drag the picture", "pan when it is larger than the area"},
        {"drop a video file on the window", "open it, as File > Open does"},
        {"drop a job file (.txt) on the window", "open it as the command line does"},
    };
    return kMouse;
}

}  // namespace kadrillo::processing
