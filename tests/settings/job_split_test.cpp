// Splitting a job: the ranges of the parts (a table, and the rule that every frame the job writes
// is written by exactly one part), and part job files that read back as the record they came from.

#include "settings/job_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <sstream>

namespace kadrillo {
namespace {

using namespace std::string_literals;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

PartRange part(std::int32_t first, std::optional<std::int32_t> last) {
    return {first, last, false};
}

struct SplitCase {
    const char* name;
    std::int32_t first, last, step;
    int parts;
    bool openEnd;
    std::vector<PartRange> expected;
};

const SplitCase kSplits[] = {
    {"even", 0, 99, 1, 4, false, {part(0, 24), part(25, 49), part(50, 74), part(75, 99)}},
    {"larger_parts_first", 0, 9, 1, 3, false, {part(0, 3), part(4, 6), part(7, 9)}},
    {"step_keeps_its_phase", 5, 30, 3, 2, false, {part(5, 17), part(20, 29)}},
    {"more_parts_than_frames",
     10,
     12,
     1,
     5,
     false,
     {part(10, 10), part(11, 11), part(12, 12), kEmptyPart, kEmptyPart}},
    {"negative_step", 10, 20, -5, 2, false, {part(10, 15), part(20, 20)}},
    {"zero_step_is_every_frame", 18, 20, 0, 2, false, {part(18, 19), part(20, 20)}},
    {"negative_first_frame", -5, 10, 3, 2, false, {part(1, 4), part(7, 10)}},
    {"last_before_first", 20, 10, 1, 2, false, {kEmptyPart, kEmptyPart}},
    {"one_part", 7, 50, 4, 1, false, {part(7, 47)}},
    {"no_parts_is_one", 0, 3, 1, 0, false, {part(0, 3)}},
    {"open_end", 0, 47, 10, 3, true, {part(0, 10), part(20, 30), part(40, std::nullopt)}},
    {"open_end_more_parts_than_frames",
     45,
     47,
     1,
     5,
     true,
     {part(45, 45), part(46, 46), part(47, std::nullopt), kEmptyPart, kEmptyPart}},
    {"open_end_nothing_measured", 100, 47, 1, 2, true, {part(100, std::nullopt), kEmptyPart}},
    {"whole_32_bit_range", 0, kMax, 1, 2, false, {part(0, 1073741823), part(1073741824, kMax)}},
    {"widest_step", kMin, kMax, kMin, 2, false, {part(0, 0), kEmptyPart}},
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, Table) {
    const SplitCase& c = GetParam();
    EXPECT_EQ(c.expected, SplitFrameRange(c.first, c.last, c.step, c.parts, c.openEnd));
}

INSTANTIATE_TEST_SUITE_P(Ranges, Split, ::testing::ValuesIn(kSplits),
                         [](const auto& p) { return std::string(p.param.name); });

// The batch rule of the dispatch: is frame i written by a job of this range and step?
bool writes(std::int64_t i, std::int32_t first, std::optional<std::int32_t> last,
            std::int32_t numSkip) {
    const std::int64_t step = numSkip == 0 ? 1 : numSkip;
    return i >= first && (!last || i <= *last) && (i - first) % step == 0;
}

// Over a grid of jobs, every frame of a video is written by the parts exactly as often as by the
// job: once or never. The video may hold more frames than measured (open ends).
TEST(Split, EveryFrameOfTheJobIsWrittenByExactlyOnePart) {
    constexpr int kVideoFrames = 61;
    for (std::int32_t first : {-7, 0, 3, 59}) {
        for (std::int32_t last : {-1, 0, 5, 40, 60}) {
            for (std::int32_t step : {-4, 0, 1, 3, 7}) {
                for (int parts : {1, 2, 3, 8}) {
                    for (bool openEnd : {false, true}) {
                        const auto ranges = SplitFrameRange(first, last, step, parts, openEnd);
                        ASSERT_EQ(static_cast<std::size_t>(parts), ranges.size());
                        for (int i = 0; i < kVideoFrames; ++i) {
                            const bool job = writes(
                                i, first, openEnd ? std::nullopt : std::optional(last), step);
                            int owners = 0;
                            for (const PartRange& r : ranges) {
                                owners += writes(i, r.firstFrame, r.lastFrame, step);
                            }
                            ASSERT_EQ(job ? 1 : 0, owners)
                                << "frame " << i << " of first " << first << " last " << last
                                << " step " << step << " parts " << parts << " open " << openEnd;
                        }
                    }
                }
            }
        }
    }
}

struct GopCase {
    const char* name;
    std::vector<std::int64_t> targets, keyFrames;
    int parts;
    std::vector<TargetSpan> expected;
};

// Key frames every 10 frames (0, 10, 20, ...) unless a case says otherwise.
const std::vector<std::int64_t> kEveryTen{0, 10, 20, 30, 40, 50, 60, 70, 80, 90};

const GopCase kGopSplits[] = {
    // Targets 0, 3, 6, ...: four or three a GOP; the parts end where a GOP ends.
    {"step_three_two_parts",
     {0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39},
     kEveryTen,
     2,
     {{0, 7}, {7, 14}}},
    // An even cut (4 and 4) would put frames 10 and 13 (one GOP) into two parts.
    {"never_cuts_a_gop", {0, 5, 10, 13, 16, 19, 25, 31}, kEveryTen, 2, {{0, 6}, {6, 8}}},
    {"one_gop_holds_all", {11, 12, 13, 14}, kEveryTen, 3, {{0, 4}, {4, 4}, {4, 4}}},
    {"fewer_gops_than_parts", {1, 15, 25}, kEveryTen, 5, {{0, 1}, {1, 2}, {2, 3}, {3, 3}, {3, 3}}},
    {"a_target_on_a_key_frame_opens_its_gop", {9, 10}, kEveryTen, 2, {{0, 1}, {1, 2}}},
    {"before_the_first_key_frame_is_the_first_gop", {0, 2, 5, 7, 12}, {5, 10}, 2, {{0, 4}, {4, 5}}},
    {"uneven_gops", {0, 1, 2, 3, 4, 5, 40, 50, 60}, {0, 40, 50, 60}, 3, {{0, 6}, {6, 8}, {8, 9}}},
    {"one_part", {3, 33, 63}, kEveryTen, 1, {{0, 3}}},
    {"no_parts_is_one", {3, 33}, kEveryTen, 0, {{0, 2}}},
    {"no_targets", {}, kEveryTen, 2, {{0, 0}, {0, 0}}},
    {"no_key_frames_known", {1, 2, 3}, {}, 2, {{0, 3}, {3, 3}}},
};

class GopSplit : public ::testing::TestWithParam<GopCase> {};

TEST_P(GopSplit, Table) {
    const GopCase& c = GetParam();
    EXPECT_EQ(c.expected, SplitTargetsByGop(c.targets, c.keyFrames, c.parts));
}

INSTANTIATE_TEST_SUITE_P(Targets, GopSplit, ::testing::ValuesIn(kGopSplits),
                         [](const auto& p) { return std::string(p.param.name); });

// A list's words go to the part of their frame, in the list's order: repeats with their frame,
// times that name one frame together, a frame past the video with the last GOP.
TEST(ListWordParts, EachWordGoesWithItsFramesGop) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> frameOf;
        int parts;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"any_order_and_repeats", {40, 3, 12, 5, 13, 3, 30}, 3, {2, 0, 1, 0, 1, 0, 2}},
        {"one_gop", {1, 2, 3, 2}, 2, {0, 0, 0, 0}},
        {"past_the_video", {5, 15, 1000}, 2, {0, 0, 1}},
        {"empty_list", {}, 2, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, ListWordParts(c.frameOf, kEveryTen, c.parts)) << c.name;
    }
}

