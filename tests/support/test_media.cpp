/*
 * Makes the test clips on demand with ffmpeg, patches bytes where a clip needs damage or a header
 * ffmpeg does not write, and asks the ffmpeg and ffprobe command lines for reference facts. Clips
 * are cached by name in one media folder: a file that exists is returned as it is, otherwise it is
 * written under a temporary name and renamed, so that tests running side by side do not meet half
 * a file. Derived clips first make the clip they are cut or patched from. The name is the only
 * cache key, so changed arguments need a new name or an emptied folder.
 */
#include "tests/support/test_media.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kadrillo::test {
namespace fs = std::filesystem;

namespace {

// This source has no end of its own: the arguments that follow it must limit the number of frames.
constexpr const char* kSource = "-f lavfi -i testsrc2=size=176x144:rate=25";

// The table behind spec(), allMedia() and canMake(). Sizes are those of the picture as shown, so
// Rotate90 has 144x176 although its coded picture is 176x144. The last column is the encoder the
// clip needs, also when it is made from another clip (Truncated needs libx264 for the MP4 it is
// cut from); it is empty for files written without ffmpeg.
const std::vector<MediaSpec>& specs() {
    static const std::vector<MediaSpec> all = {
        {Media::AviMpeg4, "mpeg4_bframes.avi", 176, 144, 48, "mpeg4"},
        {Media::AviMjpeg, "mjpeg.avi", 176, 144, 48, "mjpeg"},
        {Media::AviRawBgr, "raw_bgr.avi", 176, 144, 24, "rawvideo"},
        {Media::Wmv, "wmv2.wmv", 176, 144, 48, "wmv2"},
        {Media::MpegPs, "mpeg2_system.mpeg", 176, 144, 48, "mpeg2video"},
        {Media::MpgVob, "mpeg2_program.mpg", 176, 144, 48, "mpeg2video"},
        {Media::MpegTs, "mpeg2_transport.ts", 176, 144, 48, "mpeg2video"},
        {Media::MpgSmallFrames, "mpeg2_small_frames_300.mpg", 64, 64, 300, "mpeg2video"},
        {Media::Mxf, "mpeg2.mxf", 176, 144, 48, "mpeg2video"},
        {Media::Mp4H264, "h264_bframes.mp4", 176, 144, 48, "libx264"},
        {Media::MkvH264OpenGop, "h264_open_gop.mkv", 176, 144, 48, "libx264"},
        {Media::OddSize, "odd_321x241.mkv", 321, 241, 30, "ffv1"},
        {Media::TenBit, "ten_bit_422.mkv", 174, 142, 24, "ffv1"},
        {Media::OneFrame, "one_frame.mp4", 176, 144, 1, "libx264"},
        {Media::AudioOnly, "audio_only.wav", 0, 0, 0, "pcm_s16le"},
        {Media::Empty, "empty.avi", 0, 0, 0, ""},
        {Media::RandomBytes, "random_bytes.avi", 0, 0, 0, ""},
        {Media::Truncated, "truncated.mp4", 0, 0, 0, "libx264"},
        {Media::UnknownCodec, "unknown_codec.avi", 176, 144, 48, "mjpeg"},
        {Media::VariableRate, "vfr_30_then_10.mp4", 176, 144, 79, "libx264"},
        {Media::Rotate90, "rotate_90.mp4", 144, 176, 24, "libx264"},
        {Media::Rotate270, "rotate_270.mp4", 144, 176, 24, "libx264"},
        {Media::TurnHflip, "turn_hflip.mp4", 160, 96, 24, "libx264"},
        {Media::TurnVflip, "turn_vflip.mp4", 160, 96, 24, "libx264"},
        {Media::Turn180, "turn_180.mp4", 160, 96, 24, "libx264"},
        {Media::TurnTranspose, "turn_transpose.mp4", 96, 160, 24, "libx264"},
        {Media::TurnAntiTranspose, "turn_antitranspose.mp4", 96, 160, 24, "libx264"},
        {Media::Anamorphic, "anamorphic_16_11.mp4", 176, 144, 24, "libx264"},
        {Media::Hevc, "hevc.mp4", 176, 144, 24, "libx265"},
        {Media::Vp9, "vp9.webm", 176, 144, 24, "libvpx-vp9"},
        {Media::Av1, "av1.mp4", 176, 144, 24, "libaom-av1"},
        {Media::H264TenBit, "h264_10bit.mp4", 176, 144, 24, "libx264"},
        {Media::H264FullRange, "h264_full_range.mp4", 176, 144, 24, "libx264"},
        {Media::H264Avi, "h264_bframes.avi", 176, 144, 48, "libx264"},
        {Media::TwoVideoStreams, "two_video_streams.mp4", 176, 144, 24, "libx264"},
    };
    return all;
}

// ffmpeg output arguments for the kinds made straight by ffmpeg.
std::string ffmpegArguments(Media media) {
    const std::string src = kSource;
    const std::string n48 = " -frames:v 48";
    // This string already holds the frame count of 48, while the x264 strings leave it to each
    // case, so that OneFrame can ask for a single frame.
    const std::string mpeg2 = n48 + " -c:v mpeg2video -bf 2 -g 12 -q:v 4";
    const std::string x264 =
        " -c:v libx264 -preset veryfast -bf 3 -g 12 -keyint_min 12 -pix_fmt yuv420p";
    const std::string n24 = " -frames:v 24";
    // A group length of 8 ensures at least three key frames in 24 frames, where 12 would ensure
    // only two.
    const std::string x264short = " -c:v libx264 -preset veryfast -bf 3 -g 8 -pix_fmt yuv420p";
    // The switch has no default, so a compiler that warns about unhandled enumerators points here
    // when a kind is added.
    switch (media) {
        case Media::AviMpeg4:
            return src + n48 + " -c:v mpeg4 -bf 2 -g 12 -q:v 4";
        case Media::AviMjpeg:
        case Media::UnknownCodec:
            return src + n48 + " -c:v mjpeg -q:v 3 -pix_fmt yuvj420p";
        case Media::AviRawBgr:
            return src + " -frames:v 24 -c:v rawvideo -pix_fmt bgr24";
        case Media::Wmv:
            return src + n48 + " -c:v wmv2 -g 12 -q:v 4";
        case Media::MpegPs:
            return src + mpeg2 + " -f mpeg";
        case Media::MpgVob:
            // `-f` is needed here: from the extension .mpg ffmpeg would choose its plain MPEG
            // system muxer.
            return src + mpeg2 + " -f vob";
        case Media::MpegTs:
        case Media::Mxf:
            return src + mpeg2;
        case Media::MpgSmallFrames:
            return "-f lavfi -i testsrc2=size=64x64:rate=25 -frames:v 300 -c:v mpeg2video -bf 2 "
                   "-g 12 -q:v 8 -f vob";
        case Media::Mp4H264:
        case Media::Truncated:
            // Without scene cut detection x264 adds no key frames of its own, so the 48 frames
            // have theirs at 0, 12, 24 and 36.
            return src + n48 + x264 + " -x264-params scenecut=0";
        case Media::MkvH264OpenGop:
            return src + n48 + x264 + " -x264-params open-gop=1:scenecut=0";
        case Media::OddSize:
            // Cropped as RGB: a crop of the 4:2:0 source would round the size to even.
            return "-f lavfi -i testsrc2=size=322x242:rate=25 -frames:v 30 -vf "
                   "format=rgb24,crop=321:241:0:0 -c:v ffv1 -pix_fmt yuv420p";
        case Media::TenBit:
            return "-f lavfi -i testsrc2=size=174x142:rate=25 -frames:v 24 -c:v ffv1 "
                   "-pix_fmt yuv422p10le";
        case Media::OneFrame:
            return src + " -frames:v 1" + x264;
        case Media::AudioOnly:
            return "-f lavfi -i sine=frequency=440:duration=1 -c:a pcm_s16le";
        // Two seconds at 30 frames a second are followed by two at 10. The second part is negated,
        // which makes the change of rate visible in the pictures, and `-fps_mode vfr` keeps the
        // uneven timestamps instead of filling them up to a constant rate.
        case Media::VariableRate:
            return "-f lavfi -i testsrc2=size=176x144:rate=30:duration=2 -f lavfi -i "
                   "testsrc2=size=176x144:rate=10:duration=2 -filter_complex "
                   "'[1:v]negate[b];[0:v][b]concat=n=2:v=1:a=0' -fps_mode vfr" +
                   x264;
        // Both turns are stream copies of one base clip, so their coded pictures are the same and
        // only the rotation differs.
        case Media::Rotate90:
        case Media::Rotate270:
            // ffmpeg 5.1 writes the rotate tag as a display matrix only when it copies.
            return "-i " + shellQuote(makeWithFfmpeg("rotate_base.mp4", src + n24 + x264short)) +
                   " -c copy -metadata:s:v:0 rotate=" + (media == Media::Rotate90 ? "90" : "270");
        case Media::Anamorphic:
            // The frame stays 176x144 in samples; with pixels 16/11 as wide as high it is meant to
            // be shown 176 * 16 / 11 = 256 wide, which is 16:9.
            return src + n24 + " -vf setsar=16/11" + x264short;
        case Media::Hevc:
            return src + n24 +
                   " -c:v libx265 -preset veryfast -g 8 -bf 3 -pix_fmt yuv420p "
                   "-x265-params log-level=error";
        case Media::Vp9:
            return src + n24 + " -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 8";
        case Media::Av1:
            return src + n24 + " -c:v libaom-av1 -cpu-used 8 -g 8";
        case Media::H264TenBit:
            return src + n24 + " -c:v libx264 -preset veryfast -bf 3 -g 8 -pix_fmt yuv420p10le";
        case Media::H264FullRange:
            // Both options are needed: the filter converts the samples to full range, and
            // `-color_range pc` marks the stream as such. With only one of them samples and mark
            // would disagree.
            return src + n24 + " -vf scale=out_range=full -color_range pc" + x264short;
        case Media::H264Avi:
            return src + n48 + x264 + " -x264-params scenecut=0";
        case Media::TwoVideoStreams:
            // Without the two `-map` options ffmpeg would keep just one video stream. The second
            // is 96x64, so a reader that picks the wrong stream shows it by the picture size.
            return src + " -f lavfi -i testsrc2=size=96x64:rate=25 -map 0:v -map 1:v" + n24 +
                   x264short;
        case Media::TurnHflip:
        case Media::TurnVflip:
        case Media::Turn180:
        case Media::TurnTranspose:
        case Media::TurnAntiTranspose:
            break;
        case Media::Empty:
        case Media::RandomBytes:
            break;
    }
    // Empty for the kinds that mediaPath() builds itself.
    return {};
}

// The folder comes from the build as a macro. Creating it again does no harm, so every maker can
// call this first.
std::string mediaDir() {
    const fs::path dir = KADRILLO_TEST_MEDIA_DIR;
    fs::create_directories(dir);
    return dir.string();
}

// A name beside `final` that no other process or thread uses, keeping the extension.
fs::path temporaryBeside(const fs::path& final) {
    static std::atomic<int> counter{0};
    const auto tid = std::hash<std::thread::id>{}(std::this_thread::get_id()) % 100000;
    // The extension has to stay last because ffmpeg chooses the muxer by it: `clip.avi` becomes
    // something like `clip.part-812-77-0.avi`. Being in the same folder keeps the later rename
    // within one file system, where it is atomic.
    return final.parent_path() /
           (final.stem().string() + ".part-" + std::to_string(getpid()) + "-" +
            std::to_string(tid) + "-" + std::to_string(counter.fetch_add(1)) +
            final.extension().string());
}

// A file that cannot be opened reads as empty, without an error.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `bytes` to `final` through a temporary and a rename.
void writeAtomically(const fs::path& final, const std::string& bytes) {
    const fs::path temp = temporaryBeside(final);
    {
        // The inner scope closes the stream, and so flushes it, before the rename gives the file
        // its final name.
        std::ofstream out(temp, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + temp.string());
        }
    }
    fs::rename(temp, final);
}

