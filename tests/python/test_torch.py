"""kadrillo.torch: the dataset in DataLoader workers and the clip samplers, against ffmpeg's own
decode of generated media."""

import functools
import os
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

torch = pytest.importorskip("torch")
import torch.utils.data  # noqa: E402

import kadrillo  # noqa: E402
import kadrillo.torch as kt  # noqa: E402
from conftest import SOURCE, X264, run  # noqa: E402

# --- media and ffmpeg's decode of it -------------------------------------------------------------

# The conftest's kinds, and a video shorter than some clips.
KINDS = {
    "h264": "h264_bframes.mp4",  # 48 frames at 25 fps, B-frames, key frame every 12
    "vfr": "vfr_30_then_10.mp4",  # 2 s at 30 fps, then 2 s at 10 fps: uneven frame times
    "ten_bit": "ten_bit_422.mkv",  # 24 frames of 10-bit 4:2:2, lossless
}


class Videos:
    """The test videos by kind, and ffmpeg's decode of them (the conftest's media)."""

    def __init__(self, media):
        self._media = media
        self._paths = {kind: media.path(name) for kind, name in KINDS.items()}
        self._paths["short"] = media.ffmpeg("five_frames.mp4", SOURCE + " -frames:v 5" + X264)

    def __getitem__(self, kind):
        return self._paths[kind]

    def reference(self, path, depth=8):
        """Every frame ffmpeg decodes: (N, H, W, 3), RGB, uint8 or uint16 at depth 16."""
        return self._media.reference(path, depth)


@pytest.fixture(scope="session")
def videos(media):
    return Videos(media)


def reference_times(path):
    """When each frame comes on screen, as exact fractions of a second from the first frame
    (exact, not the conftest's floats: a time asked for can fall on a frame's time)."""
    base = Fraction(run(f"ffprobe -v error -select_streams v:0 -show_entries stream=time_base "
                        f"-of csv=p=0 {path}").decode().strip())
    ticks = [int(line.strip(",")) for line in run(
        f"ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp "
        f"-of csv=p=0 {path}").decode().split()]
    return [(t - ticks[0]) * base for t in ticks]


def on_screen(times, t):
    """The last frame whose time is at or before `t` (exact)."""
    return max(k for k, start in enumerate(times) if start <= t)


# --- the dataset ---------------------------------------------------------------------------------


def _items(videos):
    h264, vfr = videos["h264"], videos["vfr"]
    return [
        (h264, [0, 1, 2, 3]),
        (vfr, [70, 3, 3, 59, 60]),  # out of order, a repeat, across the change of rate
        (h264, [47, 12, 11, 24]),
        (vfr, kt.clips_at_regular_indices(vfr, 3, 5, 4)[2]),
        (h264, [-1, 0, -48, 5]),  # counted from the end
    ] + [(path, clip) for path in (h264, vfr)
         for clip in kt.clips_at_random_indices(path, 3, 4, 2, seed=7)]


def _expected(videos, item):
    path, spec = item
    return videos.reference(path)[spec]


@pytest.mark.parametrize("context", ["fork", "spawn"])
def test_a_dataloader_with_two_workers_gives_the_frames_of_a_loop_and_of_ffmpeg(videos, context):
    dataset = kt.FrameDataset(_items(videos))
    looped = [dataset[i] for i in range(len(dataset))]
    loader = torch.utils.data.DataLoader(dataset, batch_size=None, num_workers=2,
                                         multiprocessing_context=context)
    loaded = list(loader)
    assert len(loaded) == len(looped) == len(dataset.items)
    for item, from_loop, from_worker in zip(dataset.items, looped, loaded):
        assert from_worker.dtype == torch.uint8
        assert from_worker.shape == (len(item[1]), 144, 176, 3)
        assert torch.equal(from_worker, from_loop), item
        np.testing.assert_array_equal(from_worker.numpy(), _expected(videos, item),
                                      err_msg=str(item))


