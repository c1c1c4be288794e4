"""One-call calibration: from a calibrant frame to a PONI file.

    from velquist_tools.calibration import calibrate, write_poni
    report = calibrate("ceo2.tif", "CeO2", wavelength_m=0.4066e-10, pixel_size_m=172e-6)
    print(report)                       # residual per ring, uncertainties, warnings
    write_poni("ceo2.poni", report.poni)
    report.save_png("ceo2-rings.png")   # the frame with the fitted rings

No geometry hint is needed. The steps: negative, non-finite and hot pixels
are masked; peaks standing clear of the Poisson noise of their local
background are picked over the whole frame (masked pixels missing); the
engine's auto-calibration (the pipeline of `velquist.auto_calibrate`)
finds a geometry that explains them (when neither does, the
peaks are grouped into ring arcs along the frame's bright ridges and the
geometry is grown from those); then control points are taken along every ring the
geometry predicts on the frame (per ring and azimuthal sector, the
intensity centroid of the ring's core above the background of the band's
flanks; sectors touching masked pixels or the frame's edge skipped) and the
geometry is refined on all of them.

Row order: the layer's one rule (see `velquist_tools.frames`). A frame, given
as a path or as an array, and a mask, as a file or as an array, are taken top
row first, as detector files store them, and put in ``row_order``:
"flipped" (default: first stored row last, as velquist loads TIFF files, so
that the PONI matches ``velquist.Integrator`` on the same file and
`FrameIntegrator` on the same array) or "as-stored". A `Frame` from
`velquist_tools.frames` is already in the layer's order and is taken as it
is. The report tells which row order the frame's rings fit with the found
geometry, and `write_poni` records the order in the PONI file.
"""
import math
import os

import numpy as np

import velquist

from . import _core
from .calibrants import get_calibrant
from .detectors import pixel_size_m as detector_pixel_size_m
from .frames import Frame, check_row_order, load_mask, read_frame, to_frame
from .poni import write_poni as _write_poni
from .rowfit import row_order_fit

__all__ = ["CalibrationReport", "RingReport", "calibrate", "write_poni"]

_HC_KEV_ANGSTROM = 12.398419843320026
PARAM_NAMES = ("distance", "poni1", "poni2", "rot1", "rot2", "rot3", "wavelength")
# A correlation beyond this means the frame hardly separates the two
# parameters (typically a tilt and the PONI at long distance); it is worth a
# warning only when it leaves the PONI beyond its tolerance.
NEAR_DEGENERATE = 0.99
# Peak picking threshold in standard deviations of the Poisson noise of the
# local background: above the noise, below faint outer rings.
PEAK_THRESHOLD = 5.0
MAX_PEAKS = 4000
# Half-width (pixels, radially) of the band in which a ring's position is
# measured, and the azimuthal length (pixels) of one measuring sector.
BAND_PX = 4.0
SECTOR_PX = 4.0
# Radial half-width (pixels) of a ring's core, weighed for its position;
# the rest of the band gives the background.
CORE_PX = 2.5
# The ring positions are measured a second time, from the geometry refined
# on the first, only when that refinement moved a ring by this many pixels.
REMEASURE_PX = 0.1
# Sectors per ring at most: enough points for the fit, few enough to keep it
# quick (and below 2**15: sector numbers are sorted as 16-bit integers).
MAX_SECTORS = 4096
# Below this share of peaks explained, rings used or above this residual
# (pixels) a calibration is reported as low confidence; so is one whose PONI
# or distance the ring positions do not pin down to the engine's tolerance
# (`_core.PONI_TOLERANCE_PX`, `_core.DISTANCE_TOLERANCE_REL`).
CONFIDENT_SHARE = 0.8
CONFIDENT_RINGS = 3
CONFIDENT_RMS_PX = 1.0
# Rings listed before the geometry is known (2θ, radians): far enough for
# most frames, while the dense rings at larger angles, which a frame rarely
# shows, would let wrong geometries explain peaks by chance. Frames that
# reach further are tried again with every ring to 90°.
FIRST_TWO_THETA_RAD = math.radians(50.0)


