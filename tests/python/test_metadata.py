"""A video's metadata against ffprobe's facts of the same file, and the small objects the module
gives (Metadata, FrameInfo) as Python expects them: readable, comparable, picklable."""

import math
import pickle
from fractions import Fraction

import pytest

import kadrillo

from conftest import expect_known_fault, needs


def fraction(text):
    num, den = (int(x) for x in text.split("/"))
    return Fraction(num, den) if den else Fraction(0)


def bits_of(pix_fmt):
    for bits in (16, 14, 12, 10, 9):
        if f"p{bits}" in pix_fmt:
            return bits
    return 8


def probe_rotation(stream):
    for side in stream.get("side_data_list", []):
        if "rotation" in side:
            # ffprobe says anticlockwise degrees; the metadata says clockwise.
            return (-int(side["rotation"])) % 360
    return 0


NAMES = [
    "h264_bframes.mp4", "h264_open_gop.mkv", "mpeg2_system.mpeg", "mpeg2_transport.ts",
    "mpeg4_bframes.avi", "xvid_packed.avi", "empty_chunks_mpeg4_b.avi", "vfr_30_then_10.mp4",
    "rotate_90.mp4", "rotate_270.mp4", "ten_bit_422.mkv", "h264_10bit.mp4",
    "anamorphic_16_11.mp4", "ts_cut_mid_gop.ts", "faststart_cut_60.mp4",
]
AS_SHOWN = {"empty_chunks_mpeg4_b.avi"}


@pytest.mark.parametrize("name", NAMES)
def test_metadata_agrees_with_ffprobe(name, media, request):
    needs(name)
    expect_known_fault(request, "metadata", name)
    path = media.path(name)
    stream = media.probe(path)
    reference = media.reference(path, as_shown=name in AS_SHOWN)
    with kadrillo.open(path) as v:
        m = v.metadata
    width, height = media.upright_size(path)
    assert (m.width, m.height) == (width, height)
    assert m.frame_count == len(reference)
    assert m.codec == stream["codec_name"]
    assert m.rotation == probe_rotation(stream)
    assert m.bits_per_component == bits_of(stream["pix_fmt"])
    assert m.time_base == fraction(stream["time_base"])
    sar = stream.get("sample_aspect_ratio", "1:1").replace(":", "/")
    assert m.pixel_aspect == (fraction(sar) if fraction(sar) else 1)
    # The rate the stream states is the container's average (avg_frame_rate).
    assert math.isclose(m.nominal_rate, float(fraction(stream["avg_frame_rate"])), rel_tol=1e-6)
    # (Where the frames are the slots of the stream's rate, they are evenly spaced.)
    assert m.variable_rate == (name not in AS_SHOWN and not media.evenly_spaced(path))
    # The duration is the frames' at their average rate, reaching past the last frame's start.
    assert math.isclose(m.average_rate, m.frame_count / m.duration, rel_tol=1e-6)
    times = media.frame_times(path) if name not in AS_SHOWN else None
    if times:
        step = max((b - a for a, b in zip(times, times[1:])), default=0)
        assert times[-1] < m.duration <= times[-1] + step + 1e-6, (times[-1], m.duration)
    if not m.variable_rate:
        rate = float(fraction(stream["r_frame_rate"]))
        assert math.isclose(m.average_rate, rate, rel_tol=0.01), (m.average_rate, rate)
    assert m.numbering == "timestamps"


# What a table of particular files says, beyond what ffprobe states.
FACTS = [
    ("h264_bframes.mp4", dict(variable_rate=False, truncated=False, mirrored=False, rotation=0)),
    ("vfr_30_then_10.mp4", dict(variable_rate=True, truncated=False)),
    # The tag rotate=90 is written as a display matrix that turns the picture 90 degrees
    # anticlockwise: 270 clockwise.
    ("rotate_90.mp4", dict(width=144, height=176, rotation=270, mirrored=False)),
    ("rotate_270.mp4", dict(width=144, height=176, rotation=90, mirrored=False)),
    ("turn_hflip.mp4", dict(width=160, height=96, mirrored=True)),
    ("anamorphic_16_11.mp4", dict(pixel_aspect=Fraction(16, 11))),
    ("ten_bit_422.mkv", dict(bits_per_component=10, codec="ffv1")),
    ("faststart_cut_60.mp4", dict(truncated=True)),
    ("mxf_last_packet_cut_short.mxf", dict(truncated=True, frame_count=6)),
    ("ts_joined_going_back.ts", dict(numbering="decode order", frame_count=100)),
]


@pytest.mark.parametrize("name,facts", FACTS, ids=[f[0] for f in FACTS])
def test_particular_facts(name, facts, media):
    with kadrillo.open(media.path(name)) as v:
        m = v.metadata
    for key, value in facts.items():
        assert getattr(m, key) == value, key


def test_variable_rate_times(media):
    with kadrillo.open(media.path("vfr_30_then_10.mp4")) as v:
        m = v.metadata
        times = [info.seconds for _, info in v.iter(return_info=True)]
    # 2 s at 30 fps, then 2 s at 10 fps.
    assert m.variable_rate and 10 < m.average_rate < 30
    steps = {round(b - a, 3) for a, b in zip(times, times[1:])}
    assert steps == {0.033, 0.1}
    reference = media.frame_times(v.path)
    assert len(times) == len(reference)
    assert all(math.isclose(a, b, abs_tol=1e-6) for a, b in zip(times, reference))


def test_metadata_and_frame_info_read_and_travel(media):
    path = media.path("h264_bframes.mp4")
    with kadrillo.open(path) as v:
        m = v.metadata
        _, info = v.get_frame(5, return_info=True)
        assert v.path == path
        assert repr(v) == f"<kadrillo.Video {path!r}: 176x144, 48 frames>"
    assert repr(m).startswith(
        "Metadata(width=176, height=144, frame_count=48, average_rate=25.0, "
    )
    assert "codec='h264'" in repr(m) and "numbering='timestamps'" in repr(m)
    assert pickle.loads(pickle.dumps(m)) == m
    assert info.frame == 5 and info.pts is not None
    assert info.time_base == m.time_base and isinstance(info.time_base, Fraction)
    assert math.isclose(info.seconds, 5 / 25)
    copy = pickle.loads(pickle.dumps(info))
    assert copy == info and hash(copy) == hash(info)
    assert repr(info) == (
        f"FrameInfo(frame=5, seconds={info.seconds!r}, pts={info.pts}, "
        f"time_base={info.time_base!r}, key={info.key}, type='{info.type}')"
    )
    assert isinstance(m, kadrillo.Metadata) and isinstance(info, kadrillo.FrameInfo)
