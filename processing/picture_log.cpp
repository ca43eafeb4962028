#include "processing/picture_log.h"

namespace kadrillo::processing {
namespace {

// One byte: the type's letter (7 bits; FFmpeg's are ASCII) and the key flag in the top bit. A
// delivered frame always has a letter ('?' when the decoder said nothing), so 0 is "not yet".
constexpr std::uint8_t kKeyBit = 0x80;

}  // namespace

PictureLog::PictureLog(std::int64_t frameCount)
    : m_frameCount(frameCount > 0 ? frameCount : 0),
      // Value-initialised: every frame 0, not yet delivered.
      m_facts(
          std::make_unique<std::atomic<std::uint8_t>[]>(static_cast<std::size_t>(m_frameCount))) {}

void PictureLog::record(std::int64_t frame, const decode::PictureFacts& facts) {
    if (frame < 0 || frame >= m_frameCount) {
        return;
    }
    const char type = facts.type > 0 && facts.type < 0x7f ? facts.type : '?';
    const auto byte =
        static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) | (facts.key ? kKeyBit : 0));
    m_facts[static_cast<std::size_t>(frame)].store(byte, std::memory_order_release);
}

std::optional<decode::PictureFacts> PictureLog::at(std::int64_t frame) const {
    if (frame < 0 || frame >= m_frameCount) {
        return std::nullopt;
    }
    const std::uint8_t byte =
        m_facts[static_cast<std::size_t>(frame)].load(std::memory_order_acquire);
    if (byte == 0) {
        return std::nullopt;
    }
    return decode::PictureFacts{static_cast<char>(byte & ~kKeyBit), (byte & kKeyBit) != 0};
}

}  // namespace kadrillo::processing
