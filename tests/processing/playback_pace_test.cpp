// Playback at the video's rate: the pacing rule over a table of frame times (steady and variable
// rate, every speed, late frames), the pacer holding a streaming thread against a clock the test
// moves, and the display hand-off's paced frames (shown while the view keeps up, skipped and
// counted only when it does not).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "processing/display_hand_off.h"
#include "processing/playback_pace.h"
#include "tests/processing/doc_fixture.h"
#include "tests/support/manual_clock.h"

namespace kadrillo::processing {
namespace {

using namespace std::chrono_literals;
using kadrillo::test::ManualClock;

// --- the rule ----------------------------------------------------------------------------------

// 30 frames a second for four frames, then 10 a second: a variable-rate video's sample times.
const std::vector<double> kVariable = {0.0,      1.0 / 30, 2.0 / 30, 3.0 / 30,
                                       4.0 / 30, 0.2333,   0.3333,   0.4333};

TEST(PaceRule, EachFrameIsDueAtItsOwnTimeOverTheSpeedFromTheAnchor) {
    struct Case {
        const char* what;
        PaceAnchor anchor;
        double time;
        double speed;
        double due;
    };
    const Case cases[] = {
        {"25 fps, frame 1 at 1x", {0.0, 100.0}, 0.04, 1.0, 100.04},
        {"25 fps, frame 10 at 1x", {0.0, 100.0}, 0.4, 1.0, 100.4},
        {"frame 10 at 1/4x takes four times as long", {0.0, 100.0}, 0.4, 0.25, 101.6},
        {"frame 10 at 1/2x", {0.0, 100.0}, 0.4, 0.5, 100.8},
        {"frame 10 at 2x", {0.0, 100.0}, 0.4, 2.0, 100.2},
        {"frame 10 at 4x", {0.0, 100.0}, 0.4, 4.0, 100.1},
        {"anchored mid-video (after a seek to 12.5 s)", {12.5, 7.0}, 13.0, 1.0, 7.5},
        {"a stream that starts at 1.4 s", {1.4, 0.0}, 1.44, 1.0, 0.04},
        {"variable rate: the last 30 fps frame", {0.0, 0.0}, kVariable[4], 1.0, kVariable[4]},
        {"variable rate: the first 10 fps frame", {0.0, 0.0}, kVariable[5], 1.0, 0.2333},
        {"variable rate at 2x", {0.0, 0.0}, kVariable[7], 2.0, 0.4333 / 2},
        {"a time before the anchor's is due before its clock", {1.0, 10.0}, 0.9, 1.0, 9.9},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(DueAt(c.anchor, c.time, c.speed), c.due, 1e-9) << c.what;
    }
}

TEST(PaceRule, TheFirstFrameAnchorsEarlyFramesWaitLateFramesGoAtOnceAndVeryLateOnesReanchor) {
    struct Case {
        const char* what;
        std::optional<PaceAnchor> anchor;
        double time;
        double speed;
        double now;
        PaceStep step;
    };
    const PaceAnchor a{0.0, 100.0};
    const Case cases[] = {
        {"no anchor: due now, and anchors",
         std::nullopt,
         5.0,
         1.0,
         42.0,
         {{5.0, 42.0}, 42.0, false}},
        {"early: waits until due", a, 0.04, 1.0, 100.0, {a, 100.04, false}},
        {"exactly due", a, 0.04, 1.0, 100.04, {a, 100.04, false}},
        {"a little late: due in the past, goes at once", a, 0.04, 1.0, 100.2, {a, 100.04, false}},
        {"late by exactly the limit: still keeps the pace",
         a,
         0.25,
         1.0,
         100.5,
         {a, 100.25, false}},
        {"later than the limit: anchors anew", a, 0.04, 1.0, 100.5, {{0.04, 100.5}, 100.5, true}},
        {"at 4x the limit is in clock time", a, 1.0, 4.0, 100.45, {a, 100.25, false}},
        {"variable rate, the 10 fps part at 1/4x",
         a,
         kVariable[6],
         0.25,
         100.0,
         {a, 100.0 + 0.3333 * 4, false}},
        {"a time far before the anchor's (timestamps going back)",
         a,
         -5.0,
         1.0,
         100.0,
         {{-5.0, 100.0}, 100.0, true}},
    };
    for (const Case& c : cases) {
        const PaceStep step = NextPaceStep(c.anchor, c.time, c.speed, c.now);
        EXPECT_EQ(step.anchor, c.step.anchor) << c.what;
        EXPECT_NEAR(step.due, c.step.due, 1e-9) << c.what;
        EXPECT_EQ(step.slipped, c.step.slipped) << c.what;
    }
}

// Played frame by frame through the rule at each speed, a variable-rate video's frames are each
// due at their own time over the speed, counted from the first.
TEST(PaceRule, AVariableRateVideoKeepsItsOwnRhythmAtEverySpeed) {
    for (const double speed : kPlaybackSpeeds) {
        std::optional<PaceAnchor> anchor;
        const double start = 50.0;
        for (std::size_t k = 0; k < kVariable.size(); ++k) {
            // Each frame comes at the moment the one before went on: never late.
            const double now = k == 0 ? start : start + (kVariable[k - 1] - kVariable[0]) / speed;
            const PaceStep step = NextPaceStep(anchor, kVariable[k], speed, now);
            EXPECT_FALSE(step.slipped) << speed << "x frame " << k;
            EXPECT_NEAR(step.due, start + (kVariable[k] - kVariable[0]) / speed, 1e-9)
                << speed << "x frame " << k;
            anchor = step.anchor;
        }
    }
}

// --- the pacer against a clock the test moves --------------------------------------------------

// A streaming thread that offers frames 0..n-1 at 25 fps to the pacer and records the ones that
// went on.
class PacedStream {
  public:
    PacedStream(PlaybackPacer& pacer, int frames, std::uint64_t graph = 1)
        : m_thread([this, &pacer, frames, graph] {
              for (int k = 0; k < frames; ++k) {
                  const bool paced =
                      pacer.wait(graph, k, k * 0.04, [this] { return superseded.load(); });
                  std::lock_guard lock(m_mutex);
                  m_passed.push_back(k);
                  m_paced.push_back(paced);
                  m_changed.notify_all();
              }
          }) {}
    ~PacedStream() { m_thread.join(); }
    bool waitPassed(std::size_t n) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return m_passed.size() >= n; });
    }
    std::vector<int> passed() {
        std::lock_guard lock(m_mutex);
        return m_passed;
    }
    std::vector<bool> paced() {
        std::lock_guard lock(m_mutex);
        return m_paced;
    }
    std::atomic<bool> superseded{false};

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_passed;
    std::vector<bool> m_paced;
    std::thread m_thread;
};

