#pragma once
// What the media graph tests share: the reference decode of each test file (made once per
// process), a graph opened with a recording sink, and a reader of which reference frame some
// pixels are.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "decode/graph_options.h"
#include "decode/media_graph.h"
#include "tests/decode/recording_sink.h"
#include "tests/support/test_media.h"

namespace kadrillo::test {

inline const RawVideo& reference(Media media) {
    static std::mutex mutex;
    static std::map<Media, RawVideo> cache;
    std::lock_guard lock(mutex);
    auto it = cache.find(media);
    if (it == cache.end()) {
        it = cache.emplace(media, referenceDecode(mediaPath(media))).first;
    }
    return it->second;
}

// Which reference frame these pixels are, or -1 (for messages when a frame is wrong).
inline int whichFrame(const RawVideo& ref, const std::vector<std::uint8_t>& pixels) {
    for (std::size_t k = 0; k < ref.frames.size(); ++k) {
        if (ref.frames[k] == pixels) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

inline std::string printableName(Media media) {
    std::string name = spec(media).name;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

struct Opened {
    std::unique_ptr<decode::MediaGraph> graph;
    std::unique_ptr<RecordingSink> sink;
};

inline Opened openWithSink(Media media, const decode::GraphOptions& options = {}) {
    Opened o;
    auto result = decode::openMediaGraph(mediaPath(media), options);
    if (!result.graph) {
        ADD_FAILURE() << "cannot open " << spec(media).name << ": " << result.message;
        return o;
    }
    o.graph = std::move(result.graph);
    o.sink = std::make_unique<RecordingSink>(o.graph->width(), o.graph->height());
    o.sink->setGraph(o.graph.get());
    o.graph->setFrameSink(o.sink.get());
    return o;
}

}  // namespace kadrillo::test