def write_poni(path, poni, row_order=None):
    """Write a PONI dict (the nine keys of `velquist`'s dictionary form), or
    a `CalibrationReport`'s geometry, as a PONI file that `velquist.Integrator`
    reads back exactly, recording the row order the geometry refers to (a
    report's own order; "flipped" by default for a dict) and, for a report
    of low confidence, a comment line saying so and why."""
    report = poni
    if isinstance(poni, CalibrationReport):
        row_order = row_order or poni.row_order
        poni = poni.poni
    comments = ["Calibration by velquist_tools.calibrate"]
    if isinstance(report, CalibrationReport) and not report.confident:
        comments.append("LOW CONFIDENCE: " + ("; ".join(report.warnings) or "see the calibration report"))
    _write_poni(path, poni, row_order or "flipped", comments)


# ---- rings and control points ----

def _ring_angles(calibrant, wavelength):
    return [(k, a) for k, a in enumerate(calibrant.two_theta_rad(wavelength)) if a is not None and 0 < a < math.pi / 2]


def _largest_two_theta(poni, shape):
    """The largest 2θ on a frame of this shape: on its outline, since 2θ has
    no maximum inside a flat detector (its only extremum is the minimum
    where the direct beam meets the plane)."""
    rows, cols = shape
    r = np.arange(rows + 1, dtype=np.float64)
    c = np.arange(cols + 1, dtype=np.float64)
    f1 = np.concatenate([r, r, np.zeros(cols + 1), np.full(cols + 1, rows)])
    f2 = np.concatenate([np.zeros(rows + 1), np.full(rows + 1, cols), c, c])
    tth, _ = _core.positions_at(poni, f1, f2)
    return float(np.max(tth))


def _radial_rad(px, poni, tth):
    """`px` pixels measured radially, as an angle 2θ (the engine's radial tolerance)."""
    return _core.radial_tolerance(px, math.sqrt(poni["pixel1"] * poni["pixel2"]), poni["distance"], tth)


