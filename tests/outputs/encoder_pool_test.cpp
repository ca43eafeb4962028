// The encoder pool: the same files as one-by-one saves whatever the number of workers, handlers
// in the order of the frames, the bound on frames in flight, overlapped read-backs, failures and
// abandoning. Waits are on conditions with generous deadlines, never on sleeps.

#include "outputs/encoder_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numeric>
#include <thread>

#include "output_test_support.h"

namespace kadrillo::outputs {
namespace {

using testing::ScratchDir;
using testing::SyntheticFrame;

constexpr auto kDeadline = std::chrono::seconds(60);

std::vector<char> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits (polling the pool's own figures) until `ready` holds; false after the deadline.
template <typename Ready>
bool waitFor(Ready ready) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// A gate that workers wait at (through the pool's test hook) until the test opens it.
class Gate {
  public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    bool waitForArrivals(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return waiting_ >= count; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

ImageFile fileFor(const ScratchDir& dir, const std::string& stem, int index,
                  const std::string& format, bool verify) {
    ImageFile f;
    f.fileName = SequenceFileName(dir.file(stem), index, format);
    f.format = format;
    f.verify = verify;
    f.frameIndex = index;
    f.sampleTime = index / 25.0;
    return f;
}

struct SameFilesCase {
    const char* name;
    const char* format;
    unsigned workers;
    bool verify;
};

class SameFiles : public ::testing::TestWithParam<SameFilesCase> {};

// Every file equals, byte for byte, the one SaveBatchFrame writes for the same frame, and the
// written handler hears of the frames in the order they were given.
TEST_P(SameFiles, AsOneByOneAndReportedInOrder) {
    const SameFilesCase c = GetParam();
    ScratchDir dir;
    std::vector<SyntheticFrame> frames;
    for (int i = 0; i < 16; ++i) {
        frames.push_back(testing::makeFrame(61 + i % 3, 37, i));  // sizes change on the way
    }
    std::vector<std::int64_t> told;
    {
        EncoderPoolOptions options;
        options.workers = c.workers;
        options.verify.wait = std::chrono::milliseconds(20);
        EncoderPool pool(options);
        pool.setWrittenHandler([&](const ImageFile& f) { told.push_back(f.frameIndex); });
        pool.setFailedHandler([](const WriteResult& r) { ADD_FAILURE() << r.message; });
        for (int i = 0; i < 16; ++i) {
            const WriteResult r =
                pool.submit(fileFor(dir, "pool", i, c.format, c.verify), frames[i].info,
                            frames[i].buffer.data(), frames[i].buffer.size());
            ASSERT_TRUE(r.ok()) << r.message;
        }
        pool.finish();
        EXPECT_EQ(16u, pool.stats().written);
    }
    std::vector<std::int64_t> inOrder(16);
    std::iota(inOrder.begin(), inOrder.end(), 0);
    EXPECT_EQ(inOrder, told);
    for (int i = 0; i < 16; ++i) {
        const WriteResult ref =
            SaveBatchFrame(frames[i].info, frames[i].buffer.data(), frames[i].buffer.size(),
                           dir.file("ref"), c.format, false, i);
        ASSERT_TRUE(ref.ok()) << ref.message;
        const std::string ours = SequenceFileName(dir.file("pool"), i, c.format);
        EXPECT_EQ(bytesOf(ref.fileName), bytesOf(ours)) << ours;
    }
    EXPECT_EQ(32u, dir.entries().size()) << "no temporary file is left";
}

INSTANTIATE_TEST_SUITE_P(Table, SameFiles,
                         ::testing::Values(SameFilesCase{"bmp_one", "bmp", 1, false},
                                           SameFilesCase{"bmp_four", "bmp", 4, false},
                                           SameFilesCase{"png_three", "png", 3, false},
                                           SameFilesCase{"png_three_verified", "png", 3, true},
                                           SameFilesCase{"tiff_two_verified", "tiff", 2, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// While the workers are held, the producer is stopped at the bound; the frames all get written
// afterwards, and no more buffers than the bound are ever allocated.
TEST(EncoderPoolBound, FramesInFlightStayWithinTheBound) {
    ScratchDir dir;
    const auto frame = testing::makeFrame(40, 30);
    Gate gate;
    EncoderPoolOptions options;
    options.workers = 2;
    options.framesPerWorker = 3;
    options.beforeEncode = [&](const ImageFile&) { gate.pass(); };
    EncoderPool pool(options);
    constexpr int kFrames = 120;
    std::atomic<int> submitted{0};
    std::thread producer([&] {
        for (int i = 0; i < kFrames; ++i) {
            const WriteResult r = pool.submit(fileFor(dir, "b", i, "bmp", false), frame.info,
                                              frame.buffer.data(), frame.buffer.size());
            EXPECT_TRUE(r.ok()) << r.message;
            submitted.fetch_add(1);
        }
    });
    ASSERT_TRUE(waitFor([&] { return pool.stats().producerWaiting || submitted == kFrames; }));
    const EncoderPoolStats held = pool.stats();
    EXPECT_TRUE(held.producerWaiting) << "the producer went on past the bound";
    EXPECT_EQ(6u, held.bound);
    EXPECT_EQ(6u, held.inFlight);
    EXPECT_EQ(6, submitted.load());
    gate.open();
    producer.join();
    pool.finish();
    const EncoderPoolStats done = pool.stats();
    EXPECT_LE(done.peakInFlight, 6u);
    EXPECT_LE(done.buffersAllocated, 6u);
    EXPECT_EQ(static_cast<std::size_t>(kFrames), done.written);
    EXPECT_EQ(static_cast<std::size_t>(kFrames), dir.entries().size());
}

// The byte budget: while the workers are held before they encode, the producer stops once the
// frames in flight fill the budget (one frame when a frame alone outgrows it), whatever the count
// would allow; afterwards every frame is written and the bytes held never passed the budget plus
// what one worker needs for one frame (nothing more for a bitmap; its upright copy and encoded
// bytes for a png; those and the judging of the format's first file for a verified tiff).
struct BudgetCase {
    const char* name;
    const char* format;
    bool verify;
    double budgetFrames;     // the budget, in frames
    std::size_t admitted;    // frames in flight while the workers are held (at most, where a
                             // worker holds bytes for its work)
    std::size_t workFrames;  // what one worker may hold past the budget, in frames
};

class ByteBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(ByteBudget, ProducerWaitsRatherThanGrowing) {
    const BudgetCase c = GetParam();
    ScratchDir dir;
    const auto frame = testing::makeFrame(40, 30);
    const std::size_t frameBytes = frame.buffer.size();
    Gate gate;
    EncoderPoolOptions options;
    options.workers = 2;
    options.framesPerWorker = 3;  // a count bound of 6 (more with verification): not the limit
    options.memoryBytes =
        static_cast<std::size_t>(c.budgetFrames * static_cast<double>(frameBytes));
    options.verify.wait = std::chrono::milliseconds(1);
    options.beforeEncode = [&](const ImageFile&) { gate.pass(); };
    EncoderPool pool(options);
    constexpr int kFrames = 40;
    std::atomic<int> submitted{0};
    std::thread producer([&] {
        for (int i = 0; i < kFrames; ++i) {
            const WriteResult r = pool.submit(fileFor(dir, "m", i, c.format, c.verify), frame.info,
                                              frame.buffer.data(), frame.buffer.size());
            EXPECT_TRUE(r.ok()) << r.message;
            submitted.fetch_add(1);
        }
    });
    ASSERT_TRUE(waitFor([&] { return pool.stats().producerWaiting || submitted == kFrames; }));
    const EncoderPoolStats held = pool.stats();
    EXPECT_TRUE(held.producerWaiting) << "the producer went on past the budget";
    EXPECT_EQ(options.memoryBytes, held.budget);
    const std::size_t ceiling =
        std::max(options.memoryBytes, frameBytes) + c.workFrames * frameBytes;
    if (c.workFrames == 0) {
        EXPECT_EQ(c.admitted, held.inFlight);
        EXPECT_EQ(c.admitted * frameBytes, held.heldBytes);
    } else {
        // A worker takes a frame with the bytes of its work (before the gate), and those may
        // keep the producer from the budget's last frames.
        EXPECT_LE(held.inFlight, c.admitted);
        EXPECT_GE(held.inFlight, 1u);
        EXPECT_LE(held.heldBytes, ceiling);
    }
    EXPECT_EQ(static_cast<int>(held.inFlight), submitted.load());
    EXPECT_GT(held.bound, c.admitted) << "the count alone would have let more in";
    gate.open();
    producer.join();
    pool.finish();
    const EncoderPoolStats done = pool.stats();
    EXPECT_EQ(static_cast<std::size_t>(kFrames), done.written);
    EXPECT_EQ(0u, done.failed);
    EXPECT_LE(done.peakHeldBytes, ceiling);
    if (!c.verify) {
        // (A verified file read back by its bytes gives its frame back: more of them may wait.)
        EXPECT_LE(done.peakInFlight, c.admitted);
    }
    EXPECT_EQ(static_cast<std::size_t>(kFrames), dir.entries().size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ByteBudget,
    ::testing::Values(BudgetCase{"bmp_two_and_a_half_frames", "bmp", false, 2.5, 2, 0},
                      BudgetCase{"bmp_frame_larger_than_the_budget", "bmp", false, 0.3, 1, 0},
                      BudgetCase{"png_three_frames", "png", false, 3.2, 3, 2},
                      BudgetCase{"tiff_verified_four_frames", "tiff", true, 4.0, 4, 3},
                      BudgetCase{"bmp_verified_one_frame", "bmp", true, 1.0, 1, 2}),
    [](const auto& p) { return std::string(p.param.name); });

// Verified files wait for their read-back together, and none is read back early.
TEST(EncoderPoolVerify, ReadBacksOverlapAndWaitTheirDelay) {
    ScratchDir dir;
    EncoderPoolOptions options;
    options.workers = 1;
    options.verify.wait = std::chrono::milliseconds(1000);
    EncoderPool pool(options);
    for (int i = 0; i < 6; ++i) {
        const auto frame = testing::makeFrame(24, 16, i);
        ASSERT_TRUE(pool.submit(fileFor(dir, "v", i, "png", true), frame.info, frame.buffer.data(),
                                frame.buffer.size())
                        .ok());
    }
    pool.finish();
    const EncoderPoolStats s = pool.stats();
    EXPECT_EQ(6u, s.written);
    EXPECT_GE(s.peakAwaitingReadBack, 2u) << "each file waited alone";
    EXPECT_GE(s.shortestReadBackDelay, options.verify.wait);
}

// A verified file that is changed on disk before its read-back (here: replaced by a valid image
// of another frame, of the same size) is noticed and written again, and ends holding its own
// frame, byte for byte as a one-by-one save writes it. Formats that keep pixels exactly are read
// back by comparing bytes, without decoding the file; jpg never verifies and is decoded.
struct ChangedCase {
    const char* format;
    bool readBackByBytes;
};

class ChangedBeforeReadBack : public ::testing::TestWithParam<ChangedCase> {};

TEST_P(ChangedBeforeReadBack, IsWrittenAgain) {
    const ChangedCase c = GetParam();
    ScratchDir dir;
    const auto mine = testing::makeFrame(45, 29, 1);
    const auto other = testing::makeFrame(45, 29, 2);
    const WriteResult impostor =
        SaveBatchFrame(other.info, other.buffer.data(), other.buffer.size(), dir.file("other"),
                       c.format, false, 0);
    ASSERT_TRUE(impostor.ok()) << impostor.message;
    const std::string target = SequenceFileName(dir.file("v"), 3, c.format);

    EncoderPoolOptions options;
    options.workers = 2;
    options.verify.wait = std::chrono::milliseconds(1);
    std::atomic<int> replaced{0};
    options.afterVerifiedWrite = [&](const ImageFile& f, int writes) {
        if (f.fileName == target && writes == 1) {
            std::filesystem::copy_file(impostor.fileName, target,
                                       std::filesystem::copy_options::overwrite_existing);
            replaced.fetch_add(1);
        }
    };
    std::vector<std::string> failures;
    EncoderPoolStats s;
    {
        EncoderPool pool(options);
        pool.setFailedHandler([&](const WriteResult& r) { failures.push_back(r.message); });
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(pool.submit(fileFor(dir, "v", i, c.format, true), mine.info,
                                    mine.buffer.data(), mine.buffer.size())
                            .ok());
        }
        pool.finish();
        s = pool.stats();
    }
    ASSERT_EQ(1, replaced.load());
    if (!c.readBackByBytes) {  // a lossy format: every file fails, the changed one too
        EXPECT_EQ(6u, failures.size());
        EXPECT_EQ(6u * 3, s.readBacksDecoded);
        return;
    }
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(6u, s.written);
    EXPECT_EQ(1u, s.rewrites);
    EXPECT_EQ(0u, s.readBacksDecoded) << "a lossless file was decoded to be checked";
    const WriteResult ref = SaveBatchFrame(mine.info, mine.buffer.data(), mine.buffer.size(),
                                           dir.file("ref"), c.format, false, 3);
    ASSERT_TRUE(ref.ok()) << ref.message;
    EXPECT_EQ(bytesOf(ref.fileName), bytesOf(target));
    EXPECT_NE(bytesOf(impostor.fileName), bytesOf(target));
}

INSTANTIATE_TEST_SUITE_P(Table, ChangedBeforeReadBack,
                         ::testing::Values(ChangedCase{"png", true}, ChangedCase{"bmp", true},
                                           ChangedCase{"TIFF", true}, ChangedCase{"jpg", false}),
                         [](const auto& p) { return std::string(p.param.format); });

// A file that never reads back equal is reported after three writes and stays whole; the files
// after it are still written; a missing folder is reported by name; failures are reported in the
// order of the frames (the missing folder fails at once, the lossy file only after three writes);
// a short frame is refused at once.
TEST(EncoderPoolFailures, AreReportedAndDoNotHoldBackOthers) {
    ScratchDir dir;
    EncoderPoolOptions options;
    options.workers = 2;
    options.verify.wait = std::chrono::milliseconds(1);
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::int64_t> told;
    {
        EncoderPool pool(options);
        pool.setFailedHandler([&](const WriteResult& r) {
            std::lock_guard<std::mutex> lock(mutex);
            failures.push_back(r.message);
        });
        pool.setWrittenHandler([&](const ImageFile& f) { told.push_back(f.frameIndex); });
        const auto frame = testing::makeFrame(33, 17, 3);
        const auto submit = [&](ImageFile f) {
            return pool.submit(std::move(f), frame.info, frame.buffer.data(), frame.buffer.size());
        };
        EXPECT_TRUE(submit(fileFor(dir, "f", 0, "bmp", true)).ok());
        EXPECT_TRUE(submit(fileFor(dir, "f", 1, "jpg", true)).ok());
        ImageFile lost = fileFor(dir, "f", 2, "png", false);
        lost.fileName = dir.file("missing/f_000002.png");
        EXPECT_TRUE(submit(lost).ok());
        EXPECT_TRUE(submit(fileFor(dir, "f", 3, "png", true)).ok());
        const WriteResult shortFrame = pool.submit(fileFor(dir, "f", 4, "png", false), frame.info,
                                                   frame.buffer.data(), frame.buffer.size() - 1);
        EXPECT_EQ(WriteStatus::Failed, shortFrame.status);
        EXPECT_NE(std::string::npos, shortFrame.message.find("needs")) << shortFrame.message;
        pool.finish();
        EXPECT_EQ(2u, pool.stats().failed);
    }
    ASSERT_EQ(2u, failures.size()) << "in the order of the frames, whichever failed first";
    EXPECT_NE(std::string::npos, failures[0].find("f_000001.jpg' did not read back equal to the "
                                                  "frame after 3 writes"))
        << failures[0];
    EXPECT_NE(std::string::npos, failures[1].find("missing/f_000002.png")) << failures[1];
    EXPECT_EQ((std::vector<std::int64_t>{0, 3}), told);
    auto names = dir.entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"f_000000.bmp", "f_000001.jpg", "f_000003.png"}), names);
}

// whenIdle() calls back once the files given so far are written, not before; on an idle pool at
// once, on the calling thread.
TEST(EncoderPoolIdle, CallsBackOnceTheFilesAreWritten) {
    ScratchDir dir;
    const auto frame = testing::makeFrame(20, 10);
    Gate gate;
    EncoderPoolOptions options;
    options.workers = 2;
    options.beforeEncode = [&](const ImageFile&) { gate.pass(); };
    EncoderPool pool(options);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.submit(fileFor(dir, "i", i, "bmp", false), frame.info, frame.buffer.data(),
                                frame.buffer.size())
                        .ok());
    }
    std::atomic<int> calls{0};
    std::atomic<std::size_t> filesSeen{0};
    pool.whenIdle([&] {
        filesSeen = dir.entries().size();
        ++calls;
    });
    ASSERT_TRUE(gate.waitForArrivals(2));
    EXPECT_EQ(0, calls.load()) << "called while both files were held";
    gate.open();
    pool.finish();
    EXPECT_EQ(1, calls.load());
    EXPECT_EQ(2u, filesSeen.load());
    const auto caller = std::this_thread::get_id();
    std::thread::id calledOn;
    pool.whenIdle([&] { calledOn = std::this_thread::get_id(); });
    EXPECT_EQ(caller, calledOn);
}

// abandon() drops what is queued, waits for the file being written, and refuses more frames.
TEST(EncoderPoolAbandon, LeavesOnlyWholeFiles) {
    ScratchDir dir;
    const auto frame = testing::makeFrame(20, 10);
    Gate gate;
    EncoderPoolOptions options;
    options.workers = 1;
    options.beforeEncode = [&](const ImageFile&) { gate.pass(); };
    EncoderPool pool(options);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.submit(fileFor(dir, "a", i, "png", false), frame.info, frame.buffer.data(),
                                frame.buffer.size())
                        .ok());
    }
    ASSERT_TRUE(gate.waitForArrivals(1));  // frame 0 is being written
    std::thread abandoning([&] { pool.abandon(); });
    ASSERT_TRUE(waitFor([&] { return pool.stats().inFlight == 1; })) << "queued frames dropped";
    gate.open();
    abandoning.join();
    EXPECT_EQ(WriteStatus::Failed, pool.submit(fileFor(dir, "a", 3, "png", false), frame.info,
                                               frame.buffer.data(), frame.buffer.size())
                                       .status);
    pool.finish();
    EXPECT_EQ(std::vector<std::string>{"a_000000.png"}, dir.entries());
}

}  // namespace
}  // namespace kadrillo::outputs
