#pragma once
// Test videos, made with the ffmpeg command line into KADRILLO_TEST_MEDIA_DIR on first use, and
// the command line's own decode of them as the reference that Kadrillo's frames must equal.
// No Qt. Safe to use from several test processes at once: files are written under a temporary
// name and renamed into place, and an existing file is never made again.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kadrillo::test {

// The kinds of test file. Unless said otherwise: 176x144, 25 fps, 48 frames of testsrc2 (every
// frame differs: it shows a frame counter), key frame every 12 frames.
enum class Media {
    AviMpeg4,        // .avi, MPEG-4 part 2, 2 B-frames, open GOPs
    AviMjpeg,        // .avi, Motion JPEG (full-range yuvj420p)
    AviRawBgr,       // .avi, uncompressed BGR24, 24 frames
    Wmv,             // .wmv, Windows Media Video 8 (wmv2) in ASF
    MpegPs,          // .mpeg, MPEG-2 video with B-frames and open GOPs in an MPEG-1 system stream
    MpgVob,          // .mpg, the same in an MPEG-2 program stream (VOB)
    MpegTs,          // .ts, the same in an MPEG transport stream (starts at 1.4 s)
    MpgSmallFrames,  // .mpg, 64x64 MPEG-2 in a program stream, 300 frames: several frames share
                     // a PES packet, so many packets (key frames too) have no presentation
                     // timestamp nor byte position, and the demuxer fills in timestamps
                     // differently after a seek
    Mxf,             // .mxf, MPEG-2 video with B-frames and open GOPs
    Mp4H264,         // .mp4, H.264 (libx264), 3 B-frames, closed GOPs
    MkvH264OpenGop,  // .mkv, H.264 (libx264), 3 B-frames, open GOPs
    OddSize,         // .mkv, 321x241 yuv420p (odd chroma planes), lossless FFV1, 30 frames
    TenBit,          // .mkv, 174x142 yuv422p10le, lossless FFV1, 24 frames (a pixel format that
                     // takes swscale's general path, not a special-case converter)
    OneFrame,        // .mp4, a single H.264 frame
    AudioOnly,       // .wav, one second of a sine tone, no video
    Empty,           // .avi with zero bytes
    RandomBytes,     // .avi holding 64 KiB of (seeded) random bytes
    Truncated,       // .mp4: the first 40 % of Mp4H264, index (moov) lost
    UnknownCodec,    // .avi: AviMjpeg with its codec tag changed to one no decoder knows
    // What real footage brings (24 frames, key frame every 8, unless said otherwise):
    VariableRate,       // .mp4, H.264 with B-frames: 2 s at 30 fps then 2 s at 10 fps (negated
                        // picture), stored with -fps_mode vfr, 79 frames (concat ends the first
                        // part at 59)
    Rotate90,           // .mp4, H.264 176x144 tagged rotate=90, which ffmpeg writes as a display
                        // matrix that turns it 90 degrees anticlockwise (shown 144x176)
    Rotate270,          // .mp4, the same with rotate=270
    TurnHflip,          // .mp4, H.264 160x96 with a patched display matrix: mirrored left-right
    TurnVflip,          //   upside down
    Turn180,            //   turned by 180 degrees
    TurnTranspose,      //   rows and columns swapped (shown 96x160)
    TurnAntiTranspose,  // swapped the other way (shown 96x160)
    Anamorphic,         // .mp4, H.264 176x144 with a sample aspect ratio of 16:11
    Hevc,               // .mp4, HEVC (libx265) with B-frames
    Vp9,                // .webm, VP9 (libvpx)
    Av1,                // .mp4, AV1 (libaom)
    H264TenBit,         // .mp4, H.264 yuv420p10le
    H264FullRange,      // .mp4, H.264 tagged full range
    H264Avi,            // .avi, H.264 with 3 B-frames, 48 frames, key frame every 12
    TwoVideoStreams,    // .mp4, two H.264 streams; the first (176x144) is the video
};

