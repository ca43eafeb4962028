#include "processing/command_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "processing/tessel_doc.h"

namespace kadrillo::processing {
namespace {

// The availability table, state by state; '-' disabled, 'o' enabled, 'n' enabled only while no
// output mode is set. Columns: Start, Pause, Stop, Convert frame, Sequence, AVI, Next, Prev.
struct Row {
    int state;
    const char* rules;
};
const Row kTable[] = {
    {STATE_IDLE, "--------"},   {STATE_BUILDING, "o---oooo"}, {STATE_RUNNING, "-oon----"},
    {STATE_PAUSED, "ooonoooo"}, {STATE_PAUSING, "--------"},  {STATE_STOPPED, "--------"},
};
const int kColumns[] = {ID_ANALYSIS_START,   ID_ANALYSIS_PAUSE, ID_ANALYSIS_STOP, ID_CONVERT_FRAME,
                        ID_CONVERT_SEQUENCE, ID_CONVERT_AVI,    ID_FRAME_NEXT,    ID_FRAME_PREV};

TEST(UpdateRule, FollowsTheTableInEveryStateAndMode) {
    for (const Row& row : kTable) {
        for (int mode = OUTPUT_NONE; mode <= OUTPUT_AVI; ++mode) {
            for (int c = 0; c < 8; ++c) {
                char rule = row.rules[c];
                bool expected = rule == 'o' || (rule == 'n' && mode == OUTPUT_NONE);
                CommandUpdate u = UpdateRule(kColumns[c], row.state, mode);
                EXPECT_EQ(u.enabled, expected)
                    << "state " << row.state << " mode " << mode << " command " << kColumns[c];
                // Only the two toggles touch their check mark, and only while enabled.
                if (kColumns[c] == ID_CONVERT_SEQUENCE || kColumns[c] == ID_CONVERT_AVI) {
                    if (u.enabled) {
                        int own = kColumns[c] == ID_CONVERT_SEQUENCE ? OUTPUT_SEQUENCE : OUTPUT_AVI;
                        ASSERT_TRUE(u.checked.has_value());
                        EXPECT_EQ(*u.checked, mode == own);
                    } else {
                        EXPECT_FALSE(u.checked.has_value());
                    }
                } else {
                    EXPECT_FALSE(u.checked.has_value());
                }
            }
        }
    }
    EXPECT_TRUE(UpdateRule(ID_ANALYSIS_FINISHED, STATE_STOPPED, OUTPUT_NONE).enabled);
    EXPECT_FALSE(UpdateRule(12345, STATE_PAUSED, OUTPUT_NONE).enabled);
}

TEST(UpdateRule, KeyboardCommandsFollowTheSteps) {
    for (const Row& row : kTable) {
        const bool steps = UpdateRule(ID_FRAME_NEXT, row.state, OUTPUT_NONE).enabled;
        for (int c : {ID_FRAME_NEXT_10, ID_FRAME_PREV_10, ID_FRAME_FIRST, ID_FRAME_LAST,
                      ID_FRAME_NEXT_KEY, ID_FRAME_PREV_KEY}) {
            EXPECT_EQ(UpdateRule(c, row.state, OUTPUT_AVI).enabled, steps) << row.state << " " << c;
        }
        // Go to also without a video, to say that there is none.
        EXPECT_EQ(UpdateRule(ID_FRAME_GOTO, row.state, OUTPUT_AVI).enabled,
                  steps || row.state == STATE_IDLE)
            << row.state;
        // Space: whatever Start or Pause/resume would do now.
        const int play = PlayCommand(row.state);
        EXPECT_EQ(UpdateRule(ID_ANALYSIS_PLAY, row.state, OUTPUT_NONE).enabled,
                  UpdateRule(play, row.state, OUTPUT_NONE).enabled)
            << row.state;
    }
    EXPECT_EQ(PlayCommand(STATE_RUNNING), ID_ANALYSIS_PAUSE);
    EXPECT_EQ(PlayCommand(STATE_PAUSED), ID_ANALYSIS_START);
    EXPECT_EQ(PlayCommand(STATE_BUILDING), ID_ANALYSIS_START);
}

TEST(StepTarget, StaysWithinTheVideoAndGoesNowhereAtItsEnds) {
    struct Case {
        int command;
        std::int64_t from, count;
        std::optional<std::int64_t> to;
    } cases[] = {
        {ID_FRAME_NEXT, 4, 10, 5},       {ID_FRAME_PREV, 4, 10, 3},
        {ID_FRAME_NEXT_10, 4, 100, 14},  {ID_FRAME_PREV_10, 14, 100, 4},
        {ID_FRAME_NEXT_10, 95, 100, 99}, {ID_FRAME_PREV_10, 4, 100, 0},
        {ID_FRAME_FIRST, 57, 100, 0},    {ID_FRAME_LAST, 57, 100, 99},
        {ID_FRAME_NEXT, 99, 100, {}},    {ID_FRAME_PREV, 0, 100, {}},
        {ID_FRAME_FIRST, 0, 100, {}},    {ID_FRAME_LAST, 99, 100, {}},
        {ID_FRAME_NEXT, 250, 100, 99},  // from beyond the end (a seek past it)
        {ID_FRAME_PREV, -3, 100, 0},     {ID_FRAME_NEXT, 0, 0, {}},  // no frames
        {ID_ANALYSIS_START, 4, 10, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StepTarget(c.command, c.from, c.count), c.to)
            << c.command << " from " << c.from << " of " << c.count;
    }
}

// Key frames of a stream with a GOP of 12, and one of a stream cut after its first frames.
TEST(KeyFrameTarget, GoesToTheNearestKeyFrameOnEachSide) {
    const std::vector<std::int64_t> gop12 = {0, 12, 24, 36};
    const std::vector<std::int64_t> unsorted = {24, 0, 12, 36};
    const std::vector<std::int64_t> outside = {-12, 0, 12, 48, 60};  // 48, 60 past a 40-frame video
    struct Case {
        int command;
        std::int64_t from;
        const std::vector<std::int64_t>* keys;
        std::optional<std::int64_t> to;
    } cases[] = {
        {ID_FRAME_NEXT_KEY, 0, &gop12, 12},     {ID_FRAME_NEXT_KEY, 5, &gop12, 12},
        {ID_FRAME_NEXT_KEY, 12, &gop12, 24},    {ID_FRAME_NEXT_KEY, 35, &gop12, 36},
        {ID_FRAME_NEXT_KEY, 36, &gop12, {}},    {ID_FRAME_NEXT_KEY, 39, &gop12, {}},
        {ID_FRAME_PREV_KEY, 39, &gop12, 36},    {ID_FRAME_PREV_KEY, 36, &gop12, 24},
        {ID_FRAME_PREV_KEY, 13, &gop12, 12},    {ID_FRAME_PREV_KEY, 12, &gop12, 0},
        {ID_FRAME_PREV_KEY, 0, &gop12, {}},     {ID_FRAME_NEXT_KEY, 13, &unsorted, 24},
        {ID_FRAME_PREV_KEY, 30, &unsorted, 24}, {ID_FRAME_NEXT_KEY, 12, &outside, {}},
        {ID_FRAME_PREV_KEY, 0, &outside, {}},   {ID_FRAME_PREV_KEY, 100, &gop12, 36},
        {ID_FRAME_NEXT_KEY, -5, &gop12, 0},     {ID_FRAME_NEXT, 5, &gop12, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KeyFrameTarget(c.command, c.from, *c.keys, 40), c.to)
            << c.command << " from " << c.from;
    }
    EXPECT_EQ(KeyFrameTarget(ID_FRAME_NEXT_KEY, 0, {}, 40), std::nullopt);
    EXPECT_EQ(KeyFrameTarget(ID_FRAME_NEXT_KEY, 0, gop12, 0), std::nullopt);
}

TEST(KeyBindings, EveryKeyOnceAndEveryCommandKnownToTheRule) {
    std::set<std::string> keys;
    for (const KeyBinding& k : KeyBindings()) {
        EXPECT_TRUE(keys.insert(k.keys).second) << k.keys;
        // Every key's command is available in some situation: paused, or while opening.
        EXPECT_TRUE(UpdateRule(k.command, STATE_PAUSED, OUTPUT_NONE).enabled ||
                    UpdateRule(k.command, STATE_PAUSED, OUTPUT_NONE, true).enabled)
            << k.keys;
    }
    EXPECT_EQ(keys, (std::set<std::string>{"Right", "Left", "Shift+Right", "Shift+Left", "Home",
                                           "End", "Ctrl+G", "Space", "Escape", "Ctrl++",
                                           "Ctrl+=", "Ctrl+-", "Ctrl+0", "Ctrl+O", "Ctrl+S",
                                           "Ctrl+C", "F1", "Ctrl+Right", "Ctrl+Left"}));
    for (const KeyBinding& k : KeyBindings()) {
        EXPECT_TRUE(k.does != nullptr && *k.does != '\0') << k.keys << " says what it does";
    }
    for (const MouseAction& m : MouseActions()) {
        EXPECT_TRUE(*m.action != '\0' && *m.does != '\0');
    }
}

// The zoom is a view option: available in every state and output mode, while a video is being
// opened too, and its check marks are the window's (the zoom the picture box shows).
TEST(UpdateRule, ZoomCommandsAreAlwaysAvailable) {
    for (int c = ID_VIEW_ZOOM_FIT; c <= ID_VIEW_ZOOM_OUT; ++c) {
        for (const Row& row : kTable) {
            for (int mode = OUTPUT_NONE; mode <= OUTPUT_AVI; ++mode) {
                for (const bool opening : {false, true}) {
                    const CommandUpdate u = UpdateRule(c, row.state, mode, opening);
                    EXPECT_TRUE(u.enabled) << c << " state " << row.state << " mode " << mode;
                    EXPECT_FALSE(u.checked.has_value()) << c;
                }
            }
        }
    }
}

// The window's own commands: Open, Save and Help > Keys whatever the document does; Copy once a
// video has been opened, also while the next one opens (the frame stays on screen).
TEST(UpdateRule, TheWindowsOwnCommands) {
    for (const Row& row : kTable) {
        for (const bool opening : {false, true}) {
            for (const int c : {ID_FILE_OPEN, ID_FILE_SAVE, ID_HELP_KEYS}) {
                EXPECT_TRUE(UpdateRule(c, row.state, OUTPUT_NONE, opening).enabled) << c;
            }
            EXPECT_EQ(UpdateRule(ID_EDIT_COPY, row.state, OUTPUT_AVI, opening).enabled,
                      row.state != STATE_IDLE)
                << "state " << row.state << (opening ? ", opening" : "");
        }
    }
}

// While a video is being opened, whatever the state of the one before it: only calling the open
// off, and Stop as the state allows it. Calling off is there only then.
TEST(UpdateRule, WhileOpeningOnlyCancelAndStopAreAvailable) {
    const int all[] = {ID_ANALYSIS_START,   ID_ANALYSIS_PAUSE, ID_ANALYSIS_STOP, ID_CONVERT_FRAME,
                       ID_CONVERT_SEQUENCE, ID_CONVERT_AVI,    ID_FRAME_NEXT,    ID_FRAME_PREV,
                       ID_FRAME_NEXT_10,    ID_FRAME_PREV_10,  ID_FRAME_FIRST,   ID_FRAME_LAST,
                       ID_FRAME_GOTO,       ID_ANALYSIS_PLAY,  ID_OPEN_CANCEL,   ID_FRAME_NEXT_KEY,
                       ID_FRAME_PREV_KEY};
    for (const Row& row : kTable) {
        for (int mode = OUTPUT_NONE; mode <= OUTPUT_AVI; ++mode) {
            for (int c : all) {
                const CommandUpdate opening = UpdateRule(c, row.state, mode, true);
                const CommandUpdate usual = UpdateRule(c, row.state, mode, false);
                const bool want = c == ID_OPEN_CANCEL     ? true
                                  : c == ID_ANALYSIS_STOP ? usual.enabled
                                                          : false;
                EXPECT_EQ(opening.enabled, want)
                    << "opening, state " << row.state << " mode " << mode << " command " << c;
                EXPECT_FALSE(opening.checked.has_value() && c != ID_ANALYSIS_STOP) << c;
                if (c == ID_OPEN_CANCEL) {
                    EXPECT_FALSE(usual.enabled) << "no open to call off";
                }
            }
        }
    }
    EXPECT_TRUE(UpdateRule(ID_ANALYSIS_FINISHED, STATE_PAUSED, OUTPUT_NONE, true).enabled);
}

TEST(PumpDue, FirstCallPumpsThenEveryTwoSecondsAcrossTheWrap) {
    struct Case {
        std::uint32_t now, last;
        bool never, due;
    } cases[] = {
        {5, 0, true, true},       // the first call pumps
        {1999, 0, false, false},  // within 2000 ms: nothing
        {2000, 0, false, true},   // 2000 ms later: pump
        {0xFFFFF000u + 1000u, 0xFFFFF000u, false, false},
        {10, 0xFFFFF000u, false, true},    // 4106 ms later, across the wrap
        {500, 0xFFFFFF00u, false, false},  // 756 ms later, across the wrap
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PumpDue(c.now, c.last, c.never), c.due) << c.now << " after " << c.last;
    }
}

}  // namespace
}  // namespace kadrillo::processing
