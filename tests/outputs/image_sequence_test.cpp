// Image sequences and batch saves: names and numbering, upright pixels in every format as read
// by OpenCV and by the ffmpeg command line, read-back verification, and refused or failed saves.

#include "outputs/image_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "output_test_support.h"
#include "outputs/encoder_pool.h"
#include "tests/support/file_size_limit.h"

namespace kadrillo::outputs {
namespace {

using testing::ScratchDir;
using testing::SyntheticFrame;

// The 3 is the number of writes allowed before a save gives up: the jpg test below uses them all
// and looks for "3 writes" in the message.
constexpr VerifyOptions kQuickVerify{std::chrono::milliseconds(1), 3};

// Largest and mean difference between an upright reading and the frame's picture.
testing::Difference compareUpright(const cv::Mat& read, const SyntheticFrame& frame) {
    // A failed imread gives an empty Mat, whose type is not CV_8UC3, so it ends here too. The pair
    // 255, 255 fails both the exact check and the mean limit of 6, and compareBytes never runs
    // over data of another size.
    if (read.type() != CV_8UC3 || read.cols != frame.width || read.rows != frame.height) {
        return {255, 255};
    }
    // compareBytes walks one unbroken run of bytes. A Mat may have gaps between its rows, and
    // clone() packs them together.
    const cv::Mat packed = read.isContinuous() ? read : read.clone();
    return testing::compareBytes(packed.data, frame.upright.data(), frame.upright.size());
}

// Six is a minimum width, not a limit: 1234567 keeps all seven digits. A minus sign counts towards
// the six characters, so -5 becomes -00005.
TEST(SequenceNames, NumbersArePaddedSigned32Bit) {
    EXPECT_EQ("/out/shot_000000.png", SequenceFileName("/out/shot", 0, "png"));
    EXPECT_EQ("shot_000042.jpg", SequenceFileName("shot", 42, "jpg"));
    EXPECT_EQ("shot_1234567.tiff", SequenceFileName("shot", 1234567, "tiff"));
    EXPECT_EQ("shot_-00005.bmp", SequenceFileName("shot", -5, "bmp"));
}

TEST(EnsureImage, KeepsTheImageUntilTheSizeChanges) {
    cv::Mat slot;
    EnsureImage(slot, 32, 16);
    ASSERT_EQ(CV_8UC3, slot.type());
    ASSERT_EQ(cv::Size(32, 16), slot.size());
    // The address of the pixels shows whether the image was allocated again: a second call with
    // the same size must leave it as it was.
    const uchar* first = slot.data;
    EnsureImage(slot, 32, 16);
    EXPECT_EQ(first, slot.data);
    // The width changes alone here and the height alone in the next call, so comparing only one of
    // the two would be noticed.
    EnsureImage(slot, 33, 16);
    EXPECT_EQ(cv::Size(33, 16), slot.size());
    EnsureImage(slot, 33, 17);
    EXPECT_EQ(cv::Size(33, 17), slot.size());
}

TEST(SequenceNumbering, CountsOnAcrossSequencesAndNoScrubUsesTheFrameIndex) {
    ScratchDir dir;
    const auto frame = testing::makeFrame(16, 8);
    const std::string stem = dir.file("seq");
    SequenceNumbering numbering;  // a run's, as the run starts
    // Before the first number is taken, last() is -1, so the first file gets 0.
    EXPECT_EQ(-1, numbering.last());
    auto save = [&](bool noScrub, std::int64_t index) {
        const WriteResult r =
            SaveSequenceFrame(frame.info, frame.buffer.data(), frame.buffer.size(), stem, "bmp",
                              numbering, noScrub, index);
        // This has to be EXPECT: a failing ASSERT returns without a value, which does not compile
        // in a lambda that returns the file name.
        EXPECT_TRUE(r.ok()) << r.message;
        return r.fileName;
    };
    // First sequence, frames 100..102; second sequence, frames 7..8: numbers go on.
    EXPECT_EQ(stem + "_000000.bmp", save(false, 100));
    EXPECT_EQ(stem + "_000001.bmp", save(false, 101));
    EXPECT_EQ(stem + "_000002.bmp", save(false, 102));
    // The index falls back from 102 to 7, yet the file gets number 3, because a counted name takes
    // nothing from the index.
    EXPECT_EQ(stem + "_000003.bmp", save(false, 7));
    // Without scrubbing the frame index names the file and the counter does not move.
    EXPECT_EQ(stem + "_000777.bmp", save(true, 777));
    // The index is cut to 32 bits: 2^32 + 1 becomes 1. That name was already used by the second
    // save, so this save replaces that file.
    EXPECT_EQ(stem + "_000001.bmp", save(true, (std::int64_t{1} << 32) + 1));
    // The counter stood at 3 before the two saves without scrubbing and goes on with 4.
    EXPECT_EQ(stem + "_000004.bmp", save(false, 8));
    // Seven saves leave six files, numbers 0 to 4 and 777, since number 1 was written twice.
    EXPECT_EQ(6u, dir.entries().size());
    EXPECT_EQ(4, numbering.last());
}

// Two threads counting on one numbering (as two streaming threads would) take every number once.
TEST(SequenceNumbering, ThreadsCountingAtOnceTakeEachNumberOnce) {
    SequenceNumbering numbering;
    constexpr int kEach = 20000;
    // Each thread fills a vector of its own, so the numbering is the only thing they both change
    // and the test needs no lock.
    std::vector<std::int32_t> taken[2];
    std::latch start(2);  // both start together, so that their counting overlaps
    auto count = [&](std::vector<std::int32_t>& out) {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
            // Both threads pass the same index, 0, so distinct numbers can only come from the
            // counter.
            out.push_back(numbering.next(false, 0));
        }
    };
    std::thread a(count, std::ref(taken[0]));
    std::thread b(count, std::ref(taken[1]));
    a.join();
    b.join();
    // The vectors may be read only after both joins, when no thread writes to them any more.
    std::vector<std::int32_t> all = taken[0];
    all.insert(all.end(), taken[1].begin(), taken[1].end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 2u * kEach);
    // Once sorted, number i must stand at place i. If 1 were taken twice and 2 skipped, the list
    // would run 0, 1, 1, 3 and fail at place 2.
    for (int i = 0; i < 2 * kEach; ++i) {
        ASSERT_EQ(all[static_cast<std::size_t>(i)], i) << "a number doubled or skipped";
    }
    EXPECT_EQ(numbering.last(), 2 * kEach - 1);
}

struct FormatCase {
    const char* format;
    // Lossless formats must give back every byte exactly; the others are held to a limit on the
    // mean difference only.
    bool lossless;
};

class ImageFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ImageFormats, UprightForOpenCvAndFfmpeg) {
    const FormatCase param = GetParam();
    ScratchDir dir;
    // A row of 64 pixels takes 192 bytes and needs no padding, while 321 pixels take 963 bytes and
    // are padded to 964. A writer that ignored the padding would pass the first size and skew the
    // second.
    for (const auto& [width, height] : {std::pair{64, 48}, std::pair{321, 21}}) {
        // The width also serves as the seed and, in the save below, as the frame index, so the two
        // sizes get different pictures and different file names.
        const auto frame = testing::makeFrame(width, height, width);
        const WriteResult result =
            SaveBatchFrame(frame.info, frame.buffer.data(), frame.buffer.size(), dir.file("img"),
                           param.format, false, width);
        ASSERT_TRUE(result.ok()) << result.message;
        ASSERT_EQ(
            dir.file("img_" + std::string(width == 64 ? "000064." : "000321.") + param.format),
            result.fileName);

        // IMREAD_UNCHANGED keeps the depth and channels found in the file, so the type check in
        // compareUpright sees what was written and not a picture converted to 8-bit BGR.
        const auto opencv =
            compareUpright(cv::imread(result.fileName, cv::IMREAD_UNCHANGED), frame);
        const auto ffmpegBytes = testing::ffmpegDecodeBgr(result.fileName);
        // A failed ffmpeg run yields no or too few bytes. The test must stop here, because
        // compareBytes reads the full picture size from both sides.
        ASSERT_EQ(frame.upright.size(), ffmpegBytes.size()) << result.fileName;
        const auto ffmpeg =
            testing::compareBytes(ffmpegBytes.data(), frame.upright.data(), frame.upright.size());
        if (param.lossless) {
            EXPECT_EQ(0, opencv.largest) << result.fileName;
            EXPECT_EQ(0, ffmpeg.largest) << result.fileName;
        } else {
            EXPECT_LT(opencv.mean, 6.0) << result.fileName;
            EXPECT_LT(ffmpeg.mean, 6.0) << result.fileName;
        }
        // Upside down, the green rows alone (0..255 top to bottom) would be off by ~28 on average.
    }
    EXPECT_EQ(2u, dir.entries().size());  // no temporary files left
}

