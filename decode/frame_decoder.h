#pragma once
// Reads and decodes the video stream of one opened file, naming every frame by its number through
// the frame index, and keeps the frames around the position sought last in a frame cache. Not
// thread-safe: after opening, only the graph's streaming thread uses it.
//
// How a frame is reached: from the cache when it holds it; else by decoding on, when the decoder
// stands a few frames before it (one step forward costs one frame); else from its key frame. A
// step keeps the frames passed on the way (one step back costs one GOP's decode, and the steps
// back after it a conversion each); a jump keeps its own frame and a few before it. Frames more
// than kFreshFrames from the position are kept only in memory the cache has at hand (spares
// readied in idle moments, buffers of farther frames): first touching fresh memory costs more
// than decoding a frame, so a GOP decode into fresh memory would take twice as long.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decode/ffmpeg_ptr.h"
#include "decode/file_input.h"
#include "decode/frame_cache.h"
#include "decode/frame_converter.h"
#include "decode/frame_index.h"
#include "decode/graph_options.h"
#include "decode/media_graph.h"
#include "decode/sparse_plan.h"

namespace kadrillo::decode {

class OpenProgress;  // an open's progress reports and cancel flag (frame_decoder.cpp)

// Where a decoder puts the pixels of the frames it makes pending when a reader of frames gives its
// own (frame_reader.h): straight into the reader's caller's memory, instead of the graph's
// pendingPixels().
class PendingOutput {
  public:
    virtual ~PendingOutput() = default;
    // Converts `picture`, the decoded picture of frame `number` (fresh from the decoder or from
    // its frame cache, valid only during the call), into the output; false with `error` set.
    // Called on the decoder's thread, from inside seekTo() and fill().
    virtual bool write(std::int64_t number, const AVFrame* picture, std::string& error) = 0;
};

class FrameDecoder {
  public:
    struct Scan;
    // Opens `path`, scans its first video stream into the frame index and decodes frame 0, on
    // the calling thread, reporting its progress and heeding its cancel flag as
    // `options.open` says (up to 99 %: the caller that makes the graph says 100). On failure
    // returns null and fills `failure` and `message`; a cancelled open fails as Cancelled.
    // With `known` (what scan() said of the same file, unchanged since, opened with the same
    // options' containerIndex), the packet scan and the decodes that trim the index are skipped:
    // the index is taken as it is, and only frame 0 is decoded.
    static std::unique_ptr<FrameDecoder> open(const std::string& path, OpenFailure& failure,
                                              std::string& message,
                                              const GraphOptions& options = {},
                                              const Scan* known = nullptr);

    // Asked between frames of a long decode; true gives it up (a newer seek came in).
    using Interrupt = std::function<bool()>;
    enum class Reach {
        Done,       // the frame is pending
        Failed,     // it cannot be reached (past the end, or the stream fails); nothing pending
        Abandoned,  // the interrupt said so; nothing pending, the decoder stands where it stopped
    };

    // Size of the delivered (upright) frames.
    int width() const { return width_; }
    int height() const { return height_; }
    const StreamFacts& facts() const { return facts_; }
    const FrameIndex& index() const { return index_; }
    // The frames a decode reaches: the index's count, until a decode that reaches the end of the
    // stream finds its last frames missing (a last picture the decoder gives up, in a stream
    // whose frames are named by the packet fed or whose last frame in presentation order is
    // lost); from then on the frames up to the last one that came. It only falls, and a seek at
    // or past it fails at once.
    std::int64_t frameCount() const { return reachedFrames_; }
    // How the frame index was built.
    enum class IndexSource {
        Packets,         // by reading every packet
        ContainerIndex,  // by reading every packet, the sample data answered with zeros
        SampleTable,     // from an MP4/MOV sample table (sample_table.h)
    };
    IndexSource indexSource() const { return indexSource_; }
    // What the open learnt of the file by scanning its packets and decoding its first frames (and
    // its last ones, when cut): the frame index they left. Plain data, any thread may hold it.
    struct Scan {
        FrameIndex index;
        PacketInfo firstPacket;      // see firstPacket_
        std::int64_t leadSlots = 0;  // see leadSlots_
        bool fileCut = false;
        IndexSource source = IndexSource::Packets;
    };
    Scan scan() const { return {index_, firstPacket_, leadSlots_, fileCut_, indexSource_}; }