def _control_points(image, masked, poni, rings, tth_map, chi_map):
    """Sub-pixel ring positions: for every ring and azimuthal sector, the
    background-subtracted intensity centroid of the pixels within BAND_PX of
    the ring. Sectors touching masked pixels, too small or without a clear
    peak are skipped. Returns (d1, d2, ring index) arrays."""
    d1s, d2s, ks = [], [], []
    rows, cols = image.shape
    tth_map = np.broadcast_to(tth_map, image.shape).ravel()
    chi_map = np.broadcast_to(chi_map, image.shape).ravel()
    # The pixels in some ring's band, sorted once by 2θ; each band is then a
    # slice. The rings come in ascending 2θ and so do the bands' upper edges,
    # so a pixel lies in a band exactly when it lies below the upper edge of
    # the last band starting below it.
    halves = [float(_radial_rad(BAND_PX, poni, target)) for _, target in rings]
    lo = np.array([t - h for (_, t), h in zip(rings, halves)])
    hi = np.array([t + h for (_, t), h in zip(rings, halves)])
    last = np.searchsorted(lo, tth_map, side="right") - 1
    in_band = np.flatnonzero((last >= 0) & (tth_map <= hi[np.maximum(last, 0)]))
    # Pixels of equal 2θ may come in any order: they only change the order
    # of a sector's sums. (An unstable sort is several times quicker here.)
    by_tth = in_band[np.argsort(tth_map[in_band])]
    sorted_tth = tth_map[by_tth]
    for (k, target), half in zip(rings, halves):
        a, b = np.searchsorted(sorted_tth, [target - half, target + half])
        if b - a < 20:
            continue
        sel = by_tth[a:b]
        radius_px = poni["distance"] * math.tan(target) / math.sqrt(poni["pixel1"] * poni["pixel2"])
        n_sectors = int(np.clip(2 * math.pi * radius_px / SECTOR_PX, 36, MAX_SECTORS))
        sector = np.floor((chi_map[sel] + math.pi) / (2 * math.pi) * n_sectors).astype(np.int64) % n_sectors
        # Sector numbers fit 16 bits, which a stable sort orders by radix.
        order = np.argsort(sector.astype(np.int16), kind="stable")
        sel, sector = sel[order], sector[order]
        starts = np.flatnonzero(np.r_[True, sector[1:] != sector[:-1]])
        counts = np.diff(np.r_[starts, sector.size])
        values = image.flat[sel]
        r, c = np.divmod(sel, cols)
        # A sector reaching the frame's edge is cut across the ring as a
        # masked one is: only one flank would be weighed.
        bad = masked.flat[sel] | (r == 0) | (r == rows - 1) | (c == 0) | (c == cols - 1)
        values = np.where(bad, 0.0, values)
        n_bad = np.add.reduceat(bad.astype(np.int64), starts)
        # The sector's background is the mean of the band's flanks, and only
        # the core is weighed: background pixels far from the ring would add
        # noise with a long lever arm, and a floor taken as the sector's
        # minimum leaves them weight that pulls towards the band's centre.
        offset = np.abs(tth_map[sel] - target) * (BAND_PX / half)
        flank = (offset > CORE_PX) & ~bad
        n_flank = np.add.reduceat(flank.astype(np.int64), starts)
        bg = np.add.reduceat(np.where(flank, values, 0.0), starts) / np.maximum(n_flank, 1)
        vmax = np.maximum.reduceat(np.where(bad, -np.inf, values), starts)
        w = values - np.repeat(bg, counts)
        w = np.where(bad | (offset > CORE_PX), 0.0, np.maximum(w, 0.0))
        sw = np.add.reduceat(w, starts)
        s1 = np.add.reduceat(w * r, starts)
        s2 = np.add.reduceat(w * c, starts)
        # A ring is there when its top stands clear of the Poisson noise of
        # the sector's background.
        clear = (n_flank >= 2) & ((vmax - bg) > 5.0 * np.sqrt(np.maximum(bg, 1.0)))
        ok = (n_bad == 0) & (counts >= 6) & (sw > 0) & clear
        d1s.append(s1[ok] / sw[ok])
        d2s.append(s2[ok] / sw[ok])
        ks.append(np.full(int(ok.sum()), k, dtype=np.int64))
    if not d1s:
        return np.empty(0), np.empty(0), np.empty(0, dtype=np.int64)
    return np.concatenate(d1s), np.concatenate(d2s), np.concatenate(ks)


def _residuals(poni, d1, d2, ring_tth):
    tth, _ = _core.positions_at(poni, d1 + 0.5, d2 + 0.5)
    return tth - ring_tth


class RingReport:
    """One ring's share of the fit: calibrant ring index, expected 2θ (deg),
    number of control points, mean and rms 2θ residual (deg)."""

    __slots__ = ("ring", "tth_deg", "n_points", "mean_deg", "rms_deg")

    def __init__(self, ring, tth_deg, n_points, mean_deg, rms_deg):
        self.ring, self.tth_deg, self.n_points, self.mean_deg, self.rms_deg = ring, tth_deg, n_points, mean_deg, rms_deg

    def __repr__(self):
        return (f"RingReport(ring={self.ring}, tth_deg={self.tth_deg:.4f}, n_points={self.n_points}, "
                f"mean_deg={self.mean_deg:.2e}, rms_deg={self.rms_deg:.2e})")