// The last argument turns each format into the end of the test's name. Such names must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Formats, ImageFormats,
                         ::testing::Values(FormatCase{"bmp", true}, FormatCase{"png", true},
                                           FormatCase{"tiff", true}, FormatCase{"jpg", false}),
                         [](const auto& p) { return std::string(p.param.format); });

TEST(BatchVerification, LosslessVerifiesFirstTimeLossyEndsUnverified) {
    ScratchDir dir;
    const auto frame = testing::makeFrame(65, 33, 9);
    // One write allowed: only a first-time match can be Ok.
    for (const char* format : {"png", "bmp", "tiff"}) {
        const WriteResult r =
            SaveBatchFrame(frame.info, frame.buffer.data(), frame.buffer.size(), dir.file("v"),
                           format, true, 5, VerifyOptions{std::chrono::milliseconds(0), 1});
        EXPECT_TRUE(r.ok()) << format << ": " << r.message;
    }

    // The jpg pixels do not come back equal to the frame, so each of the three writes ends in a
    // mismatch. The outcome is Unverified, not Failed, and the last file stays on disk.
    const WriteResult lossy = SaveBatchFrame(frame.info, frame.buffer.data(), frame.buffer.size(),
                                             dir.file("v"), "jpg", true, 5, kQuickVerify);
    EXPECT_EQ(WriteStatus::Unverified, lossy.status);
    EXPECT_EQ(dir.file("v_000005.jpg"), lossy.fileName);
    EXPECT_NE(std::string::npos, lossy.message.find(lossy.fileName)) << lossy.message;
    EXPECT_NE(std::string::npos, lossy.message.find("3 writes")) << lossy.message;
    // The file itself is complete: it reads back as a picture close to the frame.
    EXPECT_LT(compareUpright(cv::imread(lossy.fileName), frame).mean, 6.0);
    // All four saves share the stem and the index 5 and differ only in extension, so there is one
    // file per format and nothing besides.
    EXPECT_EQ(4u, dir.entries().size());
}

