"""Every way of asking for frames gives ffmpeg's frame k for k, over the media matrix: one
frame by number, slices, lists in shuffled order with repeats, times, key frames, iteration,
at 8 and 16 bits, in both layouts and orders."""

import math
import random

import numpy as np
import pytest

import kadrillo

from conftest import expect_known_fault


def which(reference, frame):
    """The numbers of ffmpeg's frames equal to `frame` (to name what came instead)."""
    return [k for k in range(len(reference)) if np.array_equal(reference[k], frame)]


def assert_frames(got, reference, frames, what):
    """Row i of `got` is ffmpeg's frame frames[i]."""
    assert got.shape == (len(frames),) + reference.shape[1:], what
    assert got.dtype == reference.dtype, what
    for i, k in enumerate(frames):
        if not np.array_equal(got[i], reference[k]):
            pytest.fail(f"{what}: row {i}, frame {k}, is ffmpeg's frame(s) {which(reference, got[i])}")


def slot_times(media, path, count):
    """Each slot's time where the reference is one picture a slot of the stream's rate."""
    num, den = (int(x) for x in media.probe(path)["r_frame_rate"].split("/"))
    return [k * den / num for k in range(count)]


def test_each_frame_by_number_in_shuffled_order(video_case, media):
    path = media.path(video_case.name)
    reference = media.reference(path, as_shown=video_case.as_shown)
    with kadrillo.open(path) as v:
        assert len(v) == len(reference)
        order = list(range(len(v)))
        random.Random(7).shuffle(order)
        for k in order:
            frame = v[k]
            assert frame.shape == reference.shape[1:] and frame.dtype == np.uint8
            assert frame.flags.c_contiguous and frame.flags.writeable
            if not np.array_equal(frame, reference[k]):
                pytest.fail(f"v[{k}] is ffmpeg's frame(s) {which(reference, frame)}")
        assert np.array_equal(v[-1], reference[-1])
        assert np.array_equal(v[-len(v)], reference[0])
        frame, info = v.get_frame(-2, return_info=True)
        assert info.frame == len(v) - 2
        assert np.array_equal(frame, reference[-2])


def test_slices(video_case, media):
    path = media.path(video_case.name)
    reference = media.reference(path, as_shown=video_case.as_shown)
    n = len(reference)
    with kadrillo.open(path) as v:
        for key in [slice(None), slice(3, 20, 4), slice(None, None, -5), slice(-10, None),
                    slice(n - 3, n + 100), slice(5, 5), slice(20, 3)]:
            frames = list(range(n))[key]
            assert_frames(v[key], reference, frames, f"v[{key}]")


def test_lists_in_shuffled_order_with_repeats(video_case, media):
    path = media.path(video_case.name)
    reference = media.reference(path, as_shown=video_case.as_shown)
    n = len(reference)
    rng = random.Random(11)
    asked = rng.sample(range(n), min(n, 15)) + [0, n - 1, n - 1]
    asked += [asked[2], asked[0]]
    rng.shuffle(asked)
    with kadrillo.open(path) as v:
        assert_frames(v.get_frames(asked), reference, asked, "get_frames")
        # From the end, and as a numpy array.
        negative = [k - n for k in asked]
        frames, infos = v.get_frames(np.array(negative, dtype=np.int32), return_info=True)
        assert_frames(frames, reference, asked, "get_frames of negative numbers")
        assert [i.frame for i in infos] == asked
        assert v.get_frames([]).shape == (0,) + reference.shape[1:]


def test_frames_at_times(video_case, media, request):
    expect_known_fault(request, "times", video_case.name)
    path = media.path(video_case.name)
    reference = media.reference(path, as_shown=video_case.as_shown)
    n = len(reference)
    if video_case.as_shown:
        times = slot_times(media, path, n)
    else:
        times = media.frame_times(path)
    assert len(times) == n
    asked, expected = [], []
    for k in range(n):
        asked.append(times[k])
        expected.append(k)
        if k + 1 < n:
            asked.append((times[k] + times[k + 1]) / 2)
            expected.append(k)
    asked.append(times[-1] + 3600)  # past the end: the last frame
    expected.append(n - 1)
    with kadrillo.open(path) as v:
        frames, infos = v.get_frames_at(asked, return_info=True)
        got = [i.frame for i in infos]
        wrong = [(t, e, g) for t, e, g in zip(asked, expected, got) if e != g]
        assert not wrong, f"(time, frame on screen, frame given): {wrong[:10]}"
        assert_frames(frames, reference, expected, "get_frames_at")
        for info in infos:
            assert math.isclose(info.seconds, times[info.frame], abs_tol=1e-6)


