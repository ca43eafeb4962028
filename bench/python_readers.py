"""The readers bench_python.py measures, each with its usual recipe (the recipes are described in
bench_python.py's header). Each runs in a process of its own (bench_python.py --worker NAME).

Reader.run(path, case, sink) opens the file, calls sink(slot, rgb) for each frame it returns
(slot: its place in case.expected; rgb: an (H, W, 3) uint8 array) and closes the file.
Reader.open_figures(path, rounds) times opening a file (the best of `rounds`)."""

import itertools
import os
import sys
import time
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))


def best_of(rounds, action):
    """The shortest of `rounds` runs of `action`, and what the last returned."""
    times, out = [], None
    for _ in range(rounds):
        start = time.perf_counter()
        out = action()
        times.append(time.perf_counter() - start)
    return min(times), out




class Reader:
    name = ""
    version = ""

    def run(self, path, case, sink):
        handle = self.open(path)
        try:
            if case.kind == "range":
                self.range(handle, case, sink)
            elif case.kind == "list":
                self.frames(handle, case.indices, sink)
            else:
                slot = 0
                for times in case.clips:
                    self.clip(handle, times, slot, sink)
                    slot += len(times)
        finally:
            self.close(handle)

    def close(self, handle):
        pass

    # What a peer's open is timed with (for reference beside Kadrillo's): a description, and a
    # function of the path that opens it and returns its frame count.
    open_what = None

    def open_count(self, path):
        raise NotImplementedError

    def open_figures(self, path, rounds):
        if self.open_what is None:
            return None
        seconds, frames = best_of(rounds, lambda: self.open_count(path))
        return {"seconds": seconds, "frames": frames, "what": self.open_what}


def keep_last(stamped, times, slot, sink):
    """From (seconds, frame, to_rgb) in order of time, the last at or before each of `times` to
    sink, converted once each; stops at the first past the last time."""
    held, held_rgb, j = None, None, 0
    for seconds, frame, to_rgb in stamped:
        while j < len(times) and seconds > times[j] and held is not None:
            if held_rgb is None:
                held_rgb = held[1](held[0])
            sink(slot + j, held_rgb)
            j += 1
        if j == len(times):
            return
        held, held_rgb = (frame, to_rgb), None
    while held is not None and j < len(times):
        held_rgb = held[1](held[0]) if held_rgb is None else held_rgb
        sink(slot + j, held_rgb)
        j += 1


class KadrilloReader(Reader):
    name = "kadrillo"

    def __init__(self):
        try:
            import kadrillo
        except ImportError:
            sys.path.insert(0, os.path.join(os.path.dirname(HERE), "build", "release", "python"))
            import kadrillo
        self.module = kadrillo
        self.version = os.path.dirname(kadrillo.__file__)

    def open(self, path):
        return self.module.open(path)

    def close(self, v):
        v.close()

    def open_count(self, path, **options):
        with self.module.open(path, **options) as v:
            return len(v)

    def open_figures(self, path, rounds):
        """The first open this process makes of `path` (with the index cache, as a case's), then
        the best of `rounds` with index_cache=False (the container's index read, or the file
        scanned) and with the cache."""
        start = time.perf_counter()
        frames = self.open_count(path)
        first = time.perf_counter() - start
        plain, _ = best_of(rounds, lambda: self.open_count(path, index_cache=False))
        cached, _ = best_of(rounds, lambda: self.open_count(path))
        return {"first": first, "plain": plain, "cached": cached, "frames": frames}

    def range(self, v, case, sink):
        if case.key == "first100":
            batch = v[case.a:case.b]
            for i in range(len(batch)):
                sink(i, batch[i])
        else:
            for i, rgb in enumerate(v.iter(case.a, case.b)):
                sink(i, rgb)

    def frames(self, v, indices, sink):
        batch = v.get_frames(indices)
        for i in range(len(batch)):
            sink(i, batch[i])

    def clip(self, v, times, slot, sink):
        batch = v.get_frames_at(times)
        for j in range(len(batch)):
            sink(slot + j, batch[j])


