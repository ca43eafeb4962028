#include "decode/sample_table.h"

#include <cstdint>
#include <utility>

#include "decode/file_input.h"

namespace kadrillo::decode {
namespace {

struct ParserClose {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
using ParserPtr = std::unique_ptr<AVCodecParserContext, ParserClose>;

// Whether a parsed packet is a key frame, as libavformat decides it for the packets it parses
// (`indexKey`: the container calls it a sync sample).
bool parsedAsKey(const AVCodecParserContext* parser, bool indexKey) {
    return parser->key_frame == 1 ||
           (parser->key_frame == -1 && parser->pict_type == AV_PICTURE_TYPE_I) ||
           (parser->key_frame == -1 && parser->pict_type == AV_PICTURE_TYPE_NONE && indexKey);
}

}  // namespace

std::optional<std::vector<PacketInfo>> packetsFromSampleTable(const std::string& path,
                                                              const AVFormatContext* opened,
                                                              int stream) {
    const AVStream* shown = opened->streams[stream];
    if (std::string(opened->iformat->name).rfind("mov,", 0) != 0 ||
        shown->codecpar->codec_id == AV_CODEC_ID_DVVIDEO) {
        return std::nullopt;
    }
    // A parser that may split or join samples makes packets the sample table does not list.
    const AVCodecParserContext* openedParser = av_stream_get_parser(shown);
    if (openedParser && !(openedParser->flags & PARSER_FLAG_COMPLETE_FRAMES)) {
        return std::nullopt;
    }

    int error = 0;
    std::string refusal;
    const std::unique_ptr<FileInput> input = FileInput::open(path, error, refusal);
    if (!input) {
        return std::nullopt;
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        return std::nullopt;
    }
    raw->pb = input->context();
    raw->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
    if (avformat_open_input(&raw, path.c_str(), opened->iformat, nullptr) < 0) {
        return std::nullopt;  // avformat_open_input freed it
    }
    const FormatContextPtr format(raw);  // closed before `input`
    if (format->nb_streams != opened->nb_streams ||
        format->streams[stream]->codecpar->codec_id != shown->codecpar->codec_id) {
        return std::nullopt;
    }
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (static_cast<int>(i) != stream) {
            format->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    AVStream* video = format->streams[stream];
    const int entries = avformat_index_get_entries_count(video);
    if (entries < 2) {
        return std::nullopt;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    ranges.reserve(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(video, i);
        if (e && e->pos >= 0 && e->size > 0) {
            ranges.emplace_back(e->pos, e->pos + e->size);
            if (openedParser && (e->flags & AVINDEX_KEYFRAME)) {
                input->willNeed(e->pos, e->size);  // read below; from the disk while we walk
            }
        }
    }
    input->skipRanges(std::move(ranges));

    std::vector<PacketInfo> packets;
    std::vector<int> sizes;  // of the packets kept, for reading the sync samples
    packets.reserve(static_cast<std::size_t>(entries));
    sizes.reserve(static_cast<std::size_t>(entries));
    const PacketPtr packet(av_packet_alloc());
    if (!packet) {
        return std::nullopt;
    }
    int read = 0;
    int r = 0;
    while ((r = av_read_frame(format.get(), packet.get())) >= 0) {
        AVPacket* p = packet.get();
        if (p->stream_index == stream) {
            ++read;
            if (!(p->flags & AV_PKT_FLAG_DISCARD)) {
                packets.push_back(
                    {p->pts, p->dts, p->pos, (p->flags & AV_PKT_FLAG_KEY) != 0, p->size});
                sizes.push_back(p->size);
            }
        }
        av_packet_unref(p);
    }
    if (r != AVERROR_EOF || read != entries || avformat_index_get_entries_count(video) != entries ||
        packets.size() < 2) {
        return std::nullopt;
    }
    if (!openedParser) {
        return packets;
    }

    // The sync samples' key flags, as a parser over their data decides them: a parser of the same
    // kind and flags as the opened demuxer's, over each sync sample as one whole frame.
    ParserPtr parser(av_parser_init(shown->codecpar->codec_id));
    const CodecContextPtr codec(avcodec_alloc_context3(nullptr));
    if (!parser || !codec || avcodec_parameters_to_context(codec.get(), shown->codecpar) < 0) {
        return std::nullopt;
    }
    parser->flags = openedParser->flags;
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        PacketInfo& p = packets[i];
        if (!p.key) {
            continue;
        }
        if (!input->readAt(p.pos, sizes[i], data)) {
            return std::nullopt;
        }
        std::uint8_t* out = nullptr;
        int outSize = 0;
        const int used = av_parser_parse2(parser.get(), codec.get(), &out, &outSize, data.data(),
                                          sizes[i], p.pts, p.dts, p.pos);
        if (used != sizes[i] || outSize != sizes[i]) {
            return std::nullopt;  // not taken as one whole frame
        }
        p.key = parsedAsKey(parser.get(), true);
    }
    return packets;
}

}  // namespace kadrillo::decode
