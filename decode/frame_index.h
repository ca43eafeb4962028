#pragma once
// The frame index: built once from a scan of the video stream's packets when a file is opened,
// it gives every frame (in presentation order) its number, its sample time and the key frame to
// start decoding from, and it tells which timestamp of a decoded frame names it.
// Plain data, no FFmpeg types; immutable after build(), so any thread may read it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace kadrillo::decode {

inline constexpr std::int64_t kNoTimestamp = std::numeric_limits<std::int64_t>::min();

struct Rational {
    int num = 0;
    int den = 1;
    bool valid() const { return num > 0 && den > 0; }
};

// One video packet as the demuxer delivered it, in decode (file) order.
struct PacketInfo {
    std::int64_t pts = kNoTimestamp;
    std::int64_t dts = kNoTimestamp;
    std::int64_t pos = -1;  // byte position, -1 when unknown
    bool key = false;
    int size = -1;  // bytes, -1 when unknown
};

// How a decoded frame is matched to its number.
enum class FrameNaming {
    Pts,      // every packet has a presentation timestamp of its own: frame k has the k-th
              // smallest, and frames are named by their pts (frame threads allowed)
    FedSlot,  // timestamps missing, repeated or out of the file's order (AVI; MPEG program
              // streams whose small frames share a PES packet; recordings joined, streams whose
              // timestamps were lost): the frame that leaves the decoder while the packet in
              // decode slot s is fed is frame s - delay (reorder delay plus the frames that frame
              // threads hold)
};

// The frame on screen at media time `t` (100-ns units from the first frame) among `frameCount`
// frames (at least 1), frame k on screen from `frameTimes[k]` (100 ns, ascending) until the next
// frame's time: the last frame whose time is at or before `t`, exact however unevenly the frames
// are spaced; frame 0 for a time before the first frame, the last frame for one past the end.
// When `frameTimes` does not hold one time a frame (a video whose frames are found by time),
// frame k is taken to start at duration * k / frameCount. Pure: the rule Go to and a job's
// TIME_LIST go by, and a reader's frames at given times.
std::int64_t frameOnScreen(std::int64_t t, std::int64_t frameCount,
                           std::span<const std::int64_t> frameTimes, std::int64_t duration);

class FrameIndex {
  public:
    // `packets` are the stream's non-discarded packets in decode order. `timeBase` is the
    // stream's; `frameRate` its nominal rate (may be invalid). `onlyFrameTicks`: how long the
    // packet lasts when there is only one (time-base ticks, 0 when unknown); unused otherwise.
    // `ticksAreSlots`: a timestamp counts the container's frame slots (AVI, whose time base is
    // one frame and whose empty chunks, which the demuxer passes over, still take a slot); where
    // frames are named by their pts, every slot from the first picture's to the last one's is
    // then a frame, and a slot without a packet of its own shows the picture before it (see
    // shownPicture()). `reorderDelay`: how many frames the decoder holds back for reordering (its
    // B-frames; 0 without), -1 when unknown; where frames are named by their slot and the decode
    // timestamps count slots, frame n in the order frames leave the decoder is shown at the slot
    // the decode timestamp of packet n + reorderDelay names (the slots after the last packet's
    // for the frames drained at the end), as ffmpeg's decode stamps them (frameOfSlot()); the
    // first frame out is slot 0, and the empty slots between show the picture before them too.
    static FrameIndex build(std::vector<PacketInfo> packets, Rational timeBase, Rational frameRate,
                            std::int64_t onlyFrameTicks = 0, bool ticksAreSlots = false,
                            int reorderDelay = -1);
    // The index of the same stream without its first `frames` frames (in presentation order),
    // those that no decode gives: the packets of a stream cut mid-GOP before its first key frame,
    // and the leading frames of an open GOP whose references are not in the file. The first frame
    // that decodes becomes frame 0, at time 0. Pts naming drops the packets whose timestamps come
    // first; FedSlot naming the first `frames` packets in decode order (the frame that leaves the
    // decoder while the packet in slot s is fed is then frame s - frames - delay, counting slots
    // from the start of the stream). `frames` at most frameCount().
    FrameIndex withoutLeading(std::int64_t frames) const;
    // The index without the frames `frames` (numbers in presentation order, ascending), those that
    // no decode gives: the frames of a file cut inside its last packets. Pts naming drops the
    // packets of those frames; FedSlot naming, which counts every packet the decoder is fed, can
    // drop packets only at the end: as many of the last ones in decode order as `frames` has, which
    // must then be the last frames.
    FrameIndex withoutFrames(const std::vector<std::int64_t>& frames) const;