// An mp4 file with the display matrix of its (first) track header replaced: a, b, c, d (each
// -1, 0 or 1) in 16.16 fixed point, no translation, w = 1 in 2.30.
std::string withTrackMatrix(std::string mp4, const std::array<int, 4>& abcd) {
    // The byte after the type is the version. Version 1 has 64-bit times, which would move the
    // matrix away from the offset used below, so only version 0 is accepted.
    const std::size_t tkhd = mp4.find("tkhd");
    if (tkhd == std::string::npos || mp4[tkhd + 4] != 0) {
        throw std::runtime_error("no version-0 track header to patch");
    }
    const std::int32_t m[9] = {
        abcd[0] * 65536, abcd[1] * 65536, 0, abcd[2] * 65536, abcd[3] * 65536, 0, 0, 0, 1 << 30};
    // After the type: version and flags, 5 32-bit fields, 8 reserved bytes, 4 16-bit fields.
    std::size_t at = tkhd + 4 + 40;
    for (const std::int32_t v : m) {
        // Through unsigned, so that the shifts take the two's complement bits: -1 is -65536 in
        // 16.16, written as ff ff 00 00.
        const auto u = static_cast<std::uint32_t>(v);
        for (int shift = 24; shift >= 0; shift -= 8) {
            mp4[at++] = static_cast<char>((u >> shift) & 0xff);
        }
    }
    return mp4;
}