class CalibrationReport:
    """Outcome of `calibrate`.

    Attributes: `poni` (PONI dict), `rings` (list of `RingReport`),
    `rms_rad` (all control points), `rms_px` (the same in radial pixels),
    `n_points`, `uncertainties` (dict name → standard deviation, metres or
    radians, the rings' systematic offsets included), `correlations` (dict
    (name_a, name_b) → coefficient), `beam_centre` and `beam_centre_sigma`
    ((d1, d2) in metres like poni1 and poni2: where the direct beam meets the
    detector, which the rings pin down even where PONI and tilt trade off),
    `hints` (what to try on a low-confidence result),
    `warnings` (list of str), `share_explained` (share of picked peaks on the
    rings of the automatic stage), `n_peaks`, `route` (auto-calibration route,
    or "arcs" for the arc fallback),
    `confident` (False when the result should not be trusted: see
    `warnings`), `calibrant` (name), `timings` (seconds per stage),
    `row_order` (the order the frame was read in, which the geometry refers
    to) and `row_order_fit` (a `velquist_tools.rowfit.RowOrderFit`: how well
    the frame's rings fit the geometry in each row order).
    """

    def __init__(self, **kw):
        self.__dict__.update(kw)

    def format(self):
        p = self.poni
        out = [f"Calibration with {self.calibrant}: {self.n_points} control points on {len(self.rings)} rings "
               f"(route {self.route}, {100 * self.share_explained:.1f} % of {self.n_peaks} peaks explained)",
               f"  distance   {p['distance']:.6f} m" + self._pm("distance", 1, "m"),
               f"  poni1      {p['poni1']:.6f} m" + self._pm("poni1", 1, "m"),
               f"  poni2      {p['poni2']:.6f} m" + self._pm("poni2", 1, "m"),
               f"  rot1       {math.degrees(p['rot1']):.5f} deg" + self._pm("rot1", 180 / math.pi, "deg"),
               f"  rot2       {math.degrees(p['rot2']):.5f} deg" + self._pm("rot2", 180 / math.pi, "deg"),
               f"  rot3       {math.degrees(p['rot3']):.5f} deg" + self._pm("rot3", 180 / math.pi, "deg"),
               f"  wavelength {p['wavelength']:.6e} m",
               self._beam_line(),
               f"  rms residual {math.degrees(self.rms_rad):.2e} deg ({self.rms_px:.3f} px)",
               "  ring   2theta deg   points   mean deg    rms deg"]
        for r in self.rings:
            out.append(f"  {r.ring:>4}   {r.tth_deg:>10.4f}   {r.n_points:>6}   {r.mean_deg:>+9.1e}   {r.rms_deg:>8.1e}")
        if self.correlations:
            (a, b), c = max(self.correlations.items(), key=lambda kv: abs(kv[1]))
            out.append(f"  strongest correlation: {a}-{b} {c:+.4f}")
        fit = getattr(self, "row_order_fit", None)
        if fit is not None:
            out.append(f"  row order: {fit}")
        for w in self.warnings:
            out.append(f"  WARNING: {w}")
        out.append("  confident" if self.confident else "  LOW CONFIDENCE")
        for h in getattr(self, "hints", ()):
            out.append(f"  try: {h}")
        return "\n".join(out)

    def _beam_line(self):
        b = getattr(self, "beam_centre", None)
        if b is None:
            return "  beam centre unknown"
        p1, p2 = self.poni["pixel1"], self.poni["pixel2"]
        s = getattr(self, "beam_centre_sigma", None)
        pm = "" if s is None else f" ± ({s[0] / p1:.3f}, {s[1] / p2:.3f})"
        # Pixel coordinates with centres at integers, as peaks are given.
        return (f"  beam centre (d1, d2) = ({b[0] / p1 - 0.5:.3f}, {b[1] / p2 - 0.5:.3f}){pm} px, "
                f"({b[0]:.6f}, {b[1]:.6f}) m")

    def _pm(self, name, factor, unit):
        s = self.uncertainties.get(name)
        return "" if s is None else f"  ± {s * factor:.2e} {unit}"

    __str__ = format

    def __repr__(self):
        return (f"CalibrationReport(distance={self.poni['distance']:.6f}, rms_px={self.rms_px:.3f}, "
                f"rings={len(self.rings)}, confident={self.confident})")

    def save_png(self, path, max_rings=None):
        """A quick-look picture: the frame (log scale, looking like the
        stored image: row 0 at the bottom for row order "flipped", at the top
        for "as-stored") with the fitted rings drawn over it."""
        from ._extras import require
        require("matplotlib").use("Agg", force=False)
        from matplotlib.figure import Figure
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        image = self._image
        fig = Figure(figsize=(8, 8 * image.shape[0] / max(image.shape[1], 1) + 0.5))
        FigureCanvasAgg(fig)
        ax = fig.add_subplot(1, 1, 1)
        shown = np.where(self._masked, np.nan, image)
        finite = shown[np.isfinite(shown)]
        vmax = float(np.percentile(finite, 99.9)) if finite.size else 1.0
        origin = "lower" if getattr(self, "row_order", "flipped") == "flipped" else "upper"
        ax.imshow(np.log1p(np.clip(shown, 0, vmax)), origin=origin, cmap="gray_r", interpolation="nearest")
        tth, _ = _core.pixel_positions(self.poni, image.shape)
        levels = sorted(math.radians(r.tth_deg) for r in self.rings)[:max_rings]
        if levels:
            ax.contour(tth, levels=levels, colors="red", linewidths=0.4, alpha=0.6, origin=origin)
        ax.set_title(f"{self.calibrant}: distance {self.poni['distance'] * 1e3:.2f} mm, "
                     f"{len(self.rings)} rings, rms {self.rms_px:.2f} px")
        ax.set_xlabel("column (d2)")
        ax.set_ylabel("row (d1)")
        fig.savefig(os.fspath(path), dpi=100)


