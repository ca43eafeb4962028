// The frame decoder's runs given their targets (MediaGraph::setRunTargets): fill() reaches the next
// target as the sparse plan says (sparse_plan.h), frames on the way neither converted nor kept,
// non-reference frames that are no target not decoded at all where frames are named by their pts,
// and a key frame whose next target needs a jump too read from its packet alone.
// Streaming thread only, as the rest of the decoder.

#include "decode/frame_decoder.h"

#include <algorithm>
#include <utility>

namespace kadrillo::decode {

void FrameDecoder::dropSkipped() {
    if (skipFed_) {
        canContinue_ = false;  // frames ahead may have been skipped: the next decode restarts
    }
}

void FrameDecoder::setTargets(std::shared_ptr<const std::vector<std::int64_t>> targets,
                              bool keepPending) {
    // Packets already fed were judged by the old targets: a new target among them may be skipped.
    dropSkipped();
    targets_ = std::move(targets);
    targetPts_.clear();
    skipNonRef_ = targets_ && index_.naming() == FrameNaming::Pts;
    if (skipNonRef_) {
        targetPts_.reserve(targets_->size());
        for (const std::int64_t t : *targets_) {
            if (t >= 0 && t < index_.frameCount()) {
                // A frame without a picture of its own needs the picture on screen there.
                targetPts_.push_back(index_.ptsOf(index_.shownPicture(t)));
            }
        }
        std::sort(targetPts_.begin(), targetPts_.end());
    }
    costs_ = sparseCosts(index_);
    if (targets_ && pending_ && !keepPending &&
        !std::binary_search(targets_->begin(), targets_->end(), pendingFrame_)) {
        pending_ = false;  // not wanted; the run goes on with the first target after it
    }
}

FrameDecoder::Reach FrameDecoder::fillTarget(const Interrupt& interrupt) {
    const std::vector<std::int64_t>& targets = *targets_;
    std::int64_t last = pendingFrame_;  // the frame taken last
    for (;;) {
        const auto it = std::upper_bound(targets.begin(), targets.end(), last);
        if (it == targets.end() || *it >= frameCount()) {
            return Reach::Failed;  // the last target is delivered: the run ends here
        }
        const std::int64_t target = *it;
        // A frame without a picture of its own (an AVI's empty chunk) shows the picture before
        // it: that picture is reached and delivered under the target's number.
        const std::int64_t picture = index_.shownPicture(target);
        if (picture != target && index_.shownPicture(pendingFrame_) == picture) {
            // The picture taken last is on screen there too, and its converted pixels are still
            // at hand.
            pending_ = true;
            pendingFrame_ = target;
            return Reach::Done;
        }
        const std::int64_t next = it + 1 != targets.end() && *(it + 1) < frameCount()
                                      ? index_.shownPicture(*(it + 1))
                                      : -1;
        // The decoder decodes on from the frame out of it last, when that frame is checked and
        // before the target (it need not be the frame taken last: a frame from the cache).
        const std::int64_t standing =
            canContinue_ && trusted_ && lastNamed_ >= 0 && lastNamed_ < picture ? lastNamed_ : -1;
        const SparseDecision d = decideStep(index_, standing, picture, next, costs_);
        Reach r = Reach::Failed;
        if (d.step == SparseStep::KeyOnly) {
            r = readKeyAlone(d.keyPos, picture);
        }
        if (r != Reach::Done) {
            r = reach(picture, Keep::None, interrupt, d.step == SparseStep::DecodeOn);
        }
        if (r == Reach::Abandoned) {
            return r;
        }
        if (r == Reach::Done && pendingFrame_ == picture) {
            pendingFrame_ = target;
        }
        if (r == Reach::Done) {
            if (std::binary_search(targets.begin(), targets.end(), pendingFrame_)) {
                return r;
            }
            // The target cannot be decoded and a frame after it stands in: not one wanted.
            pending_ = false;
            last = pendingFrame_;
            continue;
        }
        if (!failure_.empty() || input_->readError() != 0) {
            return Reach::Failed;  // the stream fails: the graph tells why
        }
        last = target;  // a target the decoder cannot give is passed over
    }
}

FrameDecoder::Reach FrameDecoder::readKeyAlone(std::size_t keyPos, std::int64_t target) {
    const std::int64_t slot = index_.keySlots()[keyPos];
    canContinue_ = false;
    if (counters_) {
        ++counters_->restarts;
    }
    if (!positionAt(slot) || !(packet_->flags & AV_PKT_FLAG_KEY)) {
        return Reach::Failed;
    }
    AVCodecContext* codec = codec_.get();
    avcodec_flush_buffers(codec);
    skipFed_ = false;
    fedSlot_ = slot - 1;
    namedSlot_ = fedSlot_;
    lastNamed_ = kUnknown;
    trusted_ = false;
    restartKey_ = index_.frameOfPts(index_.packet(slot).pts);
    codec->skip_frame = AVDISCARD_DEFAULT;
    const int sent = avcodec_send_packet(codec, packet_.get());
    av_packet_unref(packet_.get());
    havePacket_ = false;
    ++fedSlot_;
    Reach r = Reach::Failed;
    if (sent >= 0 && avcodec_send_packet(codec, nullptr) >= 0) {
        demuxEnded_ = true;
        // The same checks as any restart's first frame (admit()): decodable on its own, and the
        // frame the key packet is shown as.
        for (;;) {
            const std::int64_t n = decodeOne();
            if (n == kEnd || n == kUnknown) {
                break;
            }
            const Admit admitted = admit(n);
            if (admitted == Admit::Trusted && n == target) {
                if (makePending(n, frame_.get(), false)) {
                    r = Reach::Done;
                    if (counters_) {
                        ++counters_->keyAlone;
                    }
                }
                break;
            }
            av_frame_unref(frame_.get());
            if (admitted == Admit::Wrong) {
                if (counters_) {
                    ++counters_->refusedRestarts;
                }
                break;
            }
        }
    }
    av_frame_unref(frame_.get());
    // The decoder is drained: the next frame needs a restart.
    avcodec_flush_buffers(codec);
    demuxEnded_ = false;
    canContinue_ = false;
    trusted_ = false;
    lastNamed_ = kUnknown;
    return r;
}

}  // namespace kadrillo::decode
