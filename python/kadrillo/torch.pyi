import os
from typing import Any, Callable, Literal, Sequence, Union, overload

import numpy as np
import torch
import torch.utils.data

from kadrillo import FrameInfo, Video

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_VideoOrPath = Union[Video, _Path]
_Spec = Union[int, Sequence[int]]
_Policy = Literal["repeat_last", "error"]
Clip = list[int]

def to_tensor(frames: np.ndarray) -> torch.Tensor: ...

class FrameDataset(torch.utils.data.Dataset[Any]):
    depth: int
    layout: str
    transform: Callable[[torch.Tensor], Any] | None
    return_info: bool
    def __init__(
        self,
        items: Sequence[tuple[_Path, _Spec]],
        *,
        depth: Literal[8, 16] = 8,
        layout: Literal["HWC", "CHW"] = "HWC",
        transform: Callable[[torch.Tensor], Any] | None = None,
        return_info: bool = False,
        threads: int | None = None,
        max_open: int = 8,
    ) -> None: ...
    @property
    def items(self) -> list[tuple[str, int | list[int]]]: ...
    @property
    def open_readers(self) -> int: ...
    def __len__(self) -> int: ...
    def __getitem__(self, i: int) -> Any: ...
    def close(self) -> None: ...

def clips_at_regular_indices(
    video: _VideoOrPath,
    num_clips: int,
    num_frames_per_clip: int,
    num_indices_between_frames: int = 1,
    *,
    policy: _Policy = "repeat_last",
) -> list[Clip]: ...
def clips_at_random_indices(
    video: _VideoOrPath,
    num_clips: int,
    num_frames_per_clip: int,
    num_indices_between_frames: int = 1,
    *,
    seed: int | None = None,
    policy: _Policy = "repeat_last",
) -> list[Clip]: ...
def clips_at_regular_timestamps(
    video: _VideoOrPath,
    seconds_between_clip_starts: float,
    num_frames_per_clip: int,
    seconds_between_frames: float | None = None,
    *,
    policy: _Policy = "repeat_last",
) -> list[Clip]: ...
def clips_at_random_timestamps(
    video: _VideoOrPath,
    num_clips: int,
    num_frames_per_clip: int,
    seconds_between_frames: float | None = None,
    *,
    seed: int | None = None,
    policy: _Policy = "repeat_last",
) -> list[Clip]: ...
@overload
def read_clips(
    video: _VideoOrPath,
    clips: Sequence[Sequence[int]],
    *,
    depth: Literal[8, 16] | None = None,
    layout: Literal["HWC", "CHW"] | None = None,
    return_info: Literal[False] = False,
) -> torch.Tensor: ...
@overload
def read_clips(
    video: _VideoOrPath,
    clips: Sequence[Sequence[int]],
    *,
    depth: Literal[8, 16] | None = None,
    layout: Literal["HWC", "CHW"] | None = None,
    return_info: Literal[True],
) -> tuple[torch.Tensor, list[list[FrameInfo]]]: ...
