#!/usr/bin/python3
"""Kadrillo's Python module against the readers Python users take instead, in one run.

Every figure is a time of the same work done by each reader in this process, printed beside
Kadrillo's as a ratio (Kadrillo's time over the reader's: below 1 means Kadrillo is faster), with
the number of frames each reader returned that are not ffmpeg's frame k.

Media, made with the ffmpeg command line into the work folder (--work, default a temporary folder
removed at the end unless --keep; a folder given with --work is kept and its media reused):
  h264  1080p H.264 (x264 -preset veryfast -crf 26, GOPs of 250 frames, 3 B-frames, 25 fps): a
        piece of 1490 frames encoded once and stream-copied end to end (concat demuxer) to at
        least --minutes (default 10). The piece ends 10 frames into its last GOP, so key frames
        drift against any fixed step, as those of real footage do.
  ts    1080p MPEG-2 in an MPEG transport stream (GOPs of 15, 2 B-frames, 25 fps; the stream
        starts at 1.4 s, as broadcast does), pieces of 1490 frames copied to --other-minutes
        (default 3).
  vfr   a variable-rate 1080p H.264 MP4: pieces of 20 s at 30 fps then 20 s at 10 fps (the
        second half negated, as the tests' variable-rate file), copied to --other-minutes.
  hour  the h264 piece copied to an hour, for the open time only.
The reference: ffmpeg's own decode of each file, `ffmpeg -i F -map 0:v:0 -fps_mode passthrough
-enc_time_base -1 -f framemd5 -pix_fmt rgb24` (the time base option keeps the stream's own
timestamps, which give each frame's time; the checksums are the same without it), made once per
file and kept beside it. Frame k is the k-th frame of that decode.

Cases on each file (frames as indices of ffmpeg's decode; lists sorted; seeds from --seed):
  first100   the first 100 frames                     sequential
  even10     10 frames evenly spaced over the file
  random10   10 random frames
  random100  100 random frames
  minute     every frame of one minute from the middle  sequential
  clips      1 s clips at 8 random times: 25 frames each, the frame on screen at T + j/25 for
             j = 0..24 (the last frame whose time is at or before it; times from the first frame)
Each reader opens the file in the time of each case. Kadrillo's open reads the container's index
(MP4) or scans the file (TS), then keeps the index in the process: the opens after the first take
it from there. Each file's line before its cases gives both open times. Arrays are RGB, height x
width x 3, uint8, for every reader; the conversion a reader needs to get there is inside its time.
The long files repeat their piece, so a frame a whole number of pieces away from the one asked
has the same md5 and would go unseen.

The readers and their recipes (each in its fastest documented configuration):
  kadrillo      kadrillo.open(path) (defaults: threads=0, index_cache=True); first100: v[0:100];
                lists: v.get_frames(list); minute: v.iter(start, stop); clips: one
                v.get_frames_at(times) a clip.
  pyav          av.open(path), stream.thread_type = 'AUTO'; frames decoded with
                container.decode(stream), converted with frame.to_ndarray(format='rgb24'). Frame k
                is the frame at or after pts start_time + k / average_rate:
                container.seek(pts, backward=True, any_frame=False, stream=stream), then decode
                until a frame at or after it (one seek a target). The first 100 frames are decoded
                from the start without a seek; the minute seeks once and decodes its frames in a
                row. A clip seeks to T and keeps, for each time, the last frame at or before it.
  pyav-default  the same with PyAV's default threads, for reference.
  opencv        cv2.VideoCapture(path, cv2.CAP_FFMPEG); frame k: cap.set(cv2.CAP_PROP_POS_FRAMES,
                k) then cap.read(); runs of frames by read() after one set; a clip's times as
                frames int(t * CAP_PROP_FPS), read in a row. read() gives BGR:
                cv2.cvtColor(frame, cv2.COLOR_BGR2RGB) is counted in its time.
  torchvision   torchvision.io.VideoReader(path, 'video') on the 'video_reader' backend (default
                num_threads=0: the codec's own threads); frame k: reader.seek(first + k / fps) then
                next(reader), as its documentation shows (first: the first frame's pts, read at
                open; fps from get_metadata()); runs with itertools.islice after one seek; a clip
                seeks one frame before T and keeps the last frame at or before each time.
                Frames come as 3 x H x W tensors: .permute(1, 2, 0).contiguous().numpy() is
                counted. (read_video is not used: it reopens the file at every call and returns no
                time per frame; its read_video_timestamps decodes the whole file.)
Each reader runs in a process of its own (the recipes are in python_readers.py beside this file):
Debian's torchvision 0.14 and PyAV 10 in one process crash it in the garbage collector once
both have decoded, and no reader's threads, memory or garbage should weigh on another's time.
Each is checked once (every frame's md5 against ffmpeg's frame k; frames missing or extra count
as wrong too), then timed --rounds times (default 3) without hashing, the readers taken in turn,
a different one first each round; the best time is printed. The frames a case returns are
kept until its clock stops (as Kadrillo's batch array keeps them), the minute's excepted; the
garbage of each run is collected after it, outside the clock.

Also: the time to open the hour (kadrillo.open with index_cache=False, then len; and with the
index cache, the first open and again), beside av.open and cv2.VideoCapture with their frame
counts; and memory: a subprocess iterates every frame of the h264 file with v.iter() and reads its
peak RSS (VmHWM in /proc/self/status) after the first minute and at the end.

Targets beside the figures: every Kadrillo frame exact; the lists and the clips at most 0.5 of
the best time of the peers that returned the right frames; the sequential cases at most 0.8 of
OpenCV's read() and 0.6 of PyAV's (thread_type 'AUTO'); opening the hour in at most 0.5 s; the
iteration's peak RSS at the end within 50 MB of the first minute's.

Run with Debian's python3 (the peers are Debian packages) and the module built:
  PYTHONPATH=build/release/python /usr/bin/python3 bench/bench_python.py
      [--work DIR] [--keep] [--minutes M] [--other-minutes M] [--rounds N] [--seed S]
      [--files h264,ts,vfr] [--only CASES] [--readers LIST]
CASES: first100,even10,random10,random100,minute,clips,open,memory. LIST: kadrillo,pyav,
pyav-default,opencv,torchvision. Without PYTHONPATH the module is looked for in
build/release/python beside this folder.
"""

