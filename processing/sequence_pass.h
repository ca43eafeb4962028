#pragma once
// The image sequence's pass in progress, for the status bar's "Images: N of M": N the images the
// pass has written, M the frames it can still write. A pass is a run of frames the sequence takes
// in rising order: it begins when the sequence is switched on or a video is opened (with a new
// series of files), and again whenever the sequence takes a frame at or before the last one it
// took (a step back, Home, a seek back and a run from there). So N never passes M: a pass that
// began at frame f takes each of frames f..frameCount-1 at most once.
//
// Threads: restart() on the user-interface thread; taken() on the streaming thread that queues
// the images; progress() on any thread. Each holds the lock for a few reads and writes only.

#include <cstdint>
#include <mutex>

namespace kadrillo::processing {

class SequencePass {
  public:
    struct Progress {
        std::int64_t written = 0;   // images of this pass written so far
        std::int64_t canWrite = 0;  // frames this pass can write in all (M)
        bool operator==(const Progress&) const = default;
    };

    // A new series of files begins (the sequence switched on, a video opened); no image of it has
    // been taken yet.
    void restart(std::uint32_t series);
    // The image of frame `frame` of series `series` is queued now. Images of an earlier series
    // (a retired run's, late) are not counted.
    void taken(std::uint32_t series, std::int64_t frame);
    // `writtenInSeries`: the images of the current series written so far (counted in the order
    // they were queued). Nothing written of the pass and everything before it not yet written
    // count as 0 of this pass.
    Progress progress(std::int64_t writtenInSeries, std::int64_t frameCount) const;

  private:
    mutable std::mutex m_mutex;
    // Guarded by m_mutex.
    std::uint32_t m_series = 0;
    std::int64_t m_taken = 0;      // images of the series queued so far
    std::int64_t m_passBase = 0;   // m_taken when the pass began
    std::int64_t m_passFirst = 0;  // the pass's first frame
    std::int64_t m_last = -1;      // the frame taken last in the series, -1 before the first
};

}  // namespace kadrillo::processing