def test_batches_and_frame_facts_come_through_the_default_collation(videos):
    vfr = videos["vfr"]
    clips = kt.clips_at_random_indices(vfr, 6, 3, seed=3)
    dataset = kt.FrameDataset([(vfr, clip) for clip in clips], return_info=True)
    times = reference_times(vfr)
    batches = list(torch.utils.data.DataLoader(dataset, batch_size=4, num_workers=2))
    assert [b[0].shape[0] for b in batches] == [4, 2]
    frames = torch.cat([b[0] for b in batches])
    numbers = torch.cat([b[1]["frames"] for b in batches])
    seconds = torch.cat([b[1]["seconds"] for b in batches])
    assert numbers.tolist() == clips
    np.testing.assert_array_equal(frames.numpy(), videos.reference(vfr)[np.array(clips)])
    np.testing.assert_allclose(seconds.numpy(), [[float(times[k]) for k in c] for c in clips],
                               atol=1e-6)
    assert [p for b in batches for p in b[1]["path"]] == [vfr] * 6
    types = [t for b in batches for t in b[1]["types"]]
    assert all(len(t) == 3 and set(t) <= set("IPB") for t in types)


def test_one_frame_items_give_frames_and_a_transform_sees_the_tensor(videos):
    h264 = videos["h264"]
    dataset = kt.FrameDataset([(h264, k) for k in (5, 40, 0)], layout="CHW",
                              transform=lambda t: t.float() / 255)
    batch = next(iter(torch.utils.data.DataLoader(dataset, batch_size=3, num_workers=2)))
    assert batch.dtype == torch.float32 and batch.shape == (3, 3, 144, 176)
    expected = videos.reference(h264)[[5, 40, 0]].transpose(0, 3, 1, 2) / np.float32(255)
    np.testing.assert_allclose(batch.numpy(), expected, rtol=0, atol=1e-6)


def test_sixteen_bit_frames_are_int32_tensors_of_the_uint16_values(videos):
    ten_bit = videos["ten_bit"]
    spec = [23, 0, 11]
    for layout, expected in [("HWC", videos.reference(ten_bit, 16)[spec]),
                             ("CHW", videos.reference(ten_bit, 16)[spec].transpose(0, 3, 1, 2))]:
        dataset = kt.FrameDataset([(ten_bit, spec)], depth=16, layout=layout)
        (loaded,) = list(torch.utils.data.DataLoader(dataset, batch_size=None, num_workers=2))
        assert loaded.dtype == torch.int32
        np.testing.assert_array_equal(loaded.numpy(), expected.astype(np.int32))
        # 10-bit pictures span the 16-bit range, as ffmpeg's rgb48 gives them.
        assert int(loaded.max()) > 255
        assert torch.equal(loaded, dataset[0])


def test_workers_open_their_own_readers_when_the_parent_holds_some(videos):
    h264, vfr = videos["h264"], videos["vfr"]
    in_parent = kadrillo.open(h264)
    before = in_parent[10].copy()
    dataset = kt.FrameDataset([(h264, [10, 11]), (vfr, [1, 2]), (h264, [30, 31])])
    dataset[0]
    dataset[1]  # the dataset's readers now hold both files, opened in this process
    assert dataset.open_readers == 2
    loaded = list(torch.utils.data.DataLoader(dataset, batch_size=None, num_workers=2,
                                              multiprocessing_context="fork"))
    for item, tensor in zip(dataset.items, loaded):
        np.testing.assert_array_equal(tensor.numpy(), _expected(videos, item))
    # The parent's readers are untouched by the workers and still read.
    np.testing.assert_array_equal(in_parent[10], before)
    assert torch.equal(dataset[2], torch.from_numpy(videos.reference(h264)[[30, 31]]))
    in_parent.close()
    dataset.close()
    assert dataset.open_readers == 0