def test_key_frames(video_case, media, request):
    expect_known_fault(request, "key_frames", video_case.name)
    if video_case.as_shown:
        pytest.skip("ffprobe's frames are not the slots of the stream's rate")
    path = media.path(video_case.name)
    with kadrillo.open(path) as v:
        keys = v.key_frames()
        assert keys == media.key_frames(path)
        frames = v.get_frames(keys)
        assert_frames(frames, media.reference(path), keys, "the key frames")


def test_iteration(video_case, media):
    path = media.path(video_case.name)
    reference = media.reference(path, as_shown=video_case.as_shown)
    n = len(reference)
    with kadrillo.open(path) as v:
        every = list(v)
        assert len(every) == n
        assert_frames(np.stack(every), reference, list(range(n)), "for frame in v")
        for start, stop, step in [(5, 30, 1), (0, None, 3), (2, None, 7), (-9, None, 2), (n, None, 1)]:
            frames = list(range(n))[slice(start, stop, step)]
            got = list(v.iter(start, stop, step, return_info=True))
            assert [info.frame for _, info in got] == frames, (start, stop, step)
            if frames:
                assert_frames(np.stack([f for f, _ in got]), reference, frames, f"iter({start}, {stop}, {step})")


def test_facts_of_each_frame(video_case, media, request):
    expect_known_fault(request, "facts", video_case.name)
    if video_case.as_shown:
        pytest.skip("ffprobe's frames are not the slots of the stream's rate")
    path = media.path(video_case.name)
    keys = set(media.key_frames(path))
    types = media.picture_types(path)
    times = media.frame_times(path)
    stamps = media.frame_pts(path)
    with kadrillo.open(path) as v:
        infos = [info for _, info in v.iter(return_info=True)]
    assert [i.frame for i in infos] == list(range(len(types)))
    assert [i.key for i in infos] == [k in keys for k in range(len(types))]
    assert "".join(i.type for i in infos) == types
    assert [i.pts for i in infos] == stamps
    for i in infos:
        assert math.isclose(i.seconds, times[i.frame], abs_tol=1e-6), i


@pytest.mark.parametrize("name", ["ten_bit_422.mkv", "h264_10bit.mp4", "mpeg4_bframes.avi", "rotate_90.mp4"])
def test_sixteen_bits(name, media):
    path = media.path(name)
    reference = media.reference(path, depth=16)
    with kadrillo.open(path, depth=16) as v:
        frame = v[3]
        assert frame.dtype == np.uint16
        assert np.array_equal(frame, reference[3])
        assert_frames(v[::5], reference, list(range(len(reference)))[::5], "v[::5] at 16 bits")
        assert_frames(np.stack(list(v)), reference, list(range(len(reference))), "iteration at 16 bits")


@pytest.mark.parametrize("depth", [8, 16])
@pytest.mark.parametrize("layout", ["HWC", "CHW"])
@pytest.mark.parametrize("order", ["RGB", "BGR"])
def test_layouts_and_orders(depth, layout, order, media):
    path = media.path("rotate_90.mp4")
    reference = media.reference(path, depth=depth)
    if order == "BGR":
        reference = reference[..., ::-1]
    if layout == "CHW":
        reference = reference.transpose(0, 3, 1, 2)
    reference = np.ascontiguousarray(reference)
    with kadrillo.open(path, depth=depth, layout=layout, order=order) as v:
        height, width = v.metadata.height, v.metadata.width
        assert v[0].shape == ((3, height, width) if layout == "CHW" else (height, width, 3))
        asked = [9, 0, 9, 23]
        assert_frames(v.get_frames(asked), reference, asked, f"{layout} {order} at {depth} bits")
        assert_frames(np.stack(list(v.iter(step=4))), reference, list(range(0, len(reference), 4)),
                      f"iteration, {layout} {order} at {depth} bits")


def test_an_iteration_between_other_calls_keeps_its_place(media):
    # Reads of other frames between an iterator's steps move the reader: each step still gives
    # the iterator's next frame.
    path = media.path("h264_bframes.mp4")
    reference = media.reference(path)
    rng = random.Random(3)
    with kadrillo.open(path) as v:
        steps = v.iter(return_info=True)
        others = v.iter(start=40)
        for k in range(len(reference)):
            frame, info = next(steps)
            assert info.frame == k
            assert np.array_equal(frame, reference[k]), k
            if k % 3 == 0:
                j = rng.randrange(len(reference))
                assert np.array_equal(v[j], reference[j])
            if k % 7 == 0:
                v.get_frames([47, 1])
            if k < 8:
                assert np.array_equal(next(others), reference[40 + k])
        with pytest.raises(StopIteration):
            next(steps)
