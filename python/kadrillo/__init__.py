"""Kadrillo in Python: exact video frames as numpy arrays.

Frame k is frame k. The frame kadrillo gives for a number is frame k of ffmpeg's own decode of
the file, however it is asked for (by number, by a list, by time, by key frame or in order) and
on the files where the usual seek recipes miss: B-frames and open GOPs, variable rate, MPEG-2
program and transport streams, AVI files with empty chunks and packed B-frames, recordings cut
short or starting mid-GOP. Frames come upright, as the stream is meant to be shown: a phone's
turned clip too.

Reading frames
--------------
    import kadrillo

    with kadrillo.open("clip.mp4") as v:
        print(v.metadata)          # size, frame count, rates, turn, codec, depth, ...
        print(len(v))              # frames
        first = v[0]               # numpy array (H, W, 3), uint8, RGB
        last = v[-1]               # negative numbers count from the end
        tenth = v[::10]            # one array (N, H, W, 3)
        some = v.get_frames([120, 5, 5, 60])   # in the order asked; repeats are fine

A list is decoded once, in ascending order, through a plan that decodes only what its frames
need (a jump to a key frame or decoding on, whichever is less) and skips the frames nothing
refers to; a repeat is copied. Ask for many frames in one call rather than one at a time.

One frame a second
------------------
    with kadrillo.open("clip.mp4") as v:
        times = range(int(v.metadata.duration) + 1)
        frames, infos = v.get_frames_at(times, return_info=True)
        for frame, info in zip(frames, infos):
            print(info.frame, info.seconds, frame.shape)

get_frames_at() gives the frame on screen at each time (the last frame whose time is at or
before it), exact on variable rate video; a FrameInfo says which frame that is, its time,
timestamp, key flag and picture type.

Frames at annotation times
--------------------------
    annotations = [12.48, 3.2, 97.001]          # seconds from the first frame
    with kadrillo.open("match.mp4") as v:
        frames = v.get_frames_at(annotations)   # frames[i] is on screen at annotations[i]

Key frames of a folder
----------------------
    import pathlib
    for path in sorted(pathlib.Path("videos").glob("*.mp4")):
        with kadrillo.open(path) as v:
            keys = v.key_frames()               # from the index: nothing is decoded
            frames = v.get_frames(keys)

Every frame in order
--------------------
    with kadrillo.open("clip.mp4") as v:
        for frame, info in v.iter(return_info=True):   # or: for frame in v
            ...

Iteration is the fast sequential path, one frame in memory at a time; v.iter(start, stop,
step) takes a slice's arguments, and a step above 1 goes through the same plan as a list.

16-bit frames
-------------
    with kadrillo.open("master.mkv", depth=16) as v:
        print(v.metadata.bits_per_component)   # 10 for 10-bit video
        frame = v[0]                            # uint16, the full 16-bit range (as rgb48)

Layouts and orders
------------------
layout="CHW" gives (3, H, W) frames (one plane a component), as the machine-learning libraries
take them; order="BGR" gives OpenCV's order. Arrays are C-contiguous and the caller's own.

Threads and processes
---------------------
Every call releases the GIL while it decodes and converts: several videos on several threads
decode in parallel, and other Python threads run meanwhile. Calls on one Video from several
threads take turns. A Video cannot cross fork(): in a child process every call raises
kadrillo.Error, so open one per worker (kadrillo.torch.FrameDataset does).

Errors
------
Every exception kadrillo raises is a kadrillo.Error, its message one line in the words of the
headless program (kadrillo --batch):
    OpenError    the file cannot be opened as a usable video
    ReadError    the stream failed while reading
    IndexError   a frame number outside the video (also a builtins.IndexError)
    ValueError   an argument whose value makes no sense (also a builtins.ValueError)
Arguments of the wrong type raise TypeError, as Python's own calls do. A file whose container
promises more frames than it holds never makes a call wait: the count falls to the frames the
stream really has, and frames past them raise IndexError at once. A frame the decoder cannot
give (a damaged picture it drops) raises ReadError when asked for alone; iteration goes over it.
FFmpeg's own log lines stay off standard error unless the environment sets
KADRILLO_LIBRARY_LOG=1 (to see why a file fails).

Proving it on your own file
---------------------------
    report = kadrillo.audit("clip.mp4", seeks=200)
    print(report)              # <kadrillo.AuditReport 'clip.mp4': 1423 of 1423 positions exact, ...>
    for frame, what in report.not_exact:
        print(frame, what)

PyTorch
-------
Where torch is installed, the module kadrillo.torch holds a dataset for DataLoader and clip
samplers (import kadrillo.torch; kadrillo itself never needs torch).

Import the module as a whole (import kadrillo): its names open, IndexError and ValueError would
hide Python's own under "from kadrillo import *".
"""

from ._kadrillo import (
    AuditReport,
    Error,
    FrameInfo,
    FrameIterator,
    IndexError,
    Metadata,
    OpenError,
    ReadError,
    ValueError,
    Video,
    __version__,
    audit,
    open,
)

__all__ = [
    "open",
    "audit",
    "Video",
    "FrameIterator",
    "FrameInfo",
    "Metadata",
    "AuditReport",
    "Error",
    "OpenError",
    "ReadError",
    "IndexError",
    "ValueError",
]

# The names are kadrillo's: help() and repr() say kadrillo.Video, not the extension's name.
for _name in __all__:
    _value = globals()[_name]
    try:
        _value.__module__ = __name__
    except (AttributeError, TypeError):
        pass
del _name, _value
