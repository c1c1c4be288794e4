"""Geometry from ring arcs, for frames whose rings are seen as short arcs.

When the PONI lies near an edge or off the detector and the detector is
strongly tilted, every ring crosses the frame as a short arc of an ellipse.
Whole-ring ellipse detection then finds nothing consistent, and a grid
around the peaks' centroid cannot reach a PONI hundreds of pixels away.
Here the peaks are grouped into arcs (neighbouring peaks joined by a
bright ridge in the image), and each of the longest arcs, taken as each
calibrant ring in turn, gives a start: its circle of curvature centred on
the beam, the ring's angle fixing the distance from the arc's radius. Each
start is refined on whole arcs (an arc joins when its median lies near a
ring), then on every peak with a shrinking tolerance; the geometry that
explains the largest share of all peaks beyond chance is kept. A wrong
pairing leaves the other arcs unexplained, and a few arcs × rings are cheap.
When no untilted start explains the peaks, the best pairings are retried
from tilted starts; of those, only the best after two stages are grown on.
After its first stage every start is scored by the arc peaks it already
puts near a ring, and the starts are grown on in that order (of the tilted
ones, only the best few): a growth that explains nearly every peak ends the
search there, and the right start comes early. The coarse stages refine on
half of each arc's points; independent growths run side by side.
"""
import math
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import velquist

from . import _core


# Peaks closer than this (pixels) may be linked into one arc: wider than
# the gaps between neighbouring peaks along a ring.
LINK_PX = 24.0
# Samples along a linking segment, and the share of the fainter end's height
# above the background the ridge must keep between them.
RIDGE_SAMPLES = 12
RIDGE_LEVEL = 0.3
# An arc needs this many peaks to be fitted, and only the longest few are used.
MIN_ARC_PEAKS = 15
MAX_ARCS = 3
# Arcs the fit may draw on, and points kept per arc.
MAX_FIT_ARCS = 20
ARC_POINTS = 30
# Tolerances (pixels) for an arc's median to join the arc fit, per stage:
# every arc at first, with the tilts held, so that the distance and beam
# centre settle on all of them.
ARC_STAGES_PX = (math.inf, 30.0, 12.0, 5.0)
# From a tilted start the seed arc is fitted alone first (tilts held), then
# the arcs the geometry comes near join, nearest first: arcs far from the
# seed would be misassigned before the beam centre has moved.
TILTED_STAGES_PX = (0.0, 60.0, 30.0, 12.0, 5.0)
# Ring pairings retried from tilted starts, and the tilts (radians) tried
# about each axis.
TILT_PAIRINGS = 12
TILT_GRID_RAD = tuple(math.radians(t) for t in (-10.0, -5.0, 0.0, 5.0, 10.0))
# After the first stage of every start, the starts are taken in the order of
# how many arc peaks they already put within RANK_PX of a ring (then within
# RANK_WIDE_PX): the right pairing and tilt come among the first few, so a
# search that stops at a geometry explaining nearly every peak stops early.
# Of the tilted starts only the first TILTED_RANKED are grown on.
RANK_PX = 5.0
RANK_WIDE_PX = 12.0
TILTED_RANKED = 48
# Growths from tilted starts carried past the first BEAM_SPLIT stages.
BEAM_SPLIT = 2
TILTED_BEAM_KEEP = 16
# Stages with a wider tolerance than this (pixels) refine on every other
# point of each arc: they only bring the geometry near enough for the
# finer stages, which take every point.
THIN_ABOVE_PX = 5.0
# Iterations of each arc refinement: the later stages go on from it.
ARC_ITERATIONS = 12
# Peaks used for screening at most.
SCREEN_POINTS = 600
# Assignment tolerances (pixels) of the final refinements on all peaks.
FINAL_STAGES_PX = (4.0, 2.0)
# Starts carried from screening to the final stages.
KEEP_STARTS = 6
# A peak is explained within this many pixels of a ring; a geometry must
# explain this share of the peaks, and this much beyond chance: the engine's
# bars, the ones auto-calibration refuses by.
EXPLAIN_PX = _core.EXPLAIN_PX
MIN_SHARE = _core.MIN_SHARE_EXPLAINED
MIN_KAPPA = _core.MIN_SHARE_BEYOND_CHANCE
# A growth explaining this share of the sample peaks beyond chance ends the
# search: a wrong pairing leaves whole arcs unexplained.
STOP_KAPPA = 0.99
# A growth from a tilted start explaining this share beyond chance after the
# first stages is grown to the end at once, to find such a growth early.
PROMISING_KAPPA = 0.5


