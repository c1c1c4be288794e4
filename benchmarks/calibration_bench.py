"""Calibration benchmark: auto-calibration on synthetic calibrant images, and
our RANSAC ellipse detection against scikit-image's.

    python benchmarks/calibration_bench.py [--quick] [--real DIR]

For each synthetic case (a CeO2 image of 2048 × 2048 pixels of 75 µm from a
known geometry, with or without Poisson noise, a beam-stop mask), peaks are
picked with `find_peaks_image` and `auto_calibrate` runs with every method.
The table gives success, time and the errors of the recovered geometry
against the truth: distance (relative), PONI (pixels), rotations (degrees).
The RANSAC table compares `ransac_ellipses` with scikit-image's `ransac` +
`EllipseModel` on the same peak sets. With a real frame (the README of
benchmarks explains), the whole chain also runs on it.

Needs the module (`pip install .`, or PYTHONPATH pointing at a build), numpy,
tifffile and scikit-image.
"""
import argparse
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import end_to_end as synth  # noqa: E402  (the synthetic calibrant image generator)

import velquist  # noqa: E402

PIXEL = 75e-6
SHAPE = (2048, 2048)
# 0.7 Å rather than 1 Å: on a 15 cm detector 0.4 m away, 1 Å leaves at most
# arcs of two rings, and identification needs three.
WAVELENGTH = 0.7e-10
METHODS = ["radial", "ransac", "grid", "auto"]
# Targets for the near-perpendicular cases.
TARGET_DIST_REL = 1e-3
TARGET_PONI_PX = 0.5
TARGET_ROT_DEG = 0.05


def geometry(distance, tilt_deg, poni_px):
    return {"pixel1": PIXEL, "pixel2": PIXEL, "distance": distance,
            "poni1": poni_px[0] * PIXEL, "poni2": poni_px[1] * PIXEL,
            "rot1": math.radians(tilt_deg), "rot2": math.radians(tilt_deg), "rot3": 0.0,
            "wavelength": WAVELENGTH}


CENTRE = (1030.0, 1010.0)
OFF = (620.0, 1430.0)
FAR_OFF = (200.0, 150.0)  # near a corner: arcs of five rings at 0.4 m
# (name, distance m, tilt deg (rot1 = rot2), PONI pixel, noisy)
CASES = [
    ("d0.1 t0 centre", 0.1, 0.0, CENTRE, False),
    ("d0.1 t0 centre noisy", 0.1, 0.0, CENTRE, True),
    ("d0.2 t0 centre", 0.2, 0.0, CENTRE, False),
    ("d0.2 t0 centre noisy", 0.2, 0.0, CENTRE, True),
    ("d0.2 t0 off", 0.2, 0.0, OFF, False),
    ("d0.2 t0 off noisy", 0.2, 0.0, OFF, True),
    ("d0.4 t0 far-off", 0.4, 0.0, FAR_OFF, False),
    ("d0.4 t0 far-off noisy", 0.4, 0.0, FAR_OFF, True),
    ("d0.2 t2 centre noisy", 0.2, 2.0, CENTRE, True),
    ("d0.2 t5 centre noisy", 0.2, 5.0, CENTRE, True),
    ("d0.1 t2 off noisy", 0.1, 2.0, OFF, True),
    ("d0.3 t5 off noisy", 0.3, 5.0, OFF, True),
]
QUICK = [0, 3, 5, 9]
# The RANSAC comparison: scikit-image's EllipseModel measures each point's
# distance by an iterative solve, about 0.4 s per sample on 5000 points, so
# both detectors get the same smaller budget: every k-th peak up to
# RANSAC_PEAKS, RANSAC_TRIALS samples per ellipse search (our default is 2000).
RANSAC_CASES = [3, 9, 11]
RANSAC_PEAKS = 600
RANSAC_TRIALS = 500


def ceo2(a=synth.CEO2_A):
    d = [a / math.sqrt(h * h + k * k + l * l) for h, k, l in synth.fcc_reflections(8)]
    return velquist.Calibrant.from_d_spacings("CeO2", d)