def _hot_pixels(image, valid):
    """Isolated pixels far above every neighbour (a ring's brightest pixel
    has bright neighbours along the ring)."""
    work = np.where(valid, image, -np.inf)
    pad = np.pad(work, 1, mode="constant", constant_values=-np.inf)
    neigh = np.full(image.shape, -np.inf)
    rows, cols = image.shape
    for dr in (0, 1, 2):
        for dc in (0, 1, 2):
            if dr == 1 and dc == 1:
                continue
            np.maximum(neigh, pad[dr:dr + rows, dc:dc + cols], out=neigh)
    return valid & (image > 4.0 * np.maximum(neigh, 1.0) + 20.0)


def _pixel_sizes(pixel_size_m, detector):
    if pixel_size_m is None and detector is not None:
        pixel_size_m = detector_pixel_size_m(detector)
    if pixel_size_m is None:
        raise ValueError("give pixel_size_m (metres) or a detector name")
    if np.ndim(pixel_size_m) == 0:
        p1 = p2 = float(pixel_size_m)
    else:
        p1, p2 = (float(v) for v in pixel_size_m)
    if not (p1 > 0 and p2 > 0 and math.isfinite(p1) and math.isfinite(p2)):
        raise ValueError("pixel sizes must be positive and finite")
    return p1, p2


def _wavelength(wavelength_m, energy_kev):
    if wavelength_m is None and energy_kev is not None:
        wavelength_m = _HC_KEV_ANGSTROM / float(energy_kev) * 1e-10
    if wavelength_m is None:
        raise ValueError("give wavelength_m (metres) or energy_kev")
    wavelength_m = float(wavelength_m)
    if not (wavelength_m > 0 and math.isfinite(wavelength_m)):
        raise ValueError("wavelength must be positive and finite")
    return wavelength_m


class _Found:
    """The engine's auto-calibration outcome, as attributes."""

    def __init__(self, found):
        self.__dict__.update(found)


