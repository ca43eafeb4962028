#pragma once
// The frame cache: decoded frames around the current position, kept so that a step back costs a
// conversion instead of decoding from a key frame.
//
// Threads: not thread-safe; after the graph is opened only its streaming thread uses it. Nothing
// in it blocks.
// Ownership: every entry is the cache's own copy of a decoded frame, in a buffer of the cache's
// own (not the decoder's pool), so the decoder never waits on a frame the cache holds. An evicted
// frame's buffer is kept as a spare for the next frame kept, so a full cache takes new frames
// without asking the system for fresh memory; warm() readies spares ahead in idle moments. (On
// some machines, this one among them, first touching fresh memory costs more than decoding the
// frame: bench_step prints the figure.)
// Bound: the bytes held, spares included, never exceed the budget. They are counted as memory:
// a buffer is whole pages mapped for it alone, counted with its bookkeeping, so the cache's
// resident memory is what it counts. When a new frame does not fit,
// the frames farthest from the position it is offered around are evicted, and only those farther
// than the new frame: when the rest of the cache is nearer, the new frame is the one not kept.
//
// What an entry holds: a copy of the decoder's frame (YUV as decoded), converted to BGR rows on
// every hit. Measured at 1920x1080 4:2:0 by bench_step on this 2-core machine: the graph runs at
// 4 to 13 ms a frame (with the machine's load), converting a frame to BGR rows takes 0.9 ms,
// copying the decoded frame 0.1 ms, and first touching fresh memory 10 ms a MiB. Holding BGR rows
// would save the 0.9 ms on a hit, but a frame would take 6.2 MB instead of 3.1 MB (half the frames
// in the same budget, twice the fresh memory to touch) and every frame a GOP decode keeps on the
// way back would be converted, though most are never shown. A hit costs a tenth of a frame's
// decode either way, so entries hold the decoder's frames. The same converter makes the rows of a
// hit and of a direct decode, so both are the same bytes (turned upright alike).

#include <cstdint>
#include <map>
#include <vector>

#include "decode/ffmpeg_ptr.h"

namespace kadrillo::decode {

// One frame held, as the eviction rule sees it.
struct CacheSlot {
    std::int64_t frame = 0;  // frame number
    std::int64_t bytes = 0;
};

// What to do with a frame offered to a cache holding `held` (any order) within `budget` bytes,
// around the position `centre`: whether to keep it and which frames to evict first. Evicts the
// frames farthest from `centre` first, of two frames as far from it the one after it (steps back
// are what the cache is for), and only frames strictly farther than the one offered; when that
// does not make room, or the frame is larger than the whole budget, it is not kept and nothing is
// evicted. A frame already held is kept without eviction. Pure; the cache follows it.
struct EvictionPlan {
    bool admit = false;
    std::vector<std::int64_t> evict;  // frame numbers, farthest first
};
EvictionPlan planEviction(const std::vector<CacheSlot>& held, CacheSlot offered,
                          std::int64_t centre, std::int64_t budget);

// The default budget for frames of `frameBytes` each on a machine with `memoryBytes` of memory:
// room for 160 frames (a long GOP of 1080p, a few seconds of it at 4K), at least 32 MiB, at most
// 512 MiB and never more than an eighth of the machine's memory. So 1920x1080 4:2:0 frames get
// 475 MiB (160 frames), 3840x2160 512 MiB (43), 640x480 70 MiB (160).
std::int64_t defaultCacheBudget(std::int64_t frameBytes, std::int64_t memoryBytes);
// This machine's memory in bytes (0 when unknown).
std::int64_t physicalMemoryBytes();

class FrameCache {
  public:
    explicit FrameCache(std::int64_t budget = 0) : budget_(budget) {}
    ~FrameCache();
    FrameCache(const FrameCache&) = delete;
    FrameCache& operator=(const FrameCache&) = delete;

    std::int64_t budget() const { return budget_; }
    // Evicts what no longer fits a smaller budget (nearest `centre` kept) and lets go of spare
    // buffers beyond it.
    void setBudget(std::int64_t budget, std::int64_t centre);

    // The frame held with number `frame`, or null. Valid until the next offer(), setBudget() or
    // clear().
    const AVFrame* find(std::int64_t frame) const;
    // Offers a decoded frame numbered `frame` around the position `centre`. Copies it when the
    // eviction rule keeps it. Returns whether it is held (also when it was already).
    // `freshMemory` false: only into memory the cache has at hand, a spare or the buffer of a
    // frame it evicts for being farther from `centre`, as if the budget were what it holds now
    // (one more frame when a spare is ready); never into memory newly mapped, whose first touch
    // costs more than decoding the frame.
    bool offer(std::int64_t frame, const AVFrame* decoded, std::int64_t centre,
               bool freshMemory = true);
    // Drops every frame; their buffers stay as spares.
    void clear();

    // Readies spare buffers (allocated and touched) for frames like the last one offered, up to
    // `reserve` of them and never past the budget, a piece at a time: one call touches at most
    // kWarmStep bytes, so that whoever calls it in idle moments is back to new work within a
    // fraction of a millisecond (touching a whole 1080p frame's fresh memory takes some 10 ms).
    // Returns whether it did anything; calls until it returns false ready them all.
    bool warm(std::size_t reserve);
    static constexpr std::int64_t kWarmStep = 128 * 1024;

    // Bytes of the frames held; with the spare buffers, never more than the budget.
    std::int64_t bytes() const { return bytes_; }
    std::int64_t spareBytes() const {
        return static_cast<std::int64_t>(spare_.size() + (warming_ ? 1 : 0)) * shapeBytes_;
    }
    std::size_t size() const { return entries_.size(); }

    // The bytes one frame like `decoded` takes in the cache, as memory: its buffer (whole pages
    // of its own) and its bookkeeping; 0 when it cannot hold such frames.
    static std::int64_t bytesFor(const AVFrame* decoded);

  private:
    struct BufferFree {
        void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
    };
    using BufferPtr = std::unique_ptr<AVBufferRef, BufferFree>;
    struct Entry {
        FramePtr frame;  // its buf[0] is one of the cache's buffers, not shared
        std::int64_t bytes = 0;
    };
    // The buffer's part of bytesFor().
    static std::int64_t bufferBytesFor(const AVFrame* decoded);
    std::vector<CacheSlot> slots() const;
    void evict(const std::vector<std::int64_t>& frames);
    // Frames of another shape came: spares of the old one are let go.
    void setShape(const AVFrame* like);
    // A frame shaped like the current shape on a spare buffer (or a new one), contents unset.
    FramePtr blankFrame();

    std::int64_t budget_;
    std::int64_t bytes_ = 0;                 // sum of the entries' bytes
    std::map<std::int64_t, Entry> entries_;  // by frame number
    // Buffers of evicted frames and warmed ones, ready for the next frames kept: reused so that
    // a full cache takes new frames without asking the system for memory.
    std::vector<BufferPtr> spare_;
    // The spare being readied by warm(), its first `warmed_` bytes touched; counted as a spare,
    // and taken like one when the spares run out.
    BufferPtr warming_;
    std::int64_t warmed_ = 0;
    // The shape the spares fit: pixel format, size, bytes a buffer.
    int shapeFormat_ = -1;
    int shapeWidth_ = 0;
    int shapeHeight_ = 0;
    std::int64_t shapeBytes_ = 0;        // bytesFor() such a frame
    std::int64_t shapeBufferBytes_ = 0;  // its buffer's size
};

}  // namespace kadrillo::decode
