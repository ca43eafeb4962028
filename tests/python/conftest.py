"""Test videos for the Python module, made with the ffmpeg command line at test time, and the
command line's own decode of them as the reference kadrillo's frames must equal.

The kinds are those of tests/support/test_media.cpp, made by the same ffmpeg arguments, and the
reference is made the same way: every frame ffmpeg decodes (-fps_mode passthrough), turned
upright as it turns them; for AVI files with empty chunks, one picture a slot of the stream's
rate (the fps filter at its r_frame_rate), each slot showing the picture on screen then.

Fixtures:
    media       the maker (session-wide): media.path(name), media.reference(path), ...
    video_case  one row of VIDEO_CASES (parametrised by the tests that take it)
"""

import json
import os
import shlex
import struct
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Callable, Optional

import numpy as np
import pytest

# kadrillo from the build tree (ctest sets PYTHONPATH to it; this finds it when pytest is run by
# hand from the source tree after scripts/build.sh).
_BUILT = os.path.join(os.path.dirname(__file__), "..", "..", "build", "release", "python")
if "kadrillo" not in sys.modules and os.path.isdir(_BUILT) and not os.environ.get("PYTHONPATH"):
    sys.path.insert(0, os.path.abspath(_BUILT))

SOURCE = "-f lavfi -i testsrc2=size=176x144:rate=25"
N48 = " -frames:v 48"
N24 = " -frames:v 24"
MPEG2 = N48 + " -c:v mpeg2video -bf 2 -g 12 -q:v 4"
X264 = " -c:v libx264 -preset veryfast -bf 3 -g 12 -keyint_min 12 -pix_fmt yuv420p"
X264_SHORT = " -c:v libx264 -preset veryfast -bf 3 -g 8 -pix_fmt yuv420p"
UNTRUSTED = "-f lavfi -i testsrc2=size=176x144:rate=25 "