def _first_geometry(work, peaks, cal, wl, p1, p2, method, fixed):
    """The geometry the picked peaks give, before the rings are measured:
    the engine's first step of the one-call (`_core.first_geometry`). A
    named route runs as asked; "auto" runs the RANSAC route, the radial one
    unless RANSAC explains nearly every peak, and when both refuse groups
    the peaks of `work` (NaN where masked) into ring arcs and grows the
    geometry from those. The ring positions measured next pin the geometry
    down better than the peaks do: a geometry the peaks leave uncertain is
    taken, and the final one judged against the same tolerance."""
    return _Found(_core.first_geometry(work, peaks, list(cal.d_spacings), wl, p1, p2, method=method.lower(),
                                       fixed=list(fixed)))


def _hints(row_order, masked_by_user):
    """What to try on a low-confidence result."""
    other = "as-stored" if row_order == "flipped" else "flipped"
    out = ["check the distance the geometry found against the set-up's (a wrong ring labelling "
           "shows as a distance off by a ring ratio)"]
    if not masked_by_user:
        out.append("a mask of the beam stop, its arm, the module gaps and dead or hot pixels")
    out.append(f"the other row order (--row-order {other}): the report's row order line tells which fits")
    return out


def calibrate(image, calibrant, wavelength_m=None, pixel_size_m=None, mask=None, row_order="flipped", *,
              energy_kev=None, detector=None, method="auto", fix=None, max_peaks=MAX_PEAKS,
              threshold_factor=PEAK_THRESHOLD):
    """Calibrate a detector from one calibrant frame, with no geometry hint.

    image: 2-D array or frame file path, top row first as detector files
    store it, put in `row_order` ("flipped", default, or "as-stored"); a
    `velquist_tools.frames.Frame` is already in the layer's order.
    calibrant: a `velquist.Calibrant` or a `.D` file (used as they are), or
    a built-in name (CeO2, LaB6, Si, Al2O3, Cr2O3, ZnO, AgBh): its rings up
    to 2θ = 50° first, every ring to 90° when no geometry explains the peaks
    with those, and for the ring positions every ring up to the frame's
    largest 2θ plus a margin. wavelength_m or energy_kev; pixel_size_m (one value or
    (pixel1, pixel2)) or detector (a name such as "Pilatus1M"). mask:
    optional array or file, top row first like the image, non-zero/True =
    excluded. method: an auto_calibrate
    route, or "auto" (default): the RANSAC route, the radial route unless
    the RANSAC one explains nearly every peak, and ring arcs when both
    refuse (the grid search is not run). fix: parameters held fixed
    (default: the wavelength). threshold_factor: peaks are picked this many
    standard deviations of the Poisson noise of their local background above
    it; max_peaks caps them.

    Returns a `CalibrationReport`, whose `confident` is False (and
    `warnings` say why, `hints` what to try) when the geometry is not pinned
    down to the engine's tolerance; raises ValueError when no geometry
    explains the frame (the message says why).
    """
    import time
    t0 = time.perf_counter()
    timings = {}
    check_row_order(row_order)
    if isinstance(image, Frame):
        img = image.data
    elif isinstance(image, np.ndarray):
        if image.ndim != 2:
            raise ValueError(f"image must be two-dimensional, got shape {image.shape}")
        img = to_frame(image, row_order)
    else:
        img = read_frame(image, row_order).data
    # The peak pickers and the masking below work on float64 values.
    img = np.asarray(img, dtype=np.float64)
    wl = _wavelength(wavelength_m, energy_kev)
    # Before the geometry tells how far this frame reaches, a named
    # calibrant lists its rings up to FIRST_TWO_THETA_RAD.
    cal = get_calibrant(calibrant, wavelength_m=wl, two_theta_max_rad=FIRST_TWO_THETA_RAD)
    p1, p2 = _pixel_sizes(pixel_size_m, detector)
    fixed = ["wavelength"] if fix is None else list(fix)

    # Mask: the user's, negative (detector gaps, flagged pixels), non-finite
    # and hot pixels. Masked pixels become NaN, which the peak picker leaves
    # out of its background and never reports as peaks.
    masked = ~np.isfinite(img) | (img < 0)
    if mask is not None:
        masked |= load_mask(mask, img.shape, row_order)
    masked |= _hot_pixels(img, ~masked)
    work = np.where(masked, np.nan, img)
    timings["mask"] = time.perf_counter() - t0

    t = time.perf_counter()
    peaks = _core.find_peaks_poisson(work, n_sigma=threshold_factor, max_peaks=max_peaks)
    timings["peaks"] = time.perf_counter() - t
    t = time.perf_counter()
    try:
        auto = _first_geometry(work, peaks, cal, wl, p1, p2, method, fixed)
    except ValueError:
        # A frame reaching beyond the first list holds rings it lacks: even
        # the true geometry then leaves those peaks unexplained and is
        # refused. Every ring a flat detector can show is tried once more.
        wide = get_calibrant(calibrant, wavelength_m=wl)
        if wide.n_rings() == cal.n_rings():
            raise
        auto = _first_geometry(work, peaks, wide, wl, p1, p2, method, fixed)
    timings["auto"] = time.perf_counter() - t

    # Control points along every ring, measured again from the geometry
    # refined on them when that refinement moved the rings noticeably.
    t = time.perf_counter()
    poni = auto.poni
    # Ring numbers stay those of the first list: a list cut at a smaller
    # angle keeps its largest d-spacings, in the same order.
    tth_max = _largest_two_theta(poni, img.shape)
    if math.isfinite(tth_max):
        cal = get_calibrant(calibrant, wavelength_m=wl, two_theta_max_rad=tth_max)
    rings = _ring_angles(cal, wl)
    free = [n for n in PARAM_NAMES if n not in fixed and n not in ("wavelength", "wl")]
    if "dist" in fixed:
        free = [n for n in free if n != "distance"]
    d1 = d2 = ks = None
    for _ in range(2):
        tth_map, chi_map = _core.pixel_positions(poni, img.shape)
        d1, d2, ks = _control_points(work, masked, poni, rings, tth_map, chi_map)
        if d1.size < 8:
            break
        ring_tth = np.array(cal.two_theta_rad(poni["wavelength"]), dtype=object)[ks].astype(np.float64)
        pts = velquist.CalibrationPoints()
        # Sector centroids far off their ring (a neighbouring ring in the
        # band, a defect) are dropped before the fit.
        res = _residuals(poni, d1, d2, ring_tth)
        mad = float(np.median(np.abs(res - np.median(res)))) * 1.4826
        keep = np.abs(res - np.median(res)) <= max(5.0 * mad, float(_radial_rad(0.5, poni, 0.0)))
        d1, d2, ks, ring_tth = d1[keep], d2[keep], ks[keep], ring_tth[keep]
        pts.extend(d1.tolist(), d2.tolist(), ks.tolist())
        before = poni
        poni = velquist.refine(poni, pts, cal, fix=fixed, loss={"type": "huber", "c": float(_radial_rad(1.0, poni, 0.0))},
                               max_iter=100).poni
        # Positions measured again from a geometry that moved the rings by
        # less than REMEASURE_PX would come out the same within their noise.
        moved = np.abs(_residuals(poni, d1, d2, ring_tth) - _residuals(before, d1, d2, ring_tth))
        if np.max(moved / _radial_rad(1.0, poni, ring_tth)) < REMEASURE_PX:
            break
    timings["rings"] = time.perf_counter() - t

    warnings = []
    if d1 is None or d1.size < 8:
        # Too few ring positions to refine on: keep the peak-based geometry.
        d1 = np.array(peaks[:, 0])
        d2 = np.array(peaks[:, 1])
        tth_pk, _ = _core.positions_at(poni, d1 + 0.5, d2 + 0.5)
        angles = np.array([a for _, a in rings])
        idx = np.abs(tth_pk[:, None] - angles[None, :]).argmin(axis=1)
        ks = np.array([rings[i][0] for i in idx], dtype=np.int64)
        near = np.abs(tth_pk - angles[idx]) <= _radial_rad(2.0, poni, angles[idx])
        d1, d2, ks = d1[near], d2[near], ks[near]
        warnings.append("too few ring positions could be measured on the frame; the geometry rests on the picked peaks")
    ring_tth = np.array(cal.two_theta_rad(poni["wavelength"]), dtype=object)[ks].astype(np.float64)
    res = _residuals(poni, d1, d2, ring_tth)
    ring_reports = []
    for k in sorted(set(ks.tolist())):
        r = res[ks == k]
        ring_reports.append(RingReport(k, math.degrees(ring_tth[ks == k][0]), int(r.size),
                                       math.degrees(float(r.mean())), math.degrees(float(np.sqrt(np.mean(r * r))))))
    rms = float(np.sqrt(np.mean(res * res))) if res.size else float("nan")
    rms_px = rms / float(_radial_rad(1.0, poni, 0.0)) if res.size else float("nan")
    unc = _core.fit_uncertainty(poni, np.column_stack([d1, d2]), ks.tolist(), list(cal.d_spacings),
                                fixed) if res.size else None
    sigma = {k: v for k, v in unc["sigma"].items() if k in free} if unc else {}
    corr = {k: v for k, v in unc["correlations"].items() if k[0] in free and k[1] in free} if unc else {}
    pixel = math.sqrt(p1 * p2)
    poni_sigma_px = max((sigma.get(k, 0.0) / pixel for k in ("poni1", "poni2")), default=0.0)
    beyond = unc["beyond_tolerance"] if unc else "no ring positions to judge the geometry by"
    if beyond:
        warnings.append(beyond)
        # Say why, when it is the frame that hardly tells a tilt from the PONI.
        for (a, b), c in corr.items():
            if abs(c) > NEAR_DEGENERATE and {a, b} & {"poni1", "poni2"}:
                warnings.append(f"{a} and {b} are nearly degenerate (correlation {c:+.4f}): the frame hardly "
                                f"tells them apart, which leaves the PONI uncertain by ±{poni_sigma_px:.2f} px; "
                                f"the beam centre is better determined")
    confident = (auto.share_explained >= CONFIDENT_SHARE and len(ring_reports) >= CONFIDENT_RINGS
                 and rms_px <= CONFIDENT_RMS_PX and not beyond)
    if auto.share_explained < CONFIDENT_SHARE:
        warnings.append(f"only {100 * auto.share_explained:.1f} % of the picked peaks lie on the rings")
    if len(ring_reports) < CONFIDENT_RINGS:
        warnings.append(f"only {len(ring_reports)} rings measured")
    if not rms_px <= CONFIDENT_RMS_PX:
        warnings.append(f"rms residual {rms_px:.2f} px is large")
    hints = [] if confident else _hints(row_order, mask is not None)
    timings["total"] = time.perf_counter() - t0
    report = CalibrationReport(
        poni=poni, rings=ring_reports, rms_rad=rms, rms_px=rms_px, n_points=int(res.size),
        uncertainties=sigma, correlations=corr, warnings=warnings, share_explained=auto.share_explained,
        beam_centre=tuple(unc["beam_centre"]) if unc else None,
        beam_centre_sigma=tuple(unc["beam_sigma"]) if unc else None, hints=hints,
        n_peaks=len(peaks), route=auto.route, confident=confident, calibrant=cal.name, timings=timings)
    report.row_order = row_order
    report.row_order_fit = row_order_fit(img, poni, cal.two_theta_rad(poni["wavelength"]), row_order, masked)
    report._image = img
    report._masked = masked
    return report