import argparse
import bisect
import gc
import hashlib
import json
import math
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from fractions import Fraction

FFMPEG = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]
PIECE_FRAMES = 1490
RATE = 25
CLIP_FRAMES = 25  # a clip's times: T + j / 25, j < 25
CASES = ["first100", "even10", "random10", "random100", "minute", "clips"]
SEQUENTIAL = {"first100", "minute"}
READERS = ["kadrillo", "pyav", "pyav-default", "opencv", "torchvision"]
HERE = os.path.dirname(os.path.abspath(__file__))
REPLY = "@@ reply "  # a worker's reply line starts so (the libraries may print too)


# ---------------------------------------------------------------------------------------------
# Media and the reference


def make(path, arguments):
    """Makes `path` with `ffmpeg ARGUMENTS PATH` unless it exists, through a temporary name."""
    if os.path.exists(path):
        return
    part = os.path.join(os.path.dirname(path), "part-" + os.path.basename(path))
    print(f"making {os.path.basename(path)} ...", flush=True)
    subprocess.run(FFMPEG + arguments + [part], check=True)
    os.replace(part, path)


def copied(piece, seconds, count, path):
    """`piece` (`seconds` long) stream-copied `count` times end to end into `path`."""
    listing = path + ".txt"
    if os.path.exists(path):
        return path
    with open(listing, "w") as out:
        for _ in range(count):
            out.write(f"file '{piece}'\nduration {seconds}\n")
    make(path, ["-f", "concat", "-safe", "0", "-i", listing, "-c", "copy"])
    return path


SOURCE = ["-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate={RATE}"]
X264 = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "26", "-g", "250", "-keyint_min", "250",
        "-sc_threshold", "0", "-bf", "3", "-pix_fmt", "yuv420p"]


def h264_piece(work):
    piece = os.path.join(work, f"h264_piece_{PIECE_FRAMES}.mp4")
    make(piece, SOURCE + ["-frames:v", str(PIECE_FRAMES)] + X264)
    return piece, PIECE_FRAMES / RATE


