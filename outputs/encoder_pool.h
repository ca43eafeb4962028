#pragma once
// The encoder pool: numbered image files written by a bounded set of encoder threads, so that the
// streaming thread hands a frame over and goes on decoding while earlier frames are encoded,
// written and read back. What each file holds, and its name, are exactly what SaveBatchFrame and
// SaveSequenceFrame write (image_file.h does the work for all of them).
//
// Ownership: the document owns one pool. The pool owns its worker threads, its frame copies and
// the buffers they live in, which it reuses from frame to frame. Destroying the pool finishes
// everything it was given (finish()) and joins its threads.
//
// Threads:
// - submit(): one producer at a time (the streaming thread). It copies the frame into a free
//   buffer and returns. It waits only while the bound on frames in flight, or the byte budget,
//   is reached, until a worker gives a buffer or bytes back; it never waits for a read-back that
//   is not due.
// - workers (started by the first submit()): each takes a read-back that is due, or else the
//   oldest frame queued, each only once the bytes of its work fit in the budget (see Bytes), or
//   else sleeps until the next read-back is due, a frame arrives or bytes come back. A
//   frame is encoded and written under a temporary name that is renamed over the final name
//   when whole and on the disk. Written files wait in a batch, which one worker at a time
//   flushes (one flush of the file system for all their data), renames and makes durable (one
//   flush of each folder) once it holds kBatchFiles files, its oldest is kBatchAge old, or there
//   is nothing else to do; with verification a file is then set aside until `verify.wait` has
//   passed since its write. A file is reported written only once its data and its name are on
//   the disk. So while
//   files wait for their read-back, the workers encode others: the waits overlap.
// - a read-back of a format that keeps pixels exactly (KeepsPixelsExactly) compares the file's
//   bytes with the bytes encoded, once the pool has seen that format's encoder keep a frame
//   exactly (the first such file of each format is decoded in memory and compared with its
//   frame; a format that fails this is read back by decoding, like every other format). Equal
//   bytes then mean the file decodes to the frame, without decoding it again; a rewrite writes
//   the same bytes again.
// - the handlers are called on worker threads, never while the calling worker is writing a file,
//   one call at a time and in the order of submit(): a file is reported once every file given
//   before it is done, so the first failure reported is that of the earliest frame. Neither
//   handler may call submit() or finish(); abandon() is allowed.
// - finish() and stats() from any thread that is not a worker; abandon() from any thread.
//
// Memory: frames in flight (copied and not yet finished) are bounded: `framesPerWorker` per worker
// for frames that are queued or being encoded, plus, for verified files, a read-back window of at
// most `readBackBytes` (and `readBackFrames` frames), which lets decoding go on at full speed
// while files wait out their read-back delay. A file read back by its bytes keeps those bytes
// and no longer its frame (a bitmap's bytes are its frame); one read back by decoding keeps its
// frame. A buffer is allocated only while fewer than the bound exist (or when a frame outgrows
// it), so memory stays flat however long the run.
//
// Bytes: whatever the count allows, the pool holds at most `memoryBytes` (its budget) for frames
// in flight, 8-bit and 16-bit alike: the frame buffers (in use or free for the next frame), the
// encoded bytes a verified file keeps for its read-back, and what a worker needs while it works:
// the upright copy and the encoded bytes of a frame being encoded (two frames' worth, reserved
// before it starts; a bitmap needs neither), the picture a read-back decodes (one frame), and
// the judging of a format's first file (one frame, two for a bitmap). submit() waits for room,
// and so does a worker before it encodes or decodes: neither grows past the budget. So that a
// frame larger than the budget is still written, the producer may always take a buffer when
// nothing is in flight, and the worker of the oldest frame in flight may always go on (every
// frame before it is finished, so nothing else would make room for it): the pool holds at most
// the budget plus one frame's work. A worker keeps its upright
// copy between frames only for frames of at most kKeptScratchBytes (a 4K frame at 8 bits);
// those copies are the only bytes outside the budget.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "outputs/bitmap_headers.h"
#include "outputs/image_file.h"
#include "outputs/image_sequence.h"
#include "outputs/write_result.h"

namespace cv {
class Mat;
}