// Runs `command` and returns its standard output.
std::string captureOutput(const std::string& command) {
    // Only standard output comes through the pipe; what the command prints as errors goes where
    // the test's own errors go.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        throw std::runtime_error("cannot run: " + command);
    }
    std::string out;
    char chunk[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        out.append(chunk, got);
    }
    const int status = pclose(pipe);
    // pclose gives the wait status and not the exit code: a command that exits with 1 appears as
    // 256 in the message.
    if (status != 0) {
        throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command);
    }
    return out;
}

}  // namespace

// The reference points into the static table, which is never changed, so callers may keep it.
const MediaSpec& spec(Media media) {
    for (const MediaSpec& s : specs()) {
        if (s.media == media) {
            return s;
        }
    }
    throw std::logic_error("unknown media kind");
}

const std::vector<Media>& allMedia() {
    static const std::vector<Media> all = [] {
        std::vector<Media> v;
        for (const MediaSpec& s : specs()) {
            v.push_back(s.media);
        }
        return v;
    }();
    return all;
}

// Kept by hand and not derived from specs(): a new clip with decodable video has to be entered
// here too. Left out are AudioOnly, Empty, RandomBytes, Truncated and UnknownCodec, the last
// although the table gives it a size and a frame count.
const std::vector<Media>& videoMedia() {
    static const std::vector<Media> video = {
        Media::AviMpeg4,
        Media::AviMjpeg,
        Media::AviRawBgr,
        Media::Wmv,
        Media::MpegPs,
        Media::MpgVob,
        Media::MpegTs,
        Media::MpgSmallFrames,
        Media::Mxf,
        Media::Mp4H264,
        Media::MkvH264OpenGop,
        Media::OddSize,
        Media::TenBit,
        Media::OneFrame,
        Media::VariableRate,
        Media::Rotate90,
        Media::Rotate270,
        Media::TurnHflip,
        Media::TurnVflip,
        Media::Turn180,
        Media::TurnTranspose,
        Media::TurnAntiTranspose,
        Media::Anamorphic,
        Media::Hevc,
        Media::Vp9,
        Media::Av1,
        Media::H264TenBit,
        Media::H264FullRange,
        Media::H264Avi,
        Media::TwoVideoStreams,
    };
    return video;
}

// The result is the wait status from std::system, so callers compare it with 0 and do not read it
// as an exit code.
int runCommand(const std::string& command) {
    return std::system(command.c_str());
}

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and the quoting opened again: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

bool canMake(Media media) {
    const std::string encoder = spec(media).encoder;
    // A kind without an encoder is written byte by byte and can be made on every machine.
    return encoder.empty() || hasEncoder(encoder);
}

bool hasEncoder(const std::string& encoder) {
    static std::mutex mutex;
    static std::string encoders;
    std::lock_guard lock(mutex);
    // The list is fetched once for the process, under the lock. When ffmpeg cannot be run,
    // captureOutput() throws before the assignment, so the list stays empty and the next call
    // tries again.
    if (encoders.empty()) {
        encoders = captureOutput("ffmpeg -hide_banner -nostdin -encoders 2>/dev/null");
    }
    // The spaces make the whole name match: a bare search for libx264 would also be satisfied by
    // libx264rgb.
    return encoders.find(" " + encoder + " ") != std::string::npos;
}

// `arguments` is shell text and goes into the command as it is, so file names and filter
// expressions in it must already be quoted. `name` must carry the extension of the container
// wanted, since ffmpeg picks the muxer by it unless the arguments contain `-f`.
std::string makeWithFfmpeg(const std::string& name, const std::string& arguments) {
    const fs::path final = fs::path(mediaDir()) / name;
    if (fs::exists(final)) {
        return final.string();
    }
    const fs::path temp = temporaryBeside(final);
    // `-nostdin` keeps ffmpeg from reading the terminal or input of the test that runs it.
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments +
                                " " + shellQuote(temp.string());
    if (runCommand(command) != 0) {
        // The form with an error code does not throw, so that trouble in removing the partial file
        // cannot hide the ffmpeg failure reported next.
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw std::runtime_error("ffmpeg failed: " + command);
    }
    fs::rename(temp, final);  // atomic: a racing maker's file is replaced by an equal one
    return final.string();
}

