#pragma once
// What the decoder said of each frame's picture (its type, whether it is a key frame), kept per
// frame number as frames are delivered, so that the view can name the facts of the frame it shows
// whichever thread delivered it and however late the view's post arrives.
//
// Threads: record() on the streaming thread; at() on any thread. Lock-free: each frame's facts
// are one byte, written and read whole.
// Memory: one byte per frame of the video, fixed when the log is made.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "decode/media_graph.h"

namespace kadrillo::processing {

class PictureLog {
  public:
    // A log for frames 0..frameCount-1 (none when frameCount is not positive).
    explicit PictureLog(std::int64_t frameCount);

    // The facts of frame `frame`, delivered now; frames outside the log are not kept. A frame
    // delivered again (a seek back) replaces what was kept.
    void record(std::int64_t frame, const decode::PictureFacts& facts);
    // What was kept for `frame`; nothing when it has not been delivered (or is outside the log).
    std::optional<decode::PictureFacts> at(std::int64_t frame) const;

  private:
    std::int64_t m_frameCount;
    std::unique_ptr<std::atomic<std::uint8_t>[]> m_facts;  // 0: not delivered
};

}  // namespace kadrillo::processing