// A range job's parts from spans of its targets: from first target to last (the last owner to
// the job's end), or, contiguous, without gaps from the job's first frame.
TEST(RangesOfTargetSpans, EachPartFromItsFirstTargetOrWithoutGaps) {
    const std::vector<std::int64_t> targets{12, 24, 36, 48};
    const std::vector<TargetSpan> spans{{0, 2}, {2, 3}, {3, 4}, {4, 4}};
    EXPECT_EQ(
        RangesOfTargetSpans(targets, spans, 5, std::nullopt),
        (std::vector<PartRange>{part(12, 24), part(36, 36), part(48, std::nullopt), kEmptyPart}));
    EXPECT_EQ(RangesOfTargetSpans(targets, spans, 5, 60, true),
              (std::vector<PartRange>{part(5, 35), part(36, 47), part(48, 60), kEmptyPart}));
    EXPECT_EQ(RangesOfTargetSpans(targets, {{0, 0}, {0, 0}}, 5, 60, true),
              (std::vector<PartRange>{part(5, 60), kEmptyPart}))
        << "no targets: part 0 runs the whole job";
}

// The interval of a frame: the position of the last key frame at or before it.
std::size_t gopOf(std::int64_t frame, const std::vector<std::int64_t>& keys) {
    const auto after = std::upper_bound(keys.begin(), keys.end(), frame);
    return after == keys.begin() ? 0 : static_cast<std::size_t>(after - keys.begin() - 1);
}