namespace kadrillo::outputs {

// One file to write from one frame.
struct ImageFile {
    std::string fileName;         // the final name
    std::string format;           // extension without the dot; picks the encoder
    bool verify = false;          // read back and write again until it matches (VerifyOptions)
    int kind = 0;                 // the owner's own mark, carried to the handler
    std::uint32_t series = 0;     // the owner's own number for a group of files, likewise
    std::int64_t frameIndex = 0;  // carried to the handler
    double sampleTime = 0;        // carried to the handler (seconds, as the graph gave it)
    // What the stream and the decoder said of the frame, carried to the handler for the manifest:
    // its own timestamp (none when the stream gives none) in the stream's time base (0/1 when it
    // does not say), its key flag and its picture type ('?' when the decoder does not say).
    std::optional<std::int64_t> pts{};
    int timeBaseNum = 0;
    int timeBaseDen = 1;
    bool key = false;
    char pictureType = '?';
    // The time a time list asked for, as the list wrote it, when the frame is there for one;
    // empty otherwise. Carried to the handler.
    std::string askedTime{};
    // Set by the pool once the file is written, for the handler: its size in bytes and the hash of
    // its bytes (ContentHash), computed as they were written.
    std::uint64_t bytes = 0;
    std::uint64_t contentHash = 0;
};

// The default byte budget of frames in flight: 1 GiB, or a quarter of the physical memory where
// that is less.
std::size_t DefaultMemoryBudget();

struct EncoderPoolOptions {
    unsigned workers = 0;          // 0: one per core
    std::size_t memoryBytes = 0;   // the byte budget of frames in flight; 0: DefaultMemoryBudget()
    unsigned framesPerWorker = 3;  // frames queued or being encoded, per worker
    std::size_t readBackBytes = std::size_t{192} << 20;  // window of verified files awaiting
    std::size_t readBackFrames = 256;                    // read-back: at most this much and many
    VerifyOptions verify;
    // Test hook: called by a worker before it encodes a frame (not before a rewrite).
    std::function<void(const ImageFile&)> beforeEncode;
    // Test hook: called by a worker after each write of a verified file that succeeded, once the
    // file is on the disk under its final name and before it is set aside for its read-back;
    // `writes` counts the writes so far.
    std::function<void(const ImageFile&, int writes)> afterVerifiedWrite;
};

struct EncoderPoolStats {
    std::size_t inFlight = 0;  // frames given to submit() and not yet finished
    std::size_t peakInFlight = 0;
    std::size_t bound = 0;                 // the bound in force for the last frame submitted
    std::size_t buffersAllocated = 0;      // frame buffers allocated (or grown) so far
    std::size_t peakAwaitingReadBack = 0;  // most files waiting for their read-back at once
    std::size_t written = 0;               // files finished ok
    std::size_t failed = 0;                // files failed or unverified
    std::size_t rewrites = 0;              // writes after a read-back that differed
    std::size_t readBacksDecoded = 0;      // read-backs that decoded the file (the others
                                           // compared its bytes)
    bool producerWaiting = false;          // submit() is waiting for a buffer right now
    std::size_t budget = 0;                // the byte budget in force
    std::size_t heldBytes = 0;             // bytes held for frames in flight right now
    std::size_t peakHeldBytes = 0;         // most bytes held at once
    // Shortest time seen between a file's write and its read-back (verified files only).
    std::chrono::steady_clock::duration shortestReadBackDelay = std::chrono::hours(1);
};

class EncoderPool {
  public:
    // Told of every file written (and verified), with everything it was given.
    using WrittenHandler = std::function<void(const ImageFile&)>;
    using FailedHandler = std::function<void(const WriteResult&)>;

    explicit EncoderPool(EncoderPoolOptions options = {});
    ~EncoderPool();  // finish(), then the threads end
    EncoderPool(const EncoderPool&) = delete;
    EncoderPool& operator=(const EncoderPool&) = delete;

    // Set before the first submit().
    void setWrittenHandler(WrittenHandler handler) { written_ = std::move(handler); }
    void setFailedHandler(FailedHandler handler) { failed_ = std::move(handler); }

    unsigned workers() const { return workerCount_; }

    // Copies the frame and queues its file. A frame that cannot be written as an image (see
    // FrameProblem) is refused at once, with the reason; so is every frame after abandon().
    // Ok means queued: the outcome comes later, through the handlers.
    WriteResult submit(ImageFile file, const BITMAPINFOHEADER& info, const std::uint8_t* buffer,
                       std::size_t length);

    // Waits until every frame submitted so far is finished: written (and verified) or failed,
    // and its handlers have returned.
    void finish();

    // Calls `then` once every frame submitted so far is finished: at once on the calling thread
    // when nothing is in flight, else on the worker that finishes the last of them (finish()
    // returns only after it). For a thread that must not wait, such as a window's. Calls still
    // waiting when abandon() drops the frames are dropped too.
    void whenIdle(std::function<void()> then);

    // Drops the frames not yet being written and the files awaiting their read-back, refuses
    // later frames, and waits until no file is being written, so that only whole files are left.
    // Used when a run ends on a failure.
    void abandon();

    EncoderPoolStats stats() const;

    // Frames up to this size keep a worker's upright copy from one frame to the next.
    static constexpr std::size_t kKeptScratchBytes = std::size_t{32} << 20;

  private:
    struct Buffer {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
    };
    struct Task {
        ImageFile file;
        BITMAPINFOHEADER info{};
        Buffer pixels;         // the frame; given back early once a file is read back by bytes
        EncodedImage encoded;  // the file's bytes as last encoded (a bitmap's point into `pixels`)
        bool byBytes = false;  // read back by comparing bytes with `encoded`
        std::size_t encodedBytes = 0;  // of `encoded.head`, counted in the held bytes
        std::uint64_t sequence = 0;
        int writes = 0;
        std::chrono::steady_clock::time_point writtenAt;
        // Written and closed under its temporary name, waiting for the batch's flush and rename.
        std::unique_ptr<PendingFile> pending;
    };
    enum class Outcome { Written, Failed, Dropped };

