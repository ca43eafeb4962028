// The image sequence's pass in progress: passes over the video one after another never count
// beyond the frames the pass can write.

#include "processing/sequence_pass.h"

#include <gtest/gtest.h>

#include <vector>

namespace kadrillo::processing {
namespace {

using Progress = SequencePass::Progress;

// One script: the frames the sequence takes, in order, all written; the progress after each.
struct Script {
    const char* name;
    std::vector<std::int64_t> frames;
    std::vector<Progress> after;
};

TEST(SequencePass, CountsThePassInProgressAgainstWhatItCanStillWrite) {
    constexpr std::int64_t kFrames = 10;
    const Script scripts[] = {
        {"one whole pass", {0, 1, 2, 9}, {{1, 10}, {2, 10}, {3, 10}, {4, 10}}},
        // Passes one after another: each counts alone (the images once said "13 of 10").
        {"a pass, then Home and a run",
         {0, 1, 9, 0, 1},
         {{1, 10}, {2, 10}, {3, 10}, {1, 10}, {2, 10}}},
        {"a step back begins a pass there",
         {4, 5, 6, 5, 6},
         {{1, 6}, {2, 6}, {3, 6}, {1, 5}, {2, 5}}},
        {"the same frame again", {7, 7}, {{1, 3}, {1, 3}}},
        {"forward with gaps stays one pass", {2, 5, 8}, {{1, 8}, {2, 8}, {3, 8}}},
    };
    for (const Script& s : scripts) {
        SequencePass pass;
        pass.restart(7);
        EXPECT_EQ(pass.progress(0, kFrames), (Progress{0, kFrames})) << s.name;
        std::int64_t written = 0;
        for (std::size_t i = 0; i < s.frames.size(); ++i) {
            pass.taken(7, s.frames[i]);
            EXPECT_EQ(pass.progress(written, kFrames).written, s.after[i].written - 1)
                << s.name << ", image " << i << ": taken, not yet written";
            ++written;
            const Progress p = pass.progress(written, kFrames);
            EXPECT_EQ(p, s.after[i])
                << s.name << ", image " << i << ": " << p.written << " of " << p.canWrite;
            EXPECT_LE(p.written, p.canWrite) << s.name;
        }
    }
}

TEST(SequencePass, ImagesOfAnEarlierSeriesOrPassWrittenLateCountForNone) {
    SequencePass pass;
    pass.restart(1);
    pass.taken(1, 0);
    pass.taken(1, 1);
    pass.taken(1, 2);
    pass.taken(1, 0);  // a new pass, while the three before it are still being written
    EXPECT_EQ(pass.progress(1, 10), (Progress{0, 10}));
    EXPECT_EQ(pass.progress(3, 10), (Progress{0, 10}));
    EXPECT_EQ(pass.progress(4, 10), (Progress{1, 10}));
    // A new series (switched on again): a late image of the old one is not taken into it.
    pass.restart(2);
    pass.taken(1, 5);
    EXPECT_EQ(pass.progress(0, 10), (Progress{0, 10}));
    pass.taken(2, 3);
    EXPECT_EQ(pass.progress(1, 10), (Progress{1, 7}));
}

}  // namespace
}  // namespace kadrillo::processing
