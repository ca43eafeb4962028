"""What the module raises: files that are no usable video, arguments that make no sense, frames
outside the video, a closed video; and that no call waits on a file that promises more frames
than it holds."""

import math
import os
import threading

import numpy as np
import pytest

import kadrillo

from conftest import needs


def one_line(message):
    assert message and "\n" not in message, repr(message)


# Files that cannot be opened as a usable video: each raises OpenError naming the file.
UNUSABLE = [
    ("missing", lambda media: os.path.join(media.folder, "no such file.mp4")),
    ("a folder", lambda media: media.folder),
    ("audio only", lambda media: media.path("audio_only.wav")),
    ("empty", lambda media: media.path("empty.avi")),
    ("random bytes", lambda media: media.path("random_bytes.avi")),
    ("cut before its index", lambda media: media.path("truncated.mp4")),
    ("unknown codec", lambda media: media.path("unknown_codec.avi")),
]


@pytest.mark.parametrize("make", [u[1] for u in UNUSABLE], ids=[u[0] for u in UNUSABLE])
def test_files_that_are_no_usable_video_raise_open_error(make, media):
    path = make(media)
    with pytest.raises(kadrillo.OpenError) as raised:
        kadrillo.open(path)
    message = str(raised.value)
    one_line(message)
    assert path in message
    assert isinstance(raised.value, kadrillo.Error)
    with pytest.raises(kadrillo.OpenError):
        kadrillo.audit(path, seeks=1)


def test_a_file_name_that_is_not_utf8_is_named_in_the_message(media, tmp_path):
    name = os.fsdecode(b"caf\xe9.mp4")  # a Latin-1 name, as an old USB stick holds it
    path = os.path.join(str(tmp_path), name)
    with pytest.raises(kadrillo.OpenError) as raised:
        kadrillo.open(path)
    one_line(str(raised.value))
    assert "caf" in str(raised.value)
    os.link(media.path("h264_bframes.mp4"), path)
    with kadrillo.open(os.fsencode(path)) as v:
        assert len(v) == 48 and v.path == path


# Arguments of the right type whose value makes no sense: kadrillo.ValueError (a builtins
# ValueError too); of the wrong type: TypeError, as Python's own calls raise.
BAD_CALLS = [
    ("depth 12", lambda v, p: kadrillo.open(p, depth=12), kadrillo.ValueError),
    ("layout XYZ", lambda v, p: kadrillo.open(p, layout="XYZ"), kadrillo.ValueError),
    ("order RGBA", lambda v, p: kadrillo.open(p, order="RGBA"), kadrillo.ValueError),
    ("threads -1", lambda v, p: kadrillo.open(p, threads=-1), kadrillo.ValueError),
    ("depth '8'", lambda v, p: kadrillo.open(p, depth="8"), TypeError),
    ("depth as position", lambda v, p: kadrillo.open(p, 8), TypeError),
    ("path 12", lambda v, p: kadrillo.open(12), TypeError),
    ("index 'a'", lambda v, p: v["a"], TypeError),
    ("index 1.5", lambda v, p: v[1.5], TypeError),
    ("index None", lambda v, p: v[None], TypeError),
    ("index a list", lambda v, p: v[[1, 2]], TypeError),
    ("get_frame 2.0", lambda v, p: v.get_frame(2.0), TypeError),
    ("get_frames of floats", lambda v, p: v.get_frames([1, 2.5]), TypeError),
    ("get_frames of a float array", lambda v, p: v.get_frames(np.array([1.0, 2.0])), TypeError),
    ("get_frames of a 2-D array", lambda v, p: v.get_frames(np.zeros((2, 2), dtype=int)), kadrillo.ValueError),
    ("get_frames of an int", lambda v, p: v.get_frames(3), TypeError),
    ("get_frames of a str", lambda v, p: v.get_frames("12"), TypeError),
    ("get_frames_at of a str", lambda v, p: v.get_frames_at("1.0"), TypeError),
    ("get_frames_at of strs", lambda v, p: v.get_frames_at(["1.0"]), TypeError),
    ("slice step 0", lambda v, p: v[::0], kadrillo.ValueError),
    ("slice of floats", lambda v, p: v[0.5:3], TypeError),
    ("iter step 0", lambda v, p: v.iter(step=0), kadrillo.ValueError),
    ("iter step -1", lambda v, p: v.iter(step=-1), kadrillo.ValueError),
    ("iter start 1.5", lambda v, p: v.iter(start=1.5), TypeError),
    ("a time before the first frame", lambda v, p: v.get_frames_at([0.2, -0.5]), kadrillo.ValueError),
    ("a time of NaN", lambda v, p: v.get_frames_at([math.nan]), kadrillo.ValueError),
    ("audit seeks -1", lambda v, p: kadrillo.audit(p, seeks=-1), kadrillo.ValueError),
    ("audit seed -1", lambda v, p: kadrillo.audit(p, seed=-1), kadrillo.ValueError),
    ("audit seed 2**32", lambda v, p: kadrillo.audit(p, seed=2**32), kadrillo.ValueError),
    ("audit seed 'x'", lambda v, p: kadrillo.audit(p, seed="x"), TypeError),
    # Frames outside the video: kadrillo.IndexError, a builtins.IndexError too.
    ("v[48]", lambda v, p: v[48], kadrillo.IndexError),
    ("v[-49]", lambda v, p: v[-49], kadrillo.IndexError),
    ("v[2**70]", lambda v, p: v[2**70], kadrillo.IndexError),
    ("get_frame(100)", lambda v, p: v.get_frame(100), kadrillo.IndexError),
    ("get_frames with one out", lambda v, p: v.get_frames([0, 5, 48]), kadrillo.IndexError),
    ("get_frames with -49", lambda v, p: v.get_frames([-49]), kadrillo.IndexError),
]