def beam_centre_px(g):
    """Where the direct beam hits the detector (pixel coordinates, centres at integers)."""
    c1, s1 = math.cos(g["rot1"]), math.sin(g["rot1"])
    c2, s2 = math.cos(g["rot2"]), math.sin(g["rot2"])
    # Direct beam: t1 = t2 = 0 with rot3 = 0 gives these detector offsets.
    d2 = -g["distance"] * s1 / c1
    d1 = (g["distance"] * c1 * s2 - d2 * s1 * s2) / c2
    return (d1 + g["poni1"]) / PIXEL - 0.5, (d2 + g["poni2"]) / PIXEL - 0.5


def make_image(g, noisy, seed):
    image = synth.synthetic_calibrant_image(g, SHAPE, width_rad=1.5 * PIXEL / g["distance"],
                                            peak=1000.0, background=10.0)
    if noisy:
        image = np.random.default_rng(seed).poisson(image).astype(np.float64)
    # Beam stop: a disc round the direct beam and its arm to the first row.
    b1, b2 = beam_centre_px(g)
    rows, cols = np.ogrid[:SHAPE[0], :SHAPE[1]]
    stop = (rows - b1) ** 2 + (cols - b2) ** 2 < 40.0 ** 2
    stop |= (np.abs(cols - b2) < 10) & (rows < b1)
    image[stop] = 0.0
    return image


def errors(got, want):
    return (got["distance"] / want["distance"] - 1.0,
            max(abs(got["poni1"] - want["poni1"]) / PIXEL, abs(got["poni2"] - want["poni2"]) / PIXEL),
            max(abs(math.degrees(got["rot1"] - want["rot1"])), abs(math.degrees(got["rot2"] - want["rot2"]))))


def on_target(err):
    return abs(err[0]) <= TARGET_DIST_REL and err[1] <= TARGET_PONI_PX and err[2] <= TARGET_ROT_DEG


# ---- true ellipses and the RANSAC comparison ----

def two_theta(g, d1, d2):
    tth, _ = synth.two_theta_chi_at(g, d1 + 0.5, d2 + 0.5)
    return tth


def true_ellipses(g, calibrant, n_rings=12):
    """(centre d1, centre d2, a, b) of each ring's exact conic, from dense exact points."""
    c1, c2 = g["poni1"] / PIXEL - 0.5, g["poni2"] / PIXEL - 0.5
    phi = np.linspace(0, 2 * np.pi, 720, endpoint=False)
    out = []
    for target in calibrant.two_theta_rad(g["wavelength"])[:n_rings]:
        if target is None or target > 1.2:
            continue
        lo, hi = np.zeros_like(phi), np.full_like(phi, 20000.0)
        for _ in range(70):
            mid = 0.5 * (lo + hi)
            below = two_theta(g, c1 + mid * np.cos(phi), c2 + mid * np.sin(phi)) < target
            lo, hi = np.where(below, mid, lo), np.where(below, hi, mid)
        out.append(conic_ellipse(c1 + lo * np.cos(phi), c2 + lo * np.sin(phi)))
    return out


def conic_ellipse(x, y):
    """Centre and semi-axes of the least-squares conic through (x, y)."""
    x0, y0 = x.mean(), y.mean()
    u, v = x - x0, y - y0
    A = np.column_stack([u * u, u * v, v * v, u, v])
    a, b, c, d, e = np.linalg.lstsq(A, np.ones_like(u), rcond=None)[0]
    det = 4 * a * c - b * b
    xc, yc = (b * e - 2 * c * d) / det, (b * d - 2 * a * e) / det
    q0 = a * xc * xc + b * xc * yc + c * yc * yc + d * xc + e * yc - 1.0
    lam = np.linalg.eigvalsh(np.array([[a, b / 2], [b / 2, c]]))
    axes = np.sqrt(-q0 / lam)
    return xc + x0, yc + y0, axes.max(), axes.min()


def skimage_ellipses(points, seed):
    """Repeated scikit-image RANSAC with the settings given to ours."""
    from skimage.measure import EllipseModel, ransac
    remaining = np.asarray(points, dtype=np.float64)
    found = []
    rng = np.random.default_rng(seed)
    while len(found) < 12 and len(remaining) >= 10:
        model, inliers = ransac(remaining, EllipseModel, min_samples=5, residual_threshold=1.5,
                                max_trials=RANSAC_TRIALS, rng=rng)
        if model is None or inliers is None or inliers.sum() < 10:
            break
        if hasattr(model, "axis_lengths"):
            (xc, yc), (a, b) = model.center, model.axis_lengths
        else:  # scikit-image before 0.26
            xc, yc, a, b, _ = model.params
        a, b = max(a, b), min(a, b)
        if a / max(b, 1e-12) > 1.2:
            break
        found.append((xc, yc, a, b))
        remaining = remaining[~inliers]
    return found