def test_readers_held_open_are_bounded_and_reopened_when_needed(videos):
    paths = [videos["h264"], videos["vfr"], videos["short"]]
    dataset = kt.FrameDataset([(p, [0, 2]) for p in paths] * 2, max_open=2)
    for i in range(len(dataset)):
        np.testing.assert_array_equal(dataset[i].numpy(), _expected(videos, dataset.items[i]))
        assert dataset.open_readers <= 2


@pytest.mark.parametrize("items, error", [
    ([("a.mp4",)], TypeError),
    ([(3, [0])], TypeError),
    ([("a.mp4", [1.5])], TypeError),
    ([("a.mp4", "12")], TypeError),
    ([("a.mp4", True)], TypeError),
    ([("a.mp4", [])], kadrillo.ValueError),
])
def test_items_that_name_no_frames_are_refused_when_made(items, error):
    with pytest.raises(error):
        kt.FrameDataset(items)


def test_a_read_that_fails_raises_the_modules_error_in_the_loop(videos, tmp_path):
    dataset = kt.FrameDataset([(videos["short"], [0, 5]), (str(tmp_path / "missing.mp4"), [0])])
    with pytest.raises(kadrillo.IndexError):
        dataset[0]
    with pytest.raises(kadrillo.OpenError):
        dataset[1]
    loader = torch.utils.data.DataLoader(dataset, batch_size=None, num_workers=2)
    with pytest.raises(kadrillo.IndexError):
        list(loader)


def test_kadrillo_alone_does_not_import_torch():
    code = "import sys, kadrillo; assert 'torch' not in sys.modules, 'torch imported'"
    subprocess.run([sys.executable, "-c", code], check=True, env=os.environ.copy())


# --- samplers ------------------------------------------------------------------------------------

# (sampler, arguments, video, clips expected): exact clips where the rule fixes them.
EXACT_CLIPS = [
    ("regular, spread from the first frame to the last",
     kt.clips_at_regular_indices, (3, 4, 1), "h264",
     [[0, 1, 2, 3], [22, 23, 24, 25], [44, 45, 46, 47]]),
    ("regular, frames apart",
     kt.clips_at_regular_indices, (2, 3, 5), "h264", [[0, 5, 10], [37, 42, 47]]),
    ("regular, one clip at the start",
     kt.clips_at_regular_indices, (1, 2, 1), "h264", [[0, 1]]),
    ("regular, no clips", kt.clips_at_regular_indices, (0, 2, 1), "h264", []),
    ("regular, more clips than starts",
     kt.clips_at_regular_indices, (4, 4, 1), "short",
     [[0, 1, 2, 3], [0, 1, 2, 3], [0, 1, 2, 3], [1, 2, 3, 4]]),
    ("regular, a clip as long as the video",
     kt.clips_at_regular_indices, (2, 3, 2), "short", [[0, 2, 4], [0, 2, 4]]),
    ("regular, too short: the last frame again",
     kt.clips_at_regular_indices, (2, 4, 2), "short", [[0, 2, 4, 4], [0, 2, 4, 4]]),
    ("random, too short: the last frame again",
     kt.clips_at_random_indices, (2, 7, 1), "short", [[0, 1, 2, 3, 4, 4, 4]] * 2),
    ("random, every start once when as many are asked",
     kt.clips_at_random_indices, (3, 3, 1), "short", [[0, 1, 2], [1, 2, 3], [2, 3, 4]]),
    ("regular timestamps, consecutive frames",
     kt.clips_at_regular_timestamps, (1.0, 3), "h264",
     [[0, 1, 2], [25, 26, 27]]),
    ("regular timestamps, a clip needs frames after its first",
     kt.clips_at_regular_timestamps, (0.4, 9), "h264",
     [[k + j for j in range(9)] for k in (0, 10, 20, 30)]),
    ("regular timestamps, too short: one clip, the last frame again",
     kt.clips_at_regular_timestamps, (0.1, 7), "short", [[0, 1, 2, 3, 4, 4, 4]]),
    ("regular timestamps, too short by time",
     kt.clips_at_regular_timestamps, (1.0, 3, 0.15), "short", [[0, 3, 4]]),
    ("random timestamps, too short", kt.clips_at_random_timestamps, (2, 6), "short",
     [[0, 1, 2, 3, 4, 4]] * 2),
    # A seed's clips, once drawn, are the same on every machine and Python version: data sets
    # made from them can be made again.
    ("random, seeded", functools.partial(kt.clips_at_random_indices, seed=2024), (3, 2, 5),
     "h264", [[14, 19], [20, 25], [31, 36]]),
    ("random timestamps, seeded", functools.partial(kt.clips_at_random_timestamps, seed=2024),
     (3, 2, 0.5), "h264", [[10, 23], [16, 29], [25, 38]]),
]


