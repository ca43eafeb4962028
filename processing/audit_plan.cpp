#include "processing/audit_plan.h"

#include <cstring>

#include "processing/command_rules.h"

namespace kadrillo::processing {

std::uint64_t FrameHashRows(const std::uint8_t* buffer, std::size_t rowBytes, std::size_t stride,
                            int rows) {
    // FNV-1a's offset and prime, taken eight bytes at a time, with a final mix so that a change
    // in any byte reaches every bit of the result.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* p = buffer + stride * static_cast<std::size_t>(y);
        std::size_t i = 0;
        for (; i + 8 <= rowBytes; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            h = (h ^ word) * 0x100000001b3ULL;
            h ^= h >> 29;
        }
        for (; i < rowBytes; ++i) {
            h = (h ^ p[i]) * 0x100000001b3ULL;
        }
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

std::uint64_t FrameHash(const std::uint8_t* buffer, int width, int height) {
    const std::size_t row = static_cast<std::size_t>(width) * 3;
    const std::size_t stride = (row + 3) & ~static_cast<std::size_t>(3);
    return FrameHashRows(buffer, row, stride, height);
}

namespace {

// SplitMix64: the same numbers from a seed with every compiler and library, so that a seed
// printed on one machine repeats the run on another.
class SeekRandom {
  public:
    explicit SeekRandom(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // From 0 to n-1 (n positive); the bias of the remainder is below 2^-40 for any video.
    std::int64_t below(std::int64_t n) {
        return static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(n));
    }

  private:
    std::uint64_t state_;
};

}  // namespace

std::vector<AuditMove> PlanAuditMoves(std::int64_t frameCount, int jumps, std::uint32_t seed) {
    std::vector<AuditMove> moves;
    if (frameCount <= 0) {
        return moves;
    }
    SeekRandom random(seed);
    for (int jump = 1; jump <= jumps; ++jump) {
        std::int64_t at = random.below(frameCount);
        moves.push_back({jump, 0, at});
        const auto step = [&](int command) {
            if (const auto to = StepTarget(command, at, frameCount)) {
                at = *to;
                moves.push_back({jump, command, at});
            }
        };
        const int back = 1 + static_cast<int>(random.below(4));
        const int forward = back + 1 + static_cast<int>(random.below(4));
        const bool tens = random.below(4) == 0;
        for (int i = 0; i < back; ++i) {
            step(ID_FRAME_PREV);
        }
        for (int i = 0; i < forward; ++i) {
            step(ID_FRAME_NEXT);
        }
        if (tens) {
            step(ID_FRAME_PREV_10);
            step(ID_FRAME_NEXT_10);
        }
    }
    return moves;
}

const char* AuditMoveName(int command) {
    switch (command) {
        case ID_FRAME_PREV:
            return "step back";
        case ID_FRAME_NEXT:
            return "step forward";
        case ID_FRAME_PREV_10:
            return "ten back";
        case ID_FRAME_NEXT_10:
            return "ten forward";
        default:
            return "";
    }
}

}  // namespace kadrillo::processing