def make_media(work, kind, minutes):
    """The path of the file of `kind` (h264, ts, vfr, hour), made if missing."""
    if kind in ("h264", "hour"):
        piece, seconds = h264_piece(work)
        if kind == "hour":
            return copied(piece, seconds, math.ceil(3600 / seconds),
                          os.path.join(work, "h264_hour.mp4"))
    elif kind == "ts":
        piece, seconds = os.path.join(work, f"mpeg2_piece_{PIECE_FRAMES}.ts"), PIECE_FRAMES / RATE
        make(piece, SOURCE + ["-frames:v", str(PIECE_FRAMES), "-c:v", "mpeg2video", "-bf", "2",
                              "-g", "15", "-q:v", "4"])
    else:
        piece, seconds = os.path.join(work, "vfr_piece_30_10.mp4"), 40
        make(piece, ["-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=20",
                     "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=10:duration=20",
                     "-filter_complex", "[1:v]negate[b];[0:v][b]concat=n=2:v=1:a=0",
                     "-fps_mode", "vfr"] + X264)
    count = math.ceil(minutes * 60 / seconds - 1e-9)
    extension = os.path.splitext(piece)[1]
    return copied(piece, seconds, count, os.path.join(work, f"{kind}_{minutes:g}min{extension}"))


class Media:
    """A file and ffmpeg's decode of it: each frame's md5 (rgb24) and time from the first."""

    def __init__(self, kind, path):
        self.kind, self.path = kind, path
        reference = path + ".framemd5"
        if not os.path.exists(reference):
            print(f"ffmpeg's decode of {os.path.basename(path)} (md5 of each frame) ...",
                  flush=True)
            part = reference + ".part"
            subprocess.run(FFMPEG + ["-i", path, "-map", "0:v:0", "-fps_mode", "passthrough",
                                     "-enc_time_base", "-1", "-f", "framemd5", "-pix_fmt",
                                     "rgb24", part], check=True)
            os.replace(part, reference)
        tb, pts, self.md5s = None, [], []
        with open(reference) as lines:
            for line in lines:
                if line.startswith("#tb 0:"):
                    tb = Fraction(line.split(":")[1].strip())
                elif not line.startswith("#"):
                    fields = [f.strip() for f in line.split(",")]
                    pts.append(int(fields[2]))
                    self.md5s.append(fields[5])
        self.times = [(p - pts[0]) * tb for p in pts]
        self.frames = len(self.md5s)
        self.duration = float(self.times[-1]) + float(self.times[-1] / max(self.frames - 1, 1))

    def on_screen(self, seconds):
        """The frame shown at `seconds`: the last whose time is at or before it."""
        return max(bisect.bisect_right(self.times, Fraction(seconds)) - 1, 0)


class Case:
    """What a reader is asked for: `kind` range (a, b), list (indices) or clips (lists of times),
    and `expected`, the frame of ffmpeg's decode each returned frame must be, in order."""

    def __init__(self, key, title, kind, expected, a=0, b=0, indices=(), clips=()):
        self.key, self.title, self.kind, self.expected = key, title, kind, expected
        self.a, self.b, self.indices, self.clips = a, b, list(indices), list(clips)


def make_cases(media, seed):
    n, rng = media.frames, random.Random(seed)
    cases = {"first100": Case("first100", "the first 100 frames", "range",
                              list(range(min(100, n))), a=0, b=min(100, n))}
    even = sorted({round(i * (n - 1) / 9) for i in range(10)})
    cases["even10"] = Case("even10", "10 frames evenly spaced", "list", even, indices=even)
    for count in (10, 100):
        picked = sorted(rng.sample(range(n), min(count, n)))
        cases[f"random{count}"] = Case(f"random{count}", f"{count} random frames", "list",
                                       picked, indices=picked)
    a = n // 2
    if float(media.times[a]) + 60 > media.duration:  # a short file: its last minute
        a = bisect.bisect_left(media.times, Fraction(max(media.duration - 60, 0)))
    b = bisect.bisect_left(media.times, media.times[a] + 60)
    cases["minute"] = Case("minute", f"one minute, every frame ({b - a})", "range",
                           list(range(a, b)), a=a, b=b)
    clips, expected = [], []
    for _ in range(8):
        # Half a millisecond off the millisecond: never on a frame's time at 10, 25 or 30 fps.
        start = (rng.randrange(int((media.duration - 1.1) * 1000)) + 0.5) / 1000
        times = [start + j / CLIP_FRAMES for j in range(CLIP_FRAMES)]
        clips.append(times)
        expected += [media.on_screen(t) for t in times]
    cases["clips"] = Case("clips", "1 s clips at 8 random times", "clips", expected, clips=clips)
    return cases


