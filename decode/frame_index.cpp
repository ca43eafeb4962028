#include "decode/frame_index.h"

#include <algorithm>
#include <cmath>

namespace kadrillo::decode {
namespace {

// Ticks of `timeBase` to 100-ns units, rounded to nearest.
std::int64_t toHundredNs(std::int64_t ticks, Rational timeBase) {
    const long double t = static_cast<long double>(ticks) * timeBase.num * 10'000'000.0L /
                          static_cast<long double>(timeBase.den);
    return static_cast<std::int64_t>(std::llround(t));
}

// See FrameIndex::variableRate(). `times` ascending, 100-ns units; `tick` one time-base tick in
// the same units.
bool unevenlySpaced(const std::vector<std::int64_t>& times, double tick) {
    if (times.size() < 3) {
        return false;
    }
    std::vector<std::int64_t> steps;
    steps.reserve(times.size() - 1);
    for (std::size_t k = 1; k < times.size(); ++k) {
        steps.push_back(times[k] - times[k - 1]);
    }
    std::vector<std::int64_t> sorted = steps;
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    const double usual = static_cast<double>(*middle);
    // Rounding to the time base moves a step by up to a tick, but only where a frame does not
    // last a whole number of ticks (a tick shorter than a frame).
    const double slack = std::max(tick < usual ? tick + 1.0 : 0.0, 0.01 * usual);
    return std::any_of(steps.begin(), steps.end(), [&](std::int64_t step) {
        return std::abs(static_cast<double>(step) - usual) > slack;
    });
}

// Whether presentation timestamps, in decode order, put every packet within the decoder's
// reorder window of its place in the file: the timestamps then say the order frames are shown in.
// Timestamps that jump back (two recordings joined, a splice, a wrap-around) or packets moved in
// time do not.
bool followsFileOrder(const std::vector<PacketInfo>& packets,
                      const std::vector<std::int64_t>& sorted) {
    for (std::size_t slot = 0; slot < packets.size(); ++slot) {
        const auto rank =
            std::lower_bound(sorted.begin(), sorted.end(), packets[slot].pts) - sorted.begin();
        if (std::abs(rank - static_cast<std::ptrdiff_t>(slot)) > FrameIndex::kReorderWindow) {
            return false;
        }
    }
    return true;
}

}  // namespace

FrameIndex FrameIndex::build(std::vector<PacketInfo> packets, Rational timeBase, Rational frameRate,
                             std::int64_t onlyFrameTicks, bool ticksAreSlots, int reorderDelay) {
    FrameIndex index;
    index.timeBase_ = timeBase;
    index.frameRate_ = frameRate;
    index.onlyFrameTicks_ = onlyFrameTicks;
    index.ticksAreSlots_ = ticksAreSlots;
    index.reorderDelay_ = reorderDelay;
    index.packets_ = std::move(packets);
    const auto& pk = index.packets_;
    std::size_t n = pk.size();  // frames: packets, or slots where timestamps count slots
    if (!timeBase.valid()) {
        timeBase = {1, 90000};
    }

    const bool allPts = std::all_of(pk.begin(), pk.end(),
                                    [](const PacketInfo& p) { return p.pts != kNoTimestamp; });
    bool increasingDts = std::all_of(pk.begin(), pk.end(),
                                     [](const PacketInfo& p) { return p.dts != kNoTimestamp; });
    for (std::size_t i = 1; increasingDts && i < n; ++i) {
        increasingDts = pk[i].dts > pk[i - 1].dts;
    }

    // Sample times come from the presentation timestamps when every packet has its own, else
    // from the decode timestamps when they rise steadily (AVI), else from the frame rate.
    std::vector<std::int64_t> stamps;  // presentation order, stream ticks
    if (n > 0 && allPts) {
        for (const PacketInfo& p : pk) {
            stamps.push_back(p.pts);
        }
        std::sort(stamps.begin(), stamps.end());
        if (std::adjacent_find(stamps.begin(), stamps.end()) == stamps.end() &&
            followsFileOrder(pk, stamps)) {
            index.naming_ = FrameNaming::Pts;
            index.sortedPts_ = stamps;
        } else {
            stamps.clear();
        }
    }
    // An AVI's empty chunks (a screen recorder's "no change", a capture's dropped frames) hold no
    // packet but take their slot: ffmpeg's decode at the stream's rate shows the picture before
    // them there, so every slot from the first picture to the last is a frame. Slots far more
    // numerous than packets are taken for timestamps that do not count slots after all.
    if (ticksAreSlots && index.naming_ == FrameNaming::Pts) {
        const std::int64_t slots = stamps.back() - stamps.front() + 1;
        if (slots > static_cast<std::int64_t>(n) &&
            slots <= kMostSlotsAPacket * static_cast<std::int64_t>(n)) {
            index.countsSlots_ = true;
            index.slotBase_ = stamps.front();
            n = static_cast<std::size_t>(slots);
            stamps.resize(n);
            for (std::size_t k = 0; k < n; ++k) {
                stamps[k] = index.slotBase_ + static_cast<std::int64_t>(k);
            }
        }
    }
    index.byTimestamps_ = index.naming_ == FrameNaming::Pts || (n > 0 && increasingDts);
    if (index.naming_ == FrameNaming::FedSlot && n > 0 && increasingDts) {
        for (const PacketInfo& p : pk) {
            stamps.push_back(p.dts);
        }
        // The same empty chunks in a stream without presentation timestamps (H.264 in AVI, MPEG-4
        // part 2 with B-frames): ffmpeg stamps the frame that leaves the decoder as it decodes
        // packet j with packet j's decode timestamp, and the frames drained at the end with the
        // slots after the last packet's, one each. The decoder holding back `reorderDelay`
        // frames, frame n (in the order frames leave it) is decoded with packet n + delay, and
        // the first frame out starts the slots.
        if (ticksAreSlots && reorderDelay >= 0) {
            const auto delay = static_cast<std::size_t>(reorderDelay);
            std::vector<std::int64_t> shownAt(n);
            for (std::size_t k = 0; k < n; ++k) {
                shownAt[k] = k + delay < n
                                 ? stamps[k + delay]
                                 : stamps[n - 1] + static_cast<std::int64_t>(k + delay - n + 1);
            }
            const std::int64_t slots = shownAt.back() - shownAt.front() + 1;
            if (slots > static_cast<std::int64_t>(n) &&
                slots <= kMostSlotsAPacket * static_cast<std::int64_t>(n)) {
                index.countsSlots_ = true;
                index.slotBase_ = shownAt.front();
                for (const std::int64_t at : shownAt) {
                    index.slotFrames_.push_back(at - index.slotBase_);
                }
                n = static_cast<std::size_t>(slots);
                stamps.resize(n);
                for (std::size_t k = 0; k < n; ++k) {
                    stamps[k] = index.slotBase_ + static_cast<std::int64_t>(k);
                }
            }
        }
    }

    for (std::size_t i = 0; i < pk.size(); ++i) {
        const bool holdsPicture = pk[i].size < 0 || pk[i].size >= kSmallestPicture;
        if ((pk[i].key && holdsPicture) || i == 0) {
            index.keySlots_.push_back(static_cast<std::int64_t>(i));
            std::int64_t shownAs = static_cast<std::int64_t>(i);
            if (index.naming_ == FrameNaming::Pts) {
                shownAs = index.frameOfPts(pk[i].pts);
            } else {
                shownAs = index.frameOfSlot(static_cast<std::int64_t>(i));
            }
            index.keyFrames_.push_back(shownAs);
        }
    }

    // Frames without a picture of their own: slots without a packet, and packets of no bytes,
    // which the decoder is not given (as the command line does not give it them) and which
    // ffmpeg's decode at the stream's rate shows as the picture before them.
    {
        const bool empty =
            std::any_of(pk.begin(), pk.end(), [](const PacketInfo& p) { return p.size == 0; });
        if (index.countsSlots_ || (index.naming_ == FrameNaming::Pts && empty)) {
            if (index.naming_ == FrameNaming::Pts) {
                for (const PacketInfo& p : pk) {
                    if (p.size != 0) {
                        index.pictures_.push_back(index.frameOfPts(p.pts));
                    }
                }
            } else {
                // Every frame the decoder gives, one a packet, at the slot it is shown at.
                index.pictures_ = index.slotFrames_;
            }
            std::sort(index.pictures_.begin(), index.pictures_.end());
            if (index.pictures_.size() == n) {
                index.pictures_.clear();
            }
        }
    }

    // Sample times, and the frame duration the whole-stream duration is built from.
    const double rateFrame = frameRate.valid() ? 1e7 * frameRate.den / frameRate.num : 0.0;
    index.times_.resize(n);
    if (stamps.empty()) {
        double step = rateFrame;
        if (step <= 0 && n > 1 && pk[n - 1].dts != kNoTimestamp && pk[0].dts != kNoTimestamp) {
            step = static_cast<double>(toHundredNs(pk[n - 1].dts - pk[0].dts, timeBase)) /
                   static_cast<double>(n - 1);
        }
        if (step <= 0) {
            step = 400'000.0;
        }
        for (std::size_t k = 0; k < n; ++k) {
            index.times_[k] = std::llround(static_cast<double>(k) * step);
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            index.times_[k] = toHundredNs(stamps[k] - stamps[0], timeBase);
        }
    }

    if (!stamps.empty()) {
        const double tick = 1e7 * timeBase.num / static_cast<double>(timeBase.den);
        index.variableRate_ = unevenlySpaced(index.times_, tick);
    }

    // Duration D in 100-ns units is N times the frame duration, so that a frame's number is
    // trunc(N * t / D + 0.5) for its sample time t. The frame duration is the mean step between
    // sample times ((t[N-1] - t[0]) / (N - 1)); when the stream's nominal rate agrees with it
    // within 1 %, the nominal 1/rate is used instead so D is exact for rates like 30000/1001.
    // A single frame lasts 1/rate, its packet duration, or 40 ms when neither is known.
    if (n > 1) {
        const double meanStep =
            static_cast<double>(index.times_[n - 1]) / static_cast<double>(n - 1);
        const bool rateAgrees = rateFrame > 0 && std::abs(rateFrame - meanStep) <= 0.01 * meanStep;
        if (rateAgrees) {
            index.duration_ = static_cast<std::int64_t>(std::llround(
                static_cast<long double>(n) * 10'000'000.0L * frameRate.den / frameRate.num));
        } else {
            index.duration_ = std::llround(static_cast<double>(n) * meanStep);
        }
    } else if (n == 1) {
        if (rateFrame > 0) {
            index.duration_ = std::llround(rateFrame);
        } else if (onlyFrameTicks > 0) {
            index.duration_ = toHundredNs(onlyFrameTicks, timeBase);
        } else {
            index.duration_ = 400'000;
        }
    }
    return index;
}

FrameIndex FrameIndex::withoutLeading(std::int64_t frames) const {
    frames = std::clamp<std::int64_t>(frames, 0, frameCount());
    std::vector<PacketInfo> kept;
    kept.reserve(packets_.size());
    if (naming_ == FrameNaming::Pts) {
        const std::int64_t first =
            frames >= frameCount() ? 0
                                   : (countsSlots_ ? slotBase_ + frames
                                                   : sortedPts_[static_cast<std::size_t>(frames)]);
        for (const PacketInfo& p : packets_) {
            if (frames < frameCount() && p.pts >= first) {
                kept.push_back(p);
            }
        }
    } else {
        kept.assign(packets_.begin() + static_cast<std::ptrdiff_t>(slotOfFrame(frames)),
                    packets_.end());
    }
    const std::int64_t onlyFrameTicks = kept.size() == 1 && frames == 0 ? onlyFrameTicks_ : 0;
    FrameIndex index = build(std::move(kept), timeBase_, frameRate_, onlyFrameTicks, ticksAreSlots_,
                             reorderDelay_);
    if (index.naming_ == FrameNaming::Pts) {
        index.leftOutPts_ = leftOutPts_;
    }
    return index;
}

FrameIndex FrameIndex::withoutFrames(const std::vector<std::int64_t>& frames) const {
    std::vector<PacketInfo> kept;
    std::vector<std::int64_t> leftOut = leftOutPts_;
    if (naming_ == FrameNaming::Pts) {
        for (const std::int64_t k : frames) {
            if (k >= 0 && k < frameCount() && shownPicture(k) == k) {
                leftOut.push_back(countsSlots_ ? slotBase_ + k
                                               : sortedPts_[static_cast<std::size_t>(k)]);
            }
        }
        std::sort(leftOut.begin(), leftOut.end());
        for (const PacketInfo& p : packets_) {
            if (!std::binary_search(leftOut.begin(), leftOut.end(), p.pts)) {
                kept.push_back(p);
            }
        }
    } else {
        // (Frames without a picture of their own hold no packet.)
        const auto drop = std::count_if(frames.begin(), frames.end(), [&](std::int64_t k) {
            return k >= 0 && k < frameCount() && shownPicture(k) == k;
        });
        const std::int64_t keep = std::max<std::int64_t>(std::ssize(packets_) - drop, 0);
        kept.assign(packets_.begin(), packets_.begin() + static_cast<std::ptrdiff_t>(keep));
    }
    const std::int64_t onlyFrameTicks = kept.size() == 1 && frames.empty() ? onlyFrameTicks_ : 0;
    FrameIndex index = build(std::move(kept), timeBase_, frameRate_, onlyFrameTicks, ticksAreSlots_,
                             reorderDelay_);
    if (index.naming_ == FrameNaming::Pts) {
        index.leftOutPts_ = std::move(leftOut);
    }
    return index;
}

std::int64_t frameOnScreen(std::int64_t t, std::int64_t frameCount,
                           std::span<const std::int64_t> frameTimes, std::int64_t duration) {
    if (static_cast<std::int64_t>(frameTimes.size()) == frameCount) {
        const auto after =
            std::upper_bound(frameTimes.begin(), frameTimes.end(), t) - frameTimes.begin();
        return std::max<std::int64_t>(0, after - 1);
    }
    if (duration <= 0) {
        return 0;
    }
    // The even spacing's estimate, then put right where the division rounded.
    using Wide = __int128;
    const auto startOf = [&](std::int64_t k) {
        return static_cast<Wide>(duration) * k / frameCount;
    };
    auto k = static_cast<std::int64_t>(
        std::min<Wide>(frameCount - 1, static_cast<Wide>(t) * frameCount / duration));
    while (k + 1 < frameCount && startOf(k + 1) <= t) {
        ++k;
    }
    while (k > 0 && startOf(k) > t) {
        --k;
    }
    return k;
}

std::int64_t FrameIndex::frameAtTime(std::int64_t t) const {
    const std::int64_t n = frameCount();
    if (n == 0 || t <= 0) {
        return 0;
    }
    // First frame whose time is >= t; then pick the nearer of it and its predecessor, ties
    // going to the later frame. The end of the stream counts as a frame at time D.
    const auto it = std::lower_bound(times_.begin(), times_.end(), t);
    const std::int64_t after = it - times_.begin();
    const std::int64_t afterTime = after < n ? times_[static_cast<std::size_t>(after)] : duration_;
    const std::int64_t before = after - 1;
    const std::int64_t beforeTime = times_[static_cast<std::size_t>(before)];
    return (afterTime - t) <= (t - beforeTime) ? after : before;
}

std::int64_t FrameIndex::frameOfPts(std::int64_t pts) const {
    const auto it = std::lower_bound(sortedPts_.begin(), sortedPts_.end(), pts);
    if (it == sortedPts_.end() || *it != pts) {
        return -1;
    }
    return countsSlots_ ? pts - slotBase_ : it - sortedPts_.begin();
}

std::size_t FrameIndex::startKeyFor(std::int64_t k) const {
    if (keyFrames_.empty()) {
        return 0;
    }
    // Last key whose frame number is <= k. Key frames are presented in decode order, so the
    // list is ascending; a stream where it is not is caught by the caller's retry.
    const auto it = std::upper_bound(keyFrames_.begin(), keyFrames_.end(), k);
    return it == keyFrames_.begin() ? 0 : static_cast<std::size_t>(it - keyFrames_.begin() - 1);
}

bool FrameIndex::reachedByDecodingOn(std::int64_t last, std::int64_t target) const {
    if (last < 0 || target <= last || target >= frameCount() || keyFrames_.empty()) {
        return false;
    }
    const std::int64_t freshStart = target - keyFrames_[startKeyFor(target)] + 1 + kRestartFrames;
    return target - last <= freshStart;
}

}  // namespace kadrillo::decode
