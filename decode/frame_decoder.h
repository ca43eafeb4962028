#pragma once
// Reads and decodes the video stream of one opened file, naming every frame by its number through
// the frame index. Not thread-safe: after opening, only the graph's streaming thread uses it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode/ffmpeg_ptr.h"
#include "decode/frame_converter.h"
#include "decode/frame_index.h"
#include "decode/media_graph.h"

namespace kadrillo::decode {

class FrameDecoder {
  public:
    // Opens `path`, scans its first video stream into the frame index and decodes frame 0.
    // On failure returns null and fills `failure` and `message`.
    static std::unique_ptr<FrameDecoder> open(const std::string& path, OpenFailure& failure,
                                              std::string& message);

    // Size of the delivered (upright) frames.
    int width() const { return width_; }
    int height() const { return height_; }
    const StreamFacts& facts() const { return facts_; }
    const FrameIndex& index() const { return index_; }

    // Decodes until frame `target` is the pending frame. False when it cannot be reached
    // (past the end, or the stream fails); then nothing is pending.
    bool seekTo(std::int64_t target);
    // Makes the frame after the last one taken pending, unless one is already. False at the end.
    bool fill();

    // The pending frame: its number, sample time (seconds) and converted pixels.
    bool hasPending() const { return pending_; }
    std::int64_t pendingFrame() const { return pendingFrame_; }
    double pendingSeconds() const;
    const std::vector<std::uint8_t>& pendingPixels() const { return pixels_; }
    // Marks the pending frame as delivered.
    void take() { pending_ = false; }

    const std::string& lastError() const { return error_; }

  private:
    FrameDecoder() = default;

    static constexpr std::int64_t kEnd = -3;      // stream exhausted
    static constexpr std::int64_t kUnknown = -2;  // frame out that cannot be named
    // decodes the next frame into frame_ and returns its number, kUnknown or kEnd
    std::int64_t decodeOne();
    std::int64_t nameOf(const AVFrame* frame);
    // Leaves the demuxer so that packet_ holds the key packet in decode slot `keySlot`.
    bool positionAt(std::int64_t keySlot);
    bool seekToStart();
    bool readPacket();  // next packet of the video stream into packet_
    bool readToKey(const PacketInfo& key);
    bool readToPos(std::int64_t pos);
    // packet_ holds slot `from`; reads on to slot `to`, which must be a key packet.
    bool countOn(std::int64_t from, std::int64_t to);
    bool reachFrom(std::int64_t keySlot, std::int64_t target);
    bool makePending(std::int64_t number);

    std::string path_;
    FormatContextPtr format_;
    CodecContextPtr codec_;
    int stream_ = -1;
    int width_ = 0;
    int height_ = 0;
    StreamFacts facts_;
    FrameIndex index_;
    std::unique_ptr<FrameConverter> converter_;
    PacketPtr packet_;
    FramePtr frame_;

    bool havePacket_ = false;            // packet_ holds a packet read but not yet sent
    bool demuxEnded_ = false;            // no more packets; the decoder has been told to drain
    std::int64_t lastNamed_ = kUnknown;  // number of the last frame out of the decoder
    std::int64_t fedSlot_ = -1;          // decode slot of the last packet sent to the decoder
    std::int64_t namedSlot_ = -1;        // fedSlot_ when the last frame was named from it
    bool pending_ = false;
    std::int64_t pendingFrame_ = 0;
    std::vector<std::uint8_t> pixels_;
    std::string error_;
};

}  // namespace kadrillo::decode