    // Makes frame `target` pending (negative: frame 0), keeping the frames decoded on the way in
    // the cache, around `target`.
    Reach seekTo(std::int64_t target, const Interrupt& interrupt = {});
    // Readies a piece of a spare buffer of the cache ahead of the next frames kept (at most
    // FrameCache::kWarmStep bytes touched); false when there is nothing to ready. For idle
    // moments.
    bool warmCache();

    // Makes the frame after the last one taken pending, unless one is already; Failed at the end.
    // For runs: the cache is read but not filled. With targets: the next target after the last
    // frame taken, reached as the sparse plan says (sparse_plan.h); Failed after the last one.
    Reach fill(const Interrupt& interrupt = {});
    // The frames fill() makes pending from now on (see MediaGraph::setRunTargets); null: every
    // frame. A pending frame that is not among them is dropped unless `keepPending` (it was
    // sought).
    void setTargets(std::shared_ptr<const std::vector<std::int64_t>> targets, bool keepPending);

    // The pending frame: its number, sample time (seconds) and converted pixels.
    bool hasPending() const { return pending_; }
    std::int64_t pendingFrame() const { return pendingFrame_; }
    double pendingSeconds() const;
    const std::vector<std::uint8_t>& pendingPixels() const { return pixels_; }
    // Its 48-bit BGR pixels (see DeepPicture), when the open asked for them (OpenControl's
    // deepPixels) and the stream has the depth it asked for; empty otherwise.
    const std::vector<std::uint8_t>& pendingDeepPixels() const { return deepPixels_; }
    // What the decoder said of the pending frame's picture (a cached frame keeps what it said).
    const PictureFacts& pendingPicture() const { return pendingPicture_; }
    // Marks the pending frame as delivered.
    void take() { pending_ = false; }
    // From now on the frames made pending go to `output` (not owned; null: into pendingPixels(),
    // as the graph takes them, and pendingDeepPixels()). A frame that shows the picture taken
    // before it again (a slot without a picture of its own, reached by fill()) is made pending
    // without a write: its picture is the one written last.
    void setPendingOutput(PendingOutput* output) { output_ = output; }
    // A converter of this stream's pictures to `target` (see FrameConverter), turned upright as
    // the decoder's own: for a PendingOutput.
    std::unique_ptr<FrameConverter> makeConverter(AVPixelFormat target) const {
        return std::make_unique<FrameConverter>(storedWidth_, storedHeight_, orientation_, target);
    }

    const std::string& lastError() const { return error_; }
    // Why the stream stopped before its end, once a seek or fill() has failed: a read the system
    // failed (the file, the byte and the system's reason) or a decoder error other than a damaged
    // frame; empty when it just ended. Clears it: the next failure is told anew.
    std::string takeFailure();

  private:
    FrameDecoder() = default;