@pytest.mark.parametrize("call,raised", [(b[1], b[2]) for b in BAD_CALLS], ids=[b[0] for b in BAD_CALLS])
def test_bad_arguments(call, raised, media):
    path = media.path("h264_bframes.mp4")  # 48 frames
    with kadrillo.open(path) as v:
        with pytest.raises(raised) as caught:
            call(v, path)
        if issubclass(raised, kadrillo.Error):
            assert isinstance(caught.value, kadrillo.Error)
            one_line(str(caught.value))
        # The video is still fine.
        assert v[47].shape == (144, 176, 3)


def test_kinds_are_python_exceptions_too():
    assert issubclass(kadrillo.IndexError, IndexError)
    assert issubclass(kadrillo.ValueError, ValueError)
    for kind in (kadrillo.OpenError, kadrillo.ReadError, kadrillo.IndexError, kadrillo.ValueError):
        assert issubclass(kind, kadrillo.Error) and issubclass(kind, Exception)
    assert not issubclass(kadrillo.OpenError, OSError)


def test_a_range_error_says_the_range(media):
    path = media.path("h264_bframes.mp4")
    with kadrillo.open(path) as v:
        with pytest.raises(IndexError) as caught:
            v[50]
    assert "frame 50" in str(caught.value) and "48 frames" in str(caught.value)


def test_calls_after_close_raise_error(media):
    v = kadrillo.open(media.path("h264_bframes.mp4"))
    frames = v.iter()
    next(frames)
    v.close()
    assert v.closed
    v.close()  # twice is harmless
    for call in [lambda: v[0], lambda: len(v), lambda: v.metadata, lambda: v.get_frames([1]),
                 lambda: v.get_frames_at([0.0]), lambda: v.key_frames(), lambda: v.iter(),
                 lambda: next(frames)]:
        with pytest.raises(kadrillo.Error) as caught:
            call()
        assert "closed" in str(caught.value)
    assert "(closed)" in repr(v)
    with kadrillo.open(media.path("h264_bframes.mp4")) as w:
        pass
    with pytest.raises(kadrillo.Error):
        w[0]