class ArcResult:
    """The arc route's geometry and how well it explains the peaks."""

    route = "arcs"

    def __init__(self, poni, share_explained, kappa, n_arcs):
        self.poni, self.share_explained, self.kappa, self.n_arcs = poni, share_explained, kappa, n_arcs


def _nearest(values, ascending):
    """Index of the nearest entry of an ascending array for every value (the
    lower one on a tie), without a values × entries table."""
    hi = np.clip(np.searchsorted(ascending, values), 1, max(len(ascending) - 1, 1))
    lo = hi - 1
    if len(ascending) < 2:
        return np.zeros(len(values), dtype=np.int64)
    return np.where(np.abs(values - ascending[lo]) <= np.abs(values - ascending[hi]), lo, hi)


def _offsets_px(p, pts, ring_tth):
    """Nearest ring of every peak and its distance from it in pixels, from
    the local slope of 2θ on the detector: a pixel subtends less 2θ on a
    strongly tilted detector than facing the beam, and a tolerance in 2θ
    would let such geometries explain everything."""
    tth, slope = _core.two_theta_slope(p, pts[:, 0] + 0.5, pts[:, 1] + 0.5)
    slope = np.maximum(slope, 1e-300)
    k = _nearest(tth, ring_tth)
    return k, np.abs(tth - ring_tth[k]) / slope, slope


def _pixel_rad(p):
    """One pixel as 2θ facing the beam: the scale of the residuals."""
    return math.sqrt(p["pixel1"] * p["pixel2"]) / p["distance"]


def _pairs(pts, link_px):
    """Index pairs (i < j) of peaks closer than link_px."""
    cells = {}
    keys = np.floor(pts / link_px).astype(np.int64)
    for i, (a, b) in enumerate(keys.tolist()):
        cells.setdefault((a, b), []).append(i)
    first, second = [], []
    for (a, b), members in cells.items():
        near = np.array([j for da in (-1, 0, 1) for db in (-1, 0, 1) for j in cells.get((a + da, b + db), ())])
        m = np.array(members)
        d = pts[m][:, None, :] - pts[near][None, :, :]
        close = ((d ** 2).sum(axis=2) <= link_px * link_px) & (m[:, None] < near[None, :])
        i, j = np.nonzero(close)
        first.append(m[i])
        second.append(near[j])
    return np.concatenate(first), np.concatenate(second)


def _bilinear(image, r, c):
    rows, cols = image.shape
    r0 = np.clip(np.floor(r).astype(np.int64), 0, rows - 2)
    c0 = np.clip(np.floor(c).astype(np.int64), 0, cols - 2)
    fr, fc = np.clip(r - r0, 0, 1), np.clip(c - c0, 0, 1)
    return ((1 - fr) * (1 - fc) * image[r0, c0] + (1 - fr) * fc * image[r0, c0 + 1]
            + fr * (1 - fc) * image[r0 + 1, c0] + fr * fc * image[r0 + 1, c0 + 1])