TEST(PlaybackPacer, HoldsEachFrameUntilTheClockReachesItsTimeAndNeverSkipsOne) {
    auto clock = std::make_shared<ManualClock>();
    clock->set(10.0);
    PlaybackPacer pacer(clock);
    pacer.start(1, 2.0);  // 2x: 25 fps frames every 0.02 s
    PacedStream stream(pacer, 5);
    // Frame 0 anchors and goes at once; frame 1 is held.
    ASSERT_TRUE(pacer.waitUntilHolding(1, 30s));
    EXPECT_EQ(stream.passed(), (std::vector<int>{0}));

    // Just before frame 1's time: still held once the pacer has looked at the clock again.
    const std::int64_t reads = clock->reads();
    clock->set(10.0199);
    pacer.wake();
    ASSERT_TRUE(clock->waitForReadsAbove(reads));
    EXPECT_TRUE(pacer.waitUntilHolding(1, 0ms));
    EXPECT_EQ(stream.passed(), (std::vector<int>{0}));

    // At its time it goes on, and frame 2 is held.
    clock->set(10.02);
    pacer.wake();
    ASSERT_TRUE(pacer.waitUntilHolding(2, 30s));
    EXPECT_EQ(stream.passed(), (std::vector<int>{0, 1}));

    // The clock jumps past frames 2 and 3 (within the lateness limit): both go on at once, in
    // order, and frame 4 waits for its own time.
    clock->set(10.061);
    pacer.wake();
    ASSERT_TRUE(pacer.waitUntilHolding(4, 30s));
    EXPECT_EQ(stream.passed(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(pacer.slips(), 0);

    clock->set(10.08);
    pacer.wake();
    ASSERT_TRUE(stream.waitPassed(5));
    EXPECT_EQ(stream.paced(), (std::vector<bool>{true, true, true, true, true}));
}

TEST(PlaybackPacer, StopLetsAHeldFrameGoAtOnceAndTheRestRunFree) {
    auto clock = std::make_shared<ManualClock>();
    PlaybackPacer pacer(clock);
    pacer.start(1, 0.25);
    PacedStream stream(pacer, 4);
    ASSERT_TRUE(pacer.waitUntilHolding(1, 30s));
    pacer.stop();  // a pause: the clock never moves, yet every frame goes on
    ASSERT_TRUE(stream.waitPassed(4));
    EXPECT_EQ(stream.passed(), (std::vector<int>{0, 1, 2, 3}));
    // Frame 1 was held while pacing was on; it went on because pacing stopped, not paced.
    EXPECT_EQ(stream.paced(), (std::vector<bool>{true, false, false, false}));
}

TEST(PlaybackPacer, ARestartReanchorsOnTheNextFrameThatIsNotSuperseded) {
    auto clock = std::make_shared<ManualClock>();
    clock->set(3.0);
    PlaybackPacer pacer(clock);
    pacer.start(1, 1.0);
    EXPECT_TRUE(pacer.wait(1, 0, 0.0, {}));  // anchors: due at once
    bool heldPaced = false;
    std::thread held([&] { heldPaced = pacer.wait(1, 1, 0.04, {}); });
    ASSERT_TRUE(pacer.waitUntilHolding(1, 30s));
    // A seek to 5 s: the held frame goes on at once; a frame decoded before the seek is not
    // paced; the frame sought anchors the pace although the clock has not moved.
    pacer.restart();
    held.join();
    EXPECT_TRUE(heldPaced);
    EXPECT_FALSE(pacer.wait(1, 2, 0.08, [] { return true; }));
    EXPECT_TRUE(pacer.wait(1, 125, 5.0, [] { return false; }));
    std::thread next([&] { pacer.wait(1, 126, 5.04, {}); });
    ASSERT_TRUE(pacer.waitUntilHolding(126, 30s));
    clock->set(3.04);
    pacer.wake();
    next.join();
    EXPECT_EQ(pacer.slips(), 0);
}

TEST(PlaybackPacer, FramesOfAnotherGraphAndFramesWhilePacingIsOffAreNotHeld) {
    auto clock = std::make_shared<ManualClock>();
    PlaybackPacer pacer(clock);
    {
        PacedStream off(pacer, 3);  // never started
        ASSERT_TRUE(off.waitPassed(3));
        EXPECT_EQ(off.paced(), (std::vector<bool>{false, false, false}));
    }
    pacer.start(7, 1.0);
    PacedStream other(pacer, 3, /*graph=*/6);  // a graph that has been replaced
    ASSERT_TRUE(other.waitPassed(3));
    EXPECT_EQ(other.paced(), (std::vector<bool>{false, false, false}));
}

TEST(PlaybackPacer, AFrameMuchLaterThanItsTimeReanchorsAndIsCounted) {
    auto clock = std::make_shared<ManualClock>();
    PlaybackPacer pacer(clock);
    pacer.start(1, 1.0);
    // The decoder takes two seconds over frame 1: it goes on at once and the pace counts from it,
    // so frame 2 is due 0.04 s after it, not at once.
    pacer.wait(1, 0, 0.0, {});
    clock->set(2.0);
    pacer.wait(1, 1, 0.04, {});
    EXPECT_EQ(pacer.slips(), 1);
    std::thread t([&] { pacer.wait(1, 2, 0.08, {}); });
    ASSERT_TRUE(pacer.waitUntilHolding(2, 30s));
    clock->set(2.04);
    pacer.wake();
    t.join();
    EXPECT_EQ(pacer.slips(), 1);
}

// --- the display hand-off of paced frames ------------------------------------------------------

TEST(PacedDisplay, EveryFrameIsShownWhileTheViewKeepsUpAndOnlyThoseItMissesAreSkipped) {
    test::RecordingView view;
    DisplayHandOff display(&view);
    display.reset(1);
    display.running();
    const std::uint8_t pixels[12] = {};
    auto offer = [&](std::int64_t k) {
        return display.offer(1, k, k * 0.04, pixels, sizeof pixels, false, true);
    };
    auto shownFrames = [&] {
        std::lock_guard lock(view.mutex);
        return view.shownFrames;
    };
    // The view shows each frame before the next is due: all go to it.
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(offer(k)) << k;
        display.shown();
    }
    EXPECT_EQ(display.skipped(), 0);
    // The view is busy with frame 3 while 4, 5 and 6 fall due: 4 and 5 never reach it, 6 is
    // kept and goes to it as soon as it has shown 3.
    EXPECT_TRUE(offer(3));
    EXPECT_FALSE(offer(4));
    EXPECT_FALSE(offer(5));
    EXPECT_FALSE(offer(6));
    EXPECT_EQ(display.skipped(), 2);
    display.shown();
    EXPECT_EQ(shownFrames(), (std::vector<std::int32_t>{0, 1, 2, 3, 6}));
    display.shown();
    // Caught up: the next frame goes at once again, and nothing more was skipped.
    EXPECT_TRUE(offer(7));
    EXPECT_EQ(display.skipped(), 2);
    // Frames at ticks (not paced) are never counted as skipped; a new run counts from 0.
    display.shown();
    display.running();
    EXPECT_TRUE(offer(8));
    EXPECT_FALSE(display.offer(1, 9, 0.36, pixels, sizeof pixels, false, false));
    EXPECT_FALSE(display.offer(1, 10, 0.40, pixels, sizeof pixels, false, false));
    EXPECT_EQ(display.skipped(), 0);
}

}  // namespace
}  // namespace kadrillo::processing
