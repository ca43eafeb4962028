"""Threads and processes: a decode lets other Python threads run (the GIL is released), calls on
one video from several threads take turns and give the right frames, a close under way on
another thread harms nothing, and a video opened before fork() is refused in the child."""

import multiprocessing
import os
import random
import sys
import threading
import time

import numpy as np
import pytest

import kadrillo

# The work the decoding thread must do, measured by its own CPU clock, while this thread holds the
# GIL and does not let it go. A thread that waits for the GIL does no work at all (it sleeps on a
# lock): were a decode to need the GIL, its thread's clock would stand still meanwhile.
WORK_WITHOUT_THE_GIL = 0.003  # seconds of the decoding thread's CPU
LOOK_SECONDS = 1.0  # the longest look

# (name, video, call): calls long enough to be caught inside (each frame of the iteration in
# order is a call of its own: large frames).
LONG_CALLS = [
    ("get_frames", "long_320x240.mkv", lambda v: v.get_frames(range(0, len(v), 9))),
    ("a slice", "long_320x240.mkv", lambda v: v[::11]),
    ("iteration in steps", "long_320x240.mkv", lambda v: sum(1 for _ in v.iter(step=40))),
    ("iteration in order", "hd_1920x1080.mp4", lambda v: sum(1 for _ in v.iter())),
    ("one frame", "hd_1920x1080.mp4", lambda v: v[len(v) - 1]),
    ("audit", "long_320x240.mkv", lambda v: kadrillo.audit(v.path, seeks=10, seed=1)),
    ("open", "long_320x240.mkv", lambda v: kadrillo.open(v.path, index_cache=False, threads=1).close()),
]


def cpu_seconds(thread):
    return time.clock_gettime(time.pthread_getcpuclockid(thread.ident))


@pytest.mark.skipif(not hasattr(time, "pthread_getcpuclockid"), reason="needs thread CPU clocks")
@pytest.mark.parametrize("name,call", [c[1:] for c in LONG_CALLS], ids=[c[0] for c in LONG_CALLS])
def test_a_call_decodes_while_another_thread_holds_the_gil(name, call, media):
    path = media.path(name)
    state = {"inside": False}
    stop = threading.Event()
    failures = []
    proved = False

    with kadrillo.open(path, threads=1) as v:  # threads=1: the decode is the calling thread's
        def decode():
            try:
                while not stop.is_set():
                    state["inside"] = True
                    call(v)
                    state["inside"] = False
            except BaseException as e:  # noqa: B902 - handed to the test
                failures.append(e)
            finally:
                state["inside"] = False

        # Python makes a thread that holds the GIL let it go (between bytecodes) only when another
        # has waited for it for longer than the switch interval: made longer than a look, this
        # thread keeps the GIL through each look below, and lets it go where it sleeps.
        old = sys.getswitchinterval()
        sys.setswitchinterval(LOOK_SECONDS * 5)
        worker = threading.Thread(target=decode, daemon=True)
        try:
            worker.start()
            deadline = time.monotonic() + 120
            while not proved and not failures and time.monotonic() < deadline:
                time.sleep(0.001)  # the GIL goes to the decoding thread, if it waits for it
                if not state["inside"]:
                    continue
                start = cpu_seconds(worker)
                look_until = time.monotonic() + LOOK_SECONDS
                while time.monotonic() < look_until:
                    if cpu_seconds(worker) - start >= WORK_WITHOUT_THE_GIL:
                        proved = True
                        break
        finally:
            stop.set()
            sys.setswitchinterval(old)
        worker.join(120)
        assert not worker.is_alive()
    assert not failures, failures
    assert proved, "the decoding thread did no work while this thread held the GIL"