    void work();
    // Writes the task's file once more: the bytes kept when it is read back by bytes, else
    // encoded anew from its frame (a worker, no lock held).
    WriteResult writeOnce(Task& task, cv::Mat& scratch);
    // Whether the format's encoder keeps frames exactly: known from an earlier file, or judged
    // by decoding this task's freshly encoded bytes (a worker, no lock held).
    bool encoderKeepsPixels(const Task& task);
    // Whether the files written and not yet flushed are to be flushed now: enough of them, the
    // oldest waiting long enough, or nothing else to do. mutex_ held.
    bool batchDue() const;
    // Takes every file written and not yet flushed, flushes their file systems (one flush each),
    // renames each over its final name, flushes their folders (one flush each) and sends them on:
    // to their read-back, or to complete(). A worker, with `lock` (on mutex_) held on entry and
    // on return, given up meanwhile.
    void flushFolders(std::unique_lock<std::mutex>& lock);
    // A batch is flushed once it holds this many files, or its oldest is this old: one flush of
    // the file system costs about what one file's flush does, and the files are reported (and
    // journalled) this much later at most.
    static constexpr std::size_t kBatchFiles = 16;
    static constexpr std::chrono::milliseconds kBatchAge{200};
    // Ends a task: handlers, in-order delivery, the buffer back to the pool (no lock held).
    void complete(std::unique_ptr<Task> task, Outcome outcome, const WriteResult& result);
    void release(Buffer buffer);  // mutex_ held
    std::size_t boundFor(std::size_t frameBytes, bool verify) const;
    // A buffer of at least `frameBytes` for submit(): a free one, else a new one if the budget
    // has room or nothing is in flight; false when it has to wait. mutex_ held.
    bool takeBuffer(std::size_t frameBytes, Buffer& buffer);
    // The bytes a worker needs for its next write of `task` (encoding, judging the format), or
    // for its read-back by decoding. mutex_ held.
    std::size_t workBytes(const Task& task, bool readBack) const;
    // Whether a worker may take `task` now: the bytes of its work fit in the budget, or it is
    // the oldest frame in flight. mutex_ held.
    bool mayStart(const Task& task, bool readBack) const;
    void unreserve(std::size_t bytes);  // mutex_ held
    void bytesFreed();                  // wakes whoever waits for bytes; mutex_ held
    // Frees the task's encoded bytes and stops counting them. mutex_ held.
    void dropEncoded(Task& task);
    void hold(std::size_t bytes);  // mutex_ held

    const EncoderPoolOptions options_;
    const unsigned workerCount_;
    const std::size_t budget_;
    WrittenHandler written_;  // set before the first submit(), then read by workers
    FailedHandler failed_;    // likewise

    mutable std::mutex mutex_;
    std::condition_variable workReady_;   // workers: a frame queued, a read-back sooner, stop,
                                          // bytes freed, the oldest frame in flight finished
    std::condition_variable spaceFreed_;  // producer and reserve(): a buffer or bytes came back,
                                          // or abandon()
    std::condition_variable settled_;     // finish() and abandon(): fewer in flight or writing
    // Guarded by mutex_:
    std::deque<std::unique_ptr<Task>> queue_;  // frames to encode, oldest first
    std::multimap<std::chrono::steady_clock::time_point, std::unique_ptr<Task>> awaiting_;
    std::vector<Buffer> freeBuffers_;
    std::vector<std::thread> threads_;
    std::uint64_t nextSequence_ = 0;
    // Files written whole under their temporary names, waiting for the batch's flush and rename;
    // taken all at once by one worker.
    std::vector<std::unique_ptr<Task>> renamed_;
    bool flushingFolders_ = false;  // a worker is flushing folders right now
    std::size_t writing_ = 0;  // workers encoding, writing a file or flushing folders right now
    std::set<std::uint64_t> inFlightSequences_;    // of the frames in flight, oldest first
    std::vector<std::function<void()>> whenIdle_;  // called when nothing is left in flight
    bool closed_ = false;                          // abandon(): nothing more is taken
    bool stopping_ = false;                        // destruction: workers leave when idle
    // "format:bits" (lower-cased, the frame's bits a pixel): its encoder kept a frame exactly.
    std::map<std::string, bool> exactFormats_;
    EncoderPoolStats stats_;

    // In-order delivery to `written_`; guarded by deliveryMutex_ (taken without mutex_ held).
    std::mutex deliveryMutex_;
    // Files done and waiting for earlier ones: what the handlers hear of each (maybe nothing).
    struct Report {
        std::optional<ImageFile> written;
        std::optional<WriteResult> failed;
    };
    std::map<std::uint64_t, Report> delivered_;
    std::uint64_t nextDelivery_ = 0;
};

}  // namespace kadrillo::outputs
