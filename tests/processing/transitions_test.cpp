// Commands and state transitions on a scripted graph, with the waiter's reports handled as the
// user-interface thread would.

#include "doc_fixture.h"

namespace kadrillo::processing::test {
namespace {

using Call = decode::FakeMediaGraph::Call;

std::vector<Call::Kind> kinds(const std::vector<Call>& calls) {
    std::vector<Call::Kind> k;
    for (const auto& c : calls) {
        k.push_back(c.kind);
    }
    return k;
}

TEST_F(DocTest, EmptyDocumentStaysIdleWithEveryCommandDisabled) {
    doc->PrepareVideo();
    EXPECT_EQ(doc->State(), STATE_IDLE);
    EXPECT_EQ(opened, 0);
    for (int c : {ID_ANALYSIS_START, ID_ANALYSIS_PAUSE, ID_ANALYSIS_STOP, ID_CONVERT_FRAME,
                  ID_CONVERT_SEQUENCE, ID_CONVERT_AVI, ID_FRAME_NEXT, ID_FRAME_PREV}) {
        EXPECT_FALSE(doc->Execute(c)) << c;
    }
}

TEST_F(DocTest, OpenStartPauseResumeEnd) {
    open();
    EXPECT_EQ(doc->State(), STATE_PAUSED);
    fake->clearCalls();

    ASSERT_TRUE(doc->Execute(ID_ANALYSIS_START));  // resumes the graph; builds nothing
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(doc->State(), STATE_RUNNING);
    EXPECT_EQ(kinds(fake->calls()), std::vector<Call::Kind>{Call::Run});

    ASSERT_TRUE(doc->Execute(ID_ANALYSIS_PAUSE));
    EXPECT_EQ(doc->State(), STATE_PAUSING);
    for (int c : {ID_ANALYSIS_START, ID_ANALYSIS_PAUSE, ID_ANALYSIS_STOP, ID_FRAME_NEXT}) {
        EXPECT_FALSE(doc->Update(c).enabled) << "nothing while the pause is awaited: " << c;
    }
    doc->OnAnalysisFinished(view.nextReport());
    EXPECT_EQ(doc->State(), STATE_PAUSED);

    ASSERT_TRUE(doc->Execute(ID_ANALYSIS_PAUSE));  // resume
    EXPECT_EQ(doc->State(), STATE_RUNNING);
    fake->finish();  // end of stream
    doc->OnAnalysisFinished(view.nextReport());
    EXPECT_EQ(doc->State(), STATE_PAUSED);
    EXPECT_EQ(fake->calls().back().kind, Call::Pause);
    EXPECT_TRUE(prompter.all().empty()) << "no message without an image sequence";
}

// A video that changed while it was read: the end of its stream is no end of the video either;
// the user is told how it changed, as the headless commands tell it.
TEST_F(DocTest, AVideoChangedWhileItWasReadIsSaidWhenTheRunStops) {
    open();
    ASSERT_TRUE(doc->Execute(ID_ANALYSIS_START));
    for (int k = 0; k < 3; ++k) {
        deliverFrame(k);
    }
    const std::string change = "clip.avi: the video changed while it was read (it was modified)";
    fake->setSourceChange(change);
    fake->finish();
    doc->OnAnalysisFinished(view.nextReport());
    EXPECT_EQ(doc->State(), STATE_PAUSED);
    EXPECT_EQ(doc->SourceChange(), change);
    ASSERT_EQ(prompter.all(), std::vector<std::string>{change});
    EXPECT_EQ(prompter.kinds.front(), MessageKind::Error);
}

// A read or decode that fails while running is no end of the video: the user is told why, and
// the document stands paused on the last frame that came, steps working from there.
TEST_F(DocTest, AFailedStreamIsSaidAndLeavesTheDocumentPausedOnItsLastFrame) {
    open();
    ASSERT_TRUE(doc->Execute(ID_ANALYSIS_START));
    for (int k = 0; k < 3; ++k) {
        deliverFrame(k);
    }
    const std::string why = "clip.avi: cannot read at byte 65536 (Input/output error)";
    fake->fail(why);
    doc->OnAnalysisFinished(view.nextReport());
    EXPECT_EQ(doc->State(), STATE_PAUSED);
    EXPECT_EQ(doc->StreamError(), why);
    ASSERT_EQ(prompter.all(), std::vector<std::string>{why});
    EXPECT_EQ(prompter.kinds.front(), MessageKind::Error);
    EXPECT_TRUE(doc->Update(ID_FRAME_PREV).enabled);
    fake->clearCalls();
    ASSERT_TRUE(doc->Execute(ID_FRAME_PREV));
    ASSERT_FALSE(fake->calls().empty());
    EXPECT_EQ(fake->calls().back().kind, Call::SetPosition);
    EXPECT_EQ(fake->calls().back().value, 1) << "a step back from frame 2";
}

// Opens the clip, switches the image sequence on, starts and delivers frames 0 to 4.
#define RUN_SEQUENCE_OVER_FIVE_FRAMES()                 \
    do {                                                \
        job().outFilename = (dir / "seq").string();     \
        open();                                         \
        ASSERT_TRUE(doc->Execute(ID_CONVERT_SEQUENCE)); \
        ASSERT_TRUE(doc->Execute(ID_ANALYSIS_START));   \
        for (int k = 0; k < 5; ++k) {                   \
            deliverFrame(k);                            \
        }                                               \
    } while (false)

TEST_F(DocTest, EndOfRunWithSequenceReportsTheImagesWritten) {
    RUN_SEQUENCE_OVER_FIVE_FRAMES();
    fake->finish();
    doc->OnAnalysisFinished(view.nextReport());
    EXPECT_EQ(doc->State(), STATE_PAUSED);
    doc->WaitForWrites();  // the message comes once the files are written
    EXPECT_EQ(prompter.all(), std::vector<std::string>{"Process finished. 5 frames total."});
    EXPECT_TRUE(doc->Update(ID_CONVERT_SEQUENCE).checked.value_or(false)) << "still checked";
}

// A sequence switched off and on again (while paused) when the encoders still hold files of the
// first counts only the files of the second in its end message. The encoders are held until both
// sequences have been given their frames, so the first one's files are all written after the
// switch.
TEST_F(DocTest, SequenceSwitchedOffAndOnCountsOnlyItsOwnFiles) {
    std::mutex mutex;
    std::condition_variable gateOpened;
    bool gateOpen = false;
    doc->SetEncoderWorkers(4, [&](const outputs::ImageFile&) {
        std::unique_lock<std::mutex> lock(mutex);
        gateOpened.wait(lock, [&] { return gateOpen; });
    });
    RUN_SEQUENCE_OVER_FIVE_FRAMES();
    ASSERT_TRUE(doc->Execute(ID_ANALYSIS_PAUSE));
    doc->OnAnalysisFinished(view.nextReport());
    ASSERT_TRUE(doc->Execute(ID_CONVERT_SEQUENCE));  // off
    ASSERT_TRUE(doc->Execute(ID_CONVERT_SEQUENCE));  // on again: from frame 0
    ASSERT_TRUE(doc->Execute(ID_ANALYSIS_PAUSE));    // and on with the run
    for (int k = 0; k < 3; ++k) {
        deliverFrame(k);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        gateOpen = true;
    }
    gateOpened.notify_all();
    fake->finish();
    doc->OnAnalysisFinished(view.nextReport());
    doc->WaitForWrites();
    EXPECT_EQ(prompter.all(), std::vector<std::string>{"Process finished. 3 frames total."});
    EXPECT_EQ(8, std::distance(std::filesystem::directory_iterator(dir),
                               std::filesystem::directory_iterator()))
        << "every file of both sequences is written";
}

TEST_F(DocTest, StopRunningAndPaused) {
    open();
    fake->clearCalls();
    doc->Execute(ID_ANALYSIS_STOP);
    EXPECT_EQ(doc->State(), STATE_STOPPED);
    EXPECT_EQ(kinds(fake->calls()), std::vector<Call::Kind>{Call::Stop});
    for (int c : {ID_ANALYSIS_START, ID_ANALYSIS_PAUSE, ID_ANALYSIS_STOP, ID_FRAME_PREV}) {
        EXPECT_FALSE(doc->Update(c).enabled) << c;
    }

    open();  // opening again makes the document usable
    ASSERT_EQ(doc->State(), STATE_PAUSED);
    doc->Execute(ID_ANALYSIS_START);
    fake->clearCalls();
    doc->Execute(ID_ANALYSIS_STOP);
    EXPECT_EQ(doc->State(), STATE_STOPPED);
    EXPECT_EQ(kinds(fake->calls()), (std::vector<Call::Kind>{Call::Stop, Call::Pause}));
    doc->OnAnalysisFinished(view.nextReport());  // the run's report changes nothing
    EXPECT_EQ(doc->State(), STATE_STOPPED);
}

TEST_F(DocTest, FailedBuildLeavesStartWhichBuildsAgain) {
    script.failure = decode::OpenFailure::NoSource;
    open();
    EXPECT_EQ(doc->State(), STATE_BUILDING);
    EXPECT_TRUE(doc->Update(ID_ANALYSIS_START).enabled);
    EXPECT_FALSE(doc->Update(ID_ANALYSIS_PAUSE).enabled);
    EXPECT_FALSE(doc->Update(ID_ANALYSIS_STOP).enabled);
    EXPECT_FALSE(doc->Update(ID_CONVERT_FRAME).enabled);

    script.failure = decode::OpenFailure::None;
    ASSERT_TRUE(doc->Execute(ID_ANALYSIS_START));
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(doc->State(), STATE_RUNNING);
    EXPECT_TRUE(fake->isRunning());
}

TEST_F(DocTest, StaleReportsDoNotPauseANewerRun) {
    // The build's waiter reports the cue; when that report is handled only after Start, it
    // must not be taken for the end of the new run.
    doc->SetPathName((dir / "clip.avi").string());
    doc->PrepareVideo();
    ASSERT_EQ(doc->State(), STATE_PAUSED);
    std::uint64_t cue = view.nextReport();  // posted, not yet handled
    doc->Execute(ID_ANALYSIS_START);
    doc->OnAnalysisFinished(cue);
    EXPECT_EQ(doc->State(), STATE_RUNNING);
    EXPECT_TRUE(fake->isRunning());
    fake->finish();
    doc->OnAnalysisFinished(view.nextReport());
    EXPECT_EQ(doc->State(), STATE_PAUSED);
}

TEST_F(DocTest, ConversionTogglesSeekToTheStartOnlyWhenSwitchedOn) {
    open();
    fake->clearCalls();
    doc->Execute(ID_CONVERT_SEQUENCE);
    EXPECT_EQ(doc->OutputMode(), OUTPUT_SEQUENCE);
    doc->Execute(ID_CONVERT_SEQUENCE);
    EXPECT_EQ(doc->OutputMode(), OUTPUT_NONE);
    doc->Execute(ID_CONVERT_AVI);
    EXPECT_EQ(doc->OutputMode(), OUTPUT_AVI);
    doc->Execute(ID_CONVERT_SEQUENCE);  // one mode replaces the other
    EXPECT_EQ(doc->OutputMode(), OUTPUT_SEQUENCE);
    std::vector<Call> expected = {
        {Call::SetPosition, 0}, {Call::SetPosition, 0}, {Call::SetPosition, 0}};
    EXPECT_EQ(fake->calls(), expected);
    EXPECT_EQ(doc->State(), STATE_PAUSED);
}

TEST_F(DocTest, BatchPauseAndResumeGoBackToTheFirstFrame) {
    job().mode = 1;
    job().firstFrame = 100;
    job().lastFrame = 200;
    open();
    fake->clearCalls();
    doc->Execute(ID_ANALYSIS_START);
    doc->Execute(ID_ANALYSIS_PAUSE);
    std::vector<Call> expected = {
        {Call::SetPosition, 100}, {Call::Run, 0}, {Call::SetPosition, 100}, {Call::Pause, 0}};
    EXPECT_EQ(fake->calls(), expected);
}

// A job that picks its frames is planned by the headless run; the window does not start it, and
// says why, rather than run the video and write nothing.
TEST_F(DocTest, ABatchJobThatPicksItsFramesIsNotStartedInTheWindow) {
    job().mode = 1;
    job().frameList = "frames.txt";
    open();
    fake->clearCalls();
    doc->Execute(ID_ANALYSIS_START);
    EXPECT_EQ(doc->State(), STATE_PAUSED);
    EXPECT_FALSE(fake->isRunning());
    EXPECT_TRUE(fake->calls().empty());
    ASSERT_FALSE(prompter.all().empty());
    EXPECT_NE(prompter.all().back().find("kadrillo --batch"), std::string::npos)
        << prompter.all().back();
    doc->Execute(ID_ANALYSIS_PAUSE);  // Resume, from the menu or the toolbar
    EXPECT_FALSE(fake->isRunning());
}

TEST_F(DocTest, SnapshotWhilePausedSavesTheFrameShownAndWhileRunningTheNextAndRunsOn) {
    open("clip.avi");
    // Paused on frame 0 (just opened): the frame shown is delivered again and saved; the graph
    // is not run and the view stays on it.
    deliverFrame(0);
    fake->clearCalls();
    ASSERT_TRUE(doc->Execute(ID_CONVERT_FRAME));
    EXPECT_EQ(fake->calls(), (std::vector<Call>{{Call::SetPosition, 0}}));
    EXPECT_FALSE(doc->Update(ID_CONVERT_FRAME).enabled) << "armed";
    deliverFrame(0);
    EXPECT_EQ(doc->OutputMode(), OUTPUT_NONE);
    EXPECT_EQ(doc->State(), STATE_PAUSED);
    EXPECT_FALSE(fake->isRunning());
    EXPECT_TRUE(std::filesystem::exists(dir / "clip.avi_000000.bmp"));
    EXPECT_EQ(prompter.all().back(), "Processed frame 0 -> clip.avi_000000.bmp");
    EXPECT_EQ(view.shown().back(), 0);

    // The last frame, reached by End: saved under its own index.
    ASSERT_TRUE(doc->Execute(ID_FRAME_LAST));
    deliverFrame(249);
    fake->clearCalls();
    ASSERT_TRUE(doc->Execute(ID_CONVERT_FRAME));
    EXPECT_EQ(fake->calls(), (std::vector<Call>{{Call::SetPosition, 249}}));
    deliverFrame(249);
    EXPECT_TRUE(std::filesystem::exists(dir / "clip.avi_000249.bmp"));
    EXPECT_EQ(doc->State(), STATE_PAUSED);

    // Running: the next frame delivered is saved, and the run goes on without a pause.
    ASSERT_TRUE(doc->Execute(ID_FRAME_FIRST));
    doc->Execute(ID_ANALYSIS_START);
    fake->clearCalls();
    ASSERT_TRUE(doc->Execute(ID_CONVERT_FRAME));
    EXPECT_TRUE(fake->calls().empty()) << "the graph is neither paused nor moved";
    EXPECT_EQ(doc->State(), STATE_RUNNING);
    deliverFrame(9);
    deliverFrame(10);
    EXPECT_EQ(doc->State(), STATE_RUNNING);
    EXPECT_TRUE(fake->isRunning());
    EXPECT_TRUE(std::filesystem::exists(dir / "clip.avi_000009.bmp"));
    EXPECT_FALSE(std::filesystem::exists(dir / "clip.avi_000010.bmp")) << "one frame only";
    EXPECT_EQ(prompter.all().back(), "Processed frame 9 -> clip.avi_000009.bmp");
}

TEST_F(DocTest, StepsCountFromTheFrameLastAskedForUntilTheGraphRunsAgain) {
    open();
    fake->clearCalls();
    // Five quick steps before any frame arrives: each one counts.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(doc->Execute(ID_FRAME_NEXT));
    }
    doc->Execute(ID_FRAME_PREV);
    doc->Execute(ID_FRAME_NEXT_10);
    doc->Execute(ID_FRAME_PREV_10);
    doc->Execute(ID_FRAME_PREV_10);  // kept at the first frame
    doc->Execute(ID_FRAME_PREV);     // already there: no seek
    doc->Execute(ID_FRAME_LAST);
    doc->Execute(ID_FRAME_NEXT);        // already at the end: no seek
    EXPECT_TRUE(doc->GoToFrame(1000));  // kept within the video
    std::vector<std::int64_t> seeks;
    for (const auto& c : fake->calls()) {
        seeks.push_back(c.value);
    }
    EXPECT_EQ(seeks, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 4, 14, 4, 0, 249}));

    // A run that pauses: steps go on from the frame the graph stands on.
    doc->Execute(ID_ANALYSIS_START);
    deliverFrame(100);
    deliverFrame(101);
    doc->Execute(ID_ANALYSIS_PAUSE);
    doc->OnAnalysisFinished(view.nextReport());
    fake->clearCalls();
    doc->Execute(ID_FRAME_PREV);
    EXPECT_EQ(fake->calls(), (std::vector<Call>{{Call::SetPosition, 100}}));
}