struct FailureCase {
    const char* name;
    const char* folder;  // under the scratch folder; missing ones are not created
    const char* format;
    std::size_t shortenBy;  // bytes cut from the frame buffer
    const char* reason;     // expected in the message
};

class SaveFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SaveFailures, ReportFileAndReasonAndLeaveNothing) {
    const FailureCase param = GetParam();
    ScratchDir dir;
    const auto frame = testing::makeFrame(33, 9);
    // A folder of "." gives the scratch folder itself, so those cases fail for their own reason
    // and not for a missing folder.
    const std::string stem = dir.path() + "/" + param.folder + "/f";
    // Only the length handed over shrinks; the buffer keeps its full size. The save has to notice
    // from the number it is given.
    const std::size_t length = frame.buffer.size() - param.shortenBy;
    SequenceNumbering numbering;
    // After ten numbers the counter gives 10 next, while both saves below pass index 3. Mixing up
    // counter and index would therefore show in the names.
    for (int i = 0; i < 10; ++i) {
        numbering.next(false, i);  // the run has numbered files 0 to 9
    }

    const WriteResult results[] = {
        SaveSequenceFrame(frame.info, frame.buffer.data(), length, stem, param.format, numbering,
                          false, 3),
        SaveBatchFrame(frame.info, frame.buffer.data(), length, stem, param.format, true, 3,
                       kQuickVerify),
    };
    // A failed save still names the file it was meant to write: the sequence save the counted
    // number 10, the batch save the frame index 3.
    const std::string expectedNames[] = {stem + "_000010." + param.format,
                                         stem + "_000003." + param.format};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(WriteStatus::Failed, results[i].status);
        EXPECT_EQ(expectedNames[i], results[i].fileName);
        EXPECT_NE(std::string::npos, results[i].message.find(expectedNames[i]))
            << results[i].message;
        EXPECT_NE(std::string::npos, results[i].message.find(param.reason)) << results[i].message;
    }
    std::vector<std::string> left;
    // The search goes into subfolders, so a file put into a newly made "missing" folder would be
    // found as well.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (entry.is_regular_file()) {
            left.push_back(entry.path().string());
        }
    }
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(left.empty()) << left.front();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveFailures,
    ::testing::Values(FailureCase{"MissingFolder", "missing", "png", 0, "No such file"},
                      FailureCase{"UnknownExtension", ".", "xyz", 0, "no image encoder"},
                      FailureCase{"ShortBuffer", ".", "png", 1, "needs"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SaveFailures, RefusesFramesThatAreNot24BitBottomUp) {
    ScratchDir dir;
    auto frame = testing::makeFrame(8, 8);
    // A negative biHeight marks rows stored from the top down. The buffer and its length stay
    // right for 8 by 8, so the header alone is the ground for refusal.
    frame.info.biHeight = -8;  // top-down
    const WriteResult r = SaveBatchFrame(frame.info, frame.buffer.data(), frame.buffer.size(),
                                         dir.file("t"), "png", false, 0);
    EXPECT_EQ(WriteStatus::Failed, r.status);
    EXPECT_TRUE(dir.entries().empty());
}

// Deep frames (16 bits per component) as batch runs write them from deep video: png and tiff keep
// every bit, verification compares all 16 of them, and a bitmap, which has no such depth, refuses
// the frame.
TEST(DeepFrames, PngAndTiffKeepSixteenBitsAndVerifyThem) {
    ScratchDir dir;
    // 33 wide: 198 bytes a row, padded to 200 in the frame.
    for (const auto& [width, height] : {std::pair{64, 48}, std::pair{33, 9}}) {
        const auto frame = testing::makeDeepFrame(width, height, width);
        // "TIF" covers both the short spelling and upper case.
        for (const char* format : {"png", "tiff", "TIF"}) {
            const WriteResult r =
                SaveBatchFrame(frame.info, frame.buffer.data(), frame.buffer.size(), dir.file("d"),
                               format, true, width, VerifyOptions{std::chrono::milliseconds(0), 1});
            ASSERT_TRUE(r.ok()) << format << ": " << r.message;
            // Without IMREAD_UNCHANGED, imread would reduce the picture to 8 bits per component
            // and the type check below would fail.
            const cv::Mat read = cv::imread(r.fileName, cv::IMREAD_UNCHANGED);
            ASSERT_EQ(CV_16UC3, read.type()) << r.fileName;
            ASSERT_EQ(cv::Size(width, height), read.size());
            const cv::Mat packed = read.isContinuous() ? read : read.clone();
            // upright counts 16-bit components while memcmp counts bytes, hence the factor 2: 33
            // by 9 pixels make 891 components and 1782 bytes.
            EXPECT_EQ(0, std::memcmp(packed.data, frame.upright.data(), frame.upright.size() * 2))
                << r.fileName << " is not the frame's 16-bit picture";

            // One component off in its low byte alone is a mismatch.
            auto changed = frame;
            changed.buffer[1] ^= 0x01;
            // The unchanged frame is checked first, so the refusal after it comes from the changed
            // component and not from an unreadable file.
            EXPECT_TRUE(ReadsBackEqual(r.fileName, frame.info, frame.buffer.data()));
            EXPECT_FALSE(ReadsBackEqual(r.fileName, changed.info, changed.buffer.data()))
                << r.fileName;
        }
    }
}

TEST(DeepFrames, ABitmapRefusesADeepFrame) {
    ScratchDir dir;
    const auto frame = testing::makeDeepFrame(16, 8);
    const WriteResult r = SaveBatchFrame(frame.info, frame.buffer.data(), frame.buffer.size(),
                                         dir.file("d"), "bmp", false, 0);
    EXPECT_EQ(WriteStatus::Failed, r.status);
    // The message must speak of the depth, which shows that the frame was refused for that and not
    // for some other failure.
    EXPECT_NE(std::string::npos, r.message.find("16-bit")) << r.message;
    EXPECT_TRUE(dir.entries().empty());
}

// The encoder pool writes deep frames as the reference save does, verified by its read-back.
TEST(DeepFrames, EncoderPoolWritesTheReferenceBytes) {
    // Pool and reference use the same stem and numbers, so they need separate folders to keep from
    // overwriting each other.
    ScratchDir pooled;
    ScratchDir single;
    const auto frame = testing::makeDeepFrame(31, 17, 3);
    {
        EncoderPoolOptions options;
        options.workers = 2;
        options.verify = VerifyOptions{std::chrono::milliseconds(1), 1};
        EncoderPool pool(options);
        // Atomic, so the count holds even if the handler runs on several threads at once.
        std::atomic<int> failed{0};
        pool.setFailedHandler([&](const WriteResult&) { ++failed; });
        for (const char* format : {"png", "tiff"}) {
            for (int i = 0; i < 3; ++i) {
                ImageFile file;
                file.fileName = SequenceFileName(pooled.file("d"), i, format);
                file.format = format;
                file.verify = true;
                ASSERT_TRUE(
                    pool.submit(file, frame.info, frame.buffer.data(), frame.buffer.size()).ok());
            }
        }
        // The counts below are read only after finish(), since submitted files may still be on
        // their way to disk until then.
        pool.finish();
        EXPECT_EQ(0, failed.load());
        // Two formats with three files each.
        EXPECT_EQ(6u, pool.stats().written);
    }
    for (const char* format : {"png", "tiff"}) {
        // The reference is saved without verification and the pooled files with it, so equal bytes
        // also show that verifying does not alter the file.
        const WriteResult r = SaveBatchFrame(frame.info, frame.buffer.data(), frame.buffer.size(),
                                             single.file("d"), format, false, 0);
        ASSERT_TRUE(r.ok()) << r.message;
        // One reference file is compared with all three pooled ones, as the same frame must give
        // the same bytes whatever the number in the name.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(testing::readFileBytes(r.fileName),
                      testing::readFileBytes(SequenceFileName(pooled.file("d"), i, format)))
                << format << " " << i;
        }
    }
}

