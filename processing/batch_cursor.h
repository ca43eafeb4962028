#pragma once
// A batch run's way through its targets (BatchTargets::frames): for each frame the graph
// delivers, whether it is written, which targets the decoder passed over before it (so that the
// run names the frames that cannot be decoded), and when the last target is behind the run. The
// graph delivers only the targets when it can (MediaGraph::setRunTargets), and every frame when
// it cannot: the cursor gives the same answers either way.
//
// Threads: arrive() on the streaming thread of the run, one frame at a time; remaining() on any
// thread once the graph has stopped running (the waiter's report has come).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kadrillo::processing {

class BatchCursor {
  public:
    // `targets`: ascending, without repeats; shared with the graph, never changed.
    explicit BatchCursor(std::shared_ptr<const std::vector<std::int64_t>> targets)
        : m_targets(std::move(targets)) {}

    struct Arrival {
        bool write = false;  // the frame is a target not yet reached
        // Targets before the frame that never came (passed over: damaged beyond decoding):
        // `missed` of them, from `missedFirst` to `missedLast`; 0 when none.
        std::int64_t missed = 0;
        std::int64_t missedFirst = -1;
        std::int64_t missedLast = -1;
    };
    // Streaming thread: frame `frame` was delivered. A frame before the next target (a graph
    // that delivers every frame) is neither written nor passes a target.
    Arrival arrive(std::int64_t frame);
    // Every target has been delivered or passed over.
    bool done() const { return m_next.load() >= m_targets->size(); }
    // Streaming thread: true once, when the run first finds every target behind it, so that the
    // run is ended once however many frames come after.
    bool endsNow() {
        if (!done() || m_ended) {
            return false;
        }
        m_ended = true;
        return true;
    }
    // The targets neither delivered nor passed over (the graph ended before them).
    std::vector<std::int64_t> remaining() const;
    const std::vector<std::int64_t>& targets() const { return *m_targets; }
    const std::shared_ptr<const std::vector<std::int64_t>>& shared() const { return m_targets; }

  private:
    const std::shared_ptr<const std::vector<std::int64_t>> m_targets;
    // Position in m_targets of the next target: written by the streaming thread in arrive(),
    // read anywhere.
    std::atomic<std::size_t> m_next{0};
    bool m_ended = false;  // streaming thread only
};

// The line that names targets the decoder passed over, as a range job names the frames of its
// range: "frame 49 cannot be decoded", "frames 40 to 60 cannot be decoded (3 frames of the
// range)" (`list`: "of the list").
std::string MissedTargetsText(const BatchCursor::Arrival& missed, bool list);

}  // namespace kadrillo::processing
