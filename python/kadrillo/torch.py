"""Kadrillo's exact frames for PyTorch: a dataset for DataLoader workers, and clip samplers.

Importable only where torch is installed; ``import kadrillo`` never imports torch.

    import torch.utils.data
    import kadrillo.torch as kt

    items = [(path, clip)
             for path in paths
             for clip in kt.clips_at_random_indices(path, num_clips=4, num_frames_per_clip=8,
                                                    seed=0)]
    loader = torch.utils.data.DataLoader(kt.FrameDataset(items), batch_size=2, num_workers=2)
    for batch in loader:  # uint8 tensor (2, 8, H, W, 3)
        ...

Frame k of a dataset item or of a clip is frame k as ``kadrillo.open(path)[k]`` gives it: the
frame ffmpeg's decode gives as frame k, upright.

Tensors. At depth 8 a frame is a ``torch.uint8`` tensor. At depth 16 it is a ``torch.int32``
tensor holding the same 0..65535 values that ``kadrillo.open(path, depth=16)`` gives as uint16:
torch has no unsigned 16-bit type that its operations support, and int32 keeps every value exact
(divide by 65535.0 for floats in 0..1). Layout "HWC" gives (H, W, 3) a frame, "CHW" (3, H, W).

Clips. A sampler returns clips as lists of frame numbers, ascending by their first frame; every
clip of one call has num_frames_per_clip frames, and no number lies outside the video. Each clip
is a dataset item's spec as it is, and read_clips() reads a list of them at once. Where the video
is too short for a single clip, policy decides: "repeat_last" (the default) gives clips whose
frames past the end are the last frame again, so that every clip keeps its length and a batch
still stacks; "error" raises kadrillo.ValueError. Where a clip fits, no clip is given that runs
past the end. Samplers with a seed give the same clips on every run, machine and Python version;
seed=None gives different clips each call.

Times are seconds from the video's first frame, and a time names the frame on screen then, by the
rule of Video.get_frames_at (the last frame whose time is at or before it): exact on variable
rate, where frame times are uneven. Samplers find their frames in the video's index
(Video.frames_at): none of them decodes a frame.
"""

import os
import threading
from collections import OrderedDict

import numpy as np
import torch
import torch.utils.data

import kadrillo

__all__ = [
    "FrameDataset",
    "clips_at_regular_indices",
    "clips_at_random_indices",
    "clips_at_regular_timestamps",
    "clips_at_random_timestamps",
    "read_clips",
    "to_tensor",
]

_POLICIES = ("repeat_last", "error")


def to_tensor(frames):
    """A torch tensor of the frames ``frames`` (an ndarray a Video gave): uint8 stays
    torch.uint8 (sharing the array's memory), uint16 becomes torch.int32 (same values)."""
    frames = np.ascontiguousarray(frames)
    if frames.dtype == np.uint8:
        return torch.from_numpy(frames)
    if frames.dtype == np.uint16:
        return torch.from_numpy(frames.astype(np.int32))
    raise TypeError(f"frames of type {frames.dtype}: expected uint8 or uint16")


# --- arguments ----------------------------------------------------------------------------------


def _count(value, name, least):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}")
    if value < least:
        raise kadrillo.ValueError(f"{name} must be at least {least}, not {value}")
    return int(value)


def _seconds(value, name):
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    value = float(value)
    if not value > 0 or value == float("inf"):
        raise kadrillo.ValueError(f"{name} must be more than 0 seconds, not {value}")
    return value


def _policy(policy):
    if policy not in _POLICIES:
        raise kadrillo.ValueError(f"policy must be one of {', '.join(_POLICIES)}, not {policy!r}")
    return policy


def _is_path(video):
    return isinstance(video, (str, bytes, os.PathLike))


class _Opened:
    """The Video a sampler works on: the caller's own, or one opened for the call and closed
    after it."""

    def __init__(self, video):
        self._own = _is_path(video)
        self.video = kadrillo.open(video) if self._own else video

    def __enter__(self):
        return self.video

    def __exit__(self, *exc):
        if self._own:
            self.video.close()
        return False


# --- time -> frame ------------------------------------------------------------------------------

def _frames_on_screen(video, seconds):
    """The frame on screen at each time of ``seconds``, by Video.get_frames_at's own rule (so a
    sampler's clips are the frames get_frames_at gives for the same times), from the video's
    index: nothing is decoded."""
    return video.frames_at(seconds)


def _frame_seconds(video, k):
    """When frame ``k`` comes on screen, in seconds from the first frame, as the video's index
    holds it."""
    return float(video.frame_seconds(k))


# --- samplers -----------------------------------------------------------------------------------


