// The AVI compressor question: what the dialog answers for each kind of compressor, and the
// chooser that asks it for the streaming thread and holds that thread until the answer.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QListWidget>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <atomic>
#include <thread>

#include "app/compressor_dialog.h"
#include "tests/ui/qt_test_env.h"

namespace kadrillo::app {
namespace {

using outputs::AviCompressor;

std::vector<AviCompressor> Compressors() {
    return {
        {"Full frames (uncompressed)", "rawvideo", 0, false, false, true},
        {"Motion JPEG", "mjpeg", outputs::FourCC('M', 'J', 'P', 'G'), true, false, false},
        {"MPEG-4 part 2", "mpeg4", outputs::FourCC('F', 'M', 'P', '4'), true, true, false},
    };
}

TEST(CompressorDialog, AnswersWhatIsSelectedWithQualityOnlyWhereItCounts) {
    CCompressorDialog dialog(Compressors());
    struct Row {
        int row;
        bool keepDefault;
        int quality;
        const char* encoder;
        int wantQuality;
        bool qualityEnabled;
        bool keyFramesShown;
    } rows[] = {
        {0, false, 40, "rawvideo", -1, false, false},  // nothing to set
        {1, true, 40, "mjpeg", -1, false, false},      // left at the compressor's default
        {1, false, 40, "mjpeg", 40, true, false},
        {2, false, 90, "mpeg4", 90, true, true},
    };
    for (const Row& r : rows) {
        dialog.list()->setCurrentRow(r.row);
        dialog.defaultQuality()->setChecked(r.keepDefault);
        dialog.quality()->setValue(r.quality);
        const outputs::CompressorChoice choice = dialog.Choice();
        EXPECT_EQ(choice.compressor.encoderName, r.encoder) << r.row;
        EXPECT_EQ(choice.quality, r.wantQuality) << r.row;
        EXPECT_EQ(choice.keyFrameInterval, 1);
        EXPECT_EQ(dialog.quality()->isEnabled(), r.qualityEnabled) << r.row;
        EXPECT_EQ(dialog.keyFrames()->isVisibleTo(&dialog), r.keyFramesShown) << r.row;
        EXPECT_FALSE(dialog.keyFrames()->isEnabled());  // always 1: every frame a key frame
    }
}

// Runs choose() on a thread of its own while `answer` handles the dialog on this thread.
std::optional<outputs::CompressorChoice> ChooseOnStreamingThread(
    const std::function<void(CCompressorDialog*)>& answer,
    DialogCompressorChooser* reuse = nullptr) {
    ui::UiThreadCall calls;
    DialogCompressorChooser own(calls);
    DialogCompressorChooser& chooser = reuse ? *reuse : own;
    std::atomic<bool> done{false};
    std::optional<outputs::CompressorChoice> result;
    std::thread streaming([&] {
        result = chooser.choose(Compressors());
        done = true;
    });
    QTimer poll;
    bool answered = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<CCompressorDialog*>(QApplication::activeModalWidget());
        if (dialog != nullptr && !answered) {
            answered = true;
            EXPECT_FALSE(done.load());  // held while the question is open
            answer(dialog);
        }
    });
    poll.start(5);
    EXPECT_TRUE(test::waitUntil([&] { return done.load(); }));
    streaming.join();
    return result;
}

TEST(CompressorChooser, TheStreamingThreadGetsTheUsersChoice) {
    auto choice = ChooseOnStreamingThread([](CCompressorDialog* d) {
        d->list()->setCurrentRow(1);
        d->defaultQuality()->setChecked(false);
        d->quality()->setValue(55);
        d->accept();
    });
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->compressor.encoderName, "mjpeg");
    EXPECT_EQ(choice->quality, 55);
}

// The answer kept from an earlier run of the program (the test environment's own settings).
void ForgetKeptChoice() {
    QSettings().remove(QString::fromLatin1(DialogCompressorChooser::kSection));
}

TEST(CompressorChooser, TheNextQuestionOpensOnTheLastAnswer) {
    ForgetKeptChoice();
    ui::UiThreadCall calls;
    DialogCompressorChooser chooser(calls);
    struct Round {
        int row;           // chosen, -1: cancel
        int quality;       // set, -1: the compressor's default
        int shownRow;      // what the dialog opens on
        int shownQuality;  // -1: "default" ticked
    } rounds[] = {
        {2, 35, 0, -1},   // first question: the first compressor, default quality
        {1, -1, 2, 35},   // opens on MPEG-4 at 35
        {-1, -1, 1, -1},  // Motion JPEG at its default; cancelled ...
        {0, -1, 1, -1},   // ... which changes nothing
    };
    for (const Round& r : rounds) {
        int shownRow = -2, shownQuality = -2;
        ChooseOnStreamingThread(
            [&](CCompressorDialog* d) {
                shownRow = d->list()->currentRow();
                shownQuality = d->defaultQuality()->isChecked() ? -1 : d->quality()->value();
                if (r.row < 0) {
                    d->reject();
                    return;
                }
                d->list()->setCurrentRow(r.row);
                d->defaultQuality()->setChecked(r.quality < 0);
                if (r.quality >= 0) {
                    d->quality()->setValue(r.quality);
                }
                d->accept();
            },
            &chooser);
        EXPECT_EQ(shownRow, r.shownRow);
        EXPECT_EQ(shownQuality, r.shownQuality);
    }
}

// A restart is a new chooser: it opens on the answer the one before it was given, as long as
// this machine has that compressor.
TEST(CompressorChooser, TheAnswerIsKeptAcrossRestarts) {
    ForgetKeptChoice();
    const auto shown = [](int chooseRow, int quality) {
        std::pair<int, int> seen{-2, -2};
        ChooseOnStreamingThread([&](CCompressorDialog* d) {
            seen = {d->list()->currentRow(),
                    d->defaultQuality()->isChecked() ? -1 : d->quality()->value()};
            if (chooseRow < 0) {
                d->reject();
                return;
            }
            d->list()->setCurrentRow(chooseRow);
            d->defaultQuality()->setChecked(quality < 0);
            if (quality >= 0) {
                d->quality()->setValue(quality);
            }
            d->accept();
        });
        return seen;
    };
    // Each call is a chooser of its own, as each start of the program makes one.
    EXPECT_EQ(shown(2, 70), std::make_pair(0, -1));   // nothing kept yet
    EXPECT_EQ(shown(1, -1), std::make_pair(2, 70));   // MPEG-4 at 70, from the run before
    EXPECT_EQ(shown(-1, -1), std::make_pair(1, -1));  // Motion JPEG at its default; cancelled
    EXPECT_EQ(shown(-1, -1), std::make_pair(1, -1));  // a cancel keeps what was kept
    // A compressor this machine does not have (any more): the dialog opens on its first.
    QSettings settings;
    settings.setValue(QStringLiteral("Compressor/Encoder"), QStringLiteral("gone"));
    settings.sync();
    EXPECT_EQ(shown(-1, -1).first, 0);
    ForgetKeptChoice();
}

TEST(CompressorChooser, CancelAnswersNothing) {
    auto choice = ChooseOnStreamingThread([](CCompressorDialog* d) { d->reject(); });
    EXPECT_FALSE(choice.has_value());
}

}  // namespace
}  // namespace kadrillo::app