def arcs_of(pts, image, link_px=LINK_PX):
    """Groups of peak indices linked along bright ridges, longest first: two
    peaks closer than link_px are linked when the image stays well above the
    background all along the segment between them (on one ring it does;
    across the dark gap between two rings, or a masked gap, it does not)."""
    n = len(pts)
    i, j = _pairs(pts, link_px)
    if i.size:
        finite = image[np.isfinite(image)]
        background = float(np.median(finite)) if finite.size else 0.0
        t = np.linspace(0.0, 1.0, RIDGE_SAMPLES)[None, :]
        r = pts[i, 0][:, None] * (1 - t) + pts[j, 0][:, None] * t
        c = pts[i, 1][:, None] * (1 - t) + pts[j, 1][:, None] * t
        along = _bilinear(image, r, c)
        ends = np.minimum(along[:, 0], along[:, -1])
        with np.errstate(invalid="ignore"):
            ridge = np.nanmin(np.where(np.isfinite(along), along, -np.inf), axis=1) >= (
                background + RIDGE_LEVEL * (ends - background))
        ridge &= ends > background
        i, j = i[ridge], j[ridge]
    parent = np.arange(n)

    def root(k):
        while parent[k] != k:
            parent[k] = parent[parent[k]]
            k = parent[k]
        return k

    for a, b in zip(i.tolist(), j.tolist()):
        ra, rb = root(a), root(b)
        if ra != rb:
            parent[ra] = rb
    groups = {}
    for k in range(n):
        groups.setdefault(root(k), []).append(k)
    return sorted((np.array(g) for g in groups.values()), key=len, reverse=True)


def fit_circle(x, y):
    """Algebraic circle fit: centre (x, y) and radius, or None."""
    A = np.column_stack([x, y, np.ones_like(x)])
    sol, *_ = np.linalg.lstsq(A, x * x + y * y, rcond=None)
    cx, cy = sol[0] / 2, sol[1] / 2
    r2 = sol[2] + cx * cx + cy * cy
    return (cx, cy, math.sqrt(r2)) if r2 > 0 else None


def _start(p1, p2, wl, distance, c1_px, c2_px, rot1=0.0, rot2=0.0):
    return {"pixel1": p1, "pixel2": p2, "distance": float(distance), "poni1": (c1_px + 0.5) * p1,
            "poni2": (c2_px + 0.5) * p2, "rot1": float(rot1), "rot2": float(rot2), "rot3": 0.0, "wavelength": wl}


def explained(p, pts, d_spacings, noise=False):
    """(share, kappa) of the peaks within EXPLAIN_PX of a ring, kappa being
    the share beyond what the ring bands would catch by chance: the engine's
    rule, the one auto-calibration refuses by. `noise` allows for isolated
    peaks off the rings (only for a whole peak list, never a thinned one)."""
    e = _core.explained(p, pts, d_spacings, noise=noise)
    return e["share"], e["kappa"]


def _plausible(p):
    return p["distance"] > 0 and abs(p["rot1"]) < math.pi / 2 and abs(p["rot2"]) < math.pi / 2 and all(
        math.isfinite(float(v)) for v in p.values())


def grow(start, pts, d_spacings, fixed, stages, max_iter):
    """Assign the peaks to their nearest ring within each stage's tolerance
    and refine (the engine's grow-and-refine); None when too few peaks stay
    or the geometry leaves the physical range."""
    return _core.grow_and_refine(start, pts, d_spacings, list(fixed), list(stages), _pixel_rad(start), max_iter)


