// Opening a video in the background (BeginOpen): progress, calling it off, failure, a newer open
// in its place, and a document closed while it opens; over the real graph and a transport stream
// large enough that its scan takes a while.

#include "real_doc_fixture.h"

namespace kadrillo::processing::test {
namespace {

class BackgroundOpen : public RealDoc {
  protected:
    // Begins to open `path`; returns the open's id.
    std::uint64_t begin(const std::string& path) {
        doc->BeginOpen(path);
        EXPECT_TRUE(doc->Opening());
        return doc->OpenInFlight();
    }
    // Waits for the open's end to be posted, then hands it to the document as the view would.
    OpenOutcome finish(std::uint64_t open) {
        EXPECT_TRUE(view.waitOpenEnded(open)) << "open " << open << " never ended";
        return doc->OnOpenFinished(open);
    }
};

TEST_F(BackgroundOpen, ProgressRisesToAHundredAndTheVideoIsThenTheDocuments) {
    const std::string video = kadrillo::test::mediaPath(Media::MpegTs);
    const std::uint64_t open = begin(video);
    EXPECT_FALSE(doc->Update(ID_ANALYSIS_START).enabled) << "no Start while opening";
    EXPECT_TRUE(doc->Update(ID_OPEN_CANCEL).enabled);
    EXPECT_EQ(finish(open), OpenOutcome::Opened);
    EXPECT_FALSE(doc->Opening());
    EXPECT_FALSE(doc->Update(ID_OPEN_CANCEL).enabled);
    EXPECT_EQ(doc->State(), STATE_PAUSED);
    EXPECT_EQ(doc->GetPathName(), video);
    EXPECT_EQ(doc->FrameCount(), 48);
    const std::vector<int> progress = view.progressOf(open);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // The video plays.
    ASSERT_TRUE(doc->Execute(ID_ANALYSIS_START));
    runToPause();
    EXPECT_EQ(doc->CurrentFrame(), 47);
}

// Called off after its first report of the scan: it ends Cancelled with no report after that one,
// and the video opened before is the document's as it was, and still plays and steps.
TEST_F(BackgroundOpen, CalledOffItLeavesTheVideoBeforeAsItWas) {
    const std::string before = kadrillo::test::mediaPath(Media::AviMpeg4);
    open(before);
    ASSERT_TRUE(view.waitShown(0));
    const std::int64_t frames = doc->FrameCount();
    const std::string title = doc->GetTitle();
    const std::size_t messages = prompter.all().size();

    std::mutex m;
    std::condition_variable cv;
    int seen = 0;  // reports of the scan, held until the test has called the open off
    bool calledOff = false;
    view.onOpenProgress = [&](std::uint64_t, int percent) {
        std::unique_lock lock(m);
        if (percent == 0 || seen++ > 0) {
            return;
        }
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return calledOff; });
    };
    const std::uint64_t open = begin(kadrillo::test::largeTransportStream());
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen > 0; }))
            << "the scan never reported";
    }
    const std::size_t reportsAtCancel = view.progressOf(open).size();
    EXPECT_FALSE(doc->Execute(ID_FRAME_NEXT)) << "no step while opening";
    EXPECT_TRUE(doc->Execute(ID_OPEN_CANCEL));
    {
        std::lock_guard lock(m);
        calledOff = true;
    }
    cv.notify_all();

    EXPECT_EQ(finish(open), OpenOutcome::Cancelled);
    EXPECT_EQ(view.progressOf(open).size(), reportsAtCancel) << "the scan went on";
    EXPECT_LT(view.progressOf(open).back(), 100);
    EXPECT_FALSE(doc->Opening());
    EXPECT_EQ(doc->GetPathName(), before);
    EXPECT_EQ(doc->GetTitle(), title);
    EXPECT_EQ(doc->FrameCount(), frames);
    EXPECT_EQ(doc->State(), STATE_PAUSED);
    EXPECT_EQ(prompter.all().size(), messages) << "a cancel is no error";
    ASSERT_TRUE(doc->Execute(ID_FRAME_NEXT));
    ASSERT_TRUE(view.waitShown(1));
    ASSERT_TRUE(doc->Execute(ID_ANALYSIS_START));
    runToPause();
    EXPECT_EQ(doc->CurrentFrame(), frames - 1);
}

TEST_F(BackgroundOpen, AFileThatCannotBeOpenedIsReportedAsBefore) {
    open(kadrillo::test::mediaPath(Media::AviMpeg4));
    const std::string bad = kadrillo::test::mediaPath(Media::RandomBytes);
    EXPECT_EQ(finish(begin(bad)), OpenOutcome::Failed);
    ASSERT_EQ(prompter.all().size(), 1u);
    EXPECT_EQ(prompter.all()[0].rfind("Unsupported media type!", 0), 0u) << prompter.all()[0];
    EXPECT_NE(prompter.all()[0].find("random_bytes.avi"), std::string::npos) << prompter.all()[0];
    // As a failed PrepareVideo leaves it: the path is the file's, there is no video, and Start
    // tries the file again.
    EXPECT_EQ(doc->GetPathName(), bad);
    EXPECT_FALSE(doc->HasGraph());
    EXPECT_EQ(doc->State(), STATE_BUILDING);
    EXPECT_TRUE(doc->Update(ID_ANALYSIS_START).enabled);
}

// A second open while the first is in flight calls the first off; only the second's video is
// taken, whichever ends first.
TEST_F(BackgroundOpen, ANewerOpenTakesThePlaceOfOneInFlight) {
    std::mutex m;
    std::condition_variable cv;
    bool inScan = false;
    bool go = false;
    view.onOpenProgress = [&](std::uint64_t, int percent) {
        std::unique_lock lock(m);
        if (percent == 0 || inScan) {
            return;
        }
        inScan = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return go; });
    };
    const std::uint64_t first = begin(kadrillo::test::largeTransportStream());
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inScan; }));
    }
    const std::string video = kadrillo::test::mediaPath(Media::MkvH264OpenGop);
    const std::uint64_t second = begin(video);
    EXPECT_NE(second, first);
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    EXPECT_TRUE(view.waitOpenEnded(first));
    EXPECT_TRUE(view.waitOpenEnded(second));
    // Handled in the order they were posted, whatever it was.
    const bool firstEndedFirst = [&] {
        std::lock_guard lock(view.mutex);
        return view.opensEnded.front() == first;
    }();
    const std::uint64_t order[] = {firstEndedFirst ? first : second,
                                   firstEndedFirst ? second : first};
    for (std::uint64_t id : order) {
        EXPECT_EQ(doc->OnOpenFinished(id),
                  id == first ? OpenOutcome::Replaced : OpenOutcome::Opened);
    }
    EXPECT_FALSE(doc->Opening());
    EXPECT_EQ(doc->GetPathName(), video);
    EXPECT_EQ(doc->State(), STATE_PAUSED);
    EXPECT_TRUE(view.progressOf(first).back() < 100) << "the first open was called off";
}

TEST_F(BackgroundOpen, ADocumentClosedWhileOpeningCallsTheOpenOff) {
    std::mutex m;
    std::condition_variable cv;
    bool inScan = false;
    view.onOpenProgress = [&](std::uint64_t, int percent) {
        std::lock_guard lock(m);
        inScan = inScan || percent > 0;
        cv.notify_all();
    };
    const std::uint64_t open = begin(kadrillo::test::largeTransportStream());
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inScan; }));
    }
    doc.reset();  // calls the open off and joins its thread
    EXPECT_TRUE(view.waitOpenEnded(open));
}

}  // namespace
}  // namespace kadrillo::processing::test
