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

class ContentHash {
  public:
    void add(std::span<const std::byte> bytes) {
        const std::byte* p = bytes.data();
        std::size_t left = bytes.size();
        total_ += left;
        if (held_ > 0) {  // complete the word begun by the last piece
            const std::size_t take = std::min(left, sizeof held_bytes_ - held_);
            std::memcpy(held_bytes_ + held_, p, take);
            held_ += take;
            p += take;
            left -= take;
            if (held_ < sizeof held_bytes_) {
                return;
            }
            word(load(held_bytes_));
            held_ = 0;
        }
        for (; left >= 8; p += 8, left -= 8) {
            word(load(p));
        }
        std::memcpy(held_bytes_, p, left);
        held_ = left;
    }

    // The hash of every byte added so far.
    std::uint64_t value() const {
        std::uint64_t h = h_;
        std::uint64_t tail = 0;
        std::memcpy(&tail, held_bytes_, held_);
        h = (h ^ mixed(tail ^ total_)) * kPrime1;
        h ^= h >> 33;
        h *= kPrime2;
        h ^= h >> 29;
        h *= kPrime3;
        h ^= h >> 32;
        return h;
    }

  private:
    static constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
    static constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
    static constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;

    static std::uint64_t load(const void* p) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        return w;
    }
    static std::uint64_t mixed(std::uint64_t w) {
        w *= kPrime2;
        w = (w << 31) | (w >> 33);
        return w * kPrime1;
    }
    void word(std::uint64_t w) { h_ = ((h_ ^ mixed(w)) * kPrime1) + kPrime3; }

    std::uint64_t h_ = 0x27D4EB2F165667C5ull;
    std::uint64_t total_ = 0;
    unsigned char held_bytes_[8] = {};
    std::size_t held_ = 0;
};

}  // namespace kadrillo::outputs
