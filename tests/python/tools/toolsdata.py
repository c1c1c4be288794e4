"""Data shared by the workflow-layer tests."""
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