@pytest.mark.parametrize("name, sampler, arguments, kind, expected", EXACT_CLIPS,
                         ids=[case[0] for case in EXACT_CLIPS])
def test_samplers_give_the_clips_their_rule_names(videos, name, sampler, arguments, kind,
                                                  expected):
    assert sampler(videos[kind], *arguments) == expected
    with kadrillo.open(videos[kind]) as video:  # an open Video serves as well as a path
        assert sampler(video, *arguments) == expected


# (sampler, arguments, frames per clip, step between a clip's frames or None): drawn clips.
DRAWN = [
    (kt.clips_at_random_indices, (20, 6, 3), 6, 3),
    (kt.clips_at_random_indices, (40, 1), 1, 1),
    (kt.clips_at_random_indices, (60, 45), 45, 1),  # four starts for sixty clips
    (kt.clips_at_random_timestamps, (20, 5), 5, 1),
    (kt.clips_at_random_timestamps, (20, 4, 0.3), 4, None),
]


@pytest.mark.parametrize("sampler, arguments, per_clip, step", DRAWN)
def test_drawn_clips_fit_and_a_seed_draws_them_again(videos, sampler, arguments, per_clip, step):
    path = videos["h264"]
    n = 48
    clips = sampler(path, *arguments, seed=11)
    assert len(clips) == arguments[0]
    for clip in clips:
        assert len(clip) == per_clip
        assert 0 <= clip[0] and clip[-1] < n
        if step is not None:
            assert [b - a for a, b in zip(clip, clip[1:])] == [step] * (per_clip - 1)
    firsts = [clip[0] for clip in clips]
    assert firsts == sorted(firsts)
    assert sampler(path, *arguments, seed=11) == clips
    others = [sampler(path, *arguments, seed=s) for s in (12, 13, 14)]
    if n - (per_clip - 1) * (step or 1) > 4:
        assert any(other != clips for other in others)
    unseeded = {str(sampler(path, *arguments)) for _ in range(3)}
    if n - (per_clip - 1) * (step or 1) > 4:
        assert len(unseeded) > 1


def test_random_indices_pick_different_starts_while_there_are_enough(videos):
    clips = kt.clips_at_random_indices(videos["h264"], 40, 9, seed=5)  # 40 starts, 40 clips
    assert [clip[0] for clip in clips] == list(range(40))
    clips = kt.clips_at_random_indices(videos["h264"], 30, 9, seed=5)
    assert len({clip[0] for clip in clips}) == 30


def test_random_timestamps_draw_times_not_frames(videos):
    # The first 2 s hold 60 frames, the last 2 s 19: drawn by time, clips start in either half
    # about as often; drawn by frame, three times as often in the first.
    vfr = videos["vfr"]
    clips = kt.clips_at_random_timestamps(vfr, 2000, 1, seed=1)
    first_half = sum(1 for clip in clips if clip[0] < 60)
    assert 0.8 < first_half / (len(clips) - first_half) < 1.25
    clips = kt.clips_at_random_indices(vfr, 2000, 1, seed=1)
    first_half = sum(1 for clip in clips if clip[0] < 60)
    assert first_half / (len(clips) - first_half) > 2.5