// Over a grid of step jobs and irregular GOPs: every frame the job writes is written by exactly
// one part, no GOP holds targets of two parts, and a step of 1 cuts as SplitFrameRange does.
TEST(GopSplit, StepJobsWriteEachFrameOnceAndShareNoGop) {
    constexpr std::int64_t kVideoFrames = 83;
    const std::vector<std::vector<std::int64_t>> keySets{
        {0, 12, 24, 36, 48, 60, 72}, {0, 5, 6, 30, 31, 64, 80}, {0}};
    for (const auto& keys : keySets) {
        for (std::int32_t first : {-7, 0, 3, 59}) {
            for (std::optional<std::int32_t> last :
                 {std::optional<std::int32_t>(), std::optional<std::int32_t>(-1),
                  std::optional<std::int32_t>(40), std::optional<std::int32_t>(500)}) {
                for (std::int32_t step : {-4, 0, 1, 3, 7, 25}) {
                    for (int parts : {1, 2, 3, 8}) {
                        const auto ranges =
                            SplitStepJobByGop(first, last, step, parts, kVideoFrames, keys);
                        SCOPED_TRACE(::testing::Message()
                                     << "first " << first << " last " << last.value_or(-99)
                                     << " step " << step << " parts " << parts);
                        ASSERT_EQ(static_cast<std::size_t>(parts), ranges.size());
                        if (step == 0 || step == 1) {
                            EXPECT_EQ(ranges, SplitFrameRange(first, last.value_or(82), step, parts,
                                                              !last));
                            continue;
                        }
                        std::map<std::size_t, std::size_t> gopOwner;
                        // Frames past the measure count too: the run may find more.
                        for (std::int64_t i = 0; i < kVideoFrames + 20; ++i) {
                            int owners = 0;
                            for (std::size_t k = 0; k < ranges.size(); ++k) {
                                const PartRange& r = ranges[k];
                                if (!r.empty && writes(i, r.firstFrame, r.lastFrame, step)) {
                                    ++owners;
                                    const auto [at, fresh] = gopOwner.emplace(gopOf(i, keys), k);
                                    EXPECT_TRUE(fresh || at->second == k || i >= kVideoFrames)
                                        << "frame " << i << ": its GOP is part " << at->second
                                        << "'s too";
                                }
                            }
                            ASSERT_EQ(writes(i, first, last, step) ? 1 : 0, owners)
                                << "frame " << i;
                        }
                    }
                }
            }
        }
    }
}