class _Groups:
    """Entries grouped by ascending labels (each group's entries contiguous),
    laid out once as the rows of a table padded with inf, so that the medians
    of all groups take one sort."""

    def __init__(self, labels, n_groups):
        self.labels = labels
        self.counts = np.bincount(labels, minlength=n_groups)
        self.slot = np.arange(labels.size) - (np.cumsum(self.counts) - self.counts)[labels]
        self.shape = (n_groups, max(int(self.counts.max(initial=0)), 1))
        self.rows = np.arange(n_groups)

    def median(self, values, use=None):
        """Median of `values` per group (the mean of the two middle ones for
        an even count) over the entries where `use` holds; inf for an empty
        group."""
        table = np.full(self.shape, np.inf)
        if use is None:
            table[self.labels, self.slot] = values
            n = self.counts
        else:
            table[self.labels, self.slot] = np.where(use, values, np.inf)
            n = np.bincount(self.labels[use], minlength=self.shape[0])
        table.sort(axis=1)
        middle = 0.5 * (table[self.rows, np.maximum(n - 1, 0) // 2] + table[self.rows, n // 2])
        return np.where(n > 0, middle, np.inf)


def _group_median(values, labels, n_groups, use=None):
    """Median of `values` per label (ascending labels) over the entries where
    `use` holds; inf for an empty group. See `_Groups`."""
    return _Groups(labels, n_groups).median(values, use)


class Arcs:
    """Arcs as one point array: arc n holds points[bounds[n]:bounds[n + 1]]."""

    def __init__(self, arcs):
        self.points = np.concatenate(arcs) if arcs else np.empty((0, 2))
        self.bounds = np.r_[0, np.cumsum([len(a) for a in arcs])].astype(np.int64)
        self.sizes = np.diff(self.bounds)
        self.labels = np.repeat(np.arange(len(arcs)), self.sizes)
        self.groups = _Groups(self.labels, len(arcs))
        # Half of every arc's points, for the coarse stages.
        self.every_other = self.groups.slot % 2 == 0

    def __len__(self):
        return len(self.bounds) - 1

    def __getitem__(self, n):
        return self.points[self.bounds[n]:self.bounds[n + 1]]


def arc_offsets(g, arcs, ring_tth):
    """Per arc: its ring (the median of its peaks' nearest rings, as a
    position in ring_tth) and the median offset (pixels) of its peaks on
    that ring; inf for an arc with none."""
    k, off, _ = _offsets_px(g, arcs.points, ring_tth)
    ring = arcs.groups.median(k).astype(np.int64)
    on = k == ring[arcs.labels]
    return ring, arcs.groups.median(np.where(on, off, np.inf), on)


def arc_score(g, arcs, ring_tth):
    """How well a rough geometry lies on the arcs: the peaks of the arcs
    whose median lies within RANK_PX of a ring, then within RANK_WIDE_PX."""
    _, med_off = arc_offsets(g, arcs, ring_tth)
    return (int(arcs.sizes[med_off <= RANK_PX].sum()), int(arcs.sizes[med_off <= RANK_WIDE_PX].sum()))


def grow_by_arcs(start, seed, arcs, ring_idx, ring_tth, calibrant, fixed, stages=ARC_STAGES_PX, first=0):
    """Refine from a start on whole arcs (an `Arcs`): each arc takes the ring
    nearest its median 2θ and joins the fit when its median lies within the
    stage's tolerance (the seed arc always does, on its own ring). Arcs are
    assigned as a whole, so the wide early tolerances do not mix rings within
    one arc. The first stage holds the tilts: a circle start has none to offer.
    `first` numbers the first of `stages` when a growth is resumed."""
    g = start
    tilts = [n for n in ("rot1", "rot2", "rot3") if n not in fixed]
    pts = arcs.points
    for stage, px in enumerate(stages, first):
        if px > 0:
            ring, med_off = arc_offsets(g, arcs, ring_tth)
            joins = np.isfinite(med_off) & (med_off <= px)
        else:
            # The seed arc alone: nothing to measure on the others.
            ring = np.zeros(len(arcs), dtype=np.int64)
            joins = np.zeros(len(arcs), dtype=bool)
        ring[seed[0]] = seed[1]
        joins[seed[0]] = True
        ring_of = np.where(joins[arcs.labels], ring_idx[ring][arcs.labels], -1)
        joined = int(joins.sum())
        if joined < 2 and stage > 0:
            return None
        use = ring_of >= 0
        if px > THIN_ABOVE_PX:
            use &= arcs.every_other
        cp = velquist.CalibrationPoints()
        cp.extend(pts[use, 0].tolist(), pts[use, 1].tolist(), ring_of[use].tolist())
        hold = list(fixed) + (tilts if stage == 0 else [])
        try:
            g = velquist.refine(g, cp, calibrant, fix=hold, loss={"type": "huber", "c": 2 * _pixel_rad(g)},
                                max_iter=ARC_ITERATIONS).poni
        except ValueError:
            return None
        if not _plausible(g):
            return None
    return g


def _in_order(fn, items, workers):
    """fn over items, results yielded in the items' order, up to `workers`
    at a time (`velquist.refine` leaves the interpreter lock while it works,
    so growths overlap). Closing the generator early cancels what has not
    started and waits for what has, so no work outlives the search."""
    items = list(items)
    if workers <= 1 or len(items) <= 1:
        for item in items:
            yield fn(*item)
        return
    pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="velquist-arcs")
    try:
        ahead = 2 * workers
        futures = [pool.submit(fn, *item) for item in items[:ahead]]
        for n in range(len(items)):
            if n + ahead < len(items):
                futures.append(pool.submit(fn, *items[n + ahead]))
            yield futures[n].result()
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def calibrate_from_arcs(image, peaks, calibrant, wavelength, pixel1, pixel2, fixed, angles):
    """The geometry that explains the most peaks, grown from arc starts, as
    an ArcResult; None when no start explains enough of them."""
    pts = np.asarray(peaks, dtype=np.float64).reshape(-1, 2)
    if len(pts) < MIN_ARC_PEAKS:
        return None
    groups = [a for a in arcs_of(pts, image)[:MAX_FIT_ARCS] if len(a) >= MIN_ARC_PEAKS]
    if not groups:
        return None
    # Each arc thinned to a few dozen points: enough for its shape.
    arcs = Arcs([pts[a][::max(1, len(a) // ARC_POINTS)] for a in groups])
    step = max(1, -(-len(pts) // SCREEN_POINTS))
    sample = pts[::step]
    # Rings in ascending 2θ, whatever order the calibrant lists them in: the
    # nearest ring and the gaps between rings are looked up on that order.
    angles = sorted(angles, key=lambda a: a[1])
    ring_idx = np.array([k for k, _ in angles], dtype=np.int64)
    ring_tth = np.array([a for _, a in angles], dtype=np.float64)
    d_spacings = list(calibrant.d_spacings)

    def finish(g, seed, stages):
        return grow_by_arcs(g, seed, arcs, ring_idx, ring_tth, calibrant, fixed, stages[BEAM_SPLIT:], BEAM_SPLIT)

    workers = max(1, velquist.pool_num_threads())

    def ranked(starts, stages, limit):
        """Every (start, seed) through the first of `stages`, the `limit`
        best by arc_score first (equal scores in the starts' order), as
        (geometry, seed, start)."""
        def first(st, seed):
            g = grow_by_arcs(st, seed, arcs, ring_idx, ring_tth, calibrant, fixed, stages[:1])
            return None if g is None else (arc_score(g, arcs, ring_tth), g)

        done = [(out, st, seed) for (st, seed), out in zip(starts, _in_order(first, starts, workers)) if out is not None]
        done.sort(key=lambda t: t[0][0], reverse=True)
        return [(out[1], seed, st) for out, st, seed in done[:limit]]

    def beam(items, stages, keep):
        """Grow every (geometry, seed, start) of `ranked` on to the end of the
        first BEAM_SPLIT stages, then only the `keep` explaining most sample
        peaks through the rest: from tilted starts the early stages already
        tell the hopeless ones apart. A growth that already explains many
        sample peaks halfway is grown on at once, and if it then explains
        nearly all of them the search ends with it alone: nothing can do
        better. Growths run side by side but are taken in the items' order,
        so the outcome does not depend on the number of threads."""
        def early(g, seed, st):
            g = grow_by_arcs(g, seed, arcs, ring_idx, ring_tth, calibrant, fixed, stages[1:BEAM_SPLIT], 1)
            if g is None:
                return None
            if keep < len(items):
                score = explained(g, sample, d_spacings)
                if score[1] < PROMISING_KAPPA:
                    return "partial", score, g
            g = finish(g, seed, stages)
            return "grown", None if g is None else explained(g, sample, d_spacings), g

        partial, grown = [], []
        runs = _in_order(early, items, workers)
        try:
            for (_, seed, st), out in zip(items, runs):
                if out is None:
                    continue
                kind, score, g = out
                if kind == "partial":
                    partial.append((score, g, st, seed))
                    continue
                if g is not None:
                    grown.append((score, g, st, seed))
                    if score[1] >= STOP_KAPPA:
                        return grown[-1:]
        finally:
            runs.close()
        partial.sort(key=lambda t: t[0][1], reverse=True)

        def last(g, seed):
            g = finish(g, seed, stages)
            return None if g is None else (explained(g, sample, d_spacings), g)

        chosen = partial[:max(0, keep - len(grown))]
        for (_, _, st, seed), out in zip(chosen, _in_order(last, [(g, seed) for _, g, _, seed in chosen], workers)):
            if out is not None:
                grown.append((out[0], out[1], st, seed))
        return sorted(grown, key=lambda t: t[0][1], reverse=True)

    starts = []
    for n in range(min(MAX_ARCS, len(arcs))):
        circle = fit_circle(arcs[n][:, 0], arcs[n][:, 1])
        if circle is None:
            continue
        for r, (_, alpha) in enumerate(angles):
            starts.append((_start(pixel1, pixel2, wavelength, circle[2] * math.sqrt(pixel1 * pixel2) / math.tan(alpha),
                                  circle[0], circle[1]), (n, r)))
    # Every pairing is grown in full: their ranking picks the pairings the
    # tilted starts are tried on, and early stages do not rank them well.
    items = ranked(starts, ARC_STAGES_PX, len(starts))
    screened = beam(items, ARC_STAGES_PX, len(items))
    # Short arcs of a few rings leave tilt and PONI nearly interchangeable,
    # and a start without tilt can settle in the wrong valley: the best ring
    # pairings are tried again from tilted starts that keep the seed ring's
    # ellipse centre at the arc's centre of curvature.
    tilted = []
    if not screened or screened[0][0][1] < MIN_KAPPA:
        free = [n for n in ("rot1", "rot2") if n not in fixed]
        starts = []
        for _, _, s, seed in screened[:TILT_PAIRINGS]:
            for t1 in TILT_GRID_RAD if "rot1" in free else (0.0,):
                for t2 in TILT_GRID_RAD if "rot2" in free else (0.0,):
                    if t1 == 0.0 and t2 == 0.0:
                        continue
                    # The centre of the seed ring's ellipse lies beyond
                    # the beam centre, by a factor that grows with its angle.
                    tau, alpha = math.hypot(t1, t2), ring_tth[seed[1]]
                    q = math.cos(tau) ** 2 - math.sin(alpha) ** 2
                    if q <= 0:
                        continue
                    f = s["distance"] * math.cos(tau) ** 2 / q
                    starts.append((dict(s, rot1=t1, rot2=t2, poni1=s["poni1"] - f * math.tan(t2),
                                        poni2=s["poni2"] + f * math.tan(t1)), seed))
        tilted = beam(ranked(starts, TILTED_STAGES_PX, TILTED_RANKED), TILTED_STAGES_PX, TILTED_BEAM_KEEP)
    screened = sorted(screened + tilted, key=lambda t: t[0][1], reverse=True)
    def final(g):
        g = grow(g, pts, d_spacings, fixed, FINAL_STAGES_PX, 100)
        return None if g is None else (g, explained(g, pts, d_spacings, noise=True))

    best = None
    runs = _in_order(final, [(g,) for _, g, _, _ in screened[:KEEP_STARTS]], workers)
    try:
        for out in runs:
            if out is None:
                continue
            g, (share, kappa) = out
            if best is None or kappa > best.kappa:
                best = ArcResult(g, share, kappa, len(arcs))
                if kappa >= STOP_KAPPA:
                    break
    finally:
        runs.close()
    if best is None or best.share_explained < MIN_SHARE or best.kappa < MIN_KAPPA:
        return None
    return best
