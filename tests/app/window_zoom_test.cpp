// View > Zoom and the pixel readout in the real window on real test videos (square pixels, a
// quarter-turned phone clip, anamorphic pixels, variable rate): the keys and the menu change the
// zoom, the zoom and the scroll position hold across a step, Ctrl+0 goes back to Fit, and the
// status bar reads out the pixel under the pointer with the values of ffmpeg's decode of the frame
// shown.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cctype>
#include <string>

#include "app/main_frame.h"
#include "settings/extract_settings.h"
#include "tests/support/test_media.h"
#include "tests/ui/qt_test_env.h"
#include "ui/dest_rect.h"
#include "ui/pic_box.h"
#include "ui/tessel_view.h"
#include "ui/zoom_view.h"

namespace kadrillo::app {
namespace {

using namespace processing;
using test::waitUntil;

struct Clip {
    test::Media media;
    double pixelAspect;  // of the upright picture
    int shownWidth;      // at 100 %
    int shownHeight;
};

void PrintTo(const Clip& c, std::ostream* os) {
    *os << test::spec(c.media).name;
}

class WindowZoom : public ::testing::TestWithParam<Clip> {
  protected:
    void SetUp() override {
        if (!test::canMake(GetParam().media)) {
            GTEST_SKIP() << "this ffmpeg cannot make " << test::spec(GetParam().media).name;
        }
        const std::string source = test::mediaPath(GetParam().media);
        reference = test::referenceDecode(source);
        ASSERT_GE(reference.frames.size(), 3u);
        EnsureExtractSettings() = ExtractSettings{};
        frame = std::make_unique<CMainFrame>();
        frame->show();
        frame->InitialUpdate();
        ASSERT_TRUE(frame->OpenDocumentFile(QString::fromStdString(source)));
        ASSERT_TRUE(waitUntil([&] { return frame->Document().State() == STATE_PAUSED; },
                              std::chrono::seconds(60)));
        frame->activateWindow();  // the keys are the window's: it must be the active one
        ASSERT_TRUE(QTest::qWaitForWindowActive(frame.get()));
    }
    void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : frame.get(), key, modifiers);
    }
    void WaitForFrame(int index) {
        ui::CTesselView* view = frame->View();
        const QString want = ui::CTesselView::FrameText(index, frame->Document().FrameCount());
        ASSERT_TRUE(waitUntil([&] { return view->statusText() == want; }))
            << view->statusText().toStdString() << ", waiting for frame " << index;
        ASSERT_TRUE(view->picture()->HasImage());
    }
    // ffmpeg's decode of frame k at upright (x, y), as the readout words it.
    QString Expected(int k, int x, int y) const {
        const std::uint8_t* p =
            reference.frames[static_cast<std::size_t>(k)].data() +
            3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(reference.width) +
                 static_cast<std::size_t>(x));
        return QString("x %1, y %2: R %3 G %4 B %5").arg(x).arg(y).arg(p[2]).arg(p[1]).arg(p[0]);
    }
    bool Checked(int command) const { return frame->CommandAction(command)->isChecked(); }

    test::RawVideo reference;
    std::unique_ptr<CMainFrame> frame;
};

