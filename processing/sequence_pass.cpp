/*
 * Counts images as they are queued and marks where the current pass began, so that progress() can
 * subtract earlier passes from the series' written count.
 */
#include "processing/sequence_pass.h"

#include <algorithm>

namespace kadrillo::processing {

void SequencePass::restart(std::uint32_t series) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_series = series;
    m_taken = 0;
    m_passBase = 0;
    m_passFirst = 0;
    m_last = -1;
}

void SequencePass::taken(std::uint32_t series, std::int64_t frame) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (series != m_series) {
        return;
    }
    // After frames 5, 6, 7, taking 3 sets m_passBase to 3 and m_passFirst to 3; four written of
    // 100 frames then reads 1 of 97.
    if (m_last < 0 || frame <= m_last) {
        m_passBase = m_taken;
        m_passFirst = frame;
    }
    m_last = frame;
    ++m_taken;
}

SequencePass::Progress SequencePass::progress(std::int64_t writtenInSeries,
                                              std::int64_t frameCount) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Progress p;
    p.written = std::clamp<std::int64_t>(writtenInSeries - m_passBase, 0, m_taken - m_passBase);
    p.canWrite = std::max<std::int64_t>(0, frameCount - std::max<std::int64_t>(0, m_passFirst));
    return p;
}

}  // namespace kadrillo::processing