// A disk that is full: every file is longer than the 64 bytes a file may grow to. Each writer,
// verified or not, reports the file and the system's reason, and leaves neither the file nor its
// temporary twin. Run in a child process, where the limit holds.
TEST(FullDisk, EveryWriterReportsTheReasonAndLeavesNothing) {
    ScratchDir dir;
    const auto frame = testing::makeFrame(64, 48);
    // A failed check inside the child would not count in this process. The child therefore only
    // writes one text line per outcome, and the parent does the checking below.
    const std::string report = kadrillo::test::reportFromLimitedChild(64, [&](std::ostream& out) {
        // Each line has four fields split by '|': writer, outcome, file name and message. The
        // parsing loop relies on this order.
        const auto line = [&](const char* writer, const WriteResult& r) {
            out << writer << '|' << (r.status == WriteStatus::Failed ? "failed" : "not failed")
                << '|' << r.fileName << '|' << r.message << '\n';
        };
        for (const char* format : {"bmp", "png"}) {
            line("batch, verified",
                 SaveBatchFrame(frame.info, frame.buffer.data(), frame.buffer.size(), dir.file("v"),
                                format, true, 1, kQuickVerify));
            line("batch", SaveBatchFrame(frame.info, frame.buffer.data(), frame.buffer.size(),
                                         dir.file("b"), format, false, 2));
            EncoderPoolOptions options;
            options.workers = 2;
            options.verify = kQuickVerify;
            EncoderPool pool(options);
            // Both handlers write to the same stream; the lock keeps their lines whole if they run
            // at the same time.
            std::mutex mutex;
            pool.setFailedHandler([&](const WriteResult& r) {
                std::lock_guard<std::mutex> lock(mutex);
                line("pool, verified", r);
            });
            // A file reported as written must fail the test. Its line ends in '|' with nothing
            // after it, which the parser splits into three fields, and the check for four stops
            // there.
            pool.setWrittenHandler([&](const ImageFile& f) {
                std::lock_guard<std::mutex> lock(mutex);
                out << "pool, verified|written|" << f.fileName << "|\n";
            });
            pool.submit({dir.file("p_000003.") + format, format, true}, frame.info,
                        frame.buffer.data(), frame.buffer.size());
            pool.finish();
        }
        // The folder is listed after all writers are done, so a file from any of them shows up as
        // a "left" line.
        for (const auto& name : dir.entries()) {
            out << "left|" << name << '\n';
        }
    });
    std::istringstream lines(report);
    int failures = 0;
    for (std::string text; std::getline(lines, text);) {
        SCOPED_TRACE(text);
        const auto fields = [&] {
            std::vector<std::string> f;
            std::istringstream in(text);
            for (std::string field; std::getline(in, field, '|');) {
                f.push_back(field);
            }
            return f;
        }();
        // A "left" line has only two fields. It is tested before the check for four, so that a
        // leftover file is reported as such.
        ASSERT_GE(fields.size(), 2u) << report;
        ASSERT_NE("left", fields[0]) << "a file is left behind";
        ASSERT_EQ(4u, fields.size());
        EXPECT_EQ("failed", fields[1]);
        EXPECT_NE(std::string::npos, fields[3].find(fields[2])) << "names the file";
        // Writing past a file size limit fails with EFBIG rather than the error of a disk that is
        // really full, so that is the text to look for.
        EXPECT_NE(std::string::npos, fields[3].find(std::strerror(EFBIG))) << "the reason";
        ++failures;
    }
    // Three writers for each of two formats make six. Without this count an empty report would
    // pass, since the loop would check nothing.
    EXPECT_EQ(6, failures) << report;
}

}  // namespace
}  // namespace kadrillo::outputs
