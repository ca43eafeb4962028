// Paced playback in the document over the real graph, against a clock that never moves unless
// the test moves it: the frames are held in the dispatch, yet seeks, Pause, a change of speed and
// the document's end take effect at once (none of them waits for the held frame's time).

#include <gtest/gtest.h>

#include "real_doc_fixture.h"

namespace kadrillo::processing::test {
namespace {

using namespace std::chrono_literals;

class StillClock : public PaceClock {
  public:
    double now() const override { return 5.0; }
    std::optional<std::chrono::steady_clock::time_point> realTimeOf(double) const override {
        return std::nullopt;
    }
};

TEST_F(RealDoc, APacedRunHoldsItsFramesButNotTheCommands) {
    doc->Pacer().setClock(std::make_shared<StillClock>());
    open(kadrillo::test::mediaPath(Media::AviMpeg4));
    // The open cues frame 0 without waiting for it: it is to be shown before the run begins.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(view.mutex);
        return !view.shownFrames.empty();
    }));
    doc->SetPlaybackSpeed(1.0);
    PlaybackPacer& pacer = doc->Pacer();

    // The run goes on from frame 1, which anchors the pace; frame 2 waits for a time that never
    // comes.
    ASSERT_TRUE(doc->Execute(ID_ANALYSIS_START));
    ASSERT_TRUE(pacer.waitUntilHolding(2, 60s));
    EXPECT_EQ(doc->CurrentFrame(), 1);

    // A seek while running (the slider): the frame sought anchors the pace anew and goes on at
    // once; the one after it waits.
    doc->SeekToFrame(30);
    ASSERT_TRUE(pacer.waitUntilHolding(31, 60s));
    EXPECT_EQ(doc->CurrentFrame(), 30);

    // Pause comes at once: the held frame goes on, and the graph holds after it (the report of
    // the pause may come while that frame is still on its way out of the dispatch).
    ASSERT_TRUE(doc->Execute(ID_ANALYSIS_PAUSE));
    runToPause();
    ASSERT_TRUE(eventually([&] { return doc->CurrentFrame() == 31; })) << doc->CurrentFrame();

    // Resumed, paced again (frame 32 anchors, 33 waits); then the speed is switched off while a
    // frame is held: the run goes on as fast as it decodes, to the end.
    ASSERT_TRUE(doc->Execute(ID_ANALYSIS_START));
    ASSERT_TRUE(pacer.waitUntilHolding(33, 60s));
    doc->SetPlaybackSpeed(0);
    runToPause();
    EXPECT_EQ(doc->CurrentFrame(), 47);

    // The document goes while a frame is held: its end does not wait for that frame's time.
    ASSERT_TRUE(doc->GoToFrame(0));
    ASSERT_TRUE(eventually([&] { return doc->CurrentFrame() == 0; }));
    doc->SetPlaybackSpeed(4.0);
    ASSERT_TRUE(doc->Execute(ID_ANALYSIS_START));
    ASSERT_TRUE(pacer.waitUntilHolding(2, 60s));
    doc.reset();
}

}  // namespace
}  // namespace kadrillo::processing::test
