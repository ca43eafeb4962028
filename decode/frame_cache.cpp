/*
 * Keeps copies of decoded frames by frame number within a byte budget, giving up those farthest
 * from a centre frame first. offer() takes the picture's shape from the decoded frame, has
 * planEviction() choose what must go, evicts it, and copies the picture into a buffer from
 * blankFrame(). Evicted buffers of the current shape pass to a spare list, which warm() also fills
 * ahead of need, so later copies reuse mapped memory. bytes_ counts held frames only, so budget
 * checks add spareBytes() to it. Nothing here takes a lock, so calls on one cache must not
 * overlap.
 */
#include "decode/frame_cache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
}

namespace kadrillo::decode {
namespace {

constexpr int kAlign = 64;  // row alignment of the copies, enough for any SIMD path
// What an entry takes besides its buffer: its AVFrame, the buffer's references, the map's node,
// with the allocator's alignment and the holes that frames evicted leave in the heap. Measured at
// 1.6 to 2.4 KB an entry (anonymous resident memory over some thousands of 64x32 frames kept and
// evicted); a page is counted.
constexpr std::int64_t kBookkeeping = 4096;

std::int64_t pageSize() {
    static const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? size : 4096;
}

// A buffer of its own pages, `size` a whole number of them: the memory it takes is exactly its
// size (a heap allocation would take a header and a partial page more, unaccounted).
void unmapBuffer(void* opaque, std::uint8_t* data) {
    // The opaque pointer is not an address: it carries the mapping's length, which munmap() needs
    // and a plain buffer callback is not given.
    munmap(data, static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(opaque)));
}

AVBufferRef* mapBuffer(std::int64_t size) {
    void* pages = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        return nullptr;
    }
    AVBufferRef* buffer = av_buffer_create(
        static_cast<std::uint8_t*>(pages), static_cast<std::size_t>(size), unmapBuffer,
        reinterpret_cast<void*>(static_cast<std::uintptr_t>(size)), 0);
    if (!buffer) {
        // av_buffer_create() takes ownership only when it succeeds, so on failure the pages are
        // still ours to unmap.
        munmap(pages, static_cast<std::size_t>(size));
    }
    return buffer;
}

std::int64_t distance(std::int64_t frame, std::int64_t centre) {
    return frame > centre ? frame - centre : centre - frame;
}

// Farther from `centre` first; of two as far, the one after it.
bool fartherFirst(const CacheSlot& a, const CacheSlot& b, std::int64_t centre) {
    const std::int64_t da = distance(a.frame, centre);
    const std::int64_t db = distance(b.frame, centre);
    return da != db ? da > db : a.frame > b.frame;
}

}  // namespace

// Walks the held frames from the farthest inwards until the offered one fits. With a budget of
// 300, frames 10, 11 and 20 of 100 bytes each and centre 11, offering 12 evicts 20 and is
// admitted; offering 25 is refused, as 20 is nearer than 25. A refusal carries no evictions, so a
// refused frame costs the cache nothing.
EvictionPlan planEviction(const std::vector<CacheSlot>& held, CacheSlot offered,
                          std::int64_t centre, std::int64_t budget) {
    EvictionPlan plan;
    std::int64_t total = 0;
    for (const CacheSlot& s : held) {
        if (s.frame == offered.frame) {
            // Already held: admitted with nothing to evict, whatever the budget.
            plan.admit = true;
            return plan;
        }
        total += s.bytes;
    }
    if (offered.bytes > budget) {
        return plan;
    }
    std::vector<CacheSlot> order = held;
    std::sort(order.begin(), order.end(), [centre](const CacheSlot& a, const CacheSlot& b) {
        return fartherFirst(a, b, centre);
    });
    for (const CacheSlot& s : order) {
        if (total + offered.bytes <= budget) {
            break;
        }
        if (!fartherFirst(s, offered, centre)) {
            return {};  // everything left is nearer than the frame offered
        }
        plan.evict.push_back(s.frame);
        total -= s.bytes;
    }
    if (total + offered.bytes > budget) {
        return {};
    }
    plan.admit = true;
    return plan;
}

