#include "outputs/encoder_pool.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include <opencv2/core/mat.hpp>

#include "outputs/image_file.h"

namespace kadrillo::outputs {

namespace {

using Clock = std::chrono::steady_clock;

unsigned defaultWorkers(unsigned asked) {
    if (asked > 0) {
        return asked;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string lowered(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The frame's bytes as submit() copies them.
std::size_t frameBytesOf(const BITMAPINFOHEADER& info) {
    return static_cast<std::size_t>(RowStride(info.biWidth, info.biBitCount) * info.biHeight);
}

}  // namespace

std::size_t DefaultMemoryBudget() {
    constexpr std::size_t kGiB = std::size_t{1} << 30;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return kGiB;
    }
    const std::size_t quarter =
        static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(pageSize);
    return std::min(kGiB, quarter);
}

EncoderPool::EncoderPool(EncoderPoolOptions options)
    : options_(std::move(options)),
      workerCount_(defaultWorkers(options_.workers)),
      budget_(options_.memoryBytes > 0 ? options_.memoryBytes : DefaultMemoryBudget()) {
    stats_.budget = budget_;
}

EncoderPool::~EncoderPool() {
    finish();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    workReady_.notify_all();
    for (auto& t : threads) {
        t.join();
    }
}

std::size_t EncoderPool::boundFor(std::size_t frameBytes, bool verify) const {
    const std::size_t base =
        static_cast<std::size_t>(workerCount_) * std::max(1u, options_.framesPerWorker);
    if (!verify) {
        return base;
    }
    // Enough files to cover the read-back delay at full decoding speed, within the budget.
    std::size_t window = frameBytes > 0 ? options_.readBackBytes / frameBytes : base;
    window = std::min(window, options_.readBackFrames);
    return base + std::max(window, base);
}

WriteResult EncoderPool::submit(ImageFile file, const BITMAPINFOHEADER& info,
                                const std::uint8_t* buffer, std::size_t length) {
    if (auto problem = FrameProblem(info, buffer, length)) {
        return WriteResult::failure(file.fileName, *problem);
    }
    const std::size_t frameBytes = frameBytesOf(info);

    std::unique_lock<std::mutex> lock(mutex_);
    if (threads_.empty() && !closed_) {
        for (unsigned i = 0; i < workerCount_; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    }
    const std::size_t bound = boundFor(frameBytes, file.verify);
    stats_.bound = bound;
    auto task = std::make_unique<Task>();
    // Waits for a frame's place (the count) and its bytes (the budget), never growing past them.
    while (!closed_ && !(stats_.inFlight < bound && takeBuffer(frameBytes, task->pixels))) {
        stats_.producerWaiting = true;
        spaceFreed_.wait(lock);
    }
    stats_.producerWaiting = false;
    if (closed_) {
        release(std::move(task->pixels));
        return WriteResult::failure(file.fileName, "the image writers have been stopped");
    }
    task->sequence = nextSequence_++;
    inFlightSequences_.insert(task->sequence);
    ++stats_.inFlight;
    stats_.peakInFlight = std::max(stats_.peakInFlight, stats_.inFlight);
    lock.unlock();

    // The buffer is this call's alone until it is queued.
    std::memcpy(task->pixels.bytes.get(), buffer, frameBytes);
    task->info = info;
    task->file = std::move(file);
    WriteResult queued = WriteResult::success(task->file.fileName);

    lock.lock();
    if (closed_) {  // abandoned while the frame was copied
        release(std::move(task->pixels));
        inFlightSequences_.erase(task->sequence);
        --stats_.inFlight;
        settled_.notify_all();
        return WriteResult::failure(queued.fileName, "the image writers have been stopped");
    }
    queue_.push_back(std::move(task));
    lock.unlock();
    workReady_.notify_one();
    return queued;
}

bool EncoderPool::takeBuffer(std::size_t frameBytes, Buffer& buffer) {
    const auto fits = std::find_if(freeBuffers_.begin(), freeBuffers_.end(),
                                   [&](const Buffer& b) { return b.size >= frameBytes; });
    if (fits != freeBuffers_.end()) {
        buffer = std::move(*fits);
        freeBuffers_.erase(fits);
        return true;
    }
    // The free buffers are all too small for this frame: their bytes make room for it.
    for (Buffer& b : freeBuffers_) {
        stats_.heldBytes -= b.size;
    }
    if (!freeBuffers_.empty()) {
        freeBuffers_.clear();
        workReady_.notify_all();
    }
    if (stats_.heldBytes + frameBytes > budget_ && stats_.inFlight > 0) {
        return false;
    }
    buffer.bytes.reset(new std::uint8_t[frameBytes]);
    buffer.size = frameBytes;
    hold(frameBytes);
    ++stats_.buffersAllocated;
    return true;
}

void EncoderPool::hold(std::size_t bytes) {
    stats_.heldBytes += bytes;
    stats_.peakHeldBytes = std::max(stats_.peakHeldBytes, stats_.heldBytes);
}

std::size_t EncoderPool::workBytes(const Task& task, bool readBack) const {
    const std::size_t frame = frameBytesOf(task.info);
    if (readBack) {
        return task.byBytes ? 0 : frame;  // the picture decoded from the file
    }
    if (task.byBytes) {
        return 0;  // a rewrite of the bytes kept
    }
    const bool bitmap = lowered(task.file.format) == "bmp";
    std::size_t bytes = bitmap ? 0 : 2 * frame;  // the upright copy and the encoded bytes
    if (task.file.verify && task.writes == 0 && KeepsPixelsExactly(task.file.format) &&
        !exactFormats_.contains(lowered(task.file.format) + ":" +
                                std::to_string(task.info.biBitCount))) {
        bytes += bitmap ? 2 * frame : frame;  // judging: the file in one piece, its picture
    }
    return bytes;
}

bool EncoderPool::mayStart(const Task& task, bool readBack) const {
    const std::size_t bytes = workBytes(task, readBack);
    // The oldest frame in flight always goes on: every frame before it is finished, so nothing
    // else would make room for it. Its work is the only thing past the budget.
    return bytes == 0 || closed_ || stats_.heldBytes + bytes <= budget_ ||
           (!inFlightSequences_.empty() && *inFlightSequences_.begin() == task.sequence);
}

void EncoderPool::unreserve(std::size_t bytes) {
    if (bytes > 0) {
        stats_.heldBytes -= bytes;
        bytesFreed();
    }
}

void EncoderPool::bytesFreed() {
    spaceFreed_.notify_all();
    workReady_.notify_all();  // a worker may be waiting to start a frame
}

void EncoderPool::dropEncoded(Task& task) {
    std::vector<unsigned char>().swap(task.encoded.head);
    task.encoded.pixels = {};
    if (task.encodedBytes > 0) {
        stats_.heldBytes -= task.encodedBytes;
        task.encodedBytes = 0;
        bytesFreed();
    }
}

WriteResult EncoderPool::writeOnce(Task& task, cv::Mat& scratch) {
    if (!task.byBytes) {
        if (auto problem = EncodeFrame(task.info, task.pixels.bytes.get(), task.file.format,
                                       scratch, task.encoded)) {
            return WriteResult::failure(task.file.fileName, *problem);
        }
        if (task.file.verify && task.writes == 0 && KeepsPixelsExactly(task.file.format)) {
            task.byBytes = encoderKeepsPixels(task);
        }
    }
    WriteResult result = WriteEncodedUnflushed(task.file.fileName, task.encoded, task.pending);
    if (result.ok()) {
        task.file.bytes = task.pending->bytesWritten();
        task.file.contentHash = task.pending->contentHash();
    }
    return result;
}

bool EncoderPool::batchDue() const {
    // "Nothing else to do" includes a next frame that waits for bytes: the batch's frames may
    // be what it waits for.
    return !renamed_.empty() && !flushingFolders_ &&
           (renamed_.size() >= kBatchFiles || queue_.empty() || stopping_ || closed_ ||
            !mayStart(*queue_.front(), false) ||
            Clock::now() - renamed_.front()->writtenAt >= kBatchAge);
}

void EncoderPool::flushFolders(std::unique_lock<std::mutex>& lock) {
    std::vector<std::unique_ptr<Task>> batch;
    batch.swap(renamed_);
    flushingFolders_ = true;
    ++writing_;
    lock.unlock();
    // One flush of the file system covers the data of every file of the batch (written and
    // closed before it), then each is renamed, then one flush per folder covers the renames.
    std::map<std::string, std::optional<std::string>> systems;
    std::vector<std::optional<std::string>> problems(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Task& task = *batch[i];
        const std::string folder = std::filesystem::path(task.file.fileName).parent_path().string();
        auto found = systems.find(folder);
        if (found == systems.end()) {
            found = systems.emplace(folder, FlushFileSystemOf(task.file.fileName)).first;
        }
        if (found->second) {
            problems[i] = found->second;
        } else if (!task.pending->commit(FolderFlush::ByCaller, DataFlush::ByCaller)) {
            problems[i] = task.pending->error();
        }
        task.pending.reset();  // a file not renamed is removed
    }
    std::map<std::string, std::optional<std::string>> folders;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (problems[i]) {
            continue;
        }
        const std::string folder =
            std::filesystem::path(batch[i]->file.fileName).parent_path().string();
        auto found = folders.find(folder);
        if (found == folders.end()) {
            found = folders.emplace(folder, FlushFolderOf(batch[i]->file.fileName)).first;
        }
        problems[i] = found->second;
        if (!problems[i] && batch[i]->file.verify && options_.afterVerifiedWrite) {
            options_.afterVerifiedWrite(batch[i]->file, batch[i]->writes);
        }
    }
    lock.lock();
    flushingFolders_ = false;
    --writing_;
    settled_.notify_all();
    if (!renamed_.empty()) {
        workReady_.notify_one();  // renamed during this flush: the next batch
    }
    std::vector<std::pair<std::unique_ptr<Task>, std::optional<std::string>>> done;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        std::unique_ptr<Task>& task = batch[i];
        if (!problems[i] && task->file.verify && !closed_) {
            if (task->byBytes && task->encoded.pixels.empty()) {
                // Its bytes are all a read-back and a rewrite need: the frame goes back.
                release(std::move(task->pixels));
                task->pixels = {};
            }
            const auto due = task->writtenAt + options_.verify.wait;
            awaiting_.emplace(due, std::move(task));
            stats_.peakAwaitingReadBack = std::max(stats_.peakAwaitingReadBack, awaiting_.size());
            workReady_.notify_one();  // an idle worker now has a read-back to wait for
            continue;
        }
        done.emplace_back(std::move(task), std::move(problems[i]));
    }
    lock.unlock();
    for (auto& [task, problem] : done) {
        const Outcome outcome = problem             ? Outcome::Failed
                                : task->file.verify ? Outcome::Dropped  // abandoned meanwhile
                                                    : Outcome::Written;
        const WriteResult result = problem ? WriteResult::failure(task->file.fileName, *problem)
                                           : WriteResult::success(task->file.fileName);
        complete(std::move(task), outcome, result);
    }
    lock.lock();
}

bool EncoderPool::encoderKeepsPixels(const Task& task) {
    // 16-bit files are judged apart.
    const std::string format =
        lowered(task.file.format) + ":" + std::to_string(task.info.biBitCount);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto known = exactFormats_.find(format); known != exactFormats_.end()) {
            return known->second;
        }
    }
    // Two workers may both judge the first files of a format; they come to the same answer.
    const bool exact = DecodesToFrame(task.encoded, task.info, task.pixels.bytes.get());
    std::lock_guard<std::mutex> lock(mutex_);
    exactFormats_.emplace(format, exact);
    return exact;
}