struct MediaSpec {
    Media media;
    const char* name;  // file name inside KADRILLO_TEST_MEDIA_DIR, also a printable test name
    int width;         // 0 for files without a decodable video stream
    int height;
    int frames;
    const char* encoder;  // ffmpeg encoder it needs, or "" (see canMake)
};

const MediaSpec& spec(Media media);
// The kinds with a decodable video stream, in declaration order (those this ffmpeg cannot make
// included; see canMake).
const std::vector<Media>& videoMedia();
// All kinds.
const std::vector<Media>& allMedia();

// False when this ffmpeg lacks the encoder the kind needs (tests then skip it).
bool canMake(Media media);
// Full path of the file, made on first use. Throws std::runtime_error when ffmpeg fails.
std::string mediaPath(Media media);

// Makes KADRILLO_TEST_MEDIA_DIR/`name` by running `ffmpeg -y <arguments> <temporary file>` unless
// it exists; the temporary keeps the extension of `name`, so the muxer follows it. Returns the
// path. For kinds of file this list lacks. Throws std::runtime_error when ffmpeg fails.
std::string makeWithFfmpeg(const std::string& name, const std::string& arguments);

// Makes KADRILLO_TEST_MEDIA_DIR/`name` unless it exists: the bytes of the files `parts`, one after
// another, changed by `patch` (which may throw to say the parts are not as expected). Returns the
// path. For files no muxer writes: recordings joined, indexes damaged.
std::string madeFromParts(const std::string& name, const std::vector<std::string>& parts,
                          const std::function<void(std::string& bytes)>& patch = {});

// Two MPEG-2 transport streams of 50 frames joined, the second's timestamps before the first's
// (a recording that starts again; the second negated): the command line decodes 100 frames in
// the file's order.
std::string joinedGoingBack();
// 120 frames of H.264 with B-frames (GOPs of 24) whose frame 49, a B-frame, is blanked out: the
// command line's decoder drops it and gives 119 frames.
std::string h264WithFrame49Blank();

// `media` (an H.264 kind: MP4, MKV or AVI) with the last video packet in decode order blanked out
// behind its first four bytes (the length field, or the start code): no slice is left, so the
// decoder gives up that frame while the frames it holds back are still to come at the end of
// the stream. Named `name` in KADRILLO_TEST_MEDIA_DIR.
std::string withLastPacketBlank(Media media, const std::string& name);

// Files that begin where decoding cannot, as broadcast captures do; the command line's decode
// leaves out the frames it cannot give and starts with the first that decodes.
// 60 frames of MPEG-2 with B-frames in open GOPs of 12 in a transport stream (`-bf 2 -g 12`), cut
// at the transport packet where decode slot 13 begins, a P-frame inside the second GOP: nine
// packets that need pictures the file lacks, then a key frame whose first two B-frames need the
// GOP before. ffmpeg decodes 36 frames.
std::string transportStreamCutMidGop();
// The same stream cut where the second GOP's key frame begins: its two leading B-frames need the
// GOP that is not in the file. ffmpeg decodes 48 frames.
std::string transportStreamStartingWithOpenGop();
// 60 frames of H.264 (GOPs of 12, B-frames) in AVI whose first key frame's slice is blanked out
// behind its header: no frame decodes before the second key frame. ffmpeg decodes 48 frames.
std::string aviFirstKeyFrameBlank();

// Cut files, as an interrupted download or copy leaves them: the index names data past the end.
// 100 frames of H.264 with B-frames (GOPs of 24) in an MP4 with its index at the front
// (`-movflags +faststart`), cut at 60 % of its bytes, inside a packet.
std::string faststartMp4CutAt60();
// 7 frames of MPEG-2 without B-frames in MXF, cut 40 bytes into its last packet: too little of
// the last picture for the decoder, which gives 6 frames.
std::string mxfLastPacketCutShort();