TEST_P(WindowZoom, KeysMenuAndReadout) {
    const Clip& clip = GetParam();
    const int W = reference.width, H = reference.height;
    ui::SPicBox* box = frame->View()->picture();
    Key(Qt::Key_Right);
    WaitForFrame(1);
    EXPECT_TRUE(Checked(ID_VIEW_ZOOM_FIT)) << "Fit is the default";
    const QRect contents = box->contentsRect();
    EXPECT_EQ(box->PictureRect(),
              QRect(contents.topLeft(), QSize(clip.shownWidth, clip.shownHeight))
                  .translated((contents.width() - clip.shownWidth) / 2,
                              (contents.height() - clip.shownHeight) / 2))
        << "natural size at its display shape, centred";

    // Ctrl++ twice (the clip fits at natural size: 200 %, then 400 %, which scrolls).
    Key(Qt::Key_Plus, Qt::ControlModifier);
    EXPECT_TRUE(Checked(ID_VIEW_ZOOM_200));
    Key(Qt::Key_Equal, Qt::ControlModifier);  // Ctrl+= is Ctrl++ without Shift
    EXPECT_TRUE(Checked(ID_VIEW_ZOOM_400));
    EXPECT_FALSE(Checked(ID_VIEW_ZOOM_FIT));
    EXPECT_EQ(box->PictureRect().size(), QSize(4 * clip.shownWidth, 4 * clip.shownHeight));
    box->SetScroll({box->HorizontalBar()->maximum() / 3, box->VerticalBar()->maximum() / 2});
    const ui::PicPoint scroll = box->Scroll();
    const QRect zoomed = box->PictureRect();

    // A step keeps the zoom and the place.
    Key(Qt::Key_Right);
    WaitForFrame(2);
    EXPECT_TRUE(box->CurrentZoom() == (ui::Zoom{ui::ZoomMode::Percent, 400}));
    EXPECT_EQ(box->Scroll(), scroll);
    EXPECT_EQ(box->PictureRect(), zoomed);

    // The pointer over a few places of the picture: the status bar gives the upright pixel there
    // and ffmpeg's values of it, and the screen shows that colour.
    const QRect shown = box->ViewportRect() & zoomed;
    const QImage shot = box->grab().toImage();
    for (const QPoint at : {shown.topLeft(), shown.center(), shown.bottomRight(),
                            shown.topLeft() + QPoint(shown.width() / 4, shown.height() / 5)}) {
        QMouseEvent move(QEvent::MouseMove, QPointF(at), box->mapToGlobal(QPointF(at)),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(box, &move);
        ASSERT_TRUE(zoomed.contains(at));
        // The frame pixel drawn there: four screen pixels a frame pixel down, and across
        // 4 * shown / stored screen pixels a frame pixel (4 for square pixels).
        const int x = static_cast<int>((at.x() - zoomed.left() + 0.5) * W / zoomed.width());
        const int y = (at.y() - zoomed.top()) / 4;
        ASSERT_LT(x, W);
        ASSERT_LT(y, H);
        EXPECT_EQ(frame->PixelPane()->text(), Expected(2, x, y)) << at.x() << "," << at.y();
        const std::uint8_t* p = reference.frames[2].data() +
                                3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(W) +
                                     static_cast<std::size_t>(x));
        EXPECT_EQ(shot.pixelColor(at), QColor(p[2], p[1], p[0])) << at.x() << "," << at.y();
    }
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(box, &leave);
    EXPECT_EQ(frame->PixelPane()->text(), "") << "nothing when the pointer is off the picture";

    // View > Zoom, from the menu: Fill, then 800 %; Ctrl- steps out to 400 %, Ctrl+0 to Fit.
    QMenu* zoomMenu = frame->menuBar()->findChild<QMenu*>("zoomMenu");
    ASSERT_NE(zoomMenu, nullptr);
    QStringList items;
    for (QAction* a : zoomMenu->actions()) {
        items << (a->isSeparator() ? "-" : a->text());
    }
    EXPECT_EQ(items, (QStringList{"&Fit", "F&ill", "&100 %", "&200 %", "&400 %", "&800 %", "-",
                                  "Zoom &In", "Zoom &Out"}));
    frame->CommandAction(ID_VIEW_ZOOM_FILL)->trigger();
    EXPECT_TRUE(Checked(ID_VIEW_ZOOM_FILL));
    const ui::PicRect fill =
        ui::FillRect(W, H, contents.width(), contents.height(), clip.pixelAspect);
    EXPECT_EQ(box->PictureRect(), QRect(contents.left() + fill.left, contents.top() + fill.top,
                                        fill.width(), fill.height()));
    frame->CommandAction(ID_VIEW_ZOOM_800)->trigger();
    EXPECT_EQ(box->PictureRect().size(), QSize(8 * clip.shownWidth, 8 * clip.shownHeight));
    Key(Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_TRUE(Checked(ID_VIEW_ZOOM_400));
    Key(Qt::Key_0, Qt::ControlModifier);
    EXPECT_TRUE(Checked(ID_VIEW_ZOOM_FIT));
    EXPECT_TRUE(box->CurrentZoom() == ui::Zoom{});
    const ui::PicRect fit =
        ui::DestinationRect(W, H, contents.width(), contents.height(), clip.pixelAspect);
    EXPECT_EQ(box->PictureRect(), QRect(contents.left() + fit.left, contents.top() + fit.top,
                                        fit.width(), fit.height()));
    EXPECT_FALSE(box->HorizontalBar()->isVisibleTo(box));
}

// Named after the file: "rotate_90.mp4" runs as rotate_90_mp4.
std::string ClipName(const ::testing::TestParamInfo<Clip>& row) {
    std::string name = test::spec(row.param.media).name;
    std::replace_if(
        name.begin(), name.end(),
        [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Media, WindowZoom,
                         ::testing::Values(Clip{test::Media::AviMpeg4, 1.0, 176, 144},
                                           // Stored 176x144 with a quarter turn: upright 144x176.
                                           Clip{test::Media::Rotate90, 1.0, 144, 176},
                                           // 176x144 with 16:11 pixels: shown 256x144.
                                           Clip{test::Media::Anamorphic, 16.0 / 11.0, 256, 144},
                                           Clip{test::Media::VariableRate, 1.0, 176, 144}),
                         ClipName);

}  // namespace
}  // namespace kadrillo::app