void EncoderPool::work() {
    cv::Mat scratch;  // this worker's upright copy, kept between frames
    const int attempts = std::max(1, options_.verify.attempts);
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        std::unique_ptr<Task> task;
        bool readBack = false;
        // A frame is taken only once the bytes its work needs fit in the budget (mayStart), so
        // that a worker never waits with a frame in hand: it flushes, reads back or sleeps.
        const bool readBackDue = !awaiting_.empty() && awaiting_.begin()->first <= Clock::now();
        if (readBackDue && mayStart(*awaiting_.begin()->second, true)) {
            task = std::move(awaiting_.begin()->second);
            awaiting_.erase(awaiting_.begin());
            readBack = true;
        } else if (batchDue()) {
            flushFolders(lock);
            continue;
        } else if (!queue_.empty() && mayStart(*queue_.front(), false)) {
            task = std::move(queue_.front());
            queue_.pop_front();
        } else if (stopping_ && queue_.empty()) {
            return;
        } else if (!awaiting_.empty() && !readBackDue) {
            const auto due = awaiting_.begin()->first;  // a copy: the entry may go meanwhile
            workReady_.wait_until(lock, due);
            continue;
        } else {
            workReady_.wait(lock);  // a frame, bytes freed, or an older frame finished
            continue;
        }
        std::size_t reserved = workBytes(*task, readBack);
        hold(reserved);

        if (readBack) {
            lock.unlock();
            const bool same = task->byBytes ? FileHoldsBytes(task->file.fileName, task->encoded)
                                            : ReadsBackEqual(task->file.fileName, task->info,
                                                             task->pixels.bytes.get());
            const auto delay = Clock::now() - task->writtenAt;
            lock.lock();
            unreserve(reserved);
            reserved = 0;
            stats_.shortestReadBackDelay = std::min(stats_.shortestReadBackDelay, delay);
            if (!task->byBytes) {
                ++stats_.readBacksDecoded;
            }
            if (same || task->writes >= attempts || closed_) {
                const Outcome outcome = same      ? Outcome::Written
                                        : closed_ ? Outcome::Dropped
                                                  : Outcome::Failed;
                const WriteResult result =
                    same ? WriteResult::success(task->file.fileName)
                         : UnverifiedResult(task->file.fileName, task->writes);
                lock.unlock();
                complete(std::move(task), outcome, result);
                lock.lock();
                continue;
            }
            // A mismatch: the file is written again below.
            ++stats_.rewrites;
        }

        ++writing_;
        lock.unlock();
        if (!readBack && options_.beforeEncode) {
            options_.beforeEncode(task->file);
        }
        lock.lock();
        if (readBack) {
            // A rewrite after a read-back that differed: its encoding goes on at once (it is
            // rare, and its frame is held already).
            reserved = workBytes(*task, false);
            hold(reserved);
        }
        lock.unlock();
        WriteResult result = writeOnce(*task, scratch);
        if (scratch.total() * scratch.elemSize() > kKeptScratchBytes) {
            scratch.release();  // a large frame's copy is the budget's, for its encoding only
        }
        ++task->writes;
        lock.lock();
        // The encoded bytes stay only where a read-back compares them; they are counted then.
        stats_.heldBytes -= task->encodedBytes;
        task->encodedBytes = 0;
        unreserve(reserved);
        if (task->file.verify && task->byBytes && result.ok()) {
            task->encodedBytes = task->encoded.head.capacity();
            hold(task->encodedBytes);
        } else {
            // A rewrite of a file read back by decoding encodes its frame anew.
            std::vector<unsigned char>().swap(task->encoded.head);
            task->encoded.pixels = {};
        }
        if (result.ok() && closed_ && !task->file.verify) {
            // Abandoned while it was written: the file in flight is finished here, on its own
            // (still counted as being written), so that only whole files are left.
            lock.unlock();
            if (!task->pending->commit()) {
                result = WriteResult::failure(task->file.fileName, task->pending->error());
            }
            task->pending.reset();
            lock.lock();
            --writing_;
            settled_.notify_all();
            lock.unlock();
            complete(std::move(task), result.ok() ? Outcome::Written : Outcome::Failed, result);
            lock.lock();
            continue;
        }
        if (!result.ok() || closed_) {
            // Failed, or a verified file abandoned meanwhile: its temporary file goes while it
            // still counts as being written, so that abandon() returns only once it is gone (the
            // process may end right after, on a second signal).
            lock.unlock();
            task->pending.reset();
            lock.lock();
        }
        --writing_;
        settled_.notify_all();
        if (result.ok() && !closed_) {
            // Whole under its temporary name; renamed, then reported (or read back), once its
            // batch is flushed.
            task->writtenAt = Clock::now();
            renamed_.push_back(std::move(task));
            continue;
        }
        // A verified file abandoned meanwhile is dropped with its temporary name.
        const Outcome outcome = !result.ok() ? Outcome::Failed : Outcome::Dropped;
        lock.unlock();
        complete(std::move(task), outcome, result);
        lock.lock();
    }
}