# ---------------------------------------------------------------------------------------------
# In a reader's process


def md5(rgb):
    import numpy
    return hashlib.md5(memoryview(numpy.ascontiguousarray(rgb)).cast("B")).hexdigest()


def check(reader, media, case):
    """Runs `case` once, hashing every frame: (wrong, missing, error text or None). Wrong counts
    frames not ffmpeg's frame k, frames missing and frames extra."""
    got, extra = {}, [0]

    def sink(slot, rgb):
        if slot >= len(case.expected) or slot in got:
            extra[0] += 1
        else:
            got[slot] = md5(rgb) == media.md5s[case.expected[slot]]

    error = None
    try:
        reader.run(media.path, case, sink)
    except Exception as e:  # a peer that fails is reported, not fatal
        error = f"{type(e).__name__}: {e}"
    gc.collect()
    missing = len(case.expected) - len(got)
    return sum(not ok for ok in got.values()) + missing + extra[0], missing, error


def timed(reader, media, case):
    """The time of `case` without hashing. The frames are kept until the clock stops, as a
    caller who asked for them keeps them (Kadrillo's batches are one array): the minute's are
    dropped one by one, as an iteration's are. What the run left in reference cycles is
    collected after it, outside the clock."""
    kept = []
    sink = (lambda slot, rgb: None) if case.key == "minute" else (lambda slot, rgb:
                                                                   kept.append(rgb))
    start = time.perf_counter()
    reader.run(media.path, case, sink)
    seconds = time.perf_counter() - start
    del kept[:]
    gc.collect()
    return seconds


def reply(answer):
    sys.stdout.write(REPLY + json.dumps(answer) + "\n")
    sys.stdout.flush()


def worker(name):
    """A reader's process: one request a line on stdin (JSON: op check, time or open, the file,
    its kind, the case and the seed), one reply a line on stdout after REPLY."""
    sys.path.insert(0, HERE)
    import python_readers
    try:
        reader = python_readers.MAKERS[name]()
    except ImportError as e:
        reply({"error": f"not installed ({e})"})
        return
    reply({"version": reader.version})
    files = {}
    for line in sys.stdin:
        request = json.loads(line)
        if request["op"] == "quit":
            return
        path = request["path"]
        if request["op"] == "open":
            reply(reader.open_figures(path, request["rounds"]))
            continue
        if path not in files:
            media = Media(request["kind"], path)
            files[path] = media, make_cases(media, request["seed"])
        media, cases = files[path]
        case = cases[request["case"]]
        if request["op"] == "check":
            wrong, missing, error = check(reader, media, case)
            reply({"wrong": wrong, "missing": missing, "error": error})
        else:
            try:
                reply({"seconds": timed(reader, media, case)})
            except Exception as e:
                reply({"error": f"{type(e).__name__}: {e}"})


# ---------------------------------------------------------------------------------------------
# Measuring, in the main process


class Worker:
    """A reader's process, started again when it dies (its request answered with the cause)."""

    def __init__(self, name):
        self.name, self.process = name, None
        hello = self.start()
        self.version, self.error = hello.get("version"), hello.get("error")

    def start(self):
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker",
                                         self.name], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        return self.receive()

    def receive(self):
        for line in self.process.stdout:
            if line.startswith(REPLY):
                return json.loads(line[len(REPLY):])
        code = self.process.wait()
        cause = f"signal {signal.Signals(-code).name}" if code < 0 else f"exit {code}"
        raise RuntimeError(f"the {self.name} process ended ({cause})")

    def request(self, **request):
        try:
            self.process.stdin.write(json.dumps(request) + "\n")
            self.process.stdin.flush()
            return self.receive()
        except (RuntimeError, BrokenPipeError) as e:
            self.start()
            return {"error": str(e)}

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.write('{"op": "quit"}\n')
            self.process.stdin.close()
            self.process.wait()


def start_workers(names):
    workers = []
    for name in names:
        w = Worker(name)
        if w.error:
            print(f"{name}: {w.error}; skipped")
            w.close()
        else:
            print(f"{name}: {w.version}")
            workers.append(w)
    return workers