def ellipse_errors(found, truth):
    """"matched/found", mean centre error and mean axis error (pixels) of the matched ones."""
    centre, axis, matched = [], [], 0
    for xc, yc, a, b in found:
        best = min(truth, key=lambda t: abs(t[2] - a), default=None)
        if best is None or abs(best[2] - a) > 0.02 * best[2] or math.hypot(xc - best[0], yc - best[1]) > 20:
            continue
        matched += 1
        centre.append(math.hypot(xc - best[0], yc - best[1]))
        axis.append(max(abs(a - best[2]), abs(b - best[3])))
    count = f"{matched}/{len(found)}"
    if not matched:
        return count, float("nan"), float("nan")
    return count, float(np.mean(centre)), float(np.mean(axis))


def timed(f, *args, **kw):
    t = time.perf_counter()
    out = f(*args, **kw)
    return out, time.perf_counter() - t


# ---- runs ----

def run_synthetic(cases, compare_ransac):
    calibrant = ceo2()
    print(f"{'case':<24} {'peaks':>6} {'method':<7} {'ok':<4} {'time s':>7} {'dist rel':>9} "
          f"{'PONI px':>8} {'rot deg':>8} target")
    ransac_rows = []
    misses = []
    for idx in cases:
        name, distance, tilt, poni_px, noisy = CASES[idx]
        g = geometry(distance, tilt, poni_px)
        image = make_image(g, noisy, seed=idx)
        peaks = velquist.find_peaks_image(image, max_peaks=100000)
        for method in METHODS:
            try:
                res, dt = timed(velquist.auto_calibrate, peaks, calibrant, WAVELENGTH, PIXEL, PIXEL, method=method)
            except ValueError as err:
                print(f"{name:<24} {len(peaks):>6} {method:<7} {'no':<4} {'':>7}  {err}")
                if tilt == 0.0:
                    misses.append((name, method))
                continue
            err = errors(res.poni, g)
            hit = on_target(err)
            if tilt == 0.0 and not hit:
                misses.append((name, method))
            print(f"{name:<24} {len(peaks):>6} {method:<7} {'yes':<4} {dt:>7.2f} {err[0]:>9.1e} "
                  f"{err[1]:>8.3f} {err[2]:>8.4f} {'met' if hit else 'missed'}")
        if compare_ransac and idx in RANSAC_CASES:
            truth = true_ellipses(g, calibrant)
            subset = peaks[::-(-len(peaks) // RANSAC_PEAKS)]
            ours, t_ours = timed(velquist.ransac_ellipses, subset, max_iterations=RANSAC_TRIALS,
                                 max_axis_ratio=1.2)
            ours = [(e.center[0], e.center[1], e.semi_major, e.semi_minor) for e in ours.ellipses]
            theirs, t_theirs = timed(skimage_ellipses, subset, seed=idx)
            ransac_rows.append((name, len(subset), ellipse_errors(ours, truth), t_ours,
                                ellipse_errors(theirs, truth), t_theirs))
    if ransac_rows:
        print()
        print(f"{'case':<24} {'peaks':>6} | {'velquist: matched':>17} {'centre px':>9} {'axis px':>8} {'time ms':>7} | "
              f"{'scikit-image: matched':>21} {'centre px':>9} {'axis px':>8} {'time s':>7} | speed-up")
        for name, n, (m1, c1, a1), t1, (m2, c2, a2), t2 in ransac_rows:
            print(f"{name:<24} {n:>6} | {m1:>17} {c1:>9.3f} {a1:>8.3f} {1e3 * t1:>7.2f} | "
                  f"{m2:>21} {c2:>9.3f} {a2:>8.3f} {t2:>7.2f} | {t2 / t1:>7.0f}x")
    if misses:
        print("\nnear-perpendicular targets missed:", ", ".join(f"{n} [{m}]" for n, m in misses))


def read_poni(path):
    keys = {"PixelSize1": "pixel1", "PixelSize2": "pixel2", "Distance": "distance", "Poni1": "poni1",
            "Poni2": "poni2", "Rot1": "rot1", "Rot2": "rot2", "Rot3": "rot3", "Wavelength": "wavelength"}
    out = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key.strip() in keys:
                out[keys[key.strip()]] = float(value)
    return out


def run_real(folder):
    import tifffile
    tif = [f for f in os.listdir(folder) if f.lower().endswith((".tif", ".tiff"))][0]
    poni = [f for f in os.listdir(folder) if f.endswith(".poni")][0]
    ref = read_poni(os.path.join(folder, poni))
    # The PONI describes the rows bottom-up (the order frames load in).
    image = tifffile.imread(os.path.join(folder, tif))[::-1].astype(np.float64)
    image[image < 0] = 0.0  # module gaps and bad pixels
    image = np.ascontiguousarray(image)
    peaks, t_peaks = timed(velquist.find_peaks_image, image, max_peaks=100000)
    calibrant = ceo2(5.4117)
    print(f"\nreal frame {tif}: {image.shape[0]} x {image.shape[1]}, {len(peaks)} peaks "
          f"({t_peaks:.2f} s); against the reference PONI:")
    print(f"{'method':<7} {'ok':<4} {'time s':>7} {'rms rad':>9} {'dist rel':>9} {'PONI px':>8} {'rot deg':>8}")
    for method in METHODS:
        try:
            res, dt = timed(velquist.auto_calibrate, peaks, calibrant, ref["wavelength"], ref["pixel1"],
                            ref["pixel2"], method=method)
        except ValueError as err:
            print(f"{method:<7} {'no':<4} {err}")
            continue
        got = res.poni
        dist = got["distance"] / ref["distance"] - 1.0
        poni_px = max(abs(got["poni1"] - ref["poni1"]) / ref["pixel1"], abs(got["poni2"] - ref["poni2"]) / ref["pixel2"])
        rot = max(abs(math.degrees(got["rot1"] - ref["rot1"])), abs(math.degrees(got["rot2"] - ref["rot2"])))
        print(f"{method:<7} {'yes':<4} {dt:>7.2f} {res.rms_rad:>9.2e} {dist:>9.1e} {poni_px:>8.3f} {rot:>8.4f}")
    try:
        from velquist_tools.calibration import calibrate
    except ImportError:
        return
    # The one-call entry from the file itself (it masks the gaps, reads and
    # flips the frame), with the workflow layer's CeO2 table.
    rep, dt = timed(calibrate, os.path.join(folder, tif), "CeO2", ref["wavelength"], (ref["pixel1"], ref["pixel2"]))
    got = rep.poni
    dist = got["distance"] / ref["distance"] - 1.0
    poni_px = max(abs(got["poni1"] - ref["poni1"]) / ref["pixel1"], abs(got["poni2"] - ref["poni2"]) / ref["pixel2"])
    rot = max(abs(math.degrees(got["rot1"] - ref["rot1"])), abs(math.degrees(got["rot2"] - ref["rot2"])))
    worst = max(abs(r.mean_deg) for r in rep.rings)
    print(f"{'one-call':<7} {'yes' if rep.confident else 'low':<4} {dt:>7.2f} {rep.rms_rad:>9.2e} {dist:>9.1e} "
          f"{poni_px:>8.3f} {rot:>8.4f}  {len(rep.rings)} rings, worst ring mean offset {worst:.4f} deg")


# ---- the synthetic family: a Pilatus-like 1-Mpx and an Eiger-like 4-Mpx detector ----
#
# Pilatus-like: 1043 × 981 pixels of 172 µm in 5 × 2 modules of 195 × 487
# with 17-pixel and 7-pixel gaps. Eiger-like: 2167 × 2070 pixels of 75 µm in
# 4 × 2 modules of 514 × 1030 with 37-pixel and 10-pixel gaps. Gaps hold −1,
# as the detectors write them; Poisson noise, ring intensities varying round
# the ring, optionally hot pixels. Each case runs with several noise seeds.
# Targets: within 0.5 px of PONI and 0.1 % of distance; anything else must
# raise or be flagged, never a confident wrong answer.


class Detector:
    def __init__(self, name, pixel, shape, module, gap):
        self.name, self.pixel, self.shape, self.module, self.gap = name, pixel, shape, module, gap

    def gaps(self):
        """True on the gap rows and columns of the module grid."""
        rows, cols = np.ogrid[:self.shape[0], :self.shape[1]]
        return (((rows % (self.module[0] + self.gap[0])) >= self.module[0])
                | ((cols % (self.module[1] + self.gap[1])) >= self.module[1]))


PILATUS = Detector("pilatus", 172e-6, (1043, 981), (195, 487), (17, 7))
EIGER = Detector("eiger", 75e-6, (2167, 2070), (514, 1030), (37, 10))
DETECTORS = {d.name: d for d in (PILATUS, EIGER)}
FAM_PIXEL = PILATUS.pixel
FAM_SHAPE = PILATUS.shape
FAM_CENTRE = (521.0, 490.0)
FAM_EDGE = (25.0, 470.0)
FAM_OFF = (-150.0, 480.0)
FAM_CORNER = (-110.0, -130.0)
EIG_CENTRE = (1083.0, 1035.0)
EIG_EDGE = (40.0, 1000.0)
EIG_OFF = (-300.0, 1000.0)
EIG_CORNER = (-250.0, -280.0)
# (name, distance m, rot1 deg, rot2 deg, PONI px, wavelength Å, hot pixels, detector)
FAMILY = [
    ("d0.08 centre t0", 0.08, 0.0, 0.0, FAM_CENTRE, 0.4066, False, PILATUS),
    ("d0.1 centre t5", 0.10, 5.0, -3.0, FAM_CENTRE, 0.4066, False, PILATUS),
    ("d0.15 edge t10", 0.15, 10.0, 0.0, FAM_EDGE, 0.4066, False, PILATUS),
    ("d0.2 offdet t10", 0.20, 0.0, 10.0, FAM_OFF, 0.4066, False, PILATUS),
    ("d0.3 corner t7", 0.30, 7.0, 7.0, FAM_CORNER, 0.4066, False, PILATUS),
    ("d0.5 edge t2 hot", 0.50, 2.0, -2.0, FAM_EDGE, 0.4066, True, PILATUS),
    ("d0.5 corner t10", 0.50, 10.0, -5.0, FAM_CORNER, 0.4066, False, PILATUS),
    ("d1.0 corner t0", 1.00, 0.0, 0.0, FAM_CORNER, 0.3, False, PILATUS),
    ("d1.0 offdet t3 hot", 1.00, 3.0, 3.0, FAM_OFF, 0.3, True, PILATUS),
    ("d0.25 centre t3 hot", 0.25, 3.0, 3.0, FAM_CENTRE, 0.4066, True, PILATUS),
    ("E d0.1 centre t0", 0.10, 0.0, 0.0, EIG_CENTRE, 0.4066, False, EIGER),
    ("E d0.15 edge t10", 0.15, 10.0, 0.0, EIG_EDGE, 0.4066, False, EIGER),
    ("E d0.2 offdet t10", 0.20, 0.0, -10.0, EIG_OFF, 0.4066, False, EIGER),
    ("E d0.3 corner t10 hot", 0.30, 10.0, -5.0, EIG_CORNER, 0.4066, True, EIGER),
    ("E d0.5 edge t5", 0.50, 5.0, -3.0, EIG_EDGE, 0.4066, False, EIGER),
    ("E d1.0 offdet t3 hot", 1.00, 3.0, 3.0, EIG_OFF, 0.3, True, EIGER),
]
FAM_SEEDS = (0, 1, 2)
FAM_DIST_REL = 1e-3
FAM_PONI_PX = 0.5


def tools_module(name):
    """A module of the workflow layer, from the installed package or else
    from the source tree."""
    import importlib
    try:
        return importlib.import_module(f"velquist_tools.{name}")
    except ImportError:
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
        return importlib.import_module(f"velquist_tools.{name}")


# The frames show every CeO2 ring up to 2θ = 90° at the family's shortest
# wavelength (0.3 Å), whatever list a calibration is then given.
FAM_IMAGE_D_MIN = 0.2


def family_calibrant(d_min=None):
    get = tools_module("calibrants").get_calibrant
    return get("CeO2") if d_min is None else get("CeO2", d_min=d_min)


def family_image(case, seed, calibrant):
    name, distance, r1, r2, poni_px, wl, hot, det = case
    pixel = det.pixel
    g = {"pixel1": pixel, "pixel2": pixel, "distance": distance,
         "poni1": (poni_px[0] + 0.5) * pixel, "poni2": (poni_px[1] + 0.5) * pixel,
         "rot1": math.radians(r1), "rot2": math.radians(r2), "rot3": 0.0, "wavelength": wl * 1e-10}
    rng = np.random.default_rng(1000 + seed)
    tth, chi = synth.pixel_two_theta(g, det.shape)
    lo, hi = float(tth.min()), float(tth.max())
    # The same beam and powder on either detector: the ring is as wide in
    # metres, and a pixel counts in proportion to its area.
    width = 0.8 * FAM_PIXEL / distance
    counts = (pixel / FAM_PIXEL) ** 2
    image = counts * (15.0 + 10.0 * np.cos(tth * 3.0))
    # Each ring is drawn on the pixels within 12 widths of it only: farther
    # out it would add less than half the last bit of the background, so
    # the frame is the same as drawn everywhere, in a fraction of the time.
    flat_tth, flat_chi, flat = tth.ravel(), chi.ravel(), image.ravel()
    order = np.argsort(flat_tth, kind="stable")
    sorted_tth = flat_tth[order]
    for i, ring in enumerate(calibrant.two_theta_rad(g["wavelength"])):
        if ring is None or ring < lo - 5 * width or ring > hi + 5 * width:
            continue
        strength = counts * 400.0 / (1.0 + 0.15 * i) * rng.uniform(0.5, 1.5)
        phase = rng.uniform(0, 2 * np.pi)
        near = order[np.searchsorted(sorted_tth, ring - 12 * width):np.searchsorted(sorted_tth, ring + 12 * width)]
        texture = 1.0 + 0.3 * np.cos(3.0 * flat_chi[near] + phase)
        flat[near] = flat[near] + strength * texture * np.exp(-0.5 * ((flat_tth[near] - ring) / width) ** 2)
    image = rng.poisson(image).astype(np.float64)
    image[det.gaps()] = -1.0
    if hot:
        # 25 on the 1-Mpx frame, as many per pixel on a larger one.
        n = round(25 * image.size / (FAM_SHAPE[0] * FAM_SHAPE[1]))
        idx = rng.integers(0, image.size, n)
        image.flat[idx[:4 * n // 5]] = 65535.0
        image.flat[idx[4 * n // 5:]] = 1e7
    return g, image


def family_errors(got, want):
    return (got["distance"] / want["distance"] - 1.0,
            max(abs(got["poni1"] - want["poni1"]), abs(got["poni2"] - want["poni2"])) / want["pixel1"],
            max(abs(math.degrees(got["rot1"] - want["rot1"])), abs(math.degrees(got["rot2"] - want["rot2"]))))


def run_family(methods, seeds, cases=None):
    calibrant = family_calibrant()
    drawn = family_calibrant(FAM_IMAGE_D_MIN)
    one_call = None
    if "calibrate" in methods:
        from velquist_tools.calibration import calibrate as one_call
    chosen = FAMILY if cases is None else [FAMILY[i] for i in cases]
    print("\nsynthetic family: " + ", ".join(
        f"{d.name} {d.shape[0]} x {d.shape[1]} px of {d.pixel * 1e6:.0f} um"
        for d in DETECTORS.values() if any(c[7] is d for c in chosen)) + "; module gaps, Poisson noise")
    # CPU seconds beside the wall time: on a shared, loaded machine the wall
    # time says little, and the CPU time bounds an unloaded run's wall time
    # (it sums the pool threads, so it errs high).
    print(f"{'case':<22} {'seed':>4} {'method':<9} {'outcome':<8} {'time s':>7} {'cpu s':>6} {'dist rel':>9} "
          f"{'PONI px':>9} {'rot deg':>8}  note")
    tally = {m: {"ok": 0, "raised": 0, "flagged": 0, "WRONG": 0} for m in methods}
    times = {m: [] for m in methods}
    cpu = {m: [] for m in methods}
    per_mpx = {m: [] for m in methods}
    kinds = {}  # (case, method) -> outcome counts
    for case in chosen:
        pixel = case[7].pixel
        mpx = case[7].shape[0] * case[7].shape[1] / 1e6
        for seed in seeds:
            g, image = family_image(case, seed, drawn)
            clean = np.ascontiguousarray(np.where(image < 0, 0.0, image))
            peaks = None
            for method in methods:
                note, confident = "", True
                t0, c0 = time.perf_counter(), time.process_time()
                try:
                    if method == "calibrate":
                        # By name, as a user calls it: the list then reaches the frame's largest 2θ.
                        rep = one_call(image, "CeO2", g["wavelength"], pixel, row_order="as-stored")
                        got, confident = rep.poni, rep.confident
                        note = f"share {rep.share_explained:.3f} rings {len(rep.rings)}"
                    else:
                        if peaks is None:
                            peaks = velquist.find_peaks_image(clean)
                        res = velquist.auto_calibrate(peaks, calibrant, g["wavelength"], pixel, pixel,
                                                      method=method)
                        got = res.poni
                        share = getattr(res, "share_explained", None)
                        if share is not None:
                            note = f"share {share:.3f}"
                except ValueError as err:
                    dt, dc = time.perf_counter() - t0, time.process_time() - c0
                    times[method].append(dt)
                    cpu[method].append(dc)
                    per_mpx[method].append(dc / mpx)
                    tally[method]["raised"] += 1
                    kind = kinds.setdefault((case[0], method), {})
                    kind["raised"] = kind.get("raised", 0) + 1
                    print(f"{case[0]:<22} {seed:>4} {method:<9} {'raised':<8} {dt:>7.2f} {dc:>6.2f} {'':>9} {'':>9} "
                          f"{'':>8}  {str(err)[:60]}")
                    continue
                dt, dc = time.perf_counter() - t0, time.process_time() - c0
                times[method].append(dt)
                cpu[method].append(dc)
                per_mpx[method].append(dc / mpx)
                err = family_errors(got, g)
                good = abs(err[0]) <= FAM_DIST_REL and err[1] <= FAM_PONI_PX
                outcome = "ok" if good else ("flagged" if not confident else "WRONG")
                tally[method][outcome] += 1
                kind = kinds.setdefault((case[0], method), {})
                kind[outcome] = kind.get(outcome, 0) + 1
                print(f"{case[0]:<22} {seed:>4} {method:<9} {outcome:<8} {dt:>7.2f} {dc:>6.2f} {err[0]:>9.1e} "
                      f"{err[1]:>9.3f} {err[2]:>8.4f}  {note}")
    print(f"\n{'case':<22} " + " ".join(f"{m:<26}" for m in methods))
    for case in chosen:
        cells = []
        for m in methods:
            kind = kinds.get((case[0], m), {})
            cells.append(" ".join(f"{k} {kind[k]}" for k in ("ok", "raised", "flagged", "WRONG") if k in kind))
        print(f"{case[0]:<22} " + " ".join(f"{c:<26}" for c in cells))
    print(f"\n{'method':<9} {'ok':>4} {'raised':>7} {'flagged':>8} {'WRONG':>6} {'median s':>9} {'max s':>7} "
          f"{'median cpu s':>13} {'max cpu s':>10} {'max cpu s/Mpx':>14}")
    for m in methods:
        t = tally[m]
        print(f"{m:<9} {t['ok']:>4} {t['raised']:>7} {t['flagged']:>8} {t['WRONG']:>6} "
              f"{float(np.median(times[m])):>9.2f} {max(times[m]):>7.2f} "
              f"{float(np.median(cpu[m])):>13.2f} {max(cpu[m]):>10.2f} {max(per_mpx[m]):>14.2f}")


def run_refine():
    """`velquist.refine` alone: control points on the rings of a tilted family
    geometry, started 1 % off in distance and 2 px off in PONI; time per call
    and per point and evaluation (each attempt evaluates the residuals once
    per free parameter and once for its trial)."""
    calibrant = family_calibrant()
    g = {"pixel1": FAM_PIXEL, "pixel2": FAM_PIXEL, "distance": 0.2, "poni1": 0.09, "poni2": 0.085,
         "rot1": 0.05, "rot2": -0.03, "rot3": 0.0, "wavelength": 0.4066e-10}
    angles = np.array([a if a is not None else np.nan for a in calibrant.two_theta_rad(g["wavelength"])])
    rng = np.random.default_rng(0)
    print("\nrefine: points on the rings, start 1 % / 2 px off, Huber loss, 6 free parameters")
    print(f"{'points':>7} {'calls':>6} {'n_iter':>6} {'ms/call':>8} {'ns/point/eval':>14}")
    for n in (100, 300, 1000, 4000):
        d1 = rng.uniform(0, FAM_SHAPE[0], 40 * n)
        d2 = rng.uniform(0, FAM_SHAPE[1], 40 * n)
        tth = two_theta_at(g, d1, d2)
        k = np.nanargmin(np.abs(tth[:, None] - angles[None, :]), axis=1)
        on = np.abs(tth - angles[k]) < 2e-4
        pts = velquist.CalibrationPoints()
        pts.extend(d1[on][:n].tolist(), d2[on][:n].tolist(), k[on][:n].tolist())
        start = dict(g, distance=g["distance"] * 1.01, poni1=g["poni1"] + 2 * FAM_PIXEL)
        calls = max(3, 30000 // n)
        t0 = time.perf_counter()
        for _ in range(calls):
            r = velquist.refine(start, pts, calibrant, loss={"type": "huber", "c": 1e-3}, max_iter=30)
        dt = (time.perf_counter() - t0) / calls
        print(f"{n:>7} {calls:>6} {r.n_iter:>6} {dt * 1e3:>8.3f} {dt / (r.n_iter * 7 * n) * 1e9:>14.1f}")


def two_theta_at(g, d1, d2):
    """2θ of control points (pixel centres at integer coordinates)."""
    from velquist_tools import _core
    return _core.positions_at(g, np.asarray(d1, float) + 0.5, np.asarray(d2, float) + 0.5)[0]


def family_cases(selection, detector):
    """Indices of the family cases chosen by index or by part of their name."""
    chosen = range(len(FAMILY))
    if selection:
        keys = [k.strip() for k in selection.split(",")]
        chosen = [i for i, c in enumerate(FAMILY)
                  if any(k == str(i) or (not k.isdigit() and k in c[0]) for k in keys)]
    return [i for i in chosen if detector == "all" or FAMILY[i][7].name == detector]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="four cases only (one RANSAC comparison)")
    parser.add_argument("--no-skimage", action="store_true", help="skip the scikit-image comparison")
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--real", default=os.path.join(here, "..", "..", "shared", "data", "real", "ceo2_pilatus1m"),
                        help="folder with a real CeO2 frame (.tif) and its reference .poni")
    parser.add_argument("--family", action="store_true",
                        help="only the synthetic family (every case and seed unless chosen below)")
    parser.add_argument("--cases", default=None,
                        help="family cases: comma-separated indices or parts of their names (e.g. 'corner,E d0.1')")
    parser.add_argument("--detector", choices=["all", *DETECTORS], default="all",
                        help="family cases of one detector only")
    parser.add_argument("--seeds", default=",".join(map(str, FAM_SEEDS)), help="family noise seeds")
    parser.add_argument("--no-real", action="store_true", help="skip the real frame")
    parser.add_argument("--methods", default="radial,ransac,grid,auto,calibrate",
                        help="comma-separated auto_calibrate methods, and 'calibrate' for the one-call entry")
    parser.add_argument("--refine", action="store_true", help="only the cost of velquist.refine per call and point")
    args = parser.parse_args()
    print(f"pool threads: {velquist.pool_num_threads()}")
    if args.refine:
        run_refine()
        return
    methods = args.methods.split(",")
    if args.family:
        run_family(methods, [int(s) for s in args.seeds.split(",")], family_cases(args.cases, args.detector))
        if os.path.isdir(args.real) and not args.no_real:
            run_real(args.real)
        return
    run_synthetic(QUICK if args.quick else range(len(CASES)), not args.no_skimage)
    if os.path.isdir(args.real) and not args.no_real:
        run_real(args.real)


if __name__ == "__main__":
    main()