void EncoderPool::complete(std::unique_ptr<Task> task, Outcome outcome, const WriteResult& result) {
    {
        std::lock_guard<std::mutex> delivery(deliveryMutex_);
        Report report;
        if (outcome == Outcome::Written) {
            report.written = std::move(task->file);
        } else if (outcome == Outcome::Failed) {
            report.failed = result;
        }
        delivered_.emplace(task->sequence, std::move(report));
        while (!delivered_.empty() && delivered_.begin()->first == nextDelivery_) {
            auto node = delivered_.extract(delivered_.begin());
            if (node.mapped().failed && failed_) {
                failed_(*node.mapped().failed);
            }
            if (node.mapped().written && written_) {
                written_(*node.mapped().written);
            }
            ++nextDelivery_;
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (outcome == Outcome::Written) {
        ++stats_.written;
    } else if (outcome == Outcome::Failed) {
        ++stats_.failed;
    }
    dropEncoded(*task);
    release(std::move(task->pixels));
    inFlightSequences_.erase(task->sequence);
    workReady_.notify_all();  // the oldest frame in flight may have changed
    // The last frame in flight: its count stays until the idle calls have returned.
    while (stats_.inFlight == 1 && !whenIdle_.empty()) {
        auto calls = std::move(whenIdle_);
        whenIdle_.clear();
        lock.unlock();
        for (auto& call : calls) {
            call();
        }
        lock.lock();
    }
    --stats_.inFlight;
    spaceFreed_.notify_all();  // the producer, and workers waiting for bytes
    settled_.notify_all();
}

void EncoderPool::whenIdle(std::function<void()> then) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stats_.inFlight > 0) {
            whenIdle_.push_back(std::move(then));
            return;
        }
    }
    then();
}

