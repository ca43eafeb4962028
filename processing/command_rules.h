#pragma once
// Which commands are available in which state: one pure function of the document's state and
// output mode, used by the window to enable and check every menu item and toolbar button, and
// evaluated again before a command is carried out.

#include <cstdint>
#include <optional>
#include <span>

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
    // Keyboard commands of the window (each also a menu item).
    ID_FRAME_NEXT_10 = 32784,  // ten frames forward
    ID_FRAME_PREV_10 = 32785,  // ten frames back
    ID_FRAME_FIRST = 32786,    // the first frame
    ID_FRAME_LAST = 32787,     // the last frame
    ID_FRAME_GOTO = 32788,     // a frame number the user types
    ID_ANALYSIS_PLAY = 32789,  // Start, Pause or Resume, whichever applies now
    ID_OPEN_CANCEL = 32790,    // calls off the open of a video that is in flight

    // View > Zoom: how the picture box scales the frame. View options only: they act on the
    // picture box's own copy of the frame, never on the video, and are available in every state,
    // while a video is being opened too.
    ID_VIEW_ZOOM_FIT = 32800,   // natural size, shrunk to fit (the default)
    ID_VIEW_ZOOM_FILL = 32801,  // scaled up or down to the box
    ID_VIEW_ZOOM_100 = 32802,
    ID_VIEW_ZOOM_200 = 32803,
    ID_VIEW_ZOOM_400 = 32804,
    ID_VIEW_ZOOM_800 = 32805,
    ID_VIEW_ZOOM_IN = 32806,   // one step in, around the pointer
    ID_VIEW_ZOOM_OUT = 32807,  // one step out, around the pointer
    // The window's own commands, listed here so that their keys are in the one key table.
    ID_FILE_OPEN = 57601,  // File > Open (the window's dialog; always available)
    ID_FILE_SAVE = 57603,  // File > Save (writes nothing; always available)
    ID_EDIT_COPY = 57634,  // the frame shown to the clipboard, whole and upright
    ID_HELP_KEYS = 57670,  // Help > Keys: the key table and the mouse actions
    // Key-frame moves (each also a menu item).
    ID_FRAME_NEXT_KEY = 32791,  // the next key frame
    ID_FRAME_PREV_KEY = 32792,  // the previous key frame
};

struct CommandUpdate {
    bool enabled = false;
    // Set when the rule decides the check mark; empty when the mark is left as it is.
    std::optional<bool> checked;
};

// The update rule of `command` in `state` with `outputMode`. ID_ANALYSIS_FINISHED is always
// enabled; unknown commands are disabled. `opening`: a video is being opened in the background
// (the state is still that of the video before it). Then only ID_OPEN_CANCEL, and Stop for the
// video before it, are available: nothing may start, step or convert a video that is about to be
// replaced. ID_OPEN_CANCEL is available only then. The ID_VIEW_ZOOM_ commands are always
// enabled and leave their check marks to the window (they show the picture box's zoom). The
// window's own commands (ID_FILE_OPEN ...) are always available, except ID_EDIT_COPY, which needs
// a video to have been opened.
CommandUpdate UpdateRule(int command, int state, int outputMode, bool opening = false);

// The frame a stepping command (ID_FRAME_NEXT, _PREV, _NEXT_10, _PREV_10, _FIRST, _LAST) goes to
// from frame `from` in a video of `frameCount` frames: kept within 0..frameCount-1. Nothing when
// the command steps nowhere (already at that end, no frames, not a stepping command).
std::optional<std::int64_t> StepTarget(int command, std::int64_t from, std::int64_t frameCount);

// The frame a key-frame move (ID_FRAME_NEXT_KEY, ID_FRAME_PREV_KEY) goes to from frame `from`:
// the first key frame after it, or the last key frame before it, among `keyFrames` (frame
// numbers in any order; those outside 0..frameCount-1 are ignored). Nothing when there is no
// such key frame (no later one, or none earlier), or the command is not a key-frame move.
std::optional<std::int64_t> KeyFrameTarget(int command, std::int64_t from,
                                           std::span<const std::int64_t> keyFrames,
                                           std::int64_t frameCount);

// What ID_ANALYSIS_PLAY carries out in `state`: ID_ANALYSIS_PAUSE while running (pause), else
// ID_ANALYSIS_START (start, or resume when paused).
int PlayCommand(int state);

// The window's keys. `keys` is written as Qt's portable key sequences read it ("Shift+Right").
// The arrows, Home, End and Space act whichever control has the focus.
struct KeyBinding {
    const char* keys;
    int command;
    const char* does;  // what the key does, as the key list shows it to the user
};
std::span<const KeyBinding> KeyBindings();

// What the mouse does in the window, kept with the key table: Help > Keys lists both.
struct MouseAction {
    const char* action;  // "drag the slider"
    const char* does;
};
std::span<const MouseAction> MouseActions();

}  // namespace kadrillo::processing