@pytest.mark.parametrize("every, per_clip, between", [
    ("0.45", 4, "0.1"),      # times on frames of the 10 fps part, others between frames
    ("0.3", 6, "0.0625"),    # shorter than a frame of the 10 fps part: frames come twice
    ("0.7", 3, None),        # consecutive frames from the one on screen at each start
])
def test_timestamps_on_variable_rate_name_the_frame_on_screen(videos, every, per_clip, between):
    vfr = videos["vfr"]
    times = reference_times(vfr)
    step = None if between is None else float(between)
    clips = kt.clips_at_regular_timestamps(vfr, float(every), per_clip, step)
    with kadrillo.open(vfr) as video:
        duration = Fraction(video.metadata.duration)
        for i, clip in enumerate(clips):
            start = i * Fraction(every)
            if between is None:
                first = on_screen(times, start)
                assert clip == list(range(first, first + per_clip))
            else:
                samples = [start + j * Fraction(between) for j in range(per_clip)]
                assert samples[-1] <= duration
                assert clip == [on_screen(times, t) for t in samples], i
                _, infos = video.get_frames_at([float(t) for t in samples], return_info=True)
                assert clip == [info.frame for info in infos]
        # As many clips as fit: the next start would run past the end.
        start = len(clips) * Fraction(every)
        if between is None:
            assert on_screen(times, start) + per_clip > len(times)
        else:
            assert start + (per_clip - 1) * Fraction(between) > duration
    frames = kt.read_clips(vfr, clips)
    np.testing.assert_array_equal(frames.numpy(), videos.reference(vfr)[np.array(clips)])


@pytest.mark.parametrize("sampler, arguments, error", [
    (kt.clips_at_regular_indices, (-1, 2), kadrillo.ValueError),
    (kt.clips_at_regular_indices, (2, 0), kadrillo.ValueError),
    (kt.clips_at_regular_indices, (2, 2, 0), kadrillo.ValueError),
    (kt.clips_at_random_indices, (2.0, 2), TypeError),
    (kt.clips_at_regular_timestamps, (0, 2), kadrillo.ValueError),
    (kt.clips_at_regular_timestamps, (1.0, 2, -0.5), kadrillo.ValueError),
    (kt.clips_at_regular_timestamps, ("1", 2), TypeError),
    (kt.clips_at_random_timestamps, (2, True), TypeError),
    (kt.clips_at_random_timestamps, (2, 2, float("nan")), kadrillo.ValueError),
    (functools.partial(kt.clips_at_regular_indices, policy="wrap"), (2, 2), kadrillo.ValueError),
    (functools.partial(kt.clips_at_random_indices, seed=-1), (2, 2), kadrillo.ValueError),
])
def test_samplers_refuse_arguments_that_make_no_sense(videos, sampler, arguments, error):
    with pytest.raises(error):
        sampler(videos["h264"], *arguments)


@pytest.mark.parametrize("sampler, arguments", [
    (kt.clips_at_regular_indices, (2, 6)),
    (kt.clips_at_random_indices, (2, 3, 3)),
    (kt.clips_at_regular_timestamps, (1.0, 6)),
    (kt.clips_at_random_timestamps, (2, 3, 0.2)),
])
def test_clips_longer_than_the_video_raise_where_asked(videos, sampler, arguments):
    short = videos["short"]
    with pytest.raises(kadrillo.ValueError):
        sampler(short, *arguments, policy="error")
    for clip in sampler(short, *arguments):
        assert max(clip) == 4 and clip[-1] == 4