// Joins the parts in the order given and lets `patch` change the joined bytes before they are
// written. A patch may throw when the bytes are not as it expects: nothing has been written by
// then, so no wrong file enters the cache. The patch does not run when the file already exists.
std::string madeFromParts(const std::string& name, const std::vector<std::string>& parts,
                          const std::function<void(std::string& bytes)>& patch) {
    const fs::path final = fs::path(mediaDir()) / name;
    if (fs::exists(final)) {
        return final.string();
    }
    std::string bytes;
    for (const std::string& part : parts) {
        std::ifstream in(part, std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot read " + part);
        }
        bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (patch) {
        patch(bytes);
    }
    writeAtomically(final, bytes);
    return final.string();
}

namespace {
// Ends in a space because options are appended to it directly; kSource has none, and its users
// bring their own.
const std::string kUntrustedSource = "-f lavfi -i testsrc2=size=176x144:rate=25 ";
}  // namespace

// Each part lasts 50 / 25 = 2 seconds. The one whose times are shifted by 10 seconds comes first,
// so at the join the timestamps jump back by about 12 seconds. The other part is negated, so that
// its pictures can be told from the first.
std::string joinedGoingBack() {
    const std::string later =
        makeWithFfmpeg("untrusted_part_later.ts", kUntrustedSource +
                                                      "-frames:v 50 -c:v mpeg2video -bf 2 -g 12 "
                                                      "-output_ts_offset 10");
    const std::string earlier =
        makeWithFfmpeg("untrusted_part_earlier.ts",
                       kUntrustedSource + "-frames:v 50 -vf negate -c:v mpeg2video -bf 2 -g 12");
    // Transport streams can be joined by plain concatenation, as they consist of packets of fixed
    // size with no index over the whole file.
    return madeFromParts("untrusted_joined_backwards.ts", {later, earlier});
}

// Zeroes the contents of the video packet that comes last in the file's packet order, leaving the
// file's length and index as they were. `name` is the cache name of the result, so each `media`
// needs its own.
std::string withLastPacketBlank(Media media, const std::string& name) {
    const std::string clean = mediaPath(media);
    const std::string table = captureOutput(
        "ffprobe -v error -select_streams v:0 -show_entries packet=size,pos -of csv=p=0 " +
        shellQuote(clean));
    long long pos = -1;
    int size = 0;
    for (std::size_t at = 0; at < table.size();) {
        const std::size_t end = table.find('\n', at);
        long long p = 0;
        int s = 0;
        // ffprobe prints the fields in its own order, size before position, whatever order was
        // asked for. Each line that matches replaces the one before, so the last packet is what
        // remains; a line with N/A as position does not match.
        if (std::sscanf(table.c_str() + at, "%d,%lld", &s, &p) == 2) {
            pos = p;
            size = s;
        }
        at = end == std::string::npos ? table.size() : end + 1;
    }
    // Position -1 means that no line matched. A packet of 4 bytes or fewer would leave nothing to
    // blank.
    if (pos <= 0 || size <= 4) {
        throw std::runtime_error("no last video packet in " + clean);
    }
    return madeFromParts(name, {clean}, [&](std::string& bytes) {
        // The first 4 bytes are kept; in an MP4 with H.264 they are the length of the first NAL
        // unit. For a packet of 50 bytes at 1000 the bytes 1004 to 1049 become zero.
        std::fill(bytes.begin() + pos + 4, bytes.begin() + pos + size, '\0');
    });
}

namespace {

// (byte position, size) of each video packet of `path` in decode order, as ffprobe gives them.
std::vector<std::pair<long long, int>> videoPackets(const std::string& path) {
    const std::string table = captureOutput(
        "ffprobe -v error -select_streams v:0 -show_entries packet=size,pos -of csv=p=0 " +
        shellQuote(path));
    std::vector<std::pair<long long, int>> packets;
    for (std::size_t at = 0; at < table.size();) {
        const std::size_t end = table.find('\n', at);
        long long p = 0;
        int s = 0;
        // (A blank line is none: sscanf would skip it and read the next line twice.)
        if (table[at] != '\n' && std::sscanf(table.c_str() + at, "%d,%lld", &s, &p) == 2) {
            // The line gives size first, the pair holds position first.
            packets.emplace_back(p, s);
        }
        at = end == std::string::npos ? table.size() : end + 1;
    }
    return packets;
}

// Drops everything before packet `slot`, counted from 0 in decode order, of a 60-frame stream with
// open groups of pictures.
std::string mpeg2TransportStreamFrom(int slot, const std::string& name) {
    const std::string whole = makeWithFfmpeg(
        "open_gops_60.ts", kUntrustedSource + "-frames:v 60 -c:v mpeg2video -bf 2 -g 12");
    const auto packets = videoPackets(whole);
    // The count is tested first, which makes the index valid for slots up to 59. Transport packets
    // are 188 bytes long, so a position that is a multiple of 188 makes the cut fall between two
    // of them.
    if (packets.size() != 60 || packets[static_cast<std::size_t>(slot)].first % 188 != 0) {
        throw std::runtime_error("unexpected packets in " + whole);
    }
    const long long from = packets[static_cast<std::size_t>(slot)].first;
    return madeFromParts(name, {whole}, [&](std::string& bytes) { bytes.erase(0, from); });
}

}  // namespace

std::string transportStreamCutMidGop() {
    // With two B-frames between references the decode order by display number is 0 3 1 2 6 4 5 9 7
    // 8 12 10 11 15: slot 13 is frame 15, a P-frame whose reference, key frame 12, has been cut
    // off.
    return mpeg2TransportStreamFrom(13, "open_gops_cut_mid_gop.ts");
}

std::string transportStreamStartingWithOpenGop() {
    // Slot 10 in the same order is key frame 12. Frames 10 and 11 follow it but also refer to
    // frame 9, which is gone, so they cannot be decoded properly.
    return mpeg2TransportStreamFrom(10, "open_gops_cut_at_key.ts");
}

// Damages only the first key frame: the parameter sets before its slice stay readable and the
// later groups stay whole, the next key frame being at most 12 frames on.
std::string aviFirstKeyFrameBlank() {
    const std::string clean = makeWithFfmpeg(
        "first_key_blank_clean.avi", kUntrustedSource +
                                         "-frames:v 60 -c:v libx264 -preset ultrafast -bf 2 -g 12 "
                                         "-keyint_min 12 -sc_threshold 0 -pix_fmt yuv420p");
    const auto packets = videoPackets(clean);
    if (packets.empty()) {
        throw std::runtime_error("no video packets in " + clean);
    }
    const auto [pos, size] = packets.front();
    return madeFromParts("first_key_blank.avi", {clean}, [&](std::string& bytes) {
        // The IDR slice's NAL unit (type 5) after the parameter sets: blanked behind its header.
        for (std::size_t at = static_cast<std::size_t>(pos);
             (at = bytes.find(std::string("\0\0\1", 3), at)) != std::string::npos &&
             at + 4 < static_cast<std::size_t>(pos + size);
             at += 3) {
            // `at` is at the start code 00 00 01, so the NAL header is 3 bytes on and its low 5
            // bits are the type. Other units, such as the parameter sets, are stepped over.
            if ((bytes[at + 3] & 0x1f) == 5) {
                // Overwritten and not removed, so the chunk sizes and the AVI index still fit.
                std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                          bytes.begin() + pos + size, '\0');
                return;
            }
        }
        throw std::runtime_error("no IDR slice in the first packet");
    });
}

