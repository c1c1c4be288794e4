"""Synthetic detector data for the command-line walk-through (scripts/run_example.sh).

Writes into the output folder:

- ``ceo2.cbf``: a CeO2 calibrant frame as a Pilatus-like detector records it
  (172 µm pixels, integer counts with Poisson noise, a module gap of -1
  pixels), with ``true.poni``, the geometry it was made with;
- ``series.h5``: a NeXus file holding a short series (the sample's rings
  shift a little from frame to frame, as on heating), compressed with
  bitshuffle-LZ4 like an Eiger file;
- ``gap_mask.edf``: a mask of a dead region, in the stored row order.

    python examples/synthetic_data.py OUT [N_FRAMES]

The frames are made in the row order the velquist module uses for TIFF paths
(first stored row last) and written to the files as stored, so that the
layer's default row order ("flipped") reads them back with the geometry of
``true.poni``.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from end_to_end import poni_file_text, synthetic_calibrant_image  # noqa: E402

SHAPE = (619, 487)  # a Pilatus 300K
GEOMETRY = {
    "pixel1": 172e-6, "pixel2": 172e-6, "distance": 0.12,
    "poni1": 0.0521, "poni2": 0.0437, "rot1": 0.012, "rot2": -0.008, "rot3": 0.0,
    "wavelength": 0.7e-10,
}
GAP_ROWS = slice(195, 212)  # the gap between two modules, as stored


def detector_frame(geometry, rng, peak=4000.0, background=40.0):
    """Counts as stored (top row first), with Poisson noise and the module gap at -1."""
    image = synthetic_calibrant_image(geometry, SHAPE, width_rad=2.5e-3, peak=peak,
                                      background=background)
    counts = rng.poisson(image[::-1]).astype(np.int32)  # as stored: first array row on top
    counts[GAP_ROWS] = -1
    return counts


def main(out):
    import fabio
    import h5py
    import hdf5plugin

    n_frames = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(7)
    fabio.cbfimage.CbfImage(data=detector_frame(GEOMETRY, rng)).write(os.path.join(out, "ceo2.cbf"))
    with open(os.path.join(out, "true.poni"), "w") as f:
        f.write("# the geometry the synthetic frames were made with\n" + poni_file_text(GEOMETRY))

    frames = []
    for i in range(n_frames):
        # Thermal expansion seen as ring positions moving to lower angles.
        g = dict(GEOMETRY, wavelength=GEOMETRY["wavelength"] * (1 - 4e-4 * i))
        frames.append(detector_frame(g, rng, peak=3000.0 * (1 + 0.05 * i)))
    with h5py.File(os.path.join(out, "series.h5"), "w") as f:
        f.attrs["default"] = "entry"
        entry = f.create_group("entry")
        entry.attrs["NX_class"] = "NXentry"
        entry.attrs["default"] = "data"
        data = entry.create_group("data")
        data.attrs["NX_class"] = "NXdata"
        data.attrs["signal"] = "data"
        data.create_dataset("data", data=np.stack(frames), chunks=(1,) + SHAPE,
                            **hdf5plugin.Bitshuffle(cname="lz4"))

    mask = np.zeros(SHAPE, dtype=np.uint8)
    mask[40:90, 300:360] = 1  # a dead patch
    fabio.edfimage.EdfImage(data=mask).write(os.path.join(out, "gap_mask.edf"))
    print(f"wrote ceo2.cbf, true.poni, series.h5 ({n_frames} frames), gap_mask.edf to {out}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "out")