    // Frames in presentation order: one a packet, or one a slot where timestamps count slots.
    std::int64_t frameCount() const { return static_cast<std::int64_t>(times_.size()); }
    // Packets in decode order (packet()'s slots): fewer than frameCount() where some frames hold
    // no packet of their own (see shownPicture()).
    std::int64_t packetCount() const { return static_cast<std::int64_t>(packets_.size()); }
    // The frame whose packet gives frame k its picture: k itself, unless frame k holds no
    // picture of its own (a slot without a packet, an AVI's empty chunk; a packet of no bytes, a
    // "no change" sample), which shows the picture on screen before it, that of the last frame
    // before k with a picture of its own. `k` below frameCount().
    std::int64_t shownPicture(std::int64_t k) const {
        if (pictures_.empty()) {
            return k;
        }
        const auto it = std::upper_bound(pictures_.begin(), pictures_.end(), k);
        return it == pictures_.begin() ? k : *(it - 1);
    }
    // Some frames hold no picture of their own (see shownPicture()).
    bool repeatsPictures() const { return !pictures_.empty(); }
    // The first frame after k with a picture of its own (k + 1 where every frame has one);
    // frameCount() when there is none.
    std::int64_t pictureAfter(std::int64_t k) const {
        if (pictures_.empty()) {
            return k + 1;
        }
        const auto it = std::upper_bound(pictures_.begin(), pictures_.end(), k);
        return it == pictures_.end() ? frameCount() : *it;
    }
    // FedSlot naming: the frame that leaves the decoder as the `slot`-th (counting from 0, the
    // decoder's reorder delay and frame threads taken off: the packet in decode slot `slot` where
    // nothing is reordered) is shown as: `slot` itself, or, where decode timestamps count slots
    // (see build()), the slot ffmpeg's decode stamps it with; -1 past the last packet.
    std::int64_t frameOfSlot(std::int64_t slot) const {
        if (slot < 0 || slot >= std::ssize(packets_)) {
            return -1;
        }
        return slotFrames_.empty() ? slot : slotFrames_[static_cast<std::size_t>(slot)];
    }
    // FedSlot naming: the first frame out (as frameOfSlot() counts them) shown at or after frame
    // k: the decode slot of the first packet shown there where nothing is reordered.
    std::int64_t slotOfFrame(std::int64_t k) const {
        if (slotFrames_.empty()) {
            return k;
        }
        return std::lower_bound(slotFrames_.begin(), slotFrames_.end(), k) - slotFrames_.begin();
    }
    // Where timestamps count slots, at most this many slots a packet: more are taken for
    // timestamps that do not count slots (a bound on the index's memory too).
    static constexpr std::int64_t kMostSlotsAPacket = 64;
    FrameNaming naming() const { return naming_; }
    // Frames are numbered in the order their timestamps give (presentation timestamps, or decode
    // timestamps that rise steadily); false: in the order the decoder gives them, timestamps
    // being missing, repeated or out of the file's order.
    bool numberedByTimestamps() const { return byTimestamps_; }
    // How far (in packets) a frame's place in presentation order may lie from its place in the
    // file while timestamps are still taken to give the order: the most frames a decoder reorders.
    static constexpr std::ptrdiff_t kReorderWindow = 16;
    // Frames can be addressed exactly (Frame time format): both namings give every frame its
    // number, so this holds whenever the stream has frames.
    bool exact() const { return !packets_.empty(); }

    // Sample time of frame k in 100-ns units from the first frame.
    std::int64_t time(std::int64_t k) const { return times_[static_cast<std::size_t>(k)]; }
    double seconds(std::int64_t k) const { return static_cast<double>(time(k)) / 1e7; }
    // The sample times are not evenly spaced: some step between neighbours differs from the
    // usual one by more than the timestamps' own rounding (one tick of the time base, where a
    // tick is shorter than a frame) and 1 %.
    // Then only frame numbers name frames; trunc(N * t / D + 0.5) does not.
    bool variableRate() const { return variableRate_; }
    // Whole stream in 100-ns units; see build() for how it is computed.
    std::int64_t duration() const { return duration_; }
    // The nominal rate build() was given (the stream's stated rate; invalid when it states none).
    Rational frameRate() const { return frameRate_; }
    // frameOnScreen() over this index's frames: the frame on screen at media time `t` (100 ns).
    // At least one frame.
    std::int64_t frameOnScreen(std::int64_t t) const {
        return decode::frameOnScreen(t, frameCount(), times_, duration_);
    }
    // The frame nearest to media time `t` (100 ns); frameCount() when `t` is nearer the end
    // than the last frame's time. Matches trunc(N * t / D + 0.5) for constant-rate streams.
    std::int64_t frameAtTime(std::int64_t t) const;