// `+faststart` puts the index before the media data, so the cut file still opens and lists all 100
// frames while the data of the later ones is missing. The 60 is a percentage of the bytes, not a
// frame number.
std::string faststartMp4CutAt60() {
    const std::string whole = makeWithFfmpeg(
        "faststart_100.mp4", kUntrustedSource +
                                 "-frames:v 100 -c:v libx264 -preset ultrafast -bf 2 -g 24 "
                                 "-pix_fmt yuv420p -movflags +faststart");
    return madeFromParts("faststart_cut_60.mp4", {whole},
                         [](std::string& bytes) { bytes.resize(bytes.size() * 60 / 100); });
}

// Without B-frames the packets are in display order, so the one cut short is the last picture,
// number 6 counted from 0.
std::string mxfLastPacketCutShort() {
    const std::string whole = makeWithFfmpeg(
        "seven_frames.mxf", kUntrustedSource + "-frames:v 7 -c:v mpeg2video -bf 0 -g 12");
    const auto packets = videoPackets(whole);
    if (packets.size() != 7) {
        throw std::runtime_error("unexpected packets in " + whole);
    }
    // Everything from 40 bytes past the start of the last packet is dropped, which also takes away
    // whatever the muxer wrote after it, such as the footer.
    const long long end = packets.back().first + 40;
    return madeFromParts("seven_frames_cut.mxf", {whole},
                         [&](std::string& bytes) { bytes.resize(static_cast<std::size_t>(end)); });
}

namespace {

// Packet N is moved to slot N + N/3 + 2*(N/10), in whole divisions. Packets 0, 1, 2, 3 take slots
// 0, 1, 2, 4, so slot 3 stays empty; packet 9 takes 12 and packet 10 takes 15, so two stay empty
// there. Packet 39 lands in slot 58: 40 pictures in 59 slots, 19 of them empty. `copy` holds
// further options for the second step, the copy into AVI.
std::string aviWithEmptyChunks(const std::string& name, const std::string& codec,
                               const std::string& copy = "") {
    // The gaps are made in Matroska (its millisecond timestamps of the slots each picture is to
    // take), then the AVI muxer, at one slot a tick, writes an empty chunk for every slot skipped.
    const std::string gapped = makeWithFfmpeg(
        name + ".mkv", "-f lavfi -i testsrc2=size=176x144:rate=15 -frames:v 40 " + codec +
                           " -bsf:v 'setts=ts=trunc((N+trunc(N/3)+2*trunc(N/10))*1000/15+0.5)'");
    // `-r 15` makes one AVI slot a fifteenth of a second, which turns the millisecond times back
    // into slots: slot 4 was stored as 267 ms.
    return makeWithFfmpeg(name + ".avi",
                          "-i " + shellQuote(gapped) + " -c copy " + copy + " -r 15");
}

}  // namespace

std::string aviMjpegWithEmptyChunks() {
    return aviWithEmptyChunks("empty_chunks_mjpeg", "-c:v mjpeg -q:v 3 -pix_fmt yuvj420p");
}

// Without B-frames decode and display order are the same, so a gap in the file is also a gap at
// that place in the display.
std::string aviMpeg4WithEmptyChunks() {
    return aviWithEmptyChunks("empty_chunks_mpeg4", "-c:v mpeg4 -bf 0 -g 12 -q:v 4");
}

std::string aviH264WithEmptyChunks() {
    // Matroska stores H.264 with length fields, while in AVI it is expected with start codes; the
    // bitstream filter converts it during the copy.
    return aviWithEmptyChunks("empty_chunks_h264",
                              "-c:v libx264 -preset ultrafast -bf 0 -g 12 -pix_fmt yuv420p",
                              "-bsf:v h264_mp4toannexb");
}

// With two B-frames the gaps fall between packets in decode order, which is not the order in which
// the pictures are shown.
std::string aviMpeg4BFramesWithEmptyChunks() {
    return aviWithEmptyChunks("empty_chunks_mpeg4_b", "-c:v mpeg4 -bf 2 -g 12 -q:v 4");
}

