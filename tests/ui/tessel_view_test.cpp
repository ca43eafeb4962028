#include "ui/tessel_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QSlider>
#include <QTest>
#include <QThread>
#include <cmath>
#include <tuple>

#include "processing/tessel_doc.h"
#include "tests/ui/doc_fixture.h"
#include "tests/ui/qt_test_env.h"

namespace kadrillo::ui {
namespace {

using decode::FakeMediaGraph;
using processing::CTesselDoc;
using test::waitUntil;

TEST(CTesselView, LayoutPutsPictureStatusAndSliderInTheirBands) {
    struct Row {
        int w, h;
        QRect picture, status, slider;
    } rows[] = {
        {400, 300, {0, 0, 400, 260}, {0, 260, 400, 20}, {0, 280, 400, 20}},
        {640, 520, {0, 0, 640, 480}, {0, 480, 640, 20}, {0, 500, 640, 20}},
        {120, 30, {0, 0, 120, 0}, {0, -10, 120, 20}, {0, 10, 120, 20}},
    };
    CTesselView view;
    view.show();
    for (const Row& r : rows) {
        view.resize(r.w, r.h);
        QApplication::processEvents();
        EXPECT_EQ(view.picture()->geometry(), r.picture) << r.w << "x" << r.h;
        // The status line, then the frame's picture facts and, at its right end, the frame's
        // time share the status row.
        EXPECT_EQ(view.statusLine()->geometry().united(view.timeLabel()->geometry()), r.status)
            << r.w << "x" << r.h;
        EXPECT_EQ(view.statusLine()->geometry().right() + 1,
                  view.pictureFactsLabel()->geometry().left());
        EXPECT_EQ(view.pictureFactsLabel()->geometry().right() + 1,
                  view.timeLabel()->geometry().left());
        EXPECT_EQ(view.pictureFactsLabel()->geometry().top(), r.status.top());
        EXPECT_EQ(view.slider()->geometry(), r.slider) << r.w << "x" << r.h;
    }
}

TEST(CTesselView, StatusTexts) {
    EXPECT_EQ(CTesselView::IdleText(), "Not analyzing. Open a video file and push \"start\".");
    EXPECT_EQ(CTesselView::FrameText(41, 1000), "Analyzing... Frame: 41/[0,999]");
    EXPECT_EQ(CTesselView::FrameText(0, 0), "Analyzing... Frame: 0/[0,-1]");
    // Both numbers are 32-bit: a count beyond shows its low 32 bits, as the format does.
    EXPECT_EQ(CTesselView::FrameText(-1, 0x100000001LL), "Analyzing... Frame: -1/[0,0]");
    CTesselView view;
    EXPECT_EQ(view.statusLine()->text(), CTesselView::IdleText());
    const std::tuple<char, bool, const char*> pictures[] = {
        {'I', true, "I, key frame"}, {'I', false, "I frame"},  {'P', false, "P frame"},
        {'B', false, "B frame"},     {'?', true, "key frame"}, {'?', false, ""},
    };
    for (const auto& [type, key, text] : pictures) {
        EXPECT_EQ(CTesselView::PictureText(type, key), text) << type << key;
    }

    const std::pair<double, const char*> times[] = {
        {0.0, "0:00:00.000"},       {1.64, "0:00:01.640"},   {62.48, "0:01:02.480"},
        {3599.9996, "1:00:00.000"},  // rounded to the millisecond
        {36000.04, "10:00:00.040"}, {-0.04, "-0:00:00.040"}, {std::nan(""), "-:--:--.---"},
    };
    for (const auto& [seconds, text] : times) {
        EXPECT_EQ(CTesselView::TimeText(seconds), text) << seconds;
    }
}

class ViewWithDocument : public ::testing::Test {
  protected:
    void SetUp() override {
        doc = std::make_unique<CTesselDoc>(&view, &prompter, fakes.opener());
        view.SetDocument(doc.get());
        view.resize(CTesselView::kFormWidth, CTesselView::kFormHeight);
        view.show();
    }
    void Open(const std::string& path = "/videos/clip.avi") {
        doc->SetPathName(path);
        view.OnInitialUpdate();
        ASSERT_TRUE(waitUntil([&] { return doc->State() == processing::STATE_PAUSED; }))
            << "state " << doc->State();
        graph().clearCalls();
    }
    FakeMediaGraph& graph() { return fakes.graph(); }
    std::vector<std::int64_t> Seeks() {
        std::vector<std::int64_t> seeks;
        for (const auto& c : graph().calls()) {
            if (c.kind == FakeMediaGraph::Call::SetPosition) {
                seeks.push_back(c.value);
            }
        }
        return seeks;
    }