def test_calls_from_several_threads_on_one_video_take_turns(media):
    path = media.path("h264_bframes.mp4")
    reference = media.reference(path)
    other_path = media.path("mpeg2_transport.ts")
    other_reference = media.reference(other_path)
    wrong = []
    errors = []
    start = threading.Barrier(4)

    def reads(v, ref, seed):
        rng = random.Random(seed)
        try:
            start.wait(60)
            for _ in range(60):
                what = rng.randrange(4)
                if what == 0:
                    k = rng.randrange(len(ref))
                    if not np.array_equal(v[k], ref[k]):
                        wrong.append(("v[k]", k))
                elif what == 1:
                    ks = [rng.randrange(len(ref)) for _ in range(5)]
                    got = v.get_frames(ks)
                    wrong.extend(("list", k) for g, k in zip(got, ks) if not np.array_equal(g, ref[k]))
                elif what == 2:
                    first = rng.randrange(len(ref) - 6)
                    for i, frame in enumerate(v.iter(first, first + 6)):
                        if not np.array_equal(frame, ref[first + i]):
                            wrong.append(("iter", first + i))
                else:
                    assert len(v) == len(ref)
        except BaseException as e:  # noqa: B902
            errors.append(e)

    with kadrillo.open(path) as v, kadrillo.open(other_path) as w:
        threads = [threading.Thread(target=reads, args=(v, reference, 1)),
                   threading.Thread(target=reads, args=(v, reference, 2)),
                   threading.Thread(target=reads, args=(v, reference, 3)),
                   threading.Thread(target=reads, args=(w, other_reference, 4))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        assert not any(t.is_alive() for t in threads)
    assert not errors, errors
    assert not wrong, wrong


def test_a_close_while_another_thread_decodes(media):
    # The decode under way finishes with its own frames; the next call raises Error.
    path = media.path("long_320x240.mkv")
    reference_first = media.reference(media.path("long_320x240.mkv"))[:300:30]
    v = kadrillo.open(path)
    first_done = threading.Event()
    outcome = {"calls": 0}

    def decode():
        try:
            while True:
                frames = v.get_frames(range(0, 300, 30))
                assert np.array_equal(frames, reference_first)
                outcome["calls"] += 1
                first_done.set()
        except kadrillo.Error as e:
            outcome["error"] = e
        except BaseException as e:  # noqa: B902
            outcome["failure"] = e
        first_done.set()

    worker = threading.Thread(target=decode)
    worker.start()
    assert first_done.wait(120)
    v.close()
    worker.join(120)
    assert not worker.is_alive()
    assert "failure" not in outcome, outcome
    assert outcome["calls"] >= 1
    assert "closed" in str(outcome["error"])


def _in_the_child(v, path, results):
    """Runs in a child made by fork(): every call on the parent's video raises Error; a video
    the child opens itself works."""
    out = []
    for name, call in [("v[0]", lambda: v[0]), ("len", lambda: len(v)),
                       ("metadata", lambda: v.metadata), ("iter", lambda: next(iter(v))),
                       ("get_frames", lambda: v.get_frames([1, 2]))]:
        try:
            call()
            out.append((name, None, ""))
        except Exception as e:  # noqa: B902 - reported to the parent
            out.append((name, type(e).__name__, str(e)))
    v.close()  # harmless in the child: the parent's video is left alone
    with kadrillo.open(path) as own:
        out.append(("own", own[3].tobytes(), ""))
    results.put(out)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_video_opened_before_fork_is_refused_in_the_child(media):
    path = media.path("h264_bframes.mp4")
    reference = media.reference(path)
    context = multiprocessing.get_context("fork")
    with kadrillo.open(path) as v:
        assert np.array_equal(v[5], reference[5])  # its decoder's threads are running
        results = context.Queue()
        child = context.Process(target=_in_the_child, args=(v, path, results))
        child.start()
        out = results.get(timeout=120)
        child.join(120)
        assert child.exitcode == 0
        for name, kind, message in out[:-1]:
            assert kind == "Error", (name, kind, message)
            assert "opened before fork()" in message and "open one per worker" in message
            assert path in message and "\n" not in message
        assert out[-1][1] == reference[3].tobytes()
        # The parent's video goes on as before.
        assert np.array_equal(v[7], reference[7])
        assert np.array_equal(np.stack(list(v)), reference)