std::string aviH264BFramesWithEmptyChunks() {
    return aviWithEmptyChunks("empty_chunks_h264_b",
                              "-c:v libx264 -preset ultrafast -bf 2 -g 12 -pix_fmt yuv420p",
                              "-bsf:v h264_mp4toannexb");
}

// The slot formula is that of aviWithEmptyChunks(), but without the step to milliseconds, because
// here one timestamp tick is already one slot.
std::string aviXvidPackedWithEmptyChunks() {
    // Written straight to AVI, where libxvid packs each B-frame with the picture before it and
    // leaves a placeholder chunk in its slot; the AVI muxer writes an empty chunk for every slot
    // the decode timestamps skip.
    return makeWithFfmpeg("empty_chunks_xvid.avi",
                          "-f lavfi -i testsrc2=size=176x144:rate=15 -frames:v 40 -c:v libxvid "
                          "-bf 2 -g 12 -bsf:v 'setts=ts=N+trunc(N/3)+2*trunc(N/10)'");
}

namespace {

std::uint32_t bigEndian32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The cast keeps bytes from 0x80 up from being sign-extended over the higher ones, and
        // at() throws on an offset past the end instead of reading there.
        v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
    }
    return v;
}

void putBigEndian32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
        // The highest byte goes first: i = 0 shifts by 24, i = 3 by 0.
        bytes.at(at + i) = static_cast<char>((v >> (8 * (3 - i))) & 0xff);
    }
}

}  // namespace

// Turns samples 7, 15 and 16 of 24, counted from 0, into samples of size 0: one gap standing alone
// and one of two in a row. The sample count and the times stay as they were.
std::string movWithEmptySamples() {
    const std::string clean = makeWithFfmpeg("empty_samples_clean.mov",
                                             kUntrustedSource + "-frames:v 24 -c:v mjpeg -q:v 3");
    return madeFromParts("empty_samples.mov", {clean}, [](std::string& bytes) {
        // One chunk holds every sample, in the mdat before the moov: a sample's bytes are taken
        // out of the chunk and its size in the sample table set to 0, and the mdat shrinks.
        const std::size_t stsz = bytes.rfind("stsz");
        // The tables are searched from the end because they lie behind the picture data, in which
        // the same four letters could occur by chance.
        const std::size_t stsc = bytes.rfind("stsc");
        const std::size_t stco = bytes.rfind("stco");
        const std::size_t mdat = bytes.find("mdat");
        // Offsets count from the box type, which 4 bytes of version and flags follow. In stsz +8
        // is the common size (0: each sample has its own) and +12 the count; in stsc +8 is the
        // number of entries and +16 the samples per chunk; in stco +8 is the number of chunks and
        // +12 the first offset.
        if (stsz == std::string::npos || stsc == std::string::npos || stco == std::string::npos ||
            mdat == std::string::npos || mdat > stsz || bigEndian32(bytes, stsz + 8) != 0 ||
            bigEndian32(bytes, stsz + 12) != 24 || bigEndian32(bytes, stsc + 8) != 1 ||
            bigEndian32(bytes, stsc + 16) != 24 || bigEndian32(bytes, stco + 8) != 1) {
            throw std::runtime_error("the MOV's samples are not in one chunk");
        }
        std::vector<std::uint32_t> sizes;
        // The sizes are read before anything is removed, so the sums below work with the original
        // layout.
        for (std::size_t k = 0; k < 24; ++k) {
            sizes.push_back(bigEndian32(bytes, stsz + 16 + 4 * k));
        }
        // An offset from the start of the file. Bytes are removed only behind it, so the stco
        // entry stays right.
        const std::size_t chunk = bigEndian32(bytes, stco + 12);
        // From the last to the first, so that the positions of those before stay put.
        for (const std::size_t k : {16, 15, 7}) {
            // A sample starts after the sizes of all those before it: sample 7 is at chunk +
            // sizes[0] + ... + sizes[6].
            std::size_t at = chunk;
            for (std::size_t i = 0; i < k; ++i) {
                at += sizes[i];
            }
            bytes.erase(at, sizes[k]);
            // The size of a box is in the 4 bytes before its type. It must shrink with the data,
            // or the moov behind it would not be found.
            putBigEndian32(bytes, mdat - 4, bigEndian32(bytes, mdat - 4) - sizes[k]);
        }
        // The sample table lies after the mdat, which has shrunk.
        const std::size_t table = bytes.rfind("stsz");
        for (const std::size_t k : {16, 15, 7}) {
            // Sizes start 16 bytes after the type, 4 bytes each, so sample 7 has its size at +44.
            // The entry is kept and set to 0, since removing it would shift all later samples.
            putBigEndian32(bytes, table + 16 + 4 * k, 0);
        }
    });
}

std::string h264WithFrame49Blank() {
    const std::string clean = makeWithFfmpeg(
        "untrusted_b_frames.mp4",
        kUntrustedSource +
            "-frames:v 120 -c:v libx264 -preset ultrafast -bf 2 -g 24 -pix_fmt yuv420p");
    // Frame 49's sample: the packet whose presentation timestamp is 49 frames, found by ffprobe.
    const std::string table = captureOutput(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts,size,pos -of csv=p=0 " +
        shellQuote(clean));
    long long pos = -1;
    int size = 0;
    for (std::size_t at = 0; at < table.size();) {
        const std::size_t end = table.find('\n', at);
        long long pts = 0;
        long long p = 0;
        int s = 0;
        // The MP4 counts 12800 ticks a second, so a frame at 25 a second lasts 512 and frame 49 is
        // shown at 25088. The search goes by time because with B-frames the packet's place in the
        // file is not its frame number.
        if (std::sscanf(table.c_str() + at, "%lld,%d,%lld", &pts, &s, &p) == 3 && pts == 49 * 512) {
            pos = p;
            size = s;
        }
        at = end == std::string::npos ? table.size() : end + 1;
    }
    // No packet had that timestamp, for example because another time scale was used.
    if (pos <= 0) {
        throw std::runtime_error("no packet of frame 49 in " + clean);
    }
    const std::string damaged =
        madeFromParts("untrusted_frame_49_blank.mp4", {clean}, [&](std::string& bytes) {
            // The NAL units after the first length field are zeroed: no slice is left to decode.
            std::fill(bytes.begin() + pos + 4, bytes.begin() + pos + size, '\0');
        });
    return damaged;
}