def measure_case(workers, media, case, rounds, seed, summary):
    print(f"\n  {case.title}: {len(case.expected)} frames", flush=True)
    asked = {"path": media.path, "kind": media.kind, "case": case.key, "seed": seed}
    results = {}
    for w in workers:
        results[w.name] = dict(w.request(op="check", **asked), time=None)
    for r in range(rounds):
        for w in workers[r % len(workers):] + workers[:r % len(workers)]:
            result = results[w.name]
            if result["error"] is None:
                answer = w.request(op="time", **asked)
                if "error" in answer:
                    result["error"] = answer["error"]
                elif result["time"] is None or answer["seconds"] < result["time"]:
                    result["time"] = answer["seconds"]
    ours = results.get("kadrillo", {}).get("time")
    for w in workers:
        result = results[w.name]
        if result["error"] is not None:
            print(f"    {w.name:<14} failed: {result['error']}")
            continue
        ratio = (f"{ours / result['time']:6.2f}" if ours else "     -") + " " * 11
        missing = f" ({result['missing']} missing)" if result["missing"] else ""
        print(f"    {w.name:<14} {result['time']:8.3f} s   {ratio}   "
              f"{result['wrong']}/{len(case.expected)}{missing}", flush=True)
    if ours is None:
        return
    targets = [("every kadrillo frame exact", results["kadrillo"]["wrong"] == 0,
                f"{results['kadrillo']['wrong']} wrong")]
    peers = {name: r for name, r in results.items() if name != "kadrillo" and r["time"]}
    if case.key in SEQUENTIAL:
        for name, limit in (("opencv", 0.8), ("pyav", 0.6)):
            if name in peers:
                ratio = ours / peers[name]["time"]
                targets.append((f"<= {limit} of {name}", ratio <= limit, f"{ratio:.2f}"))
    else:
        exact = {name: r for name, r in peers.items() if r["wrong"] == 0}
        if exact:
            name = min(exact, key=lambda k: exact[k]["time"])
            ratio = ours / exact[name]["time"]
            targets.append((f"<= 0.5 of the best exact peer ({name})", ratio <= 0.5,
                            f"{ratio:.2f}"))
        elif peers:
            name = min(peers, key=lambda k: peers[k]["time"])
            targets.append(("<= 0.5 of the best exact peer", None,
                            f"no peer exact; against the fastest ({name}) "
                            f"{ours / peers[name]['time']:.2f}"))
    for what, holds, figure in targets:
        state = "n/a" if holds is None else ("holds" if holds else "FAILS")
        print(f"    target: {what}: {figure}: {state}")
        summary.append((f"{media.kind} {case.key}: {what}", figure, state))


def measure_open(workers, path, rounds, summary):
    print(f"\nopening {os.path.basename(path)} ({os.path.getsize(path) / 1e6:.0f} MB, warm page "
          f"cache), best of {rounds}:", flush=True)
    for w in workers:
        figures = w.request(op="open", path=path, rounds=rounds)
        if not figures:
            continue
        if "error" in figures:
            print(f"    {w.name:<14} failed: {figures['error']}")
        elif w.name == "kadrillo":
            plain = figures["plain"]
            state = "holds" if plain <= 0.5 else "FAILS"
            print(f"    kadrillo       {plain:8.3f} s   index_cache=False, {figures['frames']} "
                  f"frames")
            print(f"    kadrillo       {figures['first']:8.3f} s   with the index cache, first "
                  f"open in its process; again {figures['cached']:.3f} s")
            print(f"    target: open of the hour <= 0.5 s: {plain:.3f} s: {state}")
            summary.append(("open of one hour (index_cache=False)", f"{plain:.3f} s", state))
        else:
            print(f"    {w.name:<14} {figures['seconds']:8.3f} s   {figures['what']} "
                  f"({figures['frames']}), for reference")


def peak_rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def rss_child(path, minute_frames):
    """In the subprocess: every frame with v.iter(), the peak RSS after the first minute and at
    the end, as one line of JSON."""
    sys.path.insert(0, HERE)
    import python_readers
    module = python_readers.KadrilloReader().module
    before = peak_rss_mb()
    first, frames = None, 0
    with module.open(path) as v:
        for _ in v.iter():
            frames += 1
            if frames == minute_frames:
                first = peak_rss_mb()
    print(json.dumps({"before": before, "first_minute": first, "end": peak_rss_mb(),
                      "frames": frames}))