class _Draw:
    """Seeded draws that give the same numbers on every Python version: only Random.random()
    and seeding by an int are promised stable there, so every draw is made from random()."""

    def __init__(self, seed):
        import random

        if seed is not None:
            seed = _count(seed, "seed", 0)
        self._rng = random.Random(seed)

    def below(self, n):
        """A whole number in 0 .. n - 1."""
        return min(int(self._rng.random() * n), n - 1)

    def distinct(self, count, n):
        """``count`` numbers in 0 .. n - 1, all different while n allows it (every number once
        and the rest drawn again when count > n); ascending."""
        if count >= n:
            return sorted(list(range(n)) + [self.below(n) for _ in range(count - n)])
        # The first `count` steps of a Fisher-Yates shuffle of range(n), holding only the swaps.
        swapped = {}
        chosen = []
        for i in range(count):
            j = i + self.below(n - i)
            chosen.append(swapped.get(j, j))
            swapped[j] = swapped.get(i, i)
        return sorted(chosen)

    def uniform(self, length):
        """A float in [0, length)."""
        return self._rng.random() * length


def _too_short(policy, what):
    if policy == "error":
        raise kadrillo.ValueError(what)


def _index_clips(n, starts, num_frames_per_clip, step):
    last = n - 1
    return [[min(s + j * step, last) for j in range(num_frames_per_clip)] for s in starts]


def _index_sampling(video, num_clips, num_frames_per_clip, num_indices_between_frames, policy):
    num_clips = _count(num_clips, "num_clips", 0)
    num_frames_per_clip = _count(num_frames_per_clip, "num_frames_per_clip", 1)
    step = _count(num_indices_between_frames, "num_indices_between_frames", 1)
    policy = _policy(policy)
    n = len(video)
    span = (num_frames_per_clip - 1) * step + 1
    if span > n:
        _too_short(
            policy,
            f"a clip of {num_frames_per_clip} frames {step} apart spans {span} frames; "
            f"the video has {n}",
        )
    return num_clips, num_frames_per_clip, step, n, max(n - span, 0) + 1


