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

TEST_F(DocTest, EndOfRunWithSequenceReportsTheImagesWritten) {
    job().outFilename = (dir / "seq").string();
    open();
    ASSERT_TRUE(doc->Execute(ID_CONVERT_SEQUENCE));
    ASSERT_TRUE(doc->Execute(ID_ANALYSIS_START));
    for (int k = 0; k < 5; ++k) {
        deliverFrame(k);
    }
    fake->finish();
    doc->OnAnalysisFinished(view.nextReport());
    EXPECT_EQ(doc->State(), STATE_PAUSED);
    EXPECT_EQ(prompter.all(), std::vector<std::string>{"Process finished. 5 frames total."});
    EXPECT_TRUE(doc->Update(ID_CONVERT_SEQUENCE).checked.value_or(false)) << "still checked";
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

TEST_F(DocTest, SnapshotWhileRunningEndsRunningAndWhilePausedEndsPaused) {
    open("clip.avi");
    // While paused: the graph runs for one frame, the snapshot takes it and pauses again.
    ASSERT_TRUE(doc->Execute(ID_CONVERT_FRAME));
    EXPECT_EQ(doc->State(), STATE_RUNNING);
    EXPECT_FALSE(doc->Update(ID_CONVERT_FRAME).enabled) << "armed";
    deliverFrame(7);
    EXPECT_EQ(doc->OutputMode(), OUTPUT_NONE);
    EXPECT_EQ(doc->State(), STATE_PAUSING);
    EXPECT_TRUE(std::filesystem::exists(dir / "clip.avi_000007.bmp"));
    EXPECT_EQ(prompter.all().back(), "Processed frame 7 -> clip.avi_000007.bmp");
    // The run's waiter reports the pause: the graph ends paused.
    doc->OnAnalysisFinished(view.nextReport());
    EXPECT_EQ(doc->State(), STATE_PAUSED);

    // While running: the graph is told to pause, the snapshot resumes it.
    doc->Execute(ID_ANALYSIS_START);
    ASSERT_TRUE(doc->Execute(ID_CONVERT_FRAME));
    EXPECT_EQ(doc->State(), STATE_PAUSING);
    std::uint64_t pauseReport = view.nextReport();  // posted, handled only after the snapshot
    deliverFrame(9);
    EXPECT_EQ(doc->State(), STATE_RUNNING);
    EXPECT_TRUE(fake->isRunning());
    EXPECT_TRUE(std::filesystem::exists(dir / "clip.avi_000009.bmp"));
    doc->OnAnalysisFinished(pauseReport);
    EXPECT_EQ(doc->State(), STATE_RUNNING) << "a late report must not pause the resumed run";
    EXPECT_TRUE(fake->isRunning());
}

TEST_F(DocTest, WaiterThreadsEnd) {
    open();
    for (int i = 0; i < 20; ++i) {
        doc->Execute(ID_ANALYSIS_START);
        doc->Execute(ID_ANALYSIS_PAUSE);
        doc->OnAnalysisFinished(view.nextReport());
    }
    EXPECT_EQ(doc->State(), STATE_PAUSED);
    EXPECT_LE(doc->WaiterCount(), 1u) << "finished waiters are joined";
}

}  // namespace
}  // namespace kadrillo::processing::test
