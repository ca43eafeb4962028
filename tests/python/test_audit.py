"""kadrillo.audit: every position exact on files that start or end where decoding cannot, the
same plan of jumps as the headless audit from the same seed, and a frame the decoder cannot give
named wherever it is asked."""

import os
import re
import subprocess

import pytest

import kadrillo

from conftest import needs

CLEAN = [
    ("h264_bframes.mp4", False),
    ("mpeg2_transport.ts", False),
    ("mpeg4_bframes.avi", False),
    ("xvid_packed.avi", False),
    ("empty_chunks_mpeg4_b.avi", True),
    ("empty_chunks_xvid.avi", True),
    ("vfr_30_then_10.mp4", False),
    ("rotate_90.mp4", False),
    ("ts_cut_mid_gop.ts", False),
    ("faststart_cut_60.mp4", False),
    ("h264_avi_last_packet_blank.avi", False),
]


@pytest.mark.parametrize("name,as_shown", CLEAN, ids=[c[0] for c in CLEAN])
def test_every_position_is_exact(name, as_shown, media):
    needs(name)
    path = media.path(name)
    frames = len(media.reference(path, as_shown=as_shown))
    report = kadrillo.audit(path, seeks=40, seed=5)
    assert report.ok, report.not_exact
    assert report.not_exact == []
    assert report.exact == report.positions
    # The pass gives every frame, and each jump adds at least two positions.
    assert report.positions >= frames + 2 * 40
    assert report.seed == 5 and report.path == path
    assert repr(report) == (
        f"<kadrillo.AuditReport {path!r}: {report.exact} of {report.positions} positions exact, "
        "seed 5>"
    )


def test_a_seed_is_drawn_and_repeats_the_audit(media):
    path = media.path("h264_bframes.mp4")
    reports = [kadrillo.audit(path, seeks=30) for _ in range(3)]
    seeds = {r.seed for r in reports}
    assert len(seeds) == 3 and all(0 <= s < 2**32 for s in seeds)
    again = kadrillo.audit(path, seeks=30, seed=reports[0].seed)
    assert again.positions == reports[0].positions
    assert kadrillo.audit(path, seeks=0, seed=1).positions == 48


@pytest.mark.skipif(not os.environ.get("KADRILLO_PROGRAM"), reason="the program's path is not given")
def test_the_same_seed_plans_the_same_moves_as_the_headless_audit(media):
    path = media.path("mpeg2_transport.ts")
    done = subprocess.run(
        [os.environ["KADRILLO_PROGRAM"], "--audit", path, "--seeks", "50", "--seed", "77", "--quiet"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    last = done.stdout.strip().splitlines()[-1]
    match = re.fullmatch(re.escape(path) + r": (\d+) of (\d+) positions exact", last)
    assert match, last
    report = kadrillo.audit(path, seeks=50, seed=77)
    assert (report.exact, report.positions) == (int(match.group(1)), int(match.group(2)))


def test_a_frame_the_decoder_cannot_give_is_named_wherever_it_is_asked(media):
    path = media.path("frame_49_blank.mp4")
    report = kadrillo.audit(path, seeks=100, seed=1)
    assert not report.ok
    assert report.not_exact[0] == (49, "pass: frame 49 never delivered")
    # A read of frame 49 alone fails as the reader says it; the pass went over it.
    asked = re.compile(
        r"jump \d+(, [a-z ]+)?: frame 49 asked, the read failed: "
        + re.escape(path) + ": frame 49 cannot be decoded"
    )
    assert len(report.not_exact) >= 2  # seed 1 jumps near 49
    for frame, what in report.not_exact[1:]:
        assert frame == 49 and asked.fullmatch(what), what
    assert report.positions - report.exact == len(report.not_exact)
