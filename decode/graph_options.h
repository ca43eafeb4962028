#pragma once
// How a media graph over FFmpeg is made, beyond the defaults the program uses, and what it counts
// while it works: for tests and benchmarks, which need a small cache, decoding without frame
// threads, and a view of what each step cost.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "decode/media_graph.h"

namespace kadrillo::decode {

// Written by the graph's streaming thread, read by any thread.
struct GraphCounters {
    std::atomic<std::int64_t> decoded{0};    // frames out of the decoder
    std::atomic<std::int64_t> converted{0};  // frames converted to delivered pixels
    // Frames a run with targets passed over without decoding them: not references, not wanted.
    std::atomic<std::int64_t> skippedUndecoded{0};
    std::atomic<std::int64_t> keyAlone{0};   // key frames read alone, the decoder drained after
    std::atomic<std::int64_t> cacheHits{0};  // frames delivered from the frame cache
    std::atomic<std::int64_t> restarts{0};   // decodes started again from a key frame
    std::atomic<std::int64_t> abandoned{0};  // decodes given up for a newer seek
    std::atomic<std::int64_t> refusedRestarts{0};  // restarts whose first frame was not their key
    std::atomic<std::int64_t> cacheBytes{0};       // bytes of the frames the cache holds now
    std::atomic<std::int64_t> cacheFrames{0};      // frames it holds now
    std::atomic<std::int64_t> cacheMemoryPeak{0};  // most bytes it had, spare buffers included
    std::atomic<std::int64_t> cacheBudget{0};
};

struct GraphOptions {
    // Bytes the frame cache may hold; 0: sized by the frame bytes (defaultCacheBudget).
    std::int64_t cacheBudget = 0;
    // The frame index from the container's own index where it holds one (MP4, MOV, AVI with an
    // index), without reading the packets' data; false reads every packet (for comparisons).
    bool containerIndex = true;
    // False: every seek decodes from its key frame and no frame is kept, as Kadrillo did before
    // it kept frames (for comparisons).
    bool reuseFrames = true;
    // Frame threads where the stream's frame naming allows them (they do not change the frames).
    bool frameThreads = true;
    // Decoder threads: 0 as many as the machine has (the program's way), N that many (1: the
    // decoder works on the calling thread alone). They do not change the frames either.
    int threads = 0;
    // Frames just before its target that a jump (a seek farther than a step) keeps in the cache,
    // so that the first steps back from where it lands decode nothing.
    std::int64_t jumpKeeps = 16;
    // Updated as the graph works; may be null.
    std::shared_ptr<GraphCounters> counters;
    // Streaming thread: called with the number of every frame out of the decoder, before it is
    // kept, delivered or passed over. It may call setPosition(); it must not destroy the graph.
    std::function<void(std::int64_t frame)> onDecoded;
    // The open's progress reports and cancel flag (see OpenControl).
    OpenControl open;
};

OpenResult openMediaGraph(const std::string& path, const GraphOptions& options);

}  // namespace kadrillo::decode
