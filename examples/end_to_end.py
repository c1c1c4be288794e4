"""End to end: a synthetic calibrant image, integrated in 1-D and 2-D.

Makes the image of a CeO2 powder (rings at the Bragg angles of its cubic
lattice) on a slightly tilted detector, writes it as a TIFF file with its
PONI file, integrates it with and without a mask, prints where the peaks
were found against where they should be, and saves a plot.

    python examples/end_to_end.py [output folder]   (default ./out)

The image generator is importable (``synthetic_calibrant_image``) so that
tests and benchmarks can reuse it.
"""
import math
import os
import sys

import numpy as np

from velquist_tools import _core

CEO2_A = 5.411  # lattice constant, Å

# A small area detector 0.1 m behind the sample, slightly tilted; 0.5 Å X-rays.
GEOMETRY = {
    "pixel1": 75e-6,
    "pixel2": 75e-6,
    "distance": 0.1,
    "poni1": 0.0384,
    "poni2": 0.0384,
    "rot1": 0.01,
    "rot2": -0.005,
    "rot3": 0.0,
    "wavelength": 0.5e-10,
}


def fcc_reflections(max_index=6):
    """(h, k, l) of a face-centred cubic lattice (all even or all odd), one per d-spacing."""
    seen = {}
    for h in range(max_index + 1):
        for k in range(h + 1):
            for l in range(k + 1):
                if (h, k, l) == (0, 0, 0):
                    continue
                parity = {h % 2, k % 2, l % 2}
                if len(parity) == 1:
                    seen.setdefault(h * h + k * k + l * l, (h, k, l))
    return [seen[s] for s in sorted(seen)]


def ring_two_theta(wavelength_m, a_angstrom=CEO2_A, max_index=6):
    """2θ (radians) of every reflection that the wavelength can reach, in increasing order."""
    angles = []
    for h, k, l in fcc_reflections(max_index):
        d = a_angstrom / math.sqrt(h * h + k * k + l * l)
        s = wavelength_m * 1e10 / (2.0 * d)
        if s < 1.0:
            angles.append(2.0 * math.asin(s))
    return angles


def two_theta_chi_at(geometry, f1, f2):
    """2θ and χ (radians) at fractional pixel positions f1 (rows) and f2 (columns)."""
    return _core.positions_at(geometry, f1, f2)


def pixel_two_theta(geometry, shape):
    """2θ and χ of every pixel centre (rows along axis 1, columns along axis 2)."""
    return _core.pixel_positions(geometry, shape)


def synthetic_calibrant_image(geometry=GEOMETRY, shape=(1024, 1024), width_rad=1.5e-3,
                              peak=1000.0, background=10.0):
    """A calibrant image: Gaussian rings in 2θ on a flat background, float64."""
    tth, _ = pixel_two_theta(geometry, shape)
    image = np.full(shape, background, dtype=np.float64)
    for i, ring in enumerate(ring_two_theta(geometry["wavelength"])):
        image += peak / (1 + 0.2 * i) * np.exp(-0.5 * ((tth - ring) / width_rad) ** 2)
    return image


def poni_file_text(geometry):
    return _core.format_poni(geometry)


def local_maxima_near(x, y, targets, window):
    """For each target, the x of the largest y within ±window of it (None if no data)."""
    x = np.asarray(x)
    y = np.asarray(y)
    found = []
    for t in targets:
        sel = np.flatnonzero(np.abs(x - t) <= window)
        found.append(None if sel.size == 0 else float(x[sel[np.argmax(y[sel])]]))
    return found


def main(out_dir="out"):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import tifffile

    import velquist

    os.makedirs(out_dir, exist_ok=True)
    shape = (1024, 1024)
    image = synthetic_calibrant_image(GEOMETRY, shape)
    tiff_path = os.path.join(out_dir, "ceo2.tif")
    poni_path = os.path.join(out_dir, "ceo2.poni")
    # Frames read from TIFF are stored bottom-up; writing the rows reversed
    # makes the file describe the same detector as the array.
    tifffile.imwrite(tiff_path, image[::-1].astype(np.float32))
    with open(poni_path, "w") as f:
        f.write(poni_file_text(GEOMETRY))

    ai = velquist.Integrator(poni_path, unit="2th_deg")
    pattern = ai.integrate1d(tiff_path, 1000, errors=True)
    cake = ai.integrate2d(tiff_path, 500, 360)

    # A beam-stop-like mask: a vertical strip through the beam centre.
    mask = np.zeros(shape, dtype=bool)
    mask[:, 500:540] = True
    ai.set_mask(mask)
    masked = ai.integrate1d(image, 1000)

    expected = [math.degrees(t) for t in ring_two_theta(GEOMETRY["wavelength"])]
    step = pattern.radial[1] - pattern.radial[0]
    expected = [e for e in expected if pattern.radial[0] + 3 * step < e < pattern.radial[-1] - 3 * step]
    found = local_maxima_near(pattern.radial, pattern.intensity, expected, 3 * step)
    found_masked = local_maxima_near(masked.radial, masked.intensity, expected, 3 * step)
    print(f"{'ring':>4} {'expected 2th (deg)':>19} {'found':>10} {'found, masked':>14} {'bins off':>9}")
    for i, (e, f, m) in enumerate(zip(expected, found, found_masked)):
        print(f"{i + 1:>4} {e:>19.4f} {f:>10.4f} {m:>14.4f} {abs(f - e) / step:>9.2f}")
    print(pattern, cake, sep="\n")

    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(12, 4.5))
    ax1.plot(pattern.radial, pattern.intensity, lw=0.8, label="no mask")
    ax1.plot(masked.radial, masked.intensity, lw=0.8, ls="--", label="strip masked")
    for e in expected:
        ax1.axvline(e, color="grey", lw=0.4)
    ax1.set_xlabel("2θ (°)")
    ax1.set_ylabel("intensity")
    ax1.legend()
    cake_img = np.asarray(cake.intensity).reshape(cake.n_azimuthal, cake.n_radial)
    ax2.imshow(cake_img, aspect="auto", origin="lower",
               extent=(pattern.radial[0], pattern.radial[-1], -180, 180))
    ax2.set_xlabel("2θ (°, approximate axis)")
    ax2.set_ylabel("χ (°)")
    fig.tight_layout()
    png = os.path.join(out_dir, "ceo2.png")
    fig.savefig(png, dpi=100)
    print("wrote", tiff_path, poni_path, png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "out")