def clips_at_regular_indices(video, num_clips, num_frames_per_clip, num_indices_between_frames=1,
                             *, policy="repeat_last"):
    """``num_clips`` clips of ``num_frames_per_clip`` frames, each ``num_indices_between_frames``
    after the one before, whose first frames are evenly spread from frame 0 to the last first
    frame that lets a clip end within the video: the first clip starts at frame 0, the last ends
    at the video's last frame or just before it (with one clip, it starts at frame 0). Starts
    repeat when more clips are asked for than there are starting frames.

    ``video``: a kadrillo Video or a path (opened for the call). Returns a list of clips, each a
    list of frame numbers. See the module's help for ``policy``."""
    with _Opened(video) as v:
        num_clips, per_clip, step, n, starts = _index_sampling(
            v, num_clips, num_frames_per_clip, num_indices_between_frames, policy)
    if num_clips == 1:
        firsts = [0]
    else:
        firsts = [i * (starts - 1) // (num_clips - 1) for i in range(num_clips)]
    return _index_clips(n, firsts, per_clip, step)


def clips_at_random_indices(video, num_clips, num_frames_per_clip, num_indices_between_frames=1,
                            *, seed=None, policy="repeat_last"):
    """``num_clips`` clips of ``num_frames_per_clip`` frames, each ``num_indices_between_frames``
    after the one before, whose first frames are drawn at random (each starting frame that lets
    a clip end within the video as likely as any other, no two clips alike while the video has
    enough starting frames), in the order of their first frames.

    ``seed``: a whole number for the same clips every run; None for new ones each call.
    ``video``: a kadrillo Video or a path (opened for the call). Returns a list of clips, each a
    list of frame numbers. See the module's help for ``policy``."""
    draw = _Draw(seed)
    with _Opened(video) as v:
        num_clips, per_clip, step, n, starts = _index_sampling(
            v, num_clips, num_frames_per_clip, num_indices_between_frames, policy)
    return _index_clips(n, draw.distinct(num_clips, starts), per_clip, step)


class _TimeSampling:
    """Where clips of a timestamp sampler can start, on one video."""

    def __init__(self, video, num_frames_per_clip, seconds_between_frames, policy):
        self.video = video
        self.per_clip = _count(num_frames_per_clip, "num_frames_per_clip", 1)
        self.between = (None if seconds_between_frames is None
                        else _seconds(seconds_between_frames, "seconds_between_frames"))
        policy = _policy(policy)
        self.n = len(video)
        self.duration = float(video.metadata.duration)
        if self.between is None:
            # Consecutive frames from the one on screen at the start: a start fits while that
            # frame leaves num_frames_per_clip - 1 frames after it.
            self.last_first = self.n - self.per_clip
            self.fits = self.last_first >= 0
            if not self.fits:
                _too_short(policy, f"a clip of {self.per_clip} frames is longer than the "
                                   f"video's {self.n} frames")
        else:
            # Frames on screen at the start and every seconds_between_frames after it: a start
            # fits while the clip's last time is within the video (at most its duration).
            self.span = (self.per_clip - 1) * self.between
            self.fits = self.span <= self.duration
            if not self.fits:
                _too_short(policy, f"a clip of {self.per_clip} frames {self.between} s apart "
                                   f"spans {self.span} s; the video lasts {self.duration} s")

    def latest_start(self):
        """The end of the times a clip can start at: starts lie in [0, latest_start()), or at 0
        alone when no clip fits."""
        if not self.fits:
            return 0.0
        if self.between is not None:
            return self.duration - self.span
        if self.last_first + 1 >= self.n:
            return self.duration
        return _frame_seconds(self.video, self.last_first + 1)

    def clips(self, starts):
        """The clips that start at the times ``starts``."""
        if self.between is None:
            last = self.n - 1
            firsts = _frames_on_screen(self.video, starts)
            if self.fits:
                # A start just before latest_start() can round onto the next frame's time.
                firsts = [min(f, self.last_first) for f in firsts]
            return [[min(f + j, last) for j in range(self.per_clip)] for f in firsts]
        # Past the end the last frame is on screen, as at the end itself.
        times = [min(t + j * self.between, self.duration)
                 for t in starts for j in range(self.per_clip)]
        frames = _frames_on_screen(self.video, times)
        per = self.per_clip
        return [frames[i * per:(i + 1) * per] for i in range(len(starts))]


def clips_at_regular_timestamps(video, seconds_between_clip_starts, num_frames_per_clip,
                                seconds_between_frames=None, *, policy="repeat_last"):
    """Clips that start at 0 s and every ``seconds_between_clip_starts`` after, as long as a clip
    fits in the video. A clip is the frame on screen at its start and then either the
    ``num_frames_per_clip - 1`` frames after it (``seconds_between_frames=None``) or the frames on
    screen every ``seconds_between_frames`` after its start (a frame shown longer than that comes
    twice in a row, as it would on screen).

    ``video``: a kadrillo Video or a path (opened for the call). Returns a list of clips, each a
    list of frame numbers. See the module's help for ``policy``: with "repeat_last", a video too
    short for one clip gives one clip from 0 s."""
    every = _seconds(seconds_between_clip_starts, "seconds_between_clip_starts")
    with _Opened(video) as v:
        sampling = _TimeSampling(v, num_frames_per_clip, seconds_between_frames, policy)
        if not sampling.fits:
            return sampling.clips([0.0])
        latest = sampling.latest_start()
        starts = []
        i = 0
        while True:
            t = i * every
            # A start at latest itself fits when the clip is spaced by time (its last time is
            # then the video's end, where the last frame is on screen).
            if t > latest or (t == latest and sampling.between is None):
                break
            starts.append(t)
            i += 1
        return sampling.clips(starts)


def clips_at_random_timestamps(video, num_clips, num_frames_per_clip, seconds_between_frames=None,
                               *, seed=None, policy="repeat_last"):
    """``num_clips`` clips whose start times are drawn at random, every time at which a clip
    fits in the video as likely as any other (so on variable rate a frame shown longer starts
    more clips), in the order of their starts. A clip is the frame on screen at its start and
    then either the ``num_frames_per_clip - 1`` frames after it (``seconds_between_frames=None``)
    or the frames on screen every ``seconds_between_frames`` after its start.

    ``seed``: a whole number for the same clips every run; None for new ones each call.
    ``video``: a kadrillo Video or a path (opened for the call). Returns a list of clips, each a
    list of frame numbers. See the module's help for ``policy``."""
    num_clips = _count(num_clips, "num_clips", 0)
    draw = _Draw(seed)
    with _Opened(video) as v:
        sampling = _TimeSampling(v, num_frames_per_clip, seconds_between_frames, policy)
        latest = sampling.latest_start()
        starts = sorted(draw.uniform(latest) for _ in range(num_clips))
        return sampling.clips(starts)


def read_clips(video, clips, *, depth=None, layout=None, return_info=False):
    """The frames of ``clips`` (lists of frame numbers of equal length, as a sampler gives them)
    as one tensor (num_clips, num_frames_per_clip, H, W, 3), or (..., 3, H, W) for layout "CHW".
    Every frame is decoded once however many clips share it, all in one pass in frame order.

    ``video``: a kadrillo Video (its own depth and layout apply) or a path, opened for the call
    with ``depth`` (8 or 16, default 8) and ``layout`` ("HWC" or "CHW", default "HWC").
    With ``return_info``: (tensor, infos), infos[c][j] the kadrillo.FrameInfo of clip c's frame j.
    """
    clips = [_frame_list(clip, "a clip") for clip in clips]
    lengths = {len(clip) for clip in clips}
    if len(lengths) > 1:
        raise kadrillo.ValueError(
            f"clips of {', '.join(str(n) for n in sorted(lengths))} frames: read_clips stacks "
            "clips of one length; read the others apart")
    if _is_path(video):
        opened = kadrillo.open(os.fsdecode(video), depth=8 if depth is None else depth,
                               layout="HWC" if layout is None else layout)
    else:
        if depth is not None or layout is not None:
            raise kadrillo.ValueError("depth and layout apply to a path; a Video keeps its own")
        opened = None
    v = opened if opened is not None else video
    try:
        flat = [k for clip in clips for k in clip]
        if return_info:
            frames, infos = v.get_frames(flat, return_info=True)
        else:
            frames, infos = v.get_frames(flat), None
    finally:
        if opened is not None:
            opened.close()
    per = lengths.pop() if lengths else 0
    tensor = to_tensor(frames)
    tensor = tensor.reshape((len(clips), per) + tuple(tensor.shape[1:]))
    if not return_info:
        return tensor
    return tensor, [list(infos[c * per:(c + 1) * per]) for c in range(len(clips))]


# --- the dataset --------------------------------------------------------------------------------


def _frame_list(spec, what):
    if isinstance(spec, (str, bytes)) or not hasattr(spec, "__iter__"):
        raise TypeError(f"{what} must be a list of frame numbers, not {type(spec).__name__}")
    frames = list(spec)
    for k in frames:
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)):
            raise TypeError(f"{what} holds a {type(k).__name__}, not a frame number")
    return [int(k) for k in frames]