def measure_memory(media, summary):
    minute = bisect.bisect_left(media.times, Fraction(60))
    print(f"\nmemory: every frame of {os.path.basename(media.path)} ({media.frames} frames) "
          f"with v.iter() in a subprocess ...", flush=True)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--rss-child", media.path,
                          str(minute)], check=True, capture_output=True, text=True).stdout
    r = json.loads(out.strip().splitlines()[-1])
    growth = r["end"] - r["first_minute"]
    print(f"    peak RSS: {r['before']:.0f} MB before opening, {r['first_minute']:.0f} MB after "
          f"the first minute ({minute} frames), {r['end']:.0f} MB after {r['frames']} frames")
    state = "holds" if growth <= 50 else "FAILS"
    print(f"    target: growth after the first minute <= 50 MB: {growth:.1f} MB: {state}")
    if r["frames"] != media.frames:
        print(f"    warning: the iteration gave {r['frames']} frames of {media.frames}")
    summary.append(("memory: peak RSS growth after the first minute", f"{growth:.1f} MB",
                    state))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--work", help="folder for the media (kept); default a temporary one")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("--minutes", type=float, default=10, help="length of the h264 file")
    parser.add_argument("--other-minutes", type=float, default=3,
                        help="length of the ts and vfr files (at most --minutes)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--files", default="h264,ts,vfr")
    parser.add_argument("--only", default=",".join(CASES + ["open", "memory"]))
    parser.add_argument("--readers", default=",".join(READERS))
    parser.add_argument("--rss-child", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker)
        return 0
    if args.rss_child:
        rss_child(args.rss_child[0], int(args.rss_child[1]))
        return 0
    only = args.only.split(",")
    unknown = [c for c in only if c not in CASES + ["open", "memory"]] + \
        [r for r in args.readers.split(",") if r not in READERS] + \
        [f for f in args.files.split(",") if f not in ("h264", "ts", "vfr")]
    if unknown:
        parser.error("unknown: " + ", ".join(unknown))

    work = args.work or tempfile.mkdtemp(prefix="kadrillo-bench-python-")
    os.makedirs(work, exist_ok=True)
    try:
        with open("/proc/loadavg") as load:
            print(f"{os.cpu_count()} cores, load average {' '.join(load.read().split()[:3])}; "
                  f"media in {work}")
        workers = start_workers(args.readers.split(","))
        names = [w.name for w in workers]
        summary = []
        for kind in args.files.split(","):
            minutes = args.minutes if kind == "h264" else min(args.other_minutes, args.minutes)
            media = Media(kind, make_media(work, kind, minutes))
            print(f"\n{kind}: {os.path.basename(media.path)}, {media.frames} frames, "
                  f"{media.duration:.1f} s, {os.path.getsize(media.path) / 1e6:.0f} MB; "
                  f"times are the best of {args.rounds}", flush=True)
            if "kadrillo" in names:
                # The cases' opens after the first take the index from the process's cache.
                o = workers[names.index("kadrillo")].request(op="open", path=media.path,
                                                             rounds=args.rounds)
                if "error" in o:
                    print(f"  kadrillo's open failed: {o['error']}")
                else:
                    print(f"  kadrillo's open (inside each case's time): {o['plain']:.3f} s "
                          f"reading the file's index or scanning it (index_cache=False), "
                          f"{o['cached']:.3f} s from the process's index cache; {o['frames']} "
                          f"frames")
            print(f"  {'reader':<14} {'time':>10}   kadrillo/reader   frames not ffmpeg's")
            cases = make_cases(media, args.seed)
            for key in CASES:
                if key in only:
                    measure_case(workers, media, cases[key], args.rounds, args.seed, summary)
            if kind == "h264" and "memory" in only and "kadrillo" in names:
                measure_memory(media, summary)
        if "open" in only:
            measure_open(workers, make_media(work, "hour", 60), args.rounds, summary)
        for w in workers:
            w.close()
        if "kadrillo" not in names:
            print("\nkadrillo was not measured: no targets to check")
        print("\ntargets:")
        for what, figure, state in summary:
            print(f"  {state:<6} {what}: {figure}")
    finally:
        if not args.work and not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        elif not args.work:
            print(f"media kept in {work}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
