"""Data and helpers shared by the workflow-layer tests."""
import subprocess
import sys

import numpy as np

SHAPE = (40, 56)  # small and not square, so a transposed frame cannot pass unnoticed


def ring_image(shape=SHAPE, seed=0, dtype=np.int32):
    """Integer counts with a ring around the beam centre and a slope from top to bottom,
    so that a frame turned upside down integrates visibly differently."""
    rng = np.random.default_rng(seed)
    rows, cols = np.indices(shape)
    r = np.hypot(rows - 20.0, cols - 30.0)
    image = 50 + 400 * np.exp(-0.5 * ((r - 12) / 1.5) ** 2) + 3 * rows + rng.integers(0, 20, shape)
    return image.astype(dtype)


def velquist(*args, cwd=None, **kwargs):
    """Run the `velquist` command in a subprocess (the timeout is only a hang guard)."""
    return subprocess.run([sys.executable, "-m", "velquist_tools.cli"] + [str(a) for a in args],
                          capture_output=True, text=True, cwd=cwd, timeout=240, **kwargs)


def one_line_error(p, *fragments):
    """The command could not run: exit status 2 and one line that says why."""
    lines = p.stderr.strip().splitlines()
    assert p.returncode == 2, p.stderr
    assert len(lines) == 1, p.stderr
    for fragment in fragments:
        assert fragment in lines[0], lines[0]