TEST_F(DocTest, PauseAndEndShowTheFrameTheGraphStandsOn) {
    open();
    doc->Execute(ID_ANALYSIS_START);
    for (int k = 0; k < 7; ++k) {
        deliverFrame(k);  // only frame 0 passes a display tick
    }
    EXPECT_EQ(view.shown(), (std::vector<std::int32_t>{0}));
    doc->Execute(ID_ANALYSIS_PAUSE);
    deliverFrame(7);  // the frame that was on its way when the pause came
    doc->OnAnalysisFinished(view.nextReport());
    EXPECT_EQ(view.shown(), (std::vector<std::int32_t>{0, 7}));
    EXPECT_EQ(view.imageLengths.size(), 2u);

    // The report can come before the last frame's dispatch ends; that frame is shown too.
    doc->Execute(ID_ANALYSIS_START);
    deliverFrame(8);
    doc->Execute(ID_ANALYSIS_PAUSE);
    doc->OnAnalysisFinished(view.nextReport());
    deliverFrame(9);
    EXPECT_EQ(view.shown(), (std::vector<std::int32_t>{0, 7, 8, 9}));

    // The end of the stream before the last index (an estimated count): its frame is shown.
    doc->Execute(ID_ANALYSIS_START);
    deliverFrame(10);
    deliverFrame(11);
    fake->finish();
    doc->OnAnalysisFinished(view.nextReport());
    EXPECT_EQ(view.shown().back(), 11);
    // Seeks while paused show their frames.
    deliverFrame(3);
    EXPECT_EQ(view.shown().back(), 3);
}

TEST_F(DocTest, WaiterThreadsEnd) {
    open();
    for (int i = 0; i < 20; ++i) {
        doc->Execute(ID_ANALYSIS_START);
        doc->Execute(ID_ANALYSIS_PAUSE);
        doc->OnAnalysisFinished(view.nextReport());
    }
    EXPECT_EQ(doc->State(), STATE_PAUSED);
    // Every waiter has reported, and a waiter that has reported is joined.
    EXPECT_EQ(doc->WaiterCount(), 0u) << "finished waiters are joined";
}

}  // namespace
}  // namespace kadrillo::processing::test
