#include "processing/command_rules.h"

#include <gtest/gtest.h>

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