    static constexpr std::int64_t kEnd = -3;      // stream exhausted
    static constexpr std::int64_t kUnknown = -2;  // frame out that cannot be named
    static constexpr std::int64_t kLeading = -4;  // a frame before frame 0 (see leadSlots_)
    // decodes the next frame into frame_ and returns its number, kUnknown or kEnd; frames before
    // frame 0 (kLeading) are passed over
    std::int64_t decodeOne();
    std::int64_t nameOf(const AVFrame* frame);
    // After the first decode of an open: leaves out of the index the frames before the first one
    // that decodes, and decodes frame 0 again (keeping the whole index when frame 0 does not
    // come first then). False when no frame 0 can be decoded.
    bool dropLeadingFrames();
    // When the scan found the file cut: leaves out of the index the frames of its last GOPs that no
    // decode gives (keeping them when frame 0 does not come first then). False when no frame 0
    // can be decoded.
    bool dropTrailingFrames();
    // Takes `index` (with `leadSlots`, see leadSlots_) and decodes frame 0 from the start; false
    // when frame 0 is not what comes first.
    bool startOver(FrameIndex index, std::int64_t leadSlots);
    // Leaves the demuxer so that packet_ holds the key packet in decode slot `keySlot`.
    bool positionAt(std::int64_t keySlot);
    // Leaves the demuxer at the start of the stream with its first packet read into packet_.
    bool seekToStart();
    std::string readFailureText() const;
    bool seekToStartOfFile();
    // Opens the demuxer again on the same input, at the start of the file: the way back to the
    // start when no seek lands there (timestamps that are all the same). False leaves the old one.
    bool reopenDemuxer();
    // The video stream's packets, from the container's index where allowed and possible;
    // `onlyFrameTicks` the packet's duration when there is only one (else 0). Reports the share
    // of the file read to `progress` and gives up (nothing) once it says cancelled.
    std::vector<PacketInfo> scanPackets(bool useContainerIndex, std::int64_t& onlyFrameTicks,
                                        OpenProgress& progress);
    bool readPacket();  // next packet of the video stream into packet_
    bool readToKey(const PacketInfo& key);
    bool readToPos(std::int64_t pos);
    // packet_ holds slot `from`; reads on to slot `to`, which must be a key packet.
    bool countOn(std::int64_t from, std::int64_t to);
    // Seeks this many frames from the frame shown are steps; farther ones are jumps.
    static constexpr std::int64_t kStepFrames = 2;
    // Spare buffers the cache readies in idle moments.
    static constexpr std::size_t kSpareFrames = 32;
    // Frames this near the position are kept in fresh memory when no spare is ready; farther
    // ones only in memory the cache has at hand (see FrameCache::offer).
    static constexpr std::int64_t kFreshFrames = 16;
    // What a decode keeps in the cache.
    enum class Keep {
        None,    // nothing (runs)
        Target,  // the frame sought and the jumpKeeps_ frames before it (jumps)
        Passed,  // it and every frame decoded on the way (steps)
    };
    // The frame `target` from the cache, by decoding on or from a key frame; see seekTo().
    // `decodeOn`: whether to decode on from where the decoder stands (a run's plan says so);
    // unset: when FrameIndex::reachedByDecodingOn() says so.
    Reach reach(std::int64_t target, Keep keep, const Interrupt& interrupt,
                std::optional<bool> decodeOn = std::nullopt);
    // fill() with targets.
    Reach fillTarget(const Interrupt& interrupt);
    // The key frame at keySlots()[keyPos], which is frame `target`, from its packet alone: the
    // decoder is fed it, drained and flushed. Failed when that does not give the frame (the
    // caller then reaches it as usual).
    Reach readKeyAlone(std::size_t keyPos, std::int64_t target);
    // After packets were fed with skipping (skipFed_): the next decode restarts.
    void dropSkipped();
    Reach reachFrom(std::int64_t keySlot, std::int64_t target, Keep keep,
                    const Interrupt& interrupt);
    // What a frame just out of the decoder (in frame_, named `n`) is to a restart that has not
    // yet been checked: see the definition.
    enum class Admit {
        Trusted,  // the restart is checked; this frame and those after it are what they are named
        Skip,     // shown before the restart's key frame: neither delivered nor kept
        Wrong,    // the restart did not begin with the frame it was to begin with
    };
    Admit admit(std::int64_t n);
    // Decodes on until `target` comes out, keeping frames as `keep` says. When the decoder passes
    // from a frame before `target` to one after it, that one is made pending instead.
    Reach decodeUntil(std::int64_t target, Keep keep, const Interrupt& interrupt);
    // Converts `source` (frame_ or a cached frame) and makes it pending as frame `number`.
    bool makePending(std::int64_t number, const AVFrame* source, bool keep);
    void keep(std::int64_t number, const AVFrame* frame, std::int64_t centre);
    void countCache();