// 6000 frames at 25 a second are four minutes; the low quantiser of 2 keeps the pictures, and so
// the file, large.
std::string largeTransportStream() {
    return makeWithFfmpeg("large-scan.ts",
                          "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 6000 "
                          "-c:v mpeg2video -q:v 2 -g 25");
}

// Returns the cached clip or makes it. Kinds that need bytes changed or written by hand have a
// case of their own, and some of these call this method again for the clip they start from; all
// others go to ffmpeg with ffmpegArguments().
std::string mediaPath(Media media) {
    const MediaSpec& s = spec(media);
    const fs::path final = fs::path(mediaDir()) / s.name;
    if (fs::exists(final)) {
        return final.string();
    }
    switch (media) {
        case Media::Empty:
            writeAtomically(final, {});
            break;
        case Media::RandomBytes: {
            // The seed is fixed and the standard defines the generator's output, so the 65536
            // bytes are the same in each run and on each platform.
            std::mt19937 random(20240611);
            std::string bytes(64 * 1024, '\0');
            for (char& b : bytes) {
                b = static_cast<char>(random() & 0xff);
            }
            writeAtomically(final, bytes);
            break;
        }
        case Media::Truncated: {
            const std::string whole = readFile(mediaPath(Media::Mp4H264));
            // The first 40 percent of the file. This MP4 is written without faststart, so its
            // index is at the end and is lost, unlike in faststartMp4CutAt60().
            writeAtomically(final, whole.substr(0, whole.size() * 2 / 5));
            break;
        }
        case Media::TurnHflip:
        case Media::TurnVflip:
        case Media::Turn180:
        case Media::TurnTranspose:
        case Media::TurnAntiTranspose: {
            // ffmpeg 5.1 writes rotations only; mirrors go straight into the track header's
            // matrix (a, b, c, d in 16.16 fixed point; translation zero).
            const std::string base = makeWithFfmpeg(
                "turn_base.mp4",
                "-f lavfi -i testsrc2=size=160x96:rate=25 -frames:v 24 -c:v libx264 -preset "
                "veryfast -bf 3 -g 8 -pix_fmt yuv420p");
            // A point (x, y) goes to (a*x + c*y, b*x + d*y): a = -1 mirrors left and right, d = -1
            // top and bottom, both together turn by 180 degrees. With a and d zero the axes change
            // places, which is why the table gives those two clips as 96x160.
            const std::map<Media, std::array<int, 4>> abcd = {
                {Media::TurnHflip, {-1, 0, 0, 1}},          {Media::TurnVflip, {1, 0, 0, -1}},
                {Media::Turn180, {-1, 0, 0, -1}},           {Media::TurnTranspose, {0, 1, 1, 0}},
                {Media::TurnAntiTranspose, {0, -1, -1, 0}},
            };
            writeAtomically(final, withTrackMatrix(readFile(base), abcd.at(media)));
            break;
        }
        case Media::UnknownCodec: {
            std::string bytes = readFile(mediaPath(Media::AviMjpeg));
            // The tag sits in the stream header and the bitmap header, both near the start.
            const std::size_t headers = std::min<std::size_t>(bytes.size(), 8192);
            // A replaced tag no longer matches, so searching again from the same place finds the
            // next one. The loop also ends when nothing is found, as npos is larger than
            // `headers`. The new tag has the same length, so no offset in the file moves.
            for (std::size_t at = bytes.find("MJPG"); at < headers; at = bytes.find("MJPG", at)) {
                bytes.replace(at, 4, "QZQZ");
            }
            writeAtomically(final, bytes);
            break;
        }
        default:
            return makeWithFfmpeg(s.name, ffmpegArguments(media));
    }
    return final.string();
}

namespace {

// The command line's decode of `path` through the video filters `filters` (none when empty), in
// the packed pixel format `pixelFormat`.
RawVideo decodedByCommandLine(const std::string& path, const std::string& filters,
                              const std::string& pixelFormat) {
    RawVideo video;
    // Stored size, and the turn of the display matrix that the decode below applies.
    const std::string facts = captureOutput(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "stream=width,height:stream_side_data=rotation -of default=nw=1 " +
        shellQuote(path));
    int rotation = 0;
    for (std::size_t at = 0; at < facts.size();) {
        std::size_t end = facts.find('\n', at);
        if (end == std::string::npos) {
            end = facts.size();
        }
        const std::string line = facts.substr(at, end - at);
        // Each line fits at most one of the three patterns, and a pattern that does not fit leaves
        // its variable alone. Without a rotation line the rotation stays 0.
        std::sscanf(line.c_str(), "width=%d", &video.width);
        std::sscanf(line.c_str(), "height=%d", &video.height);
        std::sscanf(line.c_str(), "rotation=%d", &rotation);
        at = end + 1;
    }
    if (video.width <= 0 || video.height <= 0) {
        throw std::runtime_error("ffprobe gave no frame size for " + path);
    }
    // ffmpeg applies the turn itself when it decodes, so a clip stored as 176x144 with rotation
    // -90 comes out in frames of 144x176.
    if (std::abs(rotation) % 180 == 90) {
        std::swap(video.width, video.height);
    }
    // `passthrough` writes each decoded frame once; otherwise ffmpeg could repeat or drop frames
    // to reach an even rate, and frame numbers would no longer match.
    const std::string raw = captureOutput(
        "ffmpeg -nostdin -v error -i " + shellQuote(path) + " -map 0:v:0 " +
        (filters.empty() ? std::string() : "-vf " + shellQuote(filters) + " ") +
        "-fps_mode passthrough -pix_fmt " + shellQuote(pixelFormat) + " -f rawvideo -");
    // Only two pixel sizes are known: 6 bytes for names with 48 in them, such as rgb48le, and 3
    // for the rest, such as bgr24. Another layout would be cut at the wrong places.
    const std::size_t pixelBytes = pixelFormat.find("48") != std::string::npos ? 6 : 3;
    const std::size_t frameBytes =
        static_cast<std::size_t>(video.width) * video.height * pixelBytes;
    // The raw output has no frame marks, so its length is the only check on the size worked out
    // above: a 176x144 frame in bgr24 takes 76032 bytes. An empty output passes and gives no
    // frames.
    if (frameBytes == 0 || raw.size() % frameBytes != 0) {
        throw std::runtime_error("reference decode of " + path + " is not whole frames");
    }
    for (std::size_t at = 0; at < raw.size(); at += frameBytes) {
        video.frames.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(at),
                                  raw.begin() + static_cast<std::ptrdiff_t>(at + frameBytes));
    }
    return video;
}

}  // namespace

