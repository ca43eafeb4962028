"""Memory stays bounded: a long iteration, or many calls one after another, holds no more at
its end than after its first part (the process's resident memory, read from /proc)."""

import random

import pytest

import kadrillo

# The growth allowed between the first part's peak and the rest's. A frame of the test video is
# 225 KiB: an iteration that kept its frames (or the reader's pictures) would grow by some 260 MB
# over the rest of the video; the allocator's own ups and downs stay well within this.
ALLOWED_GROWTH_KB = 24 * 1024


def resident_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    pytest.skip("no VmRSS in /proc/self/status")


def iteration(v, step):
    for frame in v.iter(step=step):
        yield frame


def many_lists(v, _):
    rng = random.Random(5)
    for _ in range(200):
        yield v.get_frames(rng.sample(range(len(v)), 6))


def many_slices(v, _):
    for start in range(0, len(v) - 30, 7):
        yield v[start:start + 30:6]


WAYS = [
    ("iteration", iteration, 1),
    ("iteration in steps", iteration, 4),
    ("lists", many_lists, None),
    ("slices", many_slices, None),
]


@pytest.mark.parametrize("way,step", [(w[1], w[2]) for w in WAYS], ids=[w[0] for w in WAYS])
def test_memory_does_not_grow_with_the_frames_read(way, step, media):
    path = media.path("long_320x240.mkv")  # 1500 frames
    with kadrillo.open(path) as v:
        peaks = [0, 0]  # the first fifth of the calls, the rest
        count = 0
        for i, frames in enumerate(way(v, step)):
            count = i + 1
            part = 0 if i < 60 else 1
            peaks[part] = max(peaks[part], resident_kb())
            del frames
        assert count > 120
    assert peaks[1] <= peaks[0] + ALLOWED_GROWTH_KB, peaks