    std::string path_;
    std::unique_ptr<FileInput> input_;  // before format_: closed after it
    FormatContextPtr format_;
    CodecContextPtr codec_;
    int stream_ = -1;
    int width_ = 0;
    int height_ = 0;
    int storedWidth_ = 0;  // before the turn
    int storedHeight_ = 0;
    Orientation orientation_;
    StreamFacts facts_;
    FrameIndex index_;
    // The stream's first packet, where every decode from the start begins, and (FedSlot naming)
    // how many packets before index_'s slot 0 it feeds: the leading packets no decode gives a
    // frame of, left out of the index when the file was opened (FrameIndex::withoutLeading).
    PacketInfo firstPacket_;
    std::int64_t leadSlots_ = 0;
    // The scan found the file cut: its last packet cut short, or packets its index names missing.
    bool fileCut_ = false;
    bool collectTail_ = false;           // dropTrailingFrames() is decoding the last GOPs
    std::vector<std::int64_t> tailOut_;  // the frames out of that decode
    IndexSource indexSource_ = IndexSource::Packets;
    std::int64_t reachedFrames_ = 0;  // see frameCount(); index_.frameCount() when it is set
    std::unique_ptr<FrameConverter> converter_;
    std::unique_ptr<FrameConverter> deepConverter_;  // BGR48; only when deep pixels are given
    PendingOutput* output_ = nullptr;                // see setPendingOutput()
    PacketPtr packet_;
    FramePtr frame_;

    bool havePacket_ = false;            // packet_ holds a packet read but not yet sent
    bool demuxEnded_ = false;            // no more packets; the decoder has been told to drain
    std::int64_t lastNamed_ = kUnknown;  // number of the last frame out of the decoder
    std::int64_t fedSlot_ = -1;          // decode slot of the last packet sent to the decoder
    std::int64_t namedSlot_ = -1;        // fedSlot_ when the last frame was named from it
    bool canContinue_ = false;           // the next frame out follows lastNamed_ (no seek needed)
    bool trusted_ = false;               // the frames out since the last restart are checked
    std::int64_t restartKey_ = 0;        // the frame number the last restart's key packet has
    bool pending_ = false;
    std::int64_t pendingFrame_ = 0;  // the pending frame, or the one taken last
    std::vector<std::uint8_t> pixels_;
    std::vector<std::uint8_t> deepPixels_;  // of the pending frame, by deepConverter_
    PictureFacts pendingPicture_;           // of the pending frame
    std::string error_;
    std::string failure_;  // see takeFailure()
    FrameCache cache_;
    std::shared_ptr<GraphCounters> counters_;  // may be null
    std::function<void(std::int64_t)> onDecoded_;
    bool reuseFrames_ = true;      // decode on and keep frames (false: every seek from a key frame)
    std::int64_t jumpKeeps_ = 16;  // GraphOptions::jumpKeeps
    // A run's targets (setTargets()), ascending; null: every frame.
    std::shared_ptr<const std::vector<std::int64_t>> targets_;
    SparseCosts costs_;  // of index_'s stream, for the plan
    // Pts naming, with targets: their timestamps, ascending. While skipNonRef_, every other packet
    // is fed with the decoder told to skip it when no other frame refers to it (AVDISCARD_NONREF):
    // such a frame is never wanted, and no wanted frame needs it. Under FedSlot naming frames are
    // counted as they leave the decoder, so none is skipped there.
    std::vector<std::int64_t> targetPts_;
    bool skipNonRef_ = false;
    bool skipping_ = false;  // fill() is reaching a target with skipNonRef_
    // Packets were fed with skipping since the last restart: frames after the one out last may be
    // missing, so a decode other than a run's restarts rather than decoding on (dropSkipped()).
    bool skipFed_ = false;
};

}  // namespace kadrillo::decode