RawVideo referenceDecode(const std::string& path, const std::string& pixelFormat) {
    return decodedByCommandLine(path, "", pixelFormat);
}

// Gives the pictures as a player at a constant rate would show them: the fps filter repeats a
// picture over the slots left empty after it, so one followed by a single empty slot comes out
// twice. referenceDecode() gives it once.
RawVideo referenceDecodeAsShown(const std::string& path, const std::string& pixelFormat) {
    std::string rate = captureOutput(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "stream=r_frame_rate -of csv=p=0 " +
        shellQuote(path));
    rate.erase(std::remove_if(rate.begin(), rate.end(), [](char c) { return c == '\n'; }),
               rate.end());
    // The rate becomes part of a filter expression, so only the form of a number or a fraction
    // such as 25/1 is let through.
    if (rate.empty() || rate.find_first_not_of("0123456789/") != std::string::npos) {
        throw std::runtime_error("ffprobe gave no frame rate for " + path);
    }
    return decodedByCommandLine(path, "fps=" + rate, pixelFormat);
}

std::vector<int> referenceKeyFrames(const std::string& path) {
    const std::string out = captureOutput(
        "ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 " +
        shellQuote(path));
    std::vector<int> keys;
    int number = 0;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? end : end - at);
        if (!line.empty()) {
            // Only the first character counts, as ffprobe may add further fields to a line.
            // Numbers go by the order in which frames leave the decoder, which is display order,
            // and blank lines are not counted.
            if (line[0] == '1') {
                keys.push_back(number);
            }
            ++number;
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return keys;
}

std::vector<double> referenceFrameTimes(const std::string& path) {
    const std::string base = captureOutput(
        "ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 " +
        shellQuote(path));
    long long num = 0;
    long long den = 1;
    // The time base is a fraction such as 1/12800. Zero or negative parts are refused, since the
    // times below are divided by `den`.
    if (std::sscanf(base.c_str(), "%lld/%lld", &num, &den) != 2 || num <= 0 || den <= 0) {
        throw std::runtime_error("no time base for " + path + ": " + base);
    }
    const std::string out = captureOutput(
        "ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp -of "
        "csv=p=0 " +
        shellQuote(path));
    std::vector<long long> ticks;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            continue;
        }
        if (line == "N/A") {
            // A frame without a timestamp (the last of an AVI stream with packed B-frames): one
            // step after the frame before, as the steps before it go.
            const std::size_t k = ticks.size();
            // After ticks 10 and 12 this gives 14. With fewer than two frames before it there is
            // no step to continue, so the frame's number is taken.
            ticks.push_back(k >= 2 ? 2 * ticks[k - 1] - ticks[k - 2] : static_cast<long long>(k));
        } else {
            // stoll stops at the first character that is not part of the number, and throws when
            // there is no number at all.
            ticks.push_back(std::stoll(line));
        }
    }
    std::vector<double> times;
    for (const long long t : ticks) {
        // Times count from the first frame, which is therefore at 0 even if the stream starts
        // later. With a time base of 1/12800, a frame 512 ticks after it is at 0.04 seconds.
        times.push_back(static_cast<double>(t - ticks.front()) * static_cast<double>(num) /
                        static_cast<double>(den));
    }
    return times;
}

std::string referencePictureTypes(const std::string& path) {
    const std::string out = captureOutput(
        "ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 " +
        shellQuote(path));
    std::string types;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? end : end - at);
        if (!line.empty()) {
            // One letter for each frame in display order, so a string such as IBBP can be indexed
            // by frame number.
            types += line[0];
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return types;
}

std::vector<std::uint8_t> topDownFromPadded(const std::uint8_t* buffer, int width, int height) {
    // Rows in the buffer are padded to a multiple of 4 bytes: at width 321 a row has 963 bytes of
    // pixels and a stride of 964.
    const std::size_t stride = static_cast<std::size_t>((width * 3 + 3) & ~3);
    const std::size_t row = static_cast<std::size_t>(width) * 3;
    std::vector<std::uint8_t> out(row * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        // The buffer starts with the bottom row, so row 0 of the result comes from the last
        // stride. Only the pixels are copied, so the result has no padding.
        const std::uint8_t* src = buffer + static_cast<std::size_t>(height - 1 - y) * stride;
        std::copy(src, src + row, out.begin() + static_cast<std::ptrdiff_t>(row * y));
    }
    return out;
}

}  // namespace kadrillo::test