class _Readers:
    """Open Videos, at most `bound` of them, the least recently used let go first; one set per
    process. A worker that fork() made inherits its parent's set and must not touch those
    Videos (the module refuses them in the child): it starts a set of its own and leaves the
    inherited ones as they are, neither used nor closed."""

    def __init__(self, bound, options):
        self._bound = bound
        self._options = options
        self._lock = threading.Lock()  # guards _pid and _open
        self._pid = os.getpid()
        self._open = OrderedDict()  # path -> Video, least recently used first
        self._inherited = []  # sets left by the processes this one was forked from

    def get(self, path):
        with self._lock:
            if self._pid != os.getpid():
                self._inherited.append(self._open)
                self._open = OrderedDict()
                self._pid = os.getpid()
            video = self._open.get(path)
            if video is not None:
                self._open.move_to_end(path)
                return video
        # Opening reads the file's index: done outside the lock, so that a second thread reading
        # another file is not held up by it.
        options = dict(self._options)
        if options["threads"] is None:
            # One decoder thread in a DataLoader worker, where the workers are the parallelism
            # (as torch gives each worker one thread); as many as the machine has elsewhere.
            options["threads"] = 1 if torch.utils.data.get_worker_info() is not None else 0
        video = kadrillo.open(path, **options)
        with self._lock:
            if self._pid != os.getpid():  # forked while opening: keep the child's set clean
                return video
            held = self._open.get(path)
            if held is not None:  # another thread opened it meanwhile
                self._open.move_to_end(path)
                video.close()
                return held
            self._open[path] = video
            while len(self._open) > self._bound:
                # Let go rather than close: another thread may be reading from it still, and
                # it closes when the last one lets go.
                self._open.popitem(last=False)
            return video

    def count(self):
        """Videos this process holds open."""
        with self._lock:
            return len(self._open) if self._pid == os.getpid() else 0

    def close(self):
        with self._lock:
            if self._pid == os.getpid():
                for video in self._open.values():
                    video.close()
                self._open.clear()