def test_read_clips_decodes_the_clips_of_a_sampler(videos):
    h264 = videos["h264"]
    clips = kt.clips_at_regular_indices(h264, 4, 3, 2) + [[46, 47, 47]]
    with kadrillo.open(h264) as video:
        tensor, infos = kt.read_clips(video, clips, return_info=True)
        assert tensor.shape == (5, 3, 144, 176, 3)
        np.testing.assert_array_equal(tensor.numpy(), videos.reference(h264)[np.array(clips)])
        assert [[info.frame for info in clip] for clip in infos] == clips
        with pytest.raises(kadrillo.ValueError):
            kt.read_clips(video, [[0, 1], [2]])
        with pytest.raises(kadrillo.ValueError):
            kt.read_clips(video, clips, depth=16)
    tensor = kt.read_clips(videos["ten_bit"], [[1, 2], [3, 4]], depth=16, layout="CHW")
    assert tensor.dtype == torch.int32 and tensor.shape == (2, 2, 3, 142, 174)
    np.testing.assert_array_equal(
        tensor.numpy(),
        videos.reference(videos["ten_bit"], 16)[np.array([[1, 2], [3, 4]])]
        .transpose(0, 1, 4, 2, 3))


def test_clips_of_every_kind_of_video_are_ffmpegs_frames(media, video_case):
    # Numbered by timestamps or by the packet fed, starting late, cut short, with empty chunks:
    # every sampler's clips lie within the frames there are, and read as ffmpeg decodes them.
    path = media.path(video_case.name)
    expected = media.reference(path, as_shown=video_case.as_shown)
    samplings = [
        kt.clips_at_regular_indices(path, 3, 4, 5),
        kt.clips_at_random_indices(path, 5, 4, 3, seed=2),
        kt.clips_at_regular_timestamps(path, 0.5, 4),
        kt.clips_at_random_timestamps(path, 5, 3, 0.13, seed=1),
    ]
    for clips in samplings:
        assert all(0 <= k < len(expected) for clip in clips for k in clip), clips
        np.testing.assert_array_equal(kt.read_clips(path, clips).numpy(),
                                      expected[np.array(clips)])
    dataset = kt.FrameDataset([(path, clip) for clip in samplings[3]])
    loaded = torch.utils.data.DataLoader(dataset, batch_size=None, num_workers=2)
    for clip, tensor in zip(samplings[3], loaded):
        np.testing.assert_array_equal(tensor.numpy(), expected[clip])


# --- the stub ------------------------------------------------------------------------------------


def _stub_signatures():
    import ast

    with open(os.path.join(os.path.dirname(kt.__file__), "torch.pyi")) as f:
        tree = ast.parse(f.read())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name == "FrameDataset":
            node = next(n for n in node.body if isinstance(n, ast.FunctionDef)
                        and n.name == "__init__")
            name = "FrameDataset"
        elif isinstance(node, ast.FunctionDef):
            name = node.name
        else:
            continue
        arguments = node.args
        positional = [a.arg for a in arguments.args if a.arg != "self"]
        defaults = [ast.literal_eval(d) for d in arguments.defaults]
        keywords = {a.arg: (None if d is None else ast.literal_eval(d))
                    for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults)}
        found.setdefault(name, (positional, defaults, keywords))  # the first overload
    return found


def test_the_stub_has_every_name_with_its_arguments_and_defaults():
    import inspect

    stubs = _stub_signatures()
    assert set(kt.__all__) <= set(stubs)
    for name in kt.__all__:
        signature = inspect.signature(getattr(kt, name))
        params = [p for p in signature.parameters.values() if p.name != "self"]
        positional = [p.name for p in params if p.kind == p.POSITIONAL_OR_KEYWORD]
        defaults = [p.default for p in params
                    if p.kind == p.POSITIONAL_OR_KEYWORD and p.default is not p.empty]
        keywords = {p.name: p.default for p in params if p.kind == p.KEYWORD_ONLY}
        stub_positional, stub_defaults, stub_keywords = stubs[name]
        assert positional == stub_positional, name
        assert defaults == stub_defaults, name
        assert keywords == stub_keywords, name
