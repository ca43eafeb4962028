/*
 * Moves a position through the ascending targets as frames arrive and words the message for
 * targets that were skipped. Nothing before m_next is looked at again, so a target is written or
 * counted as missed once.
 */
#include "processing/batch_cursor.h"

#include <algorithm>

namespace kadrillo::processing {

BatchCursor::Arrival BatchCursor::arrive(std::int64_t frame) {
    const std::vector<std::int64_t>& t = *m_targets;
    const std::size_t next = m_next.load();
    Arrival a;
    if (next >= t.size() || frame < t[next]) {
        return a;
    }
    // With targets 10, 20, 30 and m_next at 0, frame 25 gives at = 2: 10 to 20 are missed, nothing
    // is written and 30 stays next. Frame 30 would also be written, leaving m_next at 3.
    const std::size_t at = static_cast<std::size_t>(
        std::lower_bound(t.begin() + static_cast<std::ptrdiff_t>(next), t.end(), frame) -
        t.begin());
    if (at > next) {
        a.missed = static_cast<std::int64_t>(at - next);
        a.missedFirst = t[next];
        a.missedLast = t[at - 1];
    }
    a.write = at < t.size() && t[at] == frame;
    m_next.store(a.write ? at + 1 : at);
    return a;
}

std::vector<std::int64_t> BatchCursor::remaining() const {
    const std::size_t next = std::min(m_next.load(), m_targets->size());
    return {m_targets->begin() + static_cast<std::ptrdiff_t>(next), m_targets->end()};
}

std::string MissedTargetsText(const BatchCursor::Arrival& a, bool list) {
    if (a.missed == 1) {
        return "frame " + std::to_string(a.missedFirst) + " cannot be decoded";
    }
    return "frames " + std::to_string(a.missedFirst) + " to " + std::to_string(a.missedLast) +
           " cannot be decoded (" + std::to_string(a.missed) + " frames of the " +
           (list ? "list" : "range") + ")";
}

}  // namespace kadrillo::processing
