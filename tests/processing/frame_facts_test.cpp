// Key-frame moves and picture facts over the real graph, against the ffmpeg command line's own
// decode of the same file: the key frames Ctrl+Right and Ctrl+Left go to are the frames its
// decoder flags as key frames, and each frame shown carries the picture type it gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "real_doc_fixture.h"

namespace kadrillo::processing::test {
namespace {

class FrameFacts : public RealDoc, public ::testing::WithParamInterface<Media> {};

// Carries out a move and waits until its frame is shown; the frame it went to, or nothing when
// it went nowhere.
std::optional<std::int64_t> Move(CTesselDoc& doc, RecordingView& view, int command) {
    const std::int64_t before = doc.AskedFrame();
    EXPECT_TRUE(doc.Execute(command));
    const std::int64_t to = doc.AskedFrame();
    if (to == before) {
        return std::nullopt;
    }
    EXPECT_TRUE(view.waitShown(static_cast<std::int32_t>(to))) << "frame " << to << " not shown";
    EXPECT_EQ(doc.CurrentFrame(), to);
    return to;
}

TEST_P(FrameFacts, KeyFrameMovesAndPictureTypesAgreeWithFfmpeg) {
    if (!kadrillo::test::canMake(GetParam())) {
        GTEST_SKIP() << "this ffmpeg cannot make " << kadrillo::test::spec(GetParam()).name;
    }
    const std::string video = kadrillo::test::mediaPath(GetParam());
    const std::vector<int> refKeys = kadrillo::test::referenceKeyFrames(video);
    const std::string refTypes = kadrillo::test::referencePictureTypes(video);
    open(video);
    ASSERT_EQ(static_cast<std::int64_t>(refTypes.size()), doc->FrameCount());
    ASSERT_GE(refKeys.size(), 2u) << "a file with one GOP tests no move";
    const std::vector<std::int64_t> keys(refKeys.begin(), refKeys.end());
    const auto listed = doc->KeyFrames();
    EXPECT_EQ(std::vector<std::int64_t>(listed.begin(), listed.end()), keys);

    // Ctrl+Right from the first frame through every key frame to the last, then Ctrl+Left back.
    std::vector<std::int64_t> forward;
    while (const auto to = Move(*doc, view, ID_FRAME_NEXT_KEY)) {
        forward.push_back(*to);
        ASSERT_LE(forward.size(), keys.size()) << "more moves than key frames";
    }
    EXPECT_EQ(forward, std::vector<std::int64_t>(keys.begin() + 1, keys.end()));
    Move(*doc, view, ID_FRAME_LAST);  // nowhere when the last key frame is the last frame
    ASSERT_EQ(doc->AskedFrame(), doc->FrameCount() - 1);
    std::vector<std::int64_t> back;
    while (const auto to = Move(*doc, view, ID_FRAME_PREV_KEY)) {
        back.insert(back.begin(), *to);
        ASSERT_LE(back.size(), keys.size()) << "more moves than key frames";
    }
    std::vector<std::int64_t> wantBack = keys;
    if (keys.back() == doc->FrameCount() - 1) {
        wantBack.pop_back();  // from the last frame, itself a key frame, the one before it
    }
    EXPECT_EQ(back, wantBack);

    // Every frame, stepped to in turn: its picture type and key mark as ffmpeg's decoder gives.
    ASSERT_EQ(doc->AskedFrame(), 0);
    for (std::int64_t k = 0; k < doc->FrameCount(); ++k) {
        if (k > 0) {
            ASSERT_EQ(Move(*doc, view, ID_FRAME_NEXT), k);
        }
        const auto facts = doc->PictureFactsOf(k);
        ASSERT_TRUE(facts.has_value()) << "frame " << k;
        EXPECT_EQ(facts->type, refTypes[static_cast<std::size_t>(k)]) << "frame " << k;
        EXPECT_EQ(facts->key, std::count(keys.begin(), keys.end(), k) == 1) << "frame " << k;
    }
}

// Long GOPs with B-frames, closed and open; MPEG-2 with open GOPs in program and transport
// streams; variable rate; turned and anamorphic footage; H.264 in AVI (frames named by decode
// slot). Not MPEG-4 part 2 in AVI with packed B-frames: there the index knows a key packet's slot
// only, which lies up to two frames before the key frame the decoder shows.
INSTANTIATE_TEST_SUITE_P(Media, FrameFacts,
                         ::testing::Values(Media::Mp4H264, Media::MkvH264OpenGop, Media::MpegPs,
                                           Media::VariableRate, Media::Anamorphic, Media::Rotate90,
                                           Media::H264Avi, Media::MpgVob, Media::MpegTs),
                         [](const ::testing::TestParamInfo<Media>& media) {
                             std::string name = kadrillo::test::spec(media.param).name;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char c) {
                                     return !std::isalnum(static_cast<unsigned char>(c));
                                 },
                                 '_');
                             return name;
                         });

}  // namespace
}  // namespace kadrillo::processing::test
