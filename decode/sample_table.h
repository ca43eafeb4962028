#pragma once
// The video stream's packets read from an MP4/MOV file's sample table instead of from its data.
//
// An MP4/MOV demuxer holds every sample's decode time, position, size and sync flag (and, inside
// itself, the composition offsets and edit lists that give presentation times) once the file is
// opened. Walking it packet by packet costs nothing but the walk, provided that the sample data
// is not read (FileInput answers those reads with zeros) and that no parser runs over the
// packets: the parser is what would need the data, and it is most of the walk's time. So the walk
// goes through a second demuxer of its own, opened without parsers, and only the sync samples'
// data is read (the system is asked for it before the walk, so that a cold disk reads it
// meanwhile), for the one thing the parser decides from it: whether a sync sample is a key frame,
// by the same rule the demuxer applies to a parsed packet.
// The result is what reading every packet gives, shown by a test that compares both on every
// kind of MP4/MOV the tests make (B-frames, edit lists, audio, fragments, variable rate, HEVC,
// two video streams). One difference is accepted: a sample the sample table does not mark as a
// sync sample is taken as no key frame, where reading its data a parser might call it one (an
// H.264 frame with a recovery point). Decoding then starts from the sync sample before it, which
// reaches the same frames, from a little farther back.
//
// Threads: any one thread; it uses its own demuxer and file descriptor.

#include <optional>
#include <string>
#include <vector>

#include "decode/ffmpeg_ptr.h"
#include "decode/frame_index.h"

namespace kadrillo::decode {

// The packets of stream `stream` of `opened` (a demuxer that has opened `path` and found its
// streams' information) in decode order, discarded ones left out, as reading every packet through
// `opened` would give them. Nothing (the caller reads every packet) when `opened` is not an
// MP4/MOV demuxer, the stream's packets are parsed into frames other than the samples, the file
// has fewer than two frames, or the walk does not end on the sample table's last entry (an index
// that grows while reading: fragments found only then).
std::optional<std::vector<PacketInfo>> packetsFromSampleTable(const std::string& path,
                                                              const AVFormatContext* opened,
                                                              int stream);

}  // namespace kadrillo::decode
