#pragma once
// Which delivered frames go to the view. While a graph runs, one frame per display tick (and the
// video's last frame) is copied to the view, so painting never holds the decoder back. When the
// graph stops running (a pause, the end of the stream) the view must show the frame the graph
// stands on, which is the frame delivered last: that frame may have come between two ticks, so
// the hand-off keeps a copy of the last frame it did not show, and shows it when the document
// says the graph has settled. From then until the graph runs again every frame delivered (the
// frames a seek brings) is shown as it comes.
//
// Paced playback (playback_pace.h) hands frames over as they fall due instead of at ticks: a
// frame goes to the view when the view has shown the frame before it (shown()), so at the
// video's rate every frame is shown while the view keeps up. When it does not, the frame is kept
// and a newer one takes its place: those the view never got are counted (skipped()), and the one
// kept last goes to the view as soon as it is ready.
//
// Threads: offer() on a streaming thread; signal() on any thread; everything else on the
// user-interface thread. Nothing here waits for another thread beyond a short copy under a lock.
// Memory: at most one kept frame (its buffer is reused from frame to frame).
// A view that never calls shown() is never given a second paced frame: only the window paces.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "processing/document_view.h"

namespace kadrillo::processing {

class DisplayHandOff {
  public:
    explicit DisplayHandOff(DocumentView* view) : m_pView(view) {}

    // User-interface thread: frames of graph `graph` are shown from now on (others are dropped).
    // The graph is cued, not running: the first frame it delivers is shown.
    void reset(std::uint64_t graph);
    // User-interface thread, before the graph is told to run: frames are shown at ticks only, or
    // as the view is ready for them when they are paced. The count of skipped frames starts at 0.
    void running();
    // User-interface thread, once the graph has stopped running: shows the frame delivered last
    // unless the view has it already, and every frame delivered from now on.
    void settle();

    // The display timer's tick (any thread): lets one more frame go to the view.
    void signal() { m_hFrameEvent.store(true); }

    // Streaming thread: frame `index` of graph `graph`, delivered at `sampleTime` (seconds);
    // `buffer` is read only during the call. `last`: the video's last frame, always shown.
    // `paced`: the frame was held until it was due, and goes to the view if the view is ready.
    // Returns whether the frame was handed to the view.
    bool offer(std::uint64_t graph, std::int64_t index, double sampleTime,
               const std::uint8_t* buffer, int length, bool last, bool paced = false);

    // User-interface thread: the view has shown one of the frames it was handed. When it has
    // shown them all and a paced frame is kept, that frame goes to it now.
    void shown();
    // Paced frames that never reached the view since the graph was last told to run.
    std::int64_t skipped();

    // For the tests: the index of the frame the view was given last, or -1.
    std::int64_t LastShown();

  private:
    void PostLocked(std::int64_t index, double sampleTime, const std::uint8_t* buffer, int length);

    DocumentView* m_pView;  // set at construction

    // Auto-reset flag: set by the display timer and by a seek, taken by the frame it lets through.
    std::atomic<bool> m_hFrameEvent{false};

    // Guarded by m_mutex (the streaming thread and the user-interface thread).
    std::mutex m_mutex;
    std::uint64_t m_graph = 0;  // frames of this graph are taken
    bool m_settled = true;      // the graph is not running: every frame is shown
    std::int64_t m_shownIndex = -1;
    // The frame delivered last when it was not shown: its pixels (buffer reused), index and time.
    bool m_keptValid = false;
    bool m_keptPaced = false;  // kept while paced: dropping it unshown counts as a skip
    std::vector<std::uint8_t> m_kept;
    std::int64_t m_keptIndex = -1;
    double m_keptTime = 0;
    // Frames handed to the view and frames it says it has shown: it is ready for the next paced
    // frame when it has shown as many as it was handed.
    std::uint64_t m_handed = 0;
    std::uint64_t m_shown = 0;
    std::int64_t m_skipped = 0;
};

}  // namespace kadrillo::processing