void EncoderPool::release(Buffer buffer) {
    if (buffer.bytes) {
        freeBuffers_.push_back(std::move(buffer));
        spaceFreed_.notify_all();  // the producer may be waiting for this very buffer
    }
}

void EncoderPool::finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    settled_.wait(lock, [&] { return stats_.inFlight == 0; });
}

void EncoderPool::abandon() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    const std::size_t dropped = queue_.size() + awaiting_.size() + renamed_.size();
    for (auto& task : queue_) {
        release(std::move(task->pixels));
        inFlightSequences_.erase(task->sequence);
    }
    for (auto& task : renamed_) {
        inFlightSequences_.erase(task->sequence);
        dropEncoded(*task);
        release(std::move(task->pixels));  // whole files, never reported
    }
    renamed_.clear();
    for (auto& [due, task] : awaiting_) {
        inFlightSequences_.erase(task->sequence);
        dropEncoded(*task);
        release(std::move(task->pixels));
    }
    queue_.clear();
    awaiting_.clear();
    stats_.inFlight -= dropped;
    spaceFreed_.notify_all();
    workReady_.notify_all();
    settled_.notify_all();
    settled_.wait(lock, [&] { return writing_ == 0; });
}

EncoderPoolStats EncoderPool::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

}  // namespace kadrillo::outputs
