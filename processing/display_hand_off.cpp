#include "processing/display_hand_off.h"

#include <cstring>
#include <memory>

namespace kadrillo::processing {

void DisplayHandOff::reset(std::uint64_t graph) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_graph = graph;
    m_settled = true;
    m_shownIndex = -1;
    m_keptValid = false;
    m_handed = 0;
    m_shown = 0;
    m_skipped = 0;
    m_hFrameEvent.store(true);
}

void DisplayHandOff::running() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settled = false;
    m_skipped = 0;
}

void DisplayHandOff::settle() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settled = true;
    if (m_keptValid) {
        PostLocked(m_keptIndex, m_keptTime, m_kept.data(), static_cast<int>(m_kept.size()));
    }
}

bool DisplayHandOff::offer(std::uint64_t graph, std::int64_t index, double sampleTime,
                           const std::uint8_t* buffer, int length, bool last, bool paced) {
    // The event is taken for every frame, shown or not, as a tick lets one frame through.
    const bool signalled = m_hFrameEvent.exchange(false);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (graph != m_graph) {
        return false;  // a graph that has been replaced
    }
    // Paced frames go as the view is ready for them; the ticks do not apply.
    const bool due = paced ? m_shown >= m_handed : signalled;
    if (due || last || m_settled) {
        PostLocked(index, sampleTime, buffer, length);
        return true;
    }
    if (m_keptValid && m_keptPaced) {
        ++m_skipped;  // the view was still busy with an earlier frame: this one never reaches it
    }
    m_keptPaced = paced;
    // Not shown now: kept, in case the graph stops on it.
    const std::size_t size =
        length > 0 && m_pView->wantsPictures() ? static_cast<std::size_t>(length) : 0;
    m_kept.resize(size);
    if (size > 0) {
        std::memcpy(m_kept.data(), buffer, size);
    }
    m_keptIndex = index;
    m_keptTime = sampleTime;
    m_keptValid = true;
    return false;
}

void DisplayHandOff::shown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_shown;
    if (m_shown >= m_handed && m_keptValid && m_keptPaced && !m_settled) {
        PostLocked(m_keptIndex, m_keptTime, m_kept.data(), static_cast<int>(m_kept.size()));
    }
}

std::int64_t DisplayHandOff::skipped() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_skipped;
}

void DisplayHandOff::PostLocked(std::int64_t index, double sampleTime, const std::uint8_t* buffer,
                                int length) {
    if (m_keptValid && m_keptPaced && m_keptIndex != index) {
        ++m_skipped;  // a newer frame goes to the view before the kept one did
    }
    ++m_handed;
    if (length > 0 && m_pView->wantsPictures()) {
        auto copy = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(length));
        std::memcpy(copy.get(), buffer, static_cast<std::size_t>(length));
        m_pView->postFrameImage(std::move(copy), length);
    }
    m_pView->postFrameNumber(static_cast<std::int32_t>(index), sampleTime);
    m_shownIndex = index;
    m_keptValid = false;
}

std::int64_t DisplayHandOff::LastShown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_shownIndex;
}

}  // namespace kadrillo::processing