def run(command: str) -> bytes:
    """Runs a shell command and returns its standard output; fails the test if it fails."""
    done = subprocess.run(command, shell=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise RuntimeError(f"command failed ({done.returncode}): {command}\n{done.stderr.decode(errors='replace')}")
    return done.stdout


_ENCODERS: Optional[str] = None


def has_encoder(name: str) -> bool:
    global _ENCODERS
    if _ENCODERS is None:
        _ENCODERS = run("ffmpeg -hide_banner -nostdin -encoders 2>/dev/null").decode()
    return f" {name} " in _ENCODERS


def with_track_matrix(mp4: bytes, abcd) -> bytes:
    """An mp4 with the display matrix of its first track header replaced: a, b, c, d (each -1, 0
    or 1) in 16.16 fixed point, no translation, w = 1 in 2.30."""
    at = mp4.find(b"tkhd")
    if at < 0 or mp4[at + 4] != 0:
        raise RuntimeError("no version-0 track header to patch")
    a, b, c, d = abcd
    matrix = struct.pack(">9i", a * 65536, b * 65536, 0, c * 65536, d * 65536, 0, 0, 0, 1 << 30)
    start = at + 4 + 40
    return mp4[:start] + matrix + mp4[start + len(matrix):]


class Media:
    """Makes test files into one folder (each once) and decodes them with the command line."""

    def __init__(self, folder: str):
        self.folder = folder
        self._references = {}

    def _final(self, name: str) -> str:
        return os.path.join(self.folder, name)

    def ffmpeg(self, name: str, arguments: str) -> str:
        """`name` made by `ffmpeg -y ARGUMENTS FILE` unless made already."""
        final = self._final(name)
        if not os.path.exists(final):
            stem, ext = os.path.splitext(final)
            temp = f"{stem}.part-{os.getpid()}{ext}"
            run(f"ffmpeg -nostdin -hide_banner -loglevel error -y {arguments} {shlex.quote(temp)}")
            os.replace(temp, final)
        return final

    def from_parts(self, name: str, parts, patch: Optional[Callable[[bytes], bytes]] = None) -> str:
        """`name` made from the bytes of `parts`, one after another, changed by `patch`."""
        final = self._final(name)
        if not os.path.exists(final):
            data = b"".join(open_bytes(p) for p in parts)
            if patch:
                data = patch(data)
            temp = final + ".part"
            with open(temp, "wb") as out:
                out.write(data)
            os.replace(temp, final)
        return final

    def video_packets(self, path: str):
        """(byte position, size) of each video packet in decode order, as ffprobe gives them."""
        out = run(
            "ffprobe -v error -select_streams v:0 -show_entries packet=size,pos -of csv=p=0 "
            + shlex.quote(path)
        ).decode()
        packets = []
        for line in out.splitlines():
            cells = line.split(",")
            if len(cells) >= 2 and cells[0].isdigit() and cells[1].isdigit():
                packets.append((int(cells[1]), int(cells[0])))
        return packets

    # The kinds of tests/support/test_media.cpp.
    def path(self, name: str) -> str:
        return MAKERS[name](self)

    def probe(self, path: str) -> dict:
        """ffprobe's facts of the first video stream, its side data included."""
        out = run(
            "ffprobe -v error -select_streams v:0 -show_streams -of json " + shlex.quote(path)
        )
        streams = json.loads(out)["streams"]
        return streams[0]

    def upright_size(self, path: str):
        stream = self.probe(path)
        width, height = int(stream["width"]), int(stream["height"])
        rotation = 0
        for side in stream.get("side_data_list", []):
            if "rotation" in side:
                rotation = int(side["rotation"])
        if abs(rotation) % 180 == 90:
            width, height = height, width
        return width, height

    def reference(self, path: str, depth: int = 8, as_shown: bool = False) -> np.ndarray:
        """The command line's decode: (N, H, W, 3), RGB, uint8 (rgb24) or uint16 (rgb48le)."""
        key = (path, depth, as_shown)
        if key not in self._references:
            width, height = self.upright_size(path)
            filters = ""
            if as_shown:
                rate = run(
                    "ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate "
                    "-of csv=p=0 " + shlex.quote(path)
                ).decode().strip()
                filters = f"-vf fps={rate} "
            pix = "rgb48le" if depth == 16 else "rgb24"
            raw = run(
                f"ffmpeg -nostdin -v error -i {shlex.quote(path)} -map 0:v:0 {filters}"
                f"-fps_mode passthrough -pix_fmt {pix} -f rawvideo -"
            )
            dtype = np.dtype("<u2") if depth == 16 else np.uint8
            frames = np.frombuffer(raw, dtype=dtype)
            per_frame = width * height * 3
            if frames.size % per_frame:
                raise RuntimeError(f"reference decode of {path} is not whole frames")
            self._references[key] = frames.reshape(-1, height, width, 3).astype(
                np.uint16 if depth == 16 else np.uint8
            )
        return self._references[key]

    def key_frames(self, path: str):
        """Numbers (presentation order) of the frames ffmpeg's decoder marks as key frames."""
        out = run(
            "ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 "
            + shlex.quote(path)
        ).decode()
        flags = [line.strip() for line in out.splitlines() if line.strip()]
        return [k for k, flag in enumerate(flags) if flag.startswith("1")]

    def frame_times(self, path: str):
        """When each decoded frame comes on screen, in seconds from the first (ffprobe's
        best-effort timestamps times the stream's time base)."""
        num, den = (int(x) for x in self.probe(path)["time_base"].split("/"))
        out = run(
            "ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp "
            "-of csv=p=0 " + shlex.quote(path)
        ).decode()
        ticks = []
        for line in out.splitlines():
            line = line.strip().rstrip(",")
            if not line:
                continue
            if line == "N/A":
                k = len(ticks)
                ticks.append(2 * ticks[k - 1] - ticks[k - 2] if k >= 2 else k)
            else:
                ticks.append(int(line))
        return [(t - ticks[0]) * num / den for t in ticks]

    def frame_pts(self, path: str):
        """Each decoded frame's timestamp: its pts, else its best-effort timestamp (None for
        neither), as ffprobe gives them."""
        out = run(
            "ffprobe -v error -select_streams v:0 -show_entries frame=pts,best_effort_timestamp "
            "-of json " + shlex.quote(path)
        )
        stamps = []
        for frame in json.loads(out)["frames"]:
            stamps.append(frame.get("pts", frame.get("best_effort_timestamp")))
        return stamps

    def evenly_spaced(self, path: str) -> bool:
        """ffmpeg's frame times are evenly spaced (within a tick of the time base)."""
        times = self.frame_times(path)
        steps = [b - a for a, b in zip(times, times[1:])]
        if not steps:
            return True
        num, den = (int(x) for x in self.probe(path)["time_base"].split("/"))
        tick = num / den
        return max(steps) - min(steps) <= tick + 1e-9

    def picture_types(self, path: str) -> str:
        out = run(
            "ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 "
            + shlex.quote(path)
        ).decode()
        return "".join(line.strip()[0] for line in out.splitlines() if line.strip())


def open_bytes(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def _avi_with_empty_chunks(m: Media, name: str, codec: str, copy: str = "") -> str:
    # The gaps are made in Matroska (the millisecond timestamps of the slots each picture is to
    # take), then the AVI muxer, at one slot a tick, writes an empty chunk for every slot skipped.
    gapped = m.ffmpeg(
        name + ".mkv",
        "-f lavfi -i testsrc2=size=176x144:rate=15 -frames:v 40 " + codec
        + " -bsf:v 'setts=ts=trunc((N+trunc(N/3)+2*trunc(N/10))*1000/15+0.5)'",
    )
    return m.ffmpeg(name + ".avi", f"-i {shlex.quote(gapped)} -c copy {copy} -r 15")


def _rotated(m: Media, degrees: int) -> str:
    # ffmpeg 5.1 writes the rotate tag as a display matrix only when it copies.
    base = m.ffmpeg("rotate_base.mp4", SOURCE + N24 + X264_SHORT)
    return m.ffmpeg(f"rotate_{degrees}.mp4", f"-i {shlex.quote(base)} -c copy -metadata:s:v:0 rotate={degrees}")


def _turned(m: Media, name: str, abcd) -> str:
    base = m.ffmpeg(
        "turn_base.mp4",
        "-f lavfi -i testsrc2=size=160x96:rate=25 -frames:v 24 -c:v libx264 -preset veryfast "
        "-bf 3 -g 8 -pix_fmt yuv420p",
    )
    return m.from_parts(name, [base], lambda data: with_track_matrix(data, abcd))


def _ts_from_slot(m: Media, slot: int, name: str) -> str:
    whole = m.ffmpeg("open_gops_60.ts", UNTRUSTED + "-frames:v 60 -c:v mpeg2video -bf 2 -g 12")
    packets = m.video_packets(whole)
    if len(packets) != 60 or packets[slot][0] % 188:
        raise RuntimeError(f"unexpected packets in {whole}")
    start = packets[slot][0]
    return m.from_parts(name, [whole], lambda data: data[start:])


def _faststart_cut(m: Media) -> str:
    whole = m.ffmpeg(
        "faststart_100.mp4",
        UNTRUSTED + "-frames:v 100 -c:v libx264 -preset ultrafast -bf 2 -g 24 -pix_fmt yuv420p "
        "-movflags +faststart",
    )
    return m.from_parts("faststart_cut_60.mp4", [whole], lambda data: data[: len(data) * 60 // 100])


def _mxf_cut(m: Media) -> str:
    whole = m.ffmpeg("seven_frames.mxf", UNTRUSTED + "-frames:v 7 -c:v mpeg2video -bf 0 -g 12")
    packets = m.video_packets(whole)
    if len(packets) != 7:
        raise RuntimeError(f"unexpected packets in {whole}")
    end = packets[-1][0] + 40
    return m.from_parts("seven_frames_cut.mxf", [whole], lambda data: data[:end])


def _last_packet_blank(m: Media, source: str, name: str) -> str:
    clean = m.path(source)
    pos, size = m.video_packets(clean)[-1]
    return m.from_parts(
        name, [clean], lambda data: data[: pos + 4] + bytes(size - 4) + data[pos + size:]
    )


def _frame_49_blank(m: Media) -> str:
    clean = m.ffmpeg(
        "untrusted_b_frames.mp4",
        UNTRUSTED + "-frames:v 120 -c:v libx264 -preset ultrafast -bf 2 -g 24 -pix_fmt yuv420p",
    )
    out = run(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts,size,pos -of csv=p=0 "
        + shlex.quote(clean)
    ).decode()
    for line in out.splitlines():
        cells = line.split(",")
        if len(cells) >= 3 and cells[0] == str(49 * 512):
            size, pos = int(cells[1]), int(cells[2])
            return m.from_parts(
                "untrusted_frame_49_blank.mp4",
                [clean],
                lambda data: data[: pos + 4] + bytes(size - 4) + data[pos + size:],
            )
    raise RuntimeError(f"no packet of frame 49 in {clean}")


def _random_bytes(m: Media) -> str:
    final = m._final("random_bytes.avi")
    if not os.path.exists(final):
        data = np.random.default_rng(20240611).integers(0, 256, 64 * 1024, dtype=np.uint8)
        with open(final, "wb") as out:
            out.write(data.tobytes())
    return final


def _unknown_codec(m: Media) -> str:
    def patch(data: bytes) -> bytes:
        head = data[:8192].replace(b"MJPG", b"QZQZ")
        return head + data[8192:]

    return m.from_parts("unknown_codec.avi", [m.path("mjpeg.avi")], patch)


MAKERS = {
    "mpeg4_bframes.avi": lambda m: m.ffmpeg("mpeg4_bframes.avi", SOURCE + N48 + " -c:v mpeg4 -bf 2 -g 12 -q:v 4"),
    "mjpeg.avi": lambda m: m.ffmpeg("mjpeg.avi", SOURCE + N48 + " -c:v mjpeg -q:v 3 -pix_fmt yuvj420p"),
    "mpeg2_system.mpeg": lambda m: m.ffmpeg("mpeg2_system.mpeg", SOURCE + MPEG2 + " -f mpeg"),
    "mpeg2_program.mpg": lambda m: m.ffmpeg("mpeg2_program.mpg", SOURCE + MPEG2 + " -f vob"),
    "mpeg2_transport.ts": lambda m: m.ffmpeg("mpeg2_transport.ts", SOURCE + MPEG2),
    "h264_bframes.mp4": lambda m: m.ffmpeg("h264_bframes.mp4", SOURCE + N48 + X264 + " -x264-params scenecut=0"),
    "h264_open_gop.mkv": lambda m: m.ffmpeg(
        "h264_open_gop.mkv", SOURCE + N48 + X264 + " -x264-params open-gop=1:scenecut=0"
    ),
    "h264_bframes.avi": lambda m: m.ffmpeg("h264_bframes.avi", SOURCE + N48 + X264 + " -x264-params scenecut=0"),
    "ten_bit_422.mkv": lambda m: m.ffmpeg(
        "ten_bit_422.mkv",
        "-f lavfi -i testsrc2=size=174x142:rate=25 -frames:v 24 -c:v ffv1 -pix_fmt yuv422p10le",
    ),
    "h264_10bit.mp4": lambda m: m.ffmpeg(
        "h264_10bit.mp4", SOURCE + N24 + " -c:v libx264 -preset veryfast -bf 3 -g 8 -pix_fmt yuv420p10le"
    ),
    "vfr_30_then_10.mp4": lambda m: m.ffmpeg(
        "vfr_30_then_10.mp4",
        "-f lavfi -i testsrc2=size=176x144:rate=30:duration=2 -f lavfi -i "
        "testsrc2=size=176x144:rate=10:duration=2 -filter_complex "
        "'[1:v]negate[b];[0:v][b]concat=n=2:v=1:a=0' -fps_mode vfr" + X264,
    ),
    "rotate_90.mp4": lambda m: _rotated(m, 90),
    "rotate_270.mp4": lambda m: _rotated(m, 270),
    "turn_hflip.mp4": lambda m: _turned(m, "turn_hflip.mp4", (-1, 0, 0, 1)),
    "anamorphic_16_11.mp4": lambda m: m.ffmpeg("anamorphic_16_11.mp4", SOURCE + N24 + " -vf setsar=16/11" + X264_SHORT),
    "empty_chunks_mpeg4_b.avi": lambda m: _avi_with_empty_chunks(m, "empty_chunks_mpeg4_b", "-c:v mpeg4 -bf 2 -g 12 -q:v 4"),
    "empty_chunks_h264_b.avi": lambda m: _avi_with_empty_chunks(
        m,
        "empty_chunks_h264_b",
        "-c:v libx264 -preset ultrafast -bf 2 -g 12 -pix_fmt yuv420p",
        "-bsf:v h264_mp4toannexb",
    ),
    "empty_chunks_xvid.avi": lambda m: m.ffmpeg(
        "empty_chunks_xvid.avi",
        "-f lavfi -i testsrc2=size=176x144:rate=15 -frames:v 40 -c:v libxvid -bf 2 -g 12 "
        "-bsf:v 'setts=ts=N+trunc(N/3)+2*trunc(N/10)'",
    ),
    "xvid_packed.avi": lambda m: m.ffmpeg("untrusted_xvid.avi", UNTRUSTED + "-frames:v 48 -c:v libxvid -bf 2 -g 12"),
    "ts_cut_mid_gop.ts": lambda m: _ts_from_slot(m, 13, "open_gops_cut_mid_gop.ts"),
    "ts_starting_with_open_gop.ts": lambda m: _ts_from_slot(m, 10, "open_gops_cut_at_key.ts"),
    "faststart_cut_60.mp4": _faststart_cut,
    "mxf_last_packet_cut_short.mxf": _mxf_cut,
    "h264_avi_last_packet_blank.avi": lambda m: _last_packet_blank(
        m, "h264_bframes.avi", "last_packet_blank_h264_bframes.avi"
    ),
    "frame_49_blank.mp4": _frame_49_blank,
    # Two transport streams joined, the second's timestamps before the first's (a recording that
    # starts again): numbered in the order decoded.
    "ts_joined_going_back.ts": lambda m: m.from_parts(
        "untrusted_joined_backwards.ts",
        [
            m.ffmpeg("untrusted_part_later.ts", UNTRUSTED + "-frames:v 50 -c:v mpeg2video -bf 2 -g 12 -output_ts_offset 10"),
            m.ffmpeg("untrusted_part_earlier.ts", UNTRUSTED + "-frames:v 50 -vf negate -c:v mpeg2video -bf 2 -g 12"),
        ],
    ),
    # Files that are no usable video.
    "audio_only.wav": lambda m: m.ffmpeg("audio_only.wav", "-f lavfi -i sine=frequency=440:duration=1 -c:a pcm_s16le"),
    "empty.avi": lambda m: m.from_parts("empty.avi", []),
    "random_bytes.avi": _random_bytes,
    "truncated.mp4": lambda m: m.from_parts(
        "truncated.mp4", [m.path("h264_bframes.mp4")], lambda data: data[: len(data) * 2 // 5]
    ),
    "unknown_codec.avi": _unknown_codec,
    # Longer files and larger frames, for the tests of threads and memory.
    "hd_1920x1080.mp4": lambda m: m.ffmpeg(
        "hd_1920x1080.mp4",
        "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 30 -c:v libx264 -preset ultrafast "
        "-bf 2 -g 30 -pix_fmt yuv420p",
    ),
    "long_320x240.mkv": lambda m: m.ffmpeg(
        "long_320x240.mkv",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 1500 -c:v libx264 -preset ultrafast "
        "-bf 2 -g 50 -pix_fmt yuv420p",
    ),
}

# The encoder each kind needs beyond those every Debian ffmpeg has.
NEEDS = {
    "empty_chunks_xvid.avi": "libxvid",
    "xvid_packed.avi": "libxvid",
}


@dataclass
class VideoCase:
    """One video of the matrix the frame tests run over."""

    name: str  # a MAKERS key
    as_shown: bool = False  # the reference is one picture a slot of the stream's rate
    deep: bool = False  # more than 8 bits per component: also read at depth 16
    marks: list = field(default_factory=list)

    def param(self):
        return pytest.param(self, id=self.name, marks=self.marks)


VIDEO_CASES = [
    VideoCase("h264_bframes.mp4"),  # constant rate, B-frames, closed GOPs
    VideoCase("h264_open_gop.mkv"),  # open GOPs
    VideoCase("mpeg2_system.mpeg"),  # MPEG-2 in an MPEG-1 system stream (program stream)
    VideoCase("mpeg2_program.mpg"),
    VideoCase("mpeg2_transport.ts"),  # MPEG-2 transport stream, starts at 1.4 s
    VideoCase("mpeg4_bframes.avi"),  # AVI, B-frames named by the packet fed
    VideoCase("h264_bframes.avi"),
    VideoCase("xvid_packed.avi"),  # packed B-frames
    VideoCase("empty_chunks_mpeg4_b.avi", as_shown=True),  # empty chunks with B-frames
    VideoCase("empty_chunks_h264_b.avi", as_shown=True),
    VideoCase("empty_chunks_xvid.avi", as_shown=True),  # packed B-frames and empty chunks
    VideoCase("vfr_30_then_10.mp4"),  # variable rate
    VideoCase("rotate_90.mp4"),  # turned by a display matrix
    VideoCase("turn_hflip.mp4"),  # mirrored
    VideoCase("ten_bit_422.mkv", deep=True),  # 10-bit, lossless
    VideoCase("h264_10bit.mp4", deep=True),
    VideoCase("ts_cut_mid_gop.ts"),  # starts where decoding cannot
    VideoCase("faststart_cut_60.mp4"),  # cut short: the index names frames that are not there
]


# Faults of the engine beneath the module (the frame index in decode/), not of the module's own:
# the tests that show them run and are expected to fail, strictly, so that they turn into
# failures (to be moved from here) once the engine is mended. (test, media) -> what is wrong.
KNOWN_FAULTS = {
    ("key_frames", "mpeg4_bframes.avi"): "the index names MPEG-4 part 2 key frames in AVI by their "
    "packet's slot, which comes before the key frame where B-frames are packed around it",
    ("key_frames", "xvid_packed.avi"): "the index names MPEG-4 part 2 key frames in AVI by their "
    "packet's slot, which comes before the key frame where B-frames are packed around it",
    ("times", "xvid_packed.avi"): "the index's frame times of libxvid's packed B-frames in AVI "
    "are not ffmpeg's (frame 1 at 0.12 s where ffmpeg has 0.04 s)",
    ("facts", "xvid_packed.avi"): "the index's frame times of libxvid's packed B-frames in AVI "
    "are not ffmpeg's (frame 1 at 0.12 s where ffmpeg has 0.04 s)",
    ("metadata", "xvid_packed.avi"): "the index's frame times of libxvid's packed B-frames in AVI "
    "are uneven where ffmpeg's are even: it says variable rate",
}


def expect_known_fault(request, test: str, name: str):
    reason = KNOWN_FAULTS.get((test, name))
    if reason:
        request.applymarker(pytest.mark.xfail(reason=reason, strict=True))


@pytest.fixture(scope="session")
def media(tmp_path_factory) -> Media:
    folder = os.environ.get("KADRILLO_PYTHON_TEST_MEDIA") or str(tmp_path_factory.mktemp("media"))
    os.makedirs(folder, exist_ok=True)
    return Media(folder)


def needs(name: str):
    """Skips the test when this ffmpeg cannot make the kind `name`."""
    encoder = NEEDS.get(name)
    if encoder and not has_encoder(encoder):
        pytest.skip(f"this ffmpeg cannot encode {encoder}")


@pytest.fixture(params=[c.param() for c in VIDEO_CASES])
def video_case(request, media):
    case = request.param
    needs(case.name)
    return case