// Screen recordings in AVI: 40 pictures of 15 fps testsrc2 with empty chunks between them (one
// after every third picture, two more after every tenth), 59 slots in all; the AVI demuxer passes
// over the empty chunks, and the command line's decode at the stream's rate shows the picture
// before each of them there (referenceDecodeAsShown). Motion JPEG, MPEG-4 part 2 without
// B-frames (key frame every 12 pictures), and H.264 without B-frames (libx264, key frame every
// 12), whose packets in AVI carry no presentation timestamps.
std::string aviMjpegWithEmptyChunks();
std::string aviMpeg4WithEmptyChunks();
std::string aviH264WithEmptyChunks();
// The same with B-frames: MPEG-4 part 2 (two B-frames between references, each in a chunk of its
// own; 60 slots as the command line's decode at the stream's rate shows them, from the first
// frame out of the decoder to the slots the frames drained at the end take) and H.264 (libx264,
// two B-frames; 58 slots); and libxvid's packed B-frames, a placeholder chunk in each B-frame's
// slot (56 slots).
std::string aviMpeg4BFramesWithEmptyChunks();
std::string aviH264BFramesWithEmptyChunks();
std::string aviXvidPackedWithEmptyChunks();
// 24 frames of 25 fps Motion JPEG in MOV whose samples 7, 15 and 16 hold no bytes ("no change"):
// the command line's decoder is not given them (its plain decode has 21 frames), and its decode
// at the stream's rate shows the picture before each (24).
std::string movWithEmptySamples();

// Whether this ffmpeg has the encoder `name` (such as "libxvid").
bool hasEncoder(const std::string& name);
// An MPEG transport stream of some 60 MB (6000 frames of 320x240 MPEG-2): a file whose packet scan
// reads every byte and takes a while, for tests of an open's progress and of calling it off.
// Made like mediaPath's files, on first use.
std::string largeTransportStream();

// The command line's decode of a file's first video stream: every frame it decodes (no frame
// dropped or doubled), turned upright as it turns them, as BGR24 (or the packed pixel format
// `pixelFormat` names: "rgb24", "rgb48le", "bgr48le", ..., the frame's bytes as the command line
// writes them), rows top-down and unpadded; `width` and `height` are those of the upright frames.
struct RawVideo {
    int width = 0;
    int height = 0;
    std::vector<std::vector<std::uint8_t>> frames;
};
RawVideo referenceDecode(const std::string& path, const std::string& pixelFormat = "bgr24");
// The command line's decode with one picture a slot of the stream's frame rate, each slot showing
// the picture on screen then (ffmpeg's fps filter at the stream's r_frame_rate): where a slot
// holds no picture of its own (an AVI's empty chunk), the picture before it is repeated. The
// same as referenceDecode() for a stream without such slots.
RawVideo referenceDecodeAsShown(const std::string& path, const std::string& pixelFormat = "bgr24");

// Numbers (presentation order) of the frames the command line's decoder marks as key frames.
std::vector<int> referenceKeyFrames(const std::string& path);
// When each frame the command line's decoder gives comes on screen, in seconds from the first of
// them (its best-effort timestamps times the stream's time base; a frame without one a step after
// the frame before), in presentation order.
std::vector<double> referenceFrameTimes(const std::string& path);
// The picture type (ffprobe's pict_type: 'I', 'P', 'B', ...) of every frame the command line's
// decoder gives, in presentation order, one letter a frame.
std::string referencePictureTypes(const std::string& path);

// A frame buffer as the media graph delivers it (BGR24, bottom-up, rows padded to 4 bytes) turned
// into the reference layout (top-down, unpadded).
std::vector<std::uint8_t> topDownFromPadded(const std::uint8_t* buffer, int width, int height);

// Runs a shell command; returns its exit status. Output is not captured.
int runCommand(const std::string& command);
// Quotes `text` for the POSIX shell.
std::string shellQuote(const std::string& text);

}  // namespace kadrillo::test
