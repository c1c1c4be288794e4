"""One-call calibration: from a calibrant frame to a PONI file.

    from velquist_tools.calibration import calibrate, write_poni
    report = calibrate("ceo2.tif", "CeO2", wavelength_m=0.4066e-10, pixel_size_m=172e-6)
    print(report)                       # residual per ring, uncertainties, warnings
    write_poni("ceo2.poni", report.poni)
    report.save_png("ceo2-rings.png")   # the frame with the fitted rings

No geometry hint is needed. The steps: negative, non-finite and hot pixels
are masked; peaks standing clear of the Poisson noise of their local
background are picked over the whole frame (masked pixels missing) and
moved onto the crest of their ridge (the centroid of their neighbourhood);
the engine's auto-calibration (the pipeline of `velquist.auto_calibrate`)
finds a geometry that explains them (when neither does, the
peaks are grouped into ring arcs along the frame's bright ridges and the
geometry is grown from those); then control points are taken along every ring
the geometry predicts on the frame (per ring and azimuthal sector, where a
ring profile fitted to the ring's core above the background of the band's
flanks puts it, the band scaled to the ring's width; sectors touching masked
pixels or the frame's edge skipped)
and the geometry is refined on all of them, in the engine.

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

from . import _core
from .calibrants import TWO_THETA_MARGIN_RAD, get_calibrant
from .detectors import pixel_size_m as detector_pixel_size_m
from .frames import Frame, check_row_order, load_mask, read_frame, to_frame
from .poni import write_poni as _write_poni
from .rowfit import row_order_fit

__all__ = ["CalibrationReport", "RingReport", "calibrate", "write_poni"]

_HC_KEV_ANGSTROM = 12.398419843320026
# Peak picking threshold in standard deviations of the Poisson noise of the
# local background: above the noise, below faint outer rings.
PEAK_THRESHOLD = 5.0
MAX_PEAKS = 4000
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
        """A quick-look picture: the frame on the robust scale of `velquist show`
        (masked pixels grey, looking like the stored image: row 0 at the bottom
        for row order "flipped", at the top for "as-stored") with the fitted
        rings drawn over it."""
        from .show import frame_png
        levels = sorted(math.radians(r.tth_deg) for r in self.rings)[:max_rings]
        frame_png(os.fspath(path), self._image, row_order=getattr(self, "row_order", "flipped"),
                  mask=self._masked, poni=self.poni, ring_two_theta=levels, rings_label="fitted",
                  title=f"{self.calibrant}: distance {self.poni['distance'] * 1e3:.2f} mm, "
                        f"{len(self.rings)} rings, rms {self.rms_px:.2f} px")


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
    route, "arcs" (the ring arcs alone), or "auto" (default): the RANSAC route, the radial route unless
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
    masked |= _core.hot_pixels(img, masked)
    work = np.where(masked, np.nan, img)
    timings["mask"] = time.perf_counter() - t0

    t = time.perf_counter()
    peaks = _core.find_peaks_poisson(work, n_sigma=threshold_factor, max_peaks=max_peaks)
    timings["peaks"] = time.perf_counter() - t
    t = time.perf_counter()
    # Every ring a flat detector can show: the second try of the first
    # geometry, and the rings measured on the frame.
    wide = get_calibrant(calibrant, wavelength_m=wl)
    try:
        auto = _first_geometry(work, peaks, cal, wl, p1, p2, method, fixed)
    except ValueError:
        # A frame reaching beyond the first list holds rings it lacks: even
        # the true geometry then leaves those peaks unexplained and is
        # refused. Every ring is tried once more.
        if wide.n_rings() == cal.n_rings():
            raise
        auto = _first_geometry(work, peaks, wide, wl, p1, p2, method, fixed)
    timings["auto"] = time.perf_counter() - t

    # Every ring up to the frame's largest angle is measured along its whole
    # length, the geometry refined on those positions and judged (the
    # engine's one-call stage). Ring numbers stay those of the first list: a
    # longer list keeps its largest d-spacings, in the same order.
    t = time.perf_counter()
    out = _core.refine_on_rings(img, masked, auto.poni, list(wide.d_spacings), wl, peaks, fixed,
                                auto.share_explained, TWO_THETA_MARGIN_RAD)
    timings["rings"] = time.perf_counter() - t
    poni = out["poni"]
    ring_reports = [RingReport(k, math.degrees(tth), n, math.degrees(mean), math.degrees(rms))
                    for k, tth, n, mean, rms in out["rings"]]
    confident = out["confident"]
    hints = [] if confident else _hints(row_order, mask is not None)
    timings["total"] = time.perf_counter() - t0
    report = CalibrationReport(
        poni=poni, rings=ring_reports, rms_rad=out["rms_rad"], rms_px=out["rms_px"], n_points=out["n_points"],
        uncertainties=out["sigma"], correlations=out["correlations"], warnings=out["warnings"],
        share_explained=auto.share_explained, beam_centre=out["beam_centre"], beam_centre_sigma=out["beam_sigma"],
        hints=hints, n_peaks=len(peaks), route=auto.route, confident=confident, calibrant=cal.name,
        timings=timings)
    report.row_order = row_order
    report.row_order_fit = row_order_fit(img, poni, out["ring_two_theta"], row_order, masked)
    report._image = img
    report._masked = masked
    return report