class PyAVReader(Reader):
    def __init__(self, auto):
        import av
        self.av, self.auto = av, auto
        self.name = "pyav" if auto else "pyav-default"
        self.version = av.__version__ + (" thread_type AUTO" if auto else " default threads")

    def open(self, path):
        container = self.av.open(path)
        stream = container.streams.video[0]
        if self.auto:
            stream.thread_type = "AUTO"
        return container, stream

    def close(self, handle):
        handle[0].close()

    open_what = "av.open + streams.video[0].frames"

    def open_count(self, path):
        with self.av.open(path) as container:
            return container.streams.video[0].frames

    @staticmethod
    def rgb(frame):
        return frame.to_ndarray(format="rgb24")

    @staticmethod
    def pts_at(stream, seconds):
        return (stream.start_time or 0) + round(Fraction(seconds) / stream.time_base)

    def from_pts(self, handle, target):
        """Frames at or after `target`, after a seek to the key frame at or before it."""
        container, stream = handle
        container.seek(target, backward=True, any_frame=False, stream=stream)
        for frame in container.decode(stream):
            if frame.pts is not None and frame.pts >= target:
                yield frame

    def range(self, handle, case, sink):
        container, stream = handle
        if case.a == 0:
            frames = container.decode(stream)
        else:
            frames = self.from_pts(handle, self.pts_at(stream, case.a / stream.average_rate))
        for i, frame in enumerate(itertools.islice(frames, case.b - case.a)):
            sink(i, self.rgb(frame))

    def frames(self, handle, indices, sink):
        stream = handle[1]
        for i, k in enumerate(indices):
            target = self.pts_at(stream, Fraction(k) / stream.average_rate)
            for frame in self.from_pts(handle, target):
                sink(i, self.rgb(frame))
                break

    def clip(self, handle, times, slot, sink):
        container, stream = handle
        start = stream.start_time or 0
        container.seek(self.pts_at(stream, times[0]), backward=True, any_frame=False,
                       stream=stream)
        stamped = ((float((frame.pts - start) * stream.time_base), frame, self.rgb)
                   for frame in container.decode(stream) if frame.pts is not None)
        keep_last(stamped, times, slot, sink)


class OpenCVReader(Reader):
    name = "opencv"

    def __init__(self):
        import cv2
        self.cv2 = cv2
        self.version = cv2.__version__ + " read() + cvtColor"

    def open(self, path):
        capture = self.cv2.VideoCapture(path, self.cv2.CAP_FFMPEG)
        if not capture.isOpened():
            raise RuntimeError("VideoCapture did not open " + path)
        return capture

    def close(self, capture):
        capture.release()

    open_what = "VideoCapture + CAP_PROP_FRAME_COUNT"

    def open_count(self, path):
        capture = self.cv2.VideoCapture(path, self.cv2.CAP_FFMPEG)
        frames = int(capture.get(self.cv2.CAP_PROP_FRAME_COUNT))
        capture.release()
        return frames

    def read(self, capture):
        ok, bgr = capture.read()
        return self.cv2.cvtColor(bgr, self.cv2.COLOR_BGR2RGB) if ok else None

    def range(self, capture, case, sink):
        if case.a:
            capture.set(self.cv2.CAP_PROP_POS_FRAMES, case.a)
        for i in range(case.b - case.a):
            rgb = self.read(capture)
            if rgb is None:
                return
            sink(i, rgb)

    def frames(self, capture, indices, sink):
        for i, k in enumerate(indices):
            capture.set(self.cv2.CAP_PROP_POS_FRAMES, k)
            rgb = self.read(capture)
            if rgb is not None:
                sink(i, rgb)

    def clip(self, capture, times, slot, sink):
        fps = capture.get(self.cv2.CAP_PROP_FPS)
        last, rgb = None, None
        for j, t in enumerate(times):
            k = int(t * fps)
            if k != last:
                if last is None or k != last + 1:
                    capture.set(self.cv2.CAP_PROP_POS_FRAMES, k)
                rgb, last = self.read(capture), k
            if rgb is not None:
                sink(slot + j, rgb)


class TorchvisionReader(Reader):
    name = "torchvision"

    def __init__(self):
        os.environ.setdefault("GLOG_minloglevel", "2")  # the video_reader backend's log lines
        import torchvision
        torchvision.set_video_backend("video_reader")
        self.VideoReader = torchvision.io.VideoReader
        self.version = torchvision.__version__ + " VideoReader, video_reader backend"

    @staticmethod
    def rgb(frame):
        return frame["data"].permute(1, 2, 0).contiguous().numpy()

    def open(self, path):
        reader = self.VideoReader(path, "video")
        fps = reader.get_metadata()["video"]["fps"][0]
        first = next(reader)["pts"]
        return reader, fps, first

    def range(self, handle, case, sink):
        reader, fps, first = handle
        frames = reader.seek(first + case.a / fps)
        for i, frame in enumerate(itertools.islice(frames, case.b - case.a)):
            sink(i, self.rgb(frame))

    def frames(self, handle, indices, sink):
        reader, fps, first = handle
        for i, k in enumerate(indices):
            reader.seek(first + k / fps)
            try:
                sink(i, self.rgb(next(reader)))
            except StopIteration:
                pass

    def clip(self, handle, times, slot, sink):
        reader, fps, first = handle
        reader.seek(first + max(times[0] - 1 / fps, 0))
        stamped = ((frame["pts"] - first, frame, self.rgb) for frame in reader)
        keep_last(stamped, times, slot, sink)


MAKERS = {"kadrillo": KadrilloReader, "pyav": lambda: PyAVReader(True),
          "pyav-default": lambda: PyAVReader(False), "opencv": OpenCVReader,
          "torchvision": TorchvisionReader}