class FrameDataset(torch.utils.data.Dataset):
    """A map-style dataset of frames and clips, for torch.utils.data.DataLoader with or without
    workers.

    ``items``: a list of (video path, spec) pairs, where spec is one frame number (the item is
    that frame, (H, W, 3)), or a list of frame numbers, such as a clip from one of this module's
    samplers (the item is those frames in that order, repeats allowed, (N, H, W, 3)); negative
    numbers count from the end. Nothing is opened until an item is read.

    Item i is a tensor: torch.uint8 at ``depth`` 8, torch.int32 holding the 16-bit values at
    depth 16; ``layout`` "HWC" or "CHW" ((N, 3, H, W)). ``transform``, when given, is called on
    that tensor and its result is the item. With ``return_info`` the item is (frames, info),
    info a dict that DataLoader's default collation batches: "path" (str), "frames" (int64 frame
    numbers), "seconds" (float64, from the video's first frame), "key" (bool), "types" (the
    picture types, one letter a frame, such as "IBBP").

    Readers: each process opens its own, the first time it reads an item of a video, and keeps
    up to ``max_open`` of them open (the least recently used let go first), so DataLoader
    workers never share a reader and never use one their parent opened. ``threads`` is passed to
    kadrillo.open; None (the default) gives one decoder thread in a DataLoader worker and lets
    the decoder choose elsewhere. ``close()`` closes this process's readers.

    Errors are the module's: kadrillo.OpenError for a file that cannot be read as video,
    kadrillo.IndexError for a frame number outside the video, and so on, raised by the read of
    the item (in a worker, DataLoader raises them again in the loop).
    """

    def __init__(self, items, *, depth=8, layout="HWC", transform=None, return_info=False,
                 threads=None, max_open=8):
        if depth not in (8, 16) or isinstance(depth, bool):
            raise kadrillo.ValueError(f"depth must be 8 or 16, not {depth!r}")
        if layout not in ("HWC", "CHW"):
            raise kadrillo.ValueError(f"layout must be 'HWC' or 'CHW', not {layout!r}")
        if transform is not None and not callable(transform):
            raise TypeError("transform must be callable")
        if threads is not None:
            threads = _count(threads, "threads", 0)
        self._items = []
        for item in items:
            try:
                path, spec = item
            except (TypeError, ValueError):
                raise TypeError(
                    f"an item must be a (video path, frames) pair, not {item!r}") from None
            if not _is_path(path):
                # A Video itself cannot go to a worker process: each opens its own.
                raise TypeError(f"an item names its video by path, not {type(path).__name__}")
            if isinstance(spec, (int, np.integer)) and not isinstance(spec, bool):
                spec = int(spec)
            else:
                spec = _frame_list(spec, f"the frames of {os.fsdecode(path)}")
                if not spec:
                    raise kadrillo.ValueError(f"an item of {os.fsdecode(path)} has no frames")
            self._items.append((os.fsdecode(path), spec))
        self.depth = depth
        self.layout = layout
        self.transform = transform
        self.return_info = return_info
        self._max_open = _count(max_open, "max_open", 1)
        self._threads = threads
        self._readers = self._new_readers()

    def _new_readers(self):
        return _Readers(self._max_open,
                        {"depth": self.depth, "layout": self.layout, "threads": self._threads})

    @property
    def items(self):
        """The (path, spec) pairs, as read: a spec is an int or a list of ints."""
        return list(self._items)

    def __len__(self):
        return len(self._items)

    def __getitem__(self, i):
        if isinstance(i, bool) or not isinstance(i, (int, np.integer)):
            raise TypeError(f"a dataset index must be a whole number, not {type(i).__name__}")
        path, spec = self._items[i]
        video = self._readers.get(path)
        single = isinstance(spec, int)
        frames = [spec] if single else spec
        if self.return_info:
            array, infos = video.get_frames(frames, return_info=True)
        else:
            array, infos = video.get_frames(frames), None
        tensor = to_tensor(array)
        if single:
            tensor = tensor[0]
        sample = tensor if self.transform is None else self.transform(tensor)
        if not self.return_info:
            return sample
        info = {
            "path": path,
            "frames": torch.tensor([f.frame for f in infos], dtype=torch.int64),
            "seconds": torch.tensor([f.seconds for f in infos], dtype=torch.float64),
            "key": torch.tensor([bool(f.key) for f in infos], dtype=torch.bool),
            "types": "".join(f.type for f in infos),
        }
        if single:
            for name in ("frames", "seconds", "key"):
                info[name] = info[name][0]
        return sample, info

    @property
    def open_readers(self):
        """How many Videos this process holds open for the dataset (at most max_open)."""
        return self._readers.count()

    def close(self):
        """Closes the readers this process opened; later reads open them again."""
        self._readers.close()

    def __getstate__(self):
        # A worker started by pickling (spawn, forkserver) gets no readers: Videos do not travel
        # between processes.
        state = self.__dict__.copy()
        del state["_readers"]
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._readers = self._new_readers()

    def __repr__(self):
        return (f"FrameDataset({len(self._items)} items, depth={self.depth}, "
                f"layout={self.layout!r})")