def finishes(call, seconds=60):
    """Runs `call` on a thread of its own; the result or exception when it ends within
    `seconds`, else fails (the thread is left, a daemon, for the process to end)."""
    done = threading.Event()
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as e:  # noqa: B902 - handed back to the test
            outcome["error"] = e
        done.set()

    threading.Thread(target=run, daemon=True).start()
    assert done.wait(seconds), "the call did not return"
    return outcome


# Files whose container promises frames that are not there: a read past the frames the stream
# really has raises IndexError at once, and every way of reading gives the frames that are there.
CUT = [
    ("mp4 cut at 60 %", "faststart_cut_60.mp4", 100),
    ("mxf last packet cut short", "mxf_last_packet_cut_short.mxf", 7),
    ("h264 avi last picture given up", "h264_avi_last_packet_blank.avi", 48),
]


@pytest.mark.parametrize("name,promised", [(c[1], c[2]) for c in CUT], ids=[c[0] for c in CUT])
def test_a_file_that_promises_more_frames_than_it_holds_never_makes_a_call_wait(name, promised, media):
    path = media.path(name)
    reference = media.reference(path)
    real = len(reference)
    assert real < promised
    with kadrillo.open(path) as v:
        assert len(v) >= real
        past = finishes(lambda: v[promised - 1])
        assert isinstance(past.get("error"), kadrillo.IndexError), past
        one_line(str(past["error"]))
        got = finishes(lambda: list(v))["value"]
        assert len(got) == real
        assert all(np.array_equal(a, b) for a, b in zip(got, reference))
        assert len(v) == real
        assert finishes(lambda: v[:])["value"].shape[0] == real
        assert isinstance(finishes(lambda: v.get_frames([0, real]))["error"], kadrillo.IndexError)
        assert np.array_equal(finishes(lambda: v[-1])["value"], reference[-1])
    with kadrillo.open(path) as v:
        # A slice asked before the end was read: the frames the video really has.
        everything = finishes(lambda: v[0:promised])["value"]
        assert everything.shape[0] == real
        assert np.array_equal(everything, reference)
        assert finishes(lambda: list(v.iter(step=5)))["value"].__len__() == len(range(0, real, 5))


def test_a_frame_the_decoder_cannot_give_is_a_gap_in_the_numbering(media):
    # Frame 49 of this H.264 file (a B-frame) is blanked out: ffmpeg's decode leaves it out and
    # gives 119 frames; the reader numbers frames by their timestamps, so 49 is a gap, and the
    # frames after it keep their numbers.
    path = media.path("frame_49_blank.mp4")
    reference = media.reference(path)
    assert len(reference) == 119

    def ffmpegs(k):
        return reference[k if k < 49 else k - 1]

    with kadrillo.open(path) as v:
        got = finishes(lambda: list(v.iter(return_info=True)))["value"]
        numbers = [info.frame for _, info in got]
        assert numbers == [k for k in range(120) if k != 49]
        for frame, info in got:
            assert np.array_equal(frame, ffmpegs(info.frame)), info.frame
        # Asked for alone, it is a frame that cannot be decoded.
        missing = finishes(lambda: v[49]).get("error")
        assert isinstance(missing, kadrillo.ReadError), missing
        assert str(missing) == f"{path}: frame 49 cannot be decoded"
        # Iteration in steps goes over it too, whether through the sparse plan (7) or in order (3).
        for start, step in [(0, 7), (1, 3)]:
            got = finishes(lambda: list(v.iter(start, step=step, return_info=True)))["value"]
            assert [i.frame for _, i in got] == [k for k in range(start, 120, step) if k != 49]
            assert all(np.array_equal(f, ffmpegs(i.frame)) for f, i in got)
        frames, infos = v.get_frames([48, 50, 51], return_info=True)
        assert [i.frame for i in infos] == [48, 50, 51]
        assert all(np.array_equal(f, ffmpegs(i.frame)) for f, i in zip(frames, infos))