    // Pts naming: the frame whose presentation timestamp is `pts` (whose slot, where timestamps
    // count slots), or -1.
    std::int64_t frameOfPts(std::int64_t pts) const;
    // Pts naming: the presentation timestamp of frame k; kNoTimestamp under FedSlot naming.
    std::int64_t ptsOf(std::int64_t k) const {
        if (naming_ != FrameNaming::Pts) {
            return kNoTimestamp;
        }
        return countsSlots_ ? slotBase_ + k : sortedPts_[static_cast<std::size_t>(k)];
    }
    // Pts naming: `pts` is a frame that withoutLeading() or withoutFrames() left out.
    bool leftOut(std::int64_t pts) const {
        return naming_ == FrameNaming::Pts &&
               ((!sortedPts_.empty() && pts < sortedPts_.front()) ||
                std::binary_search(leftOutPts_.begin(), leftOutPts_.end(), pts));
    }
    const PacketInfo& packet(std::int64_t slot) const {
        return packets_[static_cast<std::size_t>(slot)];
    }
    // A packet flagged key but smaller than this holds no picture (the placeholder a packed
    // B-frame leaves in an AVI stream): decoding cannot start there, and it is no key packet here.
    static constexpr int kSmallestPicture = 8;
    // Frame numbers of the key frames, ascending as key frames are presented in decode order;
    // frame 0 always among them. Exact where frames are named by their pts; where they are named
    // by decode slot, the slot of the key packet, which is the key frame's number unless the
    // stream packs B-frames (MPEG-4 part 2 in AVI), where the key frame comes a frame or two later.
    const std::vector<std::int64_t>& keyFrames() const { return keyFrames_; }
    // Sample times of every frame in presentation order, 100-ns units (see time()).
    const std::vector<std::int64_t>& times() const { return times_; }
    // Key packets in decode order (their decode slots).
    const std::vector<std::int64_t>& keySlots() const { return keySlots_; }
    // Position in keySlots() of the last key frame presented at or before frame k (Pts), or of
    // the last key packet decoded at or before slot k (FedSlot, where a key frame is shown at or
    // after its slot). Decoding from it reaches frame k in a well-formed stream.
    std::size_t startKeyFor(std::int64_t k) const;
    // Whether a decoder that has put out frame `last` (and goes on in order) should reach frame
    // `target` by decoding on rather than by starting again from target's key frame: `target` lies
    // ahead, and decoding on passes no more frames than a fresh start would decode, counting the
    // fresh start's seek as kRestartFrames frames. So every frame of the GOP the decoder is in, and
    // the next key frame and a frame or two beyond it when they are near.
    static constexpr std::int64_t kRestartFrames = 2;
    bool reachedByDecodingOn(std::int64_t last, std::int64_t target) const;

  private:
    Rational timeBase_;  // build()'s arguments, for withoutLeading()
    Rational frameRate_;
    std::int64_t onlyFrameTicks_ = 0;
    bool ticksAreSlots_ = false;
    int reorderDelay_ = -1;
    // FedSlot naming where decode timestamps count slots: the frame each frame out of the decoder
    // (in the order they leave it, one a packet) is shown as, ascending; empty otherwise.
    std::vector<std::int64_t> slotFrames_;
    // Frames are the slots from the first pts to the last (Pts naming with ticksAreSlots_);
    // frame k is slot slotBase_ + k.
    bool countsSlots_ = false;
    std::int64_t slotBase_ = 0;
    std::vector<PacketInfo> packets_;       // decode order
    std::vector<std::int64_t> sortedPts_;   // Pts naming: presentation order
    std::vector<std::int64_t> leftOutPts_;  // Pts naming: of frames withoutFrames() left out
    std::vector<std::int64_t> keySlots_;    // decode slots of key packets
    std::vector<std::int64_t> keyFrames_;   // frame number each key is presented as (estimate)
    // Pts naming, when some frame holds no picture of its own: the frames that do, ascending;
    // empty otherwise (every frame is its own picture).
    std::vector<std::int64_t> pictures_;
    std::vector<std::int64_t> times_;  // presentation order, 100 ns
    std::int64_t duration_ = 0;
    bool variableRate_ = false;
    bool byTimestamps_ = false;
    FrameNaming naming_ = FrameNaming::FedSlot;
};

}  // namespace kadrillo::decode