    CTesselView view;
    test::RecordingPrompter prompter;
    test::FakeOpener fakes;
    std::unique_ptr<CTesselDoc> doc;  // last: goes before the view it posts to
};

TEST_F(ViewWithDocument, OpeningSetsRangeTimerAndIdleText) {
    Open();
    EXPECT_EQ(view.slider()->minimum(), 0);
    EXPECT_EQ(view.slider()->maximum(), 999);  // the last frame
    EXPECT_EQ(view.slider()->value(), 0);
    EXPECT_TRUE(view.displayTimer().isActive());
    EXPECT_EQ(view.displayTimer().interval(), 33);
    EXPECT_EQ(view.statusText(), CTesselView::IdleText());
    EXPECT_EQ(+view.picture()->ImageFormat().biWidth, 64);
    EXPECT_EQ(+view.picture()->ImageFormat().biHeight, 48);
    view.startDisplayTimer(500);
    EXPECT_EQ(view.displayTimer().interval(), 500);
}

TEST_F(ViewWithDocument, AClickOnTheSliderJumpsToThePointClicked) {
    Open();  // 1000 frames: positions 0..999
    QSlider* slider = view.slider();
    const int x = slider->width() * 3 / 4;
    QTest::mouseClick(slider, Qt::LeftButton, Qt::NoModifier, QPoint(x, slider->height() / 2));
    const auto seeks = Seeks();
    ASSERT_EQ(seeks.size(), 1u) << "one seek, straight to the point, not a page step";
    EXPECT_NEAR(static_cast<double>(seeks[0]), 749.0, 30.0);
}

TEST_F(ViewWithDocument, EverySliderChangeSeeksIncludingEachStepOfADrag) {
    Open();
    view.slider()->setValue(5);
    view.slider()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    view.slider()->triggerAction(QAbstractSlider::SliderPageStepAdd);
    view.slider()->setSliderDown(true);
    for (int p : {40, 41, 43}) {
        view.slider()->setSliderPosition(p);
    }
    view.slider()->setSliderDown(false);
    EXPECT_EQ(Seeks(), (std::vector<std::int64_t>{5, 6, 16, 40, 41, 43}));
}

TEST_F(ViewWithDocument, FramesFromTheStreamingThreadShowWithoutSeeking) {
    Open();
    ASSERT_TRUE(doc->Execute(processing::ID_ANALYSIS_START));
    // Running: the build's own tick lets the first frame through; the second arrives before any
    // display tick could have run (the timer only runs while this thread spins), so only the
    // first is shown.
    test::DeliverOnStreamingThread(graph(), {41, 42});
    ASSERT_TRUE(waitUntil([&] { return view.statusText() != CTesselView::IdleText(); }));
    QApplication::processEvents();
    EXPECT_EQ(view.statusText(), "Analyzing... Frame: 41/[0,999]");
    EXPECT_EQ(view.statusLine()->text(), view.statusText());
    EXPECT_EQ(view.slider()->value(), 41);
    EXPECT_TRUE(view.picture()->HasImage());
    const QImage shot = view.picture()->grab().toImage();
    EXPECT_EQ(
        shot.pixelColor(shot.width() / 2, shot.height() / 2),
        QColor(FakeMediaGraph::kFillRed, FakeMediaGraph::kFillGreen, FakeMediaGraph::kFillBlue));
    EXPECT_TRUE(Seeks().empty());

    // After a display tick the next frame is shown again.
    QThread::msleep(50);
    ASSERT_TRUE(waitUntil([&] {
        test::DeliverOnStreamingThread(graph(), {77});
        QApplication::processEvents();
        return view.slider()->value() == 77;
    }));
    EXPECT_EQ(view.statusText(), "Analyzing... Frame: 77/[0,999]");
    EXPECT_TRUE(Seeks().empty());

    view.resetDisplay();
    EXPECT_EQ(view.slider()->value(), 0);
    EXPECT_FALSE(view.picture()->HasImage());
    EXPECT_EQ(view.statusText(), CTesselView::IdleText());
    EXPECT_TRUE(Seeks().empty());
}

// A frame sought while paused arrives alone; it is shown even when no display tick has come
// since the frame shown before it.
TEST_F(ViewWithDocument, TheFrameSoughtWithTheSliderIsShownAtOnce) {
    Open();
    test::DeliverOnStreamingThread(graph(), {41});  // takes the build's tick
    view.slider()->setValue(60);                    // no event processing in between
    test::DeliverOnStreamingThread(graph(), {60});
    ASSERT_TRUE(waitUntil([&] { return view.statusText() == "Analyzing... Frame: 60/[0,999]"; }))
        << view.statusText().toStdString();
}

TEST_F(ViewWithDocument, PostsArriveInOrderAndAShortFrameKeepsThePicture) {
    Open();
    // Posted directly, from another thread, several in a row: the last number wins, and each
    // image is drawn once it arrives (a short one is refused but still redrawn).
    const auto size = static_cast<std::int32_t>(outputs::RowStride(64) * 48);
    std::thread poster([&] {
        for (int i = 0; i < 20; ++i) {
            auto copy = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size));
            std::fill(copy.get(), copy.get() + size, static_cast<std::uint8_t>(i * 10));
            view.postFrameImage(std::move(copy), i == 19 ? size - 1 : size);
            view.postFrameNumber(i, i * 0.04 + 3661.0);
        }
    });
    poster.join();
    ASSERT_TRUE(waitUntil([&] { return view.slider()->value() == 19; }));
    EXPECT_EQ(view.statusText(), "Analyzing... Frame: 19/[0,999]");
    EXPECT_EQ(view.timeLabel()->text(), "1:01:01.760") << "the frame's own time beside its number";
    // Frame 18 (grey 180) stays: frame 19 was one byte short.
    const QImage shot = view.picture()->grab().toImage();
    EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() / 2), QColor(180, 180, 180));
}

}  // namespace
}  // namespace kadrillo::ui