// Room for 160 frames, held between a floor and a ceiling. A frame of 3,110,400 bytes asks for
// 497,664,000, just under the 512 MiB ceiling; with 2 GiB of memory the ceiling is 256 MiB and
// that is the result. Zero memoryBytes means unknown and leaves the ceiling at 512 MiB.
std::int64_t defaultCacheBudget(std::int64_t frameBytes, std::int64_t memoryBytes) {
    constexpr std::int64_t kMiB = 1024 * 1024;
    std::int64_t ceiling = 512 * kMiB;
    if (memoryBytes > 0) {
        ceiling = std::min(ceiling, memoryBytes / 8);
    }
    // The floor may not exceed the ceiling, or std::clamp would be undefined: with 128 MiB of
    // memory both are 16 MiB.
    const std::int64_t floor = std::min<std::int64_t>(32 * kMiB, ceiling);
    return std::clamp(160 * std::max<std::int64_t>(frameBytes, 0), floor, ceiling);
}

std::int64_t physicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? static_cast<std::int64_t>(pages) * size : 0;
}

FrameCache::~FrameCache() = default;

std::int64_t FrameCache::bufferBytesFor(const AVFrame* decoded) {
    const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(decoded->format),
                                              decoded->width, decoded->height, kAlign);
    if (size <= 0) {
        return 0;
    }
    const std::int64_t page = pageSize();
    // Rounds up to whole pages, as mapBuffer() expects: 5000 bytes with 4096-byte pages become
    // 8192.
    return (size + page - 1) / page * page;
}

std::int64_t FrameCache::bytesFor(const AVFrame* decoded) {
    const std::int64_t buffer = bufferBytesFor(decoded);
    return buffer > 0 ? buffer + kBookkeeping : 0;
}

std::vector<CacheSlot> FrameCache::slots() const {
    std::vector<CacheSlot> out;
    out.reserve(entries_.size());
    for (const auto& [frame, entry] : entries_) {
        out.push_back({frame, entry.bytes});
    }
    return out;
}

void FrameCache::evict(const std::vector<std::int64_t>& frames) {
    for (const std::int64_t f : frames) {
        const auto it = entries_.find(f);
        if (it == entries_.end()) {
            continue;
        }
        AVFrame* frame = it->second.frame.get();
        // Only a buffer of the current shape can serve blankFrame() again; one left from an
        // earlier shape is released with its entry below.
        if (it->second.bytes == shapeBytes_ && frame->format == shapeFormat_ &&
            frame->width == shapeWidth_ && frame->height == shapeHeight_) {
            spare_.emplace_back(frame->buf[0]);  // the buffer moves to the spares
            // The spare now owns this reference; left in the frame, it would be released a second
            // time when the entry is erased.
            frame->buf[0] = nullptr;
        }
        bytes_ -= it->second.bytes;
        entries_.erase(it);
    }
}

void FrameCache::setShape(const AVFrame* like) {
    if (like->format == shapeFormat_ && like->width == shapeWidth_ &&
        like->height == shapeHeight_) {
        return;
    }
    // Spares and the half-warmed buffer have the old size. Frames already held keep their old
    // shape and stay findable until evicted.
    spare_.clear();
    warming_.reset();
    shapeFormat_ = like->format;
    shapeWidth_ = like->width;
    shapeHeight_ = like->height;
    shapeBytes_ = bytesFor(like);
    shapeBufferBytes_ = bufferBytesFor(like);
}

FramePtr FrameCache::blankFrame() {
    BufferPtr buffer;
    if (!spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
    } else if (warming_) {
        // A partly warmed buffer is usable as it is: the pages not yet touched are faulted in by
        // the copy.
        buffer = std::move(warming_);
    } else {
        buffer.reset(mapBuffer(shapeBufferBytes_));
    }
    FramePtr frame(av_frame_alloc());
    if (!buffer || !frame) {
        return nullptr;
    }
    frame->format = shapeFormat_;
    frame->width = shapeWidth_;
    frame->height = shapeHeight_;
    // Uses the same alignment as bufferBytesFor(), so the planes laid out here fit the buffer
    // exactly.
    if (av_image_fill_arrays(frame->data, frame->linesize, buffer->data,
                             static_cast<AVPixelFormat>(shapeFormat_), shapeWidth_, shapeHeight_,
                             kAlign) < 0) {
        return nullptr;
    }
    frame->extended_data = frame->data;
    // Ownership moves to the frame only after the last failure exit, so until then the smart
    // pointer frees the buffer.
    frame->buf[0] = buffer.release();
    return frame;
}

