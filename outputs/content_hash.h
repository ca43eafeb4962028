#pragma once
// A 64-bit hash of a file's bytes, fed as the bytes go by (in pieces of any size: the result is
// that of the whole), so that a writer knows its file's hash for the cost of one more pass over
// bytes it already has in cache. It tells a file from one changed by accident or by a careless
// hand (garbage of the same size, another file put in its place); it is no defence against someone
// who sets out to forge a file of the same hash.
//
// One thread at a time per object; no allocation.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kadrillo::outputs {

// Four lanes of 64-bit words, 32 bytes a step, so that the multiplications of one step do not
// wait on each other; the lanes and the length are folded together at the end.
class ContentHash {
  public:
    void add(std::span<const std::byte> bytes) {
        if (bytes.empty()) {
            return;  // an empty piece may have no data at all (a null pointer memcpy must not see)
        }
        const std::byte* p = bytes.data();
        std::size_t left = bytes.size();
        total_ += left;
        if (held_ > 0) {  // complete the stripe begun by the last piece
            const std::size_t take = std::min(left, kStripe - held_);
            std::memcpy(heldBytes_ + held_, p, take);
            held_ += take;
            p += take;
            left -= take;
            if (held_ < kStripe) {
                return;
            }
            stripe(heldBytes_);
            held_ = 0;
        }
        for (; left >= kStripe; p += kStripe, left -= kStripe) {
            stripe(p);
        }
        if (left > 0) {
            std::memcpy(heldBytes_, p, left);
        }
        held_ = left;
    }

    // The hash of every byte added so far.
    std::uint64_t value() const {
        std::uint64_t h = total_ * kPrime3;
        for (const std::uint64_t lane : lanes_) {
            h = (h ^ mixed(lane)) * kPrime1 + kPrime3;
        }
        for (std::size_t at = 0; at < held_; at += 8) {  // the last stripe's whole or part words
            std::uint64_t w = 0;
            std::memcpy(&w, heldBytes_ + at, std::min<std::size_t>(8, held_ - at));
            h = (h ^ mixed(w)) * kPrime1 + kPrime3;
        }
        h ^= h >> 33;
        h *= kPrime2;
        h ^= h >> 29;
        h *= kPrime3;
        h ^= h >> 32;
        return h;
    }

  private:
    static constexpr std::size_t kStripe = 32;
    static constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
    static constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
    static constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;

    static std::uint64_t mixed(std::uint64_t w) {
        w *= kPrime2;
        w = (w << 31) | (w >> 33);
        return w * kPrime1;
    }
    void stripe(const void* data) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < 4; ++i) {
            std::uint64_t w;
            std::memcpy(&w, p + 8 * i, sizeof w);
            const std::uint64_t v = lanes_[i] + w * kPrime2;
            lanes_[i] = ((v << 31) | (v >> 33)) * kPrime1;
        }
    }

    std::uint64_t lanes_[4] = {kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
    std::uint64_t total_ = 0;
    unsigned char heldBytes_[kStripe] = {};
    std::size_t held_ = 0;
};

}  // namespace kadrillo::outputs
