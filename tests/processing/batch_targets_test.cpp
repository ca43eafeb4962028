/*
 * Checks how a job's keys become the frames to extract, and how those frames are then followed as
 * they arrive. PlanBatchTargets combines the settings, the words of a list, the frame times and
 * the key frames into sorted targets, and keeps apart what lies beyond the video. Other tests
 * cover the refusal of keys that contradict each other and the lines that describe a plan to the
 * user. The last test feeds frames to a BatchCursor, which decides for each arrival whether to
 * write it and which targets were passed over.
 */
#include "processing/batch_targets.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include <string>
#include <vector>

#include "processing/batch_cursor.h"
#include "settings/extract_settings.h"

namespace kadrillo::processing {
namespace {

using Frames = std::vector<std::int64_t>;
constexpr std::int64_t kMs = 10'000;  // 100-ns units in a millisecond

// Ten frames at 25 fps: frame k at 40 k ms; the video ends at 400 ms. Key frames 0, 4, 8.
const Frames kEven = {0,         40 * kMs,  80 * kMs,  120 * kMs, 160 * kMs,
                      200 * kMs, 240 * kMs, 280 * kMs, 320 * kMs, 360 * kMs};
// Ten frames of variable rate: 30 fps for five, then 10 fps (a phone's recording); ends at 633 ms.
const Frames kVariable = {0,         333'333,   666'667,   1'000'000, 1'333'333,
                          2'333'333, 3'333'333, 4'333'333, 5'333'333, 6'333'333};
// Handed to the planner for every row of the table, though only the rows with KEY_FRAMES expect
// targets from it.
const Frames kKeys = {0, 4, 8};

// Fields left out at the end of a row are empty, so such a row also asserts that nothing was
// beyond the video. A null times means that no frame times are known: the frames are then spread
// evenly over the duration, 400 ms over ten frames being 40 ms each.
struct TargetCase {
    const char* name;
    std::string keys;  // job keys; FRAME_LIST and TIME_LIST name the list below
    std::string list;  // the list's text
    const Frames* times;
    std::int64_t duration;
    Frames frames;                         // the targets
    std::vector<std::string> asked;        // TIME_LIST: per target
    Frames beyondFrames;                   // FRAME_LIST
    std::vector<std::string> beyondTimes;  // TIME_LIST
    // The last frame kept from an earlier run: only targets above it are planned, and -1 keeps
    // them all.
    std::int64_t after = -1;
};

// Prints the row's name when a case fails.
void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

// A time belongs to the last frame that starts at or before it: 0.079 s lies between frame 1 at 40
// ms and frame 2 at 80 ms, so it gives 1. The very end, 0.4 s, still gives the last frame, while
// 0.4000001 is beyond. Times that fall on one frame make one target, their words joined in list
// order. A step counts from FIRST_FRAME even when that is negative: from -5 by 3 come -5, -2, 1, 4
// and 7, of which the last three exist.
const TargetCase kTargetCases[] = {
    {"frames_sorted_once", "FRAME_LIST f", "7 2 7 0 2", &kEven, 400 * kMs, {0, 2, 7}},
    {"frames_beyond_named_once",
     "FRAME_LIST f",
     "12 9 10 12 99999999999999999999",
     &kEven,
     400 * kMs,
     {9},
     {},
     {10, 12, 9223372036854775807}},
    {"frames_replace_the_range",
     "FRAME_LIST f FIRST_FRAME 5 LAST_FRAME 6 NUM_SKIP 3",
     "1 8",
     &kEven,
     400 * kMs,
     {1, 8}},
    {"frames_resumed_after_a_kept_frame",
     "FRAME_LIST f",
     "1 3 5 7",
     &kEven,
     400 * kMs,
     {5, 7},
     {},
     {},
     {},
     3},
    {"times_exactly_on_a_frame",
     "TIME_LIST t",
     "0.08 0:00.12",
     &kEven,
     400 * kMs,
     {2, 3},
     {"0.08", "0:00.12"}},
    {"times_between_frames_name_the_earlier",
     "TIME_LIST t",
     "0.079 0.0799999 0.1",
     &kEven,
     400 * kMs,
     {1, 2},
     {"0.079 0.0799999", "0.1"}},
    {"times_on_one_frame_written_once_in_list_order",
     "TIME_LIST t",
     "0.37 0.361 0.399",
     &kEven,
     400 * kMs,
     {9},
     {"0.37 0.361 0.399"}},
    {"times_zero_and_the_end",
     "TIME_LIST t",
     "0 0.4 0.4000001",
     &kEven,
     400 * kMs,
     {0, 9},
     {"0", "0.4"},
     {},
     {"0.4000001"}},
    {"times_variable_rate_exact",
     "TIME_LIST t",
     "0.1333333 0.1333332 0.2333333 0.5",
     &kVariable,
     6'333'333 + 1'000'000,
     {3, 4, 5, 7},
     {"0.1333332", "0.1333333", "0.2333333", "0.5"}},
    {"times_evenly_spaced_without_frame_times",
     "TIME_LIST t",
     "0.039 0.04 0.39",
     nullptr,
     400 * kMs,
     {0, 1, 9},
     {"0.039", "0.04", "0.39"}},
    {"times_resumed", "TIME_LIST t", "0.1 0.2 0.3", &kEven, 400 * kMs, {7}, {"0.3"}, {}, {}, 5},
    {"key_frames_of_the_range",
     "KEY_FRAMES 1 FIRST_FRAME 1 LAST_FRAME 8",
     "",
     &kEven,
     400 * kMs,
     {4, 8}},
    {"key_frames_to_the_end", "KEY_FRAMES 1", "", &kEven, 400 * kMs, {0, 4, 8}},
    {"step_within_the_video", "FIRST_FRAME 1 NUM_SKIP 4", "", &kEven, 400 * kMs, {1, 5, 9}},
    {"step_negative_is_its_size",
     "FIRST_FRAME 2 LAST_FRAME 8 NUM_SKIP -3",
     "",
     &kEven,
     400 * kMs,
     {2, 5, 8}},
    {"step_keeps_its_phase_from_a_negative_first",
     "FIRST_FRAME -5 NUM_SKIP 3",
     "",
     &kEven,
     400 * kMs,
     {1, 4, 7}},
    {"step_beyond_the_video_has_none", "FIRST_FRAME 20 NUM_SKIP 2", "", &kEven, 400 * kMs, {}},
    {"every_frame_has_no_targets", "FIRST_FRAME 2", "", &kEven, 400 * kMs, {}},
};

class BatchTargetCases : public ::testing::TestWithParam<TargetCase> {};

TEST_P(BatchTargetCases, PlanTheFramesTheJobAsksFor) {
    const TargetCase& c = GetParam();
    ExtractSettings job;
    std::istringstream in(c.keys);
    std::ostringstream messages;
    job.ReadExtractSettingsFrom(in, messages);
    // Any message would mean that a key of the row was not accepted, and the plan would then test
    // something else.
    ASSERT_EQ(messages.str(), "");
    const BatchList list =
        ReadBatchList(c.list, job.timeList ? BatchListKind::Times : BatchListKind::Frames, "list");
    ASSERT_EQ(list.error, "");
    const Frames none;
    // Both sides are const lvalues of one type, so the reference binds to an existing vector and
    // no copy is made.
    const Frames& times = c.times ? *c.times : none;
    // The 10 is the number of frames in both tables of times; the final 0 is the reach past each
    // key frame.
    const BatchTargets t = PlanBatchTargets(job, list, 10, times, c.duration, kKeys, c.after, 0);
    EXPECT_EQ(t.frames, c.frames);
    EXPECT_EQ(t.asked, c.asked);
    EXPECT_EQ(t.beyondFrames, c.beyondFrames);
    EXPECT_EQ(t.beyondTimes, c.beyondTimes);
}

INSTANTIATE_TEST_SUITE_P(Table, BatchTargetCases, ::testing::ValuesIn(kTargetCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A key frame's packet may be numbered before the frame the decoder shows as the key frame: the
// reach takes the frames after it too, without repeats, within the range.
TEST(BatchTargets, KeyFramesReachPastTheirPackets) {
    ExtractSettings job;
    job.keyFrames = 1;
    job.firstFrame = 3;
    job.lastFrame = 9;
    const Frames keys = {0, 2, 4, 8};
    const BatchTargets t = PlanBatchTargets(job, {}, 10, kEven, 400 * kMs, keys, -1, 2);
    // Only keys within 3..9 are listed, yet key 2 still counts for the frames: its reach of two
    // gives 3 and 4. Key 4 gives 4, 5 and 6, with 4 not repeated, and key 8 gives 8 and 9, as 10
    // is past the range.
    EXPECT_EQ(t.keys, (Frames{4, 8}));
    EXPECT_EQ(t.frames, (Frames{3, 4, 5, 6, 8, 9}));
}

TEST(BatchTargets, ContradictoryKeysAreNamed) {
    // A NUM_SKIP of 0 or -1 does not conflict with KEY_FRAMES, and KEY_FRAMES 0 counts as not
    // given.
    const struct {
        const char* keys;
        const char* refusal;  // "" when the keys agree
    } rows[] = {
        {"FRAME_LIST a TIME_LIST b", "FRAME_LIST and TIME_LIST cannot both be given"},
        {"KEY_FRAMES 1 FRAME_LIST a", "KEY_FRAMES cannot be given with FRAME_LIST"},
        {"KEY_FRAMES 1 TIME_LIST a", "KEY_FRAMES cannot be given with TIME_LIST"},
        {"KEY_FRAMES 1 NUM_SKIP 5", "KEY_FRAMES cannot be given with NUM_SKIP 5"},
        {"KEY_FRAMES 1 NUM_SKIP -1", ""},
        {"KEY_FRAMES 1 NUM_SKIP 0", ""},
        {"FRAME_LIST a NUM_SKIP 5 FIRST_FRAME 3", ""},
        {"KEY_FRAMES 0 FRAME_LIST a", ""},
    };
    for (const auto& row : rows) {
        ExtractSettings job;
        std::istringstream in(row.keys);
        std::ostringstream messages;
        job.ReadExtractSettingsFrom(in, messages);
        const std::string refusal = ConflictingKeys(job);
        // Only the start of the refusal is compared, so its ending may change freely. An empty
        // expectation would match any text here, which is why the next check is needed.
        EXPECT_EQ(refusal.substr(0, std::string(row.refusal).size()), row.refusal) << row.keys;
        EXPECT_EQ(refusal.empty(), *row.refusal == '\0') << row.keys;
    }
}

TEST(BatchTargets, TheBeyondLineIsBoundedForAnyList) {
    BatchTargets t;
    t.source = TargetSource::FrameList;
    t.beyondFrames = {9000, 12000, 50000};
    // The second argument is the number of frames, so the last frame named is one less, 8999.
    EXPECT_EQ(BeyondLine(t, 9000, 0),
              "3 frames asked for lie beyond the last frame 8999: 9000, 12000, 50000");
    t.beyondFrames = {9000};
    EXPECT_EQ(BeyondLine(t, 9000, 0), "1 frame asked for lies beyond the last frame 8999: 9000");
    t.beyondFrames.clear();
    for (std::int64_t k = 0; k < 100000; ++k) {
        t.beyondFrames.push_back(9000 + k);
    }
    // Twenty frames are written out, 9000 to 9019, and the other 100000 - 20 = 99980 are only
    // counted.
    const std::string line = BeyondLine(t, 9000, 0);
    EXPECT_LT(line.size(), 300u) << line;
    EXPECT_NE(line.find("9019 ... and 99980 more"), std::string::npos) << line;
    EXPECT_EQ(BeyondLine(BatchTargets{}, 9000, 0), "");

    BatchTargets times;
    // For times the limit comes from the duration: 3'000'000'000 units of 100 ns are 300 s, shown
    // as 0:05:00.000. The words appear as they were written in the list.
    times.source = TargetSource::TimeList;
    times.beyondTimes = {"400", "1:00:00"};
    EXPECT_EQ(BeyondLine(times, 9000, 3'000'000'000),
              "2 times asked for lie beyond the end of the video at 0:05:00.000: 400, 1:00:00");
}

TEST(BatchTargets, TheDryRunLineSaysWhereTheTargetsComeFrom) {
    BatchTargets t;
    t.source = TargetSource::FrameList;
    t.frames = {12, 40, 8871};
    EXPECT_EQ(TargetsLine(t, 1), "targets: 3 from FRAME_LIST (first 12, last 8871)");
    t.source = TargetSource::TimeList;
    // The number of words may exceed the number of targets, since several times can fall on one
    // frame.
    t.listWords = 4;
    EXPECT_EQ(TargetsLine(t, 1), "targets: 3 from TIME_LIST (4 times; first 12, last 8871)");
    t.source = TargetSource::Step;
    EXPECT_EQ(TargetsLine(t, 10), "targets: 3 on NUM_SKIP 10 (first 12, last 8871)");
    t.source = TargetSource::KeyFrames;
    // For key frames the line counts the keys and not the frames, so it says 2 although three
    // frames are still set.
    t.keys = {0, 250};
    EXPECT_EQ(TargetsLine(t, 1), "targets: 2 from KEY_FRAMES (first 0, last 250)");
    t.keyReach = 3;
    EXPECT_EQ(TargetsLine(t, 1),
              "targets: 2 from KEY_FRAMES (key packets first 0, last 250, each "
              "with the 3 frames after it)");
    // A plan for every frame holds no list of targets, only a count, from which the last frame
    // 8999 follows.
    BatchTargets every;
    every.everyFrame = 9000;
    EXPECT_EQ(TargetsLine(every, 1),
              "targets: 9000, every frame of FIRST_FRAME..LAST_FRAME (first 0, last 8999)");
    // With no targets there is no first or last to name, and the brackets are left out.
    BatchTargets none;
    none.source = TargetSource::FrameList;
    EXPECT_EQ(TargetsLine(none, 1), "targets: 0 from FRAME_LIST");
}

// The cursor answers alike whether the graph delivers only the targets or every frame, and
// names the targets passed over in one line, as a range does.
TEST(BatchCursor, WritesTargetsAndNamesThosePassedOver) {
    // The list is const and shared by the cursors of all rows, so the progress through it has to
    // live in each cursor.
    const auto targets = std::make_shared<const Frames>(Frames{2, 5, 6, 9});
    const struct {
        const char* name;
        Frames delivered;
        Frames written;
        std::vector<std::string> missed;
        Frames left;
    } rows[] = {
        {"only the targets", {2, 5, 6, 9}, {2, 5, 6, 9}, {}, {}},
        {"every frame", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {2, 5, 6, 9}, {}, {}},
        {"one passed over", {2, 6, 9}, {2, 6, 9}, {"frame 5 cannot be decoded"}, {}},
        {"two passed over, every frame",
         {1, 2, 3, 4, 7, 8, 9},
         {2, 9},
         {"frames 5 to 6 cannot be decoded (2 frames of the list)"},
         {}},
        {"the graph ends early", {2, 5}, {2, 5}, {}, {6, 9}},
        {"a frame again is not written again", {2, 2, 5}, {2, 5}, {}, {6, 9}},
    };
    for (const auto& row : rows) {
        BatchCursor cursor(targets);
        Frames written;
        std::vector<std::string> missed;
        for (const std::int64_t f : row.delivered) {
            const BatchCursor::Arrival a = cursor.arrive(f);
            // Tested apart from the write, because a frame that is no target can reveal missed
            // ones: when 7 arrives after 4, targets 5 and 6 are reported while 7 itself is not
            // written.
            if (a.missed > 0) {
                missed.push_back(MissedTargetsText(a, true));
            }
            if (a.write) {
                written.push_back(f);
            }
        }
        EXPECT_EQ(written, row.written) << row.name;
        EXPECT_EQ(missed, row.missed) << row.name;
        // Targets after the last arrival are left over, not missed: when the frames end at 5, 6
        // and 9 remain. A target that was passed over does not remain, so the cursor can be done
        // without having written it.
        EXPECT_EQ(cursor.remaining(), row.left) << row.name;
        EXPECT_EQ(cursor.done(), row.left.empty()) << row.name;
    }
}

}  // namespace
}  // namespace kadrillo::processing