void FrameCache::setBudget(std::int64_t budget, std::int64_t centre) {
    budget_ = budget;
    std::vector<CacheSlot> order = slots();
    std::sort(order.begin(), order.end(), [centre](const CacheSlot& a, const CacheSlot& b) {
        return fartherFirst(a, b, centre);
    });
    std::vector<std::int64_t> drop;
    std::int64_t total = bytes_;
    for (const CacheSlot& s : order) {
        if (total <= budget_) {
            break;
        }
        drop.push_back(s.frame);
        total -= s.bytes;
    }
    evict(drop);
    // Evicting may only have turned frames into spares, which still take memory, so these are
    // trimmed too, the unfinished buffer first.
    if (warming_ && bytes_ + spareBytes() > budget_) {
        warming_.reset();
    }
    while (!spare_.empty() && bytes_ + spareBytes() > budget_) {
        spare_.pop_back();
    }
}

// The cache keeps ownership: the pointer is good only until offer(), setBudget() or clear() evicts
// that frame.
const AVFrame* FrameCache::find(std::int64_t frame) const {
    const auto it = entries_.find(frame);
    return it == entries_.end() ? nullptr : it->second.frame.get();
}

bool FrameCache::offer(std::int64_t frame, const AVFrame* decoded, std::int64_t centre,
                       bool freshMemory) {
    if (entries_.count(frame) != 0) {
        return true;
    }
    // A hardware frame's data is not plain memory that av_frame_copy() could read.
    if (decoded->hw_frames_ctx) {
        return false;
    }
    setShape(decoded);
    const std::int64_t bytes = shapeBytes_;
    if (bytes <= 0) {
        return false;
    }
    // The spares are the cache's memory too: the frames held may take what they leave, and one
    // of them when the new frame is kept.
    const bool spare = !spare_.empty() || warming_;
    std::int64_t forFrames = budget_ - spareBytes() + (spare ? bytes : 0);
    if (!freshMemory) {
        // Without fresh memory the frame must take over a spare or an evicted frame's place. With
        // three frames of 100 bytes and no spare the limit is 300, so one must go; an empty cache
        // without spares refuses.
        forFrames = std::min(forFrames, bytes_ + (spare ? bytes : 0));
    }
    const EvictionPlan plan = planEviction(slots(), {frame, bytes}, centre, forFrames);
    if (!plan.admit) {
        return false;
    }
    evict(plan.evict);  // their buffers become spares, for the copy to take
    FramePtr copy = blankFrame();
    if (!copy || av_frame_copy(copy.get(), decoded) < 0 ||
        av_frame_copy_props(copy.get(), decoded) < 0) {
        return false;
    }
    // Counted only once the copy has succeeded, so bytes_ matches the entries.
    bytes_ += bytes;
    entries_[frame] = Entry{std::move(copy), bytes};
    return true;
}

// Does one small step per call, so the cost of touching new pages is spread out instead of falling
// on a copy in offer(). True means a step was done; false means there is enough in reserve, no
// room in the budget, no usable shape or no memory.
bool FrameCache::warm(std::size_t reserve) {
    if (!warming_) {
        if (shapeBytes_ <= 0 || spare_.size() >= reserve ||
            bytes_ + spareBytes() + shapeBytes_ > budget_) {
            return false;
        }
        warming_.reset(mapBuffer(shapeBufferBytes_));
        warmed_ = 0;
        if (!warming_) {
            return false;
        }
    }
    const std::int64_t piece = std::min(kWarmStep, shapeBufferBytes_ - warmed_);
    std::memset(warming_->data + warmed_, 0, static_cast<std::size_t>(piece));  // its pages, now
    warmed_ += piece;
    if (warmed_ >= shapeBufferBytes_) {
        spare_.push_back(std::move(warming_));
    }
    return true;
}

void FrameCache::clear() {
    // The numbers are gathered first because evict() erases from the map being walked. Buffers of
    // the current shape remain as spares, so their memory is not given back here.
    std::vector<std::int64_t> all;
    for (const auto& [frame, entry] : entries_) {
        all.push_back(frame);
    }
    evict(all);
}

}  // namespace kadrillo::decode