ExtractSettings readBack(const std::string& text) {
    ExtractSettings s;
    std::istringstream in(text);
    std::ostringstream out;
    s.ReadExtractSettingsFrom(in, out);
    EXPECT_EQ("", out.str());
    return s;
}

void expectSame(const ExtractSettings& a, const ExtractSettings& b) {
    EXPECT_EQ(a.fileIn, b.fileIn);
    EXPECT_EQ(a.firstFrame, b.firstFrame);
    EXPECT_EQ(a.numSkip, b.numSkip);
    EXPECT_EQ(a.lastFrame, b.lastFrame);
    EXPECT_EQ(a.outFormat, b.outFormat);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.frameRate), std::bit_cast<std::uint32_t>(b.frameRate));
    EXPECT_EQ(a.noScrub, b.noScrub);
    EXPECT_EQ(a.outFilename, b.outFilename);
    EXPECT_EQ(a.doubleCheckSaved, b.doubleCheckSaved);
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(a.outDepth, b.outDepth);
    EXPECT_EQ(a.frameList, b.frameList);
    EXPECT_EQ(a.timeList, b.timeList);
    EXPECT_EQ(a.keyFrames, b.keyFrames);
}

TEST(JobFileText, ReadsBackAsTheSameRecord) {
    std::vector<ExtractSettings> jobs(5);
    jobs[1].fileIn = "/clips/one.avi";
    jobs[1].firstFrame = 100;
    jobs[1].lastFrame = 200;
    jobs[1].numSkip = -10;
    jobs[1].outFormat = "png";
    jobs[1].outFilename = "/out/one";
    jobs[1].doubleCheckSaved = 1;
    jobs[1].mode = 1;
    jobs[1].outDepth = 16;
    jobs[2].fileIn = "#";  // values that look like comments are plain values
    jobs[2].outFormat = "JP2";
    jobs[2].outFilename = "//#stem";
    jobs[2].frameRate = 23.976f;
    jobs[2].firstFrame = kMin;
    jobs[2].lastFrame = kMax;
    jobs[3].frameRate = std::numeric_limits<float>::infinity();
    jobs[3].noScrub = 7;
    jobs[3].numSkip = 0;
    jobs[3].outDepth = 8;
    jobs[3].frameList = "lists/frames.txt";
    jobs[3].keyFrames = 1;
    jobs[4].frameRate = -std::numeric_limits<float>::infinity();
    jobs[4].mode = 2;
    jobs[4].timeList = "#";
    for (const ExtractSettings& job : jobs) {
        const std::string text = JobFileText(job, "Part 2 of 3 of job.txt");
        EXPECT_EQ(0u, text.find("# Part 2 of 3 of job.txt\n")) << text;
        expectSame(job, readBack(text));
    }
}

// The comment names the job file, whose name may hold anything a file name can: it stays one
// comment line, so nothing in it becomes a key of the part.
TEST(JobFileText, AHostileCommentStaysOneCommentLine) {
    ExtractSettings job;
    job.fileIn = "/clips/one.avi";
    job.outFilename = "/out/one";
    job.lastFrame = 20;
    job.mode = 1;
    const std::string names[] = {
        "a\nLAST_FRAME 3\nOUT_FILENAME injected\n.txt",
        "a\rMODE 0\r.txt",
        "x\vFIRST_FRAME 9\f.txt",
        "# FILE_IN other.avi",
        "// MODE 0",
        "nul\0\nMODE 0"s,
    };
    for (const std::string& name : names) {
        const std::string text = JobFileText(job, "Part 1 of 2 of " + name);
        SCOPED_TRACE(text);
        const std::size_t firstLineEnd = text.find('\n');
        EXPECT_EQ(text.substr(firstLineEnd + 1), JobFileText(job)) << "only the comment differs";
        EXPECT_EQ(text.substr(0, firstLineEnd).find_first_of("\r\v\f"s + '\0'), std::string::npos);
        expectSame(job, readBack(text));
    }
}

}  // namespace
}  // namespace kadrillo
