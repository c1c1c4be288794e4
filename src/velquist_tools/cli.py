"""The ``velquist`` command line: a thin shell over the package's modules.

Exit status: 0 when everything worked, 1 when some frames failed (a summary
names them), 2 when the command could not run (bad option, missing file,
unreadable geometry, an output that would replace an input) or its output could
not be written: then one line on standard error says why; 3 when 'calibrate'
found a geometry it does not trust (the PONI file is written all the same,
marked low confidence in a comment line).
"""
from __future__ import annotations

import argparse
import contextlib
import math
import os
import signal
import sys
import threading
from typing import List, Optional

from ._extras import MissingExtra, require
from .detectors import families as detector_families, pixel_size_m as detector_pixel_size_m

EXIT_FRAMES_FAILED = 1
EXIT_USAGE = 2
EXIT_LOW_CONFIDENCE = 3  # calibrate: a geometry was written, but it is not trusted
CHI_PROFILE_BINS = 360  # azimuthal bins of a χ profile unless --cake says otherwise

class UserError(Exception):
    """A mistake the user can fix; printed as one line."""


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {value}")
    return value


def _cpu_count() -> int:
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


# More threads or processes than this only compete for the same cores, and far more (the
# batch engine starts them all at once) exhaust the system's thread limit.
THREADS_PER_CPU = 16


def _thread_count(text):
    value = _positive_int(text)
    limit = max(64, THREADS_PER_CPU * _cpu_count())
    if value > limit:
        raise argparse.ArgumentTypeError(
            f"must be at most {limit} on this machine ({THREADS_PER_CPU} per CPU, 64 at least): "
            f"{value}")
    return value


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not 0 < value < math.inf:
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds: {text}")
    return value


def _frame_range(text):
    try:
        start, _, stop = text.partition(":")
        return slice(int(start) if start else None, int(stop) if stop else None)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a range START:STOP: {text!r}") from None


def _add_row_order(p):
    p.add_argument("--row-order", choices=("flipped", "as-stored"),
                   help="row order of frames and masks against the geometry: 'flipped' (first "
                        "stored row last, as the velquist module loads TIFF files) or "
                        "'as-stored' (top row first); default: the order the PONI file records, "
                        "else 'flipped'")


def _add_wavelength(p, required):
    g = p.add_mutually_exclusive_group(required=required)
    g.add_argument("--wavelength", type=float, metavar="ANGSTROM", help="X-ray wavelength in Å")
    g.add_argument("--energy", type=float, metavar="KEV", help="X-ray energy in keV")


def _add_reduce(p):
    p.add_argument("--reduce", default="mean", metavar="HOW",
                   help="how a bin's pixels make its value: mean (default), median, or sigma_clip "
                        "(the mean after discarding outliers: spots, zingers, hot pixels)")
    p.add_argument("--clip-sigma", type=float, default=3.0, metavar="K",
                   help="sigma_clip: discard values more than K standard deviations from the "
                        "bin's mean (default 3)")
    p.add_argument("--clip-iterations", type=int, default=5, metavar="N",
                   help="sigma_clip: discard at most N times (default 5)")


def _reduce_settings(args) -> dict:
    return dict(reduce=args.reduce, clip_sigma=args.clip_sigma, clip_iterations=args.clip_iterations)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="velquist",
        description="Azimuthal integration of X-ray diffraction detector images.",
        epilog="Exit status: 0 success, 1 some frames failed, 2 the command could not run.",
    )
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")

    p = sub.add_parser(
        "integrate", help="integrate frames to a NeXus file or text patterns",
        description="Integrate every frame of the inputs (files of any format fabio reads, "
                    "HDF5/NeXus stacks as file.h5 or file.h5::/path/to/dataset, folders, glob "
                    "patterns) into one NeXus file (OUTPUT ending in .h5/.nxs) or one text "
                    "pattern per frame in the folder OUTPUT. Pixels below zero are masked.",
        epilog="Exit status: 0 success, 1 some frames failed (each has an error record), "
               "2 the command could not run.")
    p.add_argument("inputs", nargs="+", metavar="INPUT")
    p.add_argument("--poni", required=True, metavar="FILE", help="detector geometry (PONI file)")
    p.add_argument("-o", "--output", required=True, metavar="OUTPUT",
                   help="a .h5/.nxs file, or a folder for .xye/.xy text patterns")
    p.add_argument("--bins", type=_positive_int, default=1000, metavar="N",
                   help="radial bins (default 1000)")
    p.add_argument("--cake", type=_positive_int, metavar="N_AZIMUTHAL",
                   help="integrate to cakes with this many azimuthal bins (NeXus output only)")
    p.add_argument("--unit", default="2th_deg",
                   help="radial unit: 2th_deg (default), 2th_rad, q_A^-1, q_nm^-1, d_A (d-spacing "
                        "in Å), r_mm (distance from the beam centre on the detector)")
    p.add_argument("--method", default="pixel_split",
                   help="pixel_split (default), counting, supersampled, histogram")
    p.add_argument("--mask", metavar="FILE", help="mask file (non-zero = excluded), any format")
    p.add_argument("--no-negative-mask", action="store_true",
                   help="do not mask pixels below zero")
    p.add_argument("--polarization", type=float, metavar="P", help="polarization factor")
    p.add_argument("--radial-range", type=float, nargs=2, metavar=("LOW", "HIGH"),
                   help="radial range, in the radial unit")
    p.add_argument("--azimuthal-range", type=float, nargs=2, metavar=("LOW", "HIGH"),
                   help="azimuthal range in degrees: the sector of a pattern, or the span of a cake")
    p.add_argument("--chi-profile", type=float, nargs=2, metavar=("LOW", "HIGH"),
                   help="χ profiles of the ring LOW…HIGH (in the radial unit) instead of patterns, "
                        "in --cake azimuthal bins (default 360); NeXus output only")
    p.add_argument("--errors", action="store_true", help="Poisson error propagation")
    p.add_argument("--dark", metavar="FILE",
                   help="dark frame(s) subtracted from every frame, any format; a stack is averaged")
    p.add_argument("--flat", metavar="FILE",
                   help="flat field dividing every frame; pixels where it is not positive are left out")
    p.add_argument("--monitor", metavar="VALUE|FILE::/PATH",
                   help="per-frame normalisation: one number, or an HDF5 dataset with one value per frame")
    p.add_argument("--variance", metavar="FILE",
                   help="per-pixel variance of the raw counts, replacing the Poisson one (implies --errors)")
    p.add_argument("--error-model", choices=("poisson", "azimuthal"),
                   help="where errors come from: Poisson counts, or the azimuthal spread of each bin "
                        "(implies --errors)")
    _add_reduce(p)
    p.add_argument("--frames", type=_frame_range, metavar="START:STOP",
                   help="only these frames of each HDF5 stack")
    _add_row_order(p)
    p.add_argument("--workers", type=_thread_count, metavar="N",
                   help="frames per engine call (default 8; they share the table's passes)")
    p.add_argument("--threads", type=_thread_count, metavar="N", help="engine threads (default: all)")
    p.add_argument("--scheduler", metavar="ADDRESS", help="run on this Dask scheduler")
    p.add_argument("--dask-workers", type=_thread_count, metavar="N",
                   help="run on a local Dask cluster of N worker processes")
    p.add_argument("--chunk-size", type=_positive_int, default=16, metavar="N",
                   help="frames per Dask task (default 16)")
    p.add_argument("--scheduler-timeout", type=_seconds, default=60.0, metavar="SECONDS",
                   help="give up on a Dask scheduler that does not answer within this time "
                        "(default 60)")
    p.add_argument("--overwrite", action="store_true",
                   help="replace an existing NeXus OUTPUT or the patterns of an earlier run in "
                        "the folder OUTPUT (they stay until this run writes its first frame)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    p.add_argument("--follow", action="store_true",
                   help="integrate the frames of one folder, file pattern or HDF5 file as a "
                        "detector writes them, each once and in order, until it stays unchanged "
                        "for --idle-timeout seconds or Ctrl-C (the frames read by then are "
                        "written and the output closed); a NeXus OUTPUT can be read while it "
                        "grows (h5py: swmr=True)")
    p.add_argument("--idle-timeout", type=_seconds, metavar="SECONDS",
                   help="with --follow: stop after this many seconds without a new frame "
                        "(default 60)")  # follow.DEFAULT_IDLE_TIMEOUT_S
    p.set_defaults(func=cmd_integrate)

    p = sub.add_parser(
        "calibrate", help="find the detector geometry from a calibrant image",
        description="Find the geometry from a calibrant image with no other hint, write it as a "
                    "PONI file and print the report.",
        epilog=f"Exit status: 0 for a trusted geometry; {EXIT_LOW_CONFIDENCE} when the geometry is "
               "low confidence (the PONI file is still written, with a comment line saying so, and "
               "the report says what to try: a check of the distance, a mask, the other row "
               f"order); {EXIT_USAGE} when nothing could be calibrated or written.")
    p.add_argument("image", metavar="IMAGE")
    p.add_argument("--calibrant", required=True, metavar="NAME_OR_FILE",
                   help="CeO2, LaB6, Si, Al2O3, Cr2O3, ZnO, AgBh, or a d-spacing file")
    _add_wavelength(p, required=True)
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--pixel-size", type=float, metavar="MICROMETRES", help="pixel size in µm")
    g.add_argument("--detector", metavar="NAME",
                   help="detector family for the pixel size: " + ", ".join(sorted(detector_families())))
    p.add_argument("--mask", metavar="FILE", help="mask file (non-zero = excluded)")
    _add_row_order(p)
    p.add_argument("-o", "--output", required=True, metavar="PONI", help="PONI file to write")
    p.add_argument("--png", metavar="FILE", help="quick-look picture with the fitted rings")
    p.set_defaults(func=cmd_calibrate)

    p = sub.add_parser(
        "show", help="quick-look picture of a frame, a pattern or a cake",
        description="Write a PNG of INPUT: a frame (with --poni and --calibrant the "
                    "predicted rings are drawn on it), a text pattern (.xye/.xy), or a frame of "
                    "a NeXus file written by 'velquist integrate' (pattern, or cake with its "
                    "pattern below), also while a followed run still writes it. Images are "
                    "scaled from the 1st to the 99.5th percentile of their values, so that hot "
                    "pixels do not wash them out; frames spanning decades on a log scale.")
    p.add_argument("input", metavar="INPUT")
    p.add_argument("-o", "--output", required=True, metavar="PNG")
    p.add_argument("--poni", metavar="FILE", help="geometry whose rings are drawn")
    p.add_argument("--calibrant", metavar="NAME_OR_FILE", help="calibrant whose rings are drawn")
    _add_wavelength(p, required=False)
    p.add_argument("--frame", type=int, default=0, metavar="N",
                   help="which frame of a stack or NeXus file (default 0)")
    _add_row_order(p)
    p.set_defaults(func=cmd_show)
    return parser


def _wavelength_m(args) -> Optional[float]:
    if args.wavelength is not None:
        if not 0 < args.wavelength < math.inf:
            raise UserError("--wavelength must be a positive number")
        return args.wavelength * 1e-10
    if args.energy is not None:
        if not 0 < args.energy < math.inf:
            raise UserError("--energy must be a positive number")
        return 12.398419843320026 / args.energy * 1e-10  # hc = 12.398 keV·Å
    return None


# Pixel sizes of real detectors lie between a few micrometres and a millimetre; far outside
# (1e-300 µm, 1e300 µm) the geometry search divides by zero or overflows.
PIXEL_SIZE_RANGE_UM = (0.1, 10000.0)


def _pixel_size_m(args) -> float:
    low, high = PIXEL_SIZE_RANGE_UM
    if args.pixel_size is not None:
        if not low <= args.pixel_size <= high:
            raise UserError(f"--pixel-size must be from {low:g} to {high:g} µm, "
                            f"not {args.pixel_size:g}")
        return args.pixel_size * 1e-6
    try:
        return detector_pixel_size_m(args.detector)
    except ValueError as e:
        raise UserError(f"{e} (or give --pixel-size)") from None


# --- integrate --------------------------------------------------------------------------------

def _progress(total: int, quiet: bool):
    from tqdm import tqdm

    return tqdm(total=total, unit="frame", disable=quiet or not sys.stderr.isatty(),
                dynamic_ncols=True)


def _range_text(frames: slice) -> str:
    return ":".join("" if v is None else str(v) for v in (frames.start, frames.stop))


def _select(inputs, frames) -> list:
    """The frame references of every input; an input that selects no frame is refused
    (a range past the end of a stack, an empty range, a dataset of no frames)."""
    from .frames import iter_refs

    refs = []
    for text in inputs:
        found = list(iter_refs(text, frames))
        if not found:
            how = f" with --frames {_range_text(frames)}" if frames is not None else ""
            raise UserError(f"{text}: no frame selected{how}")
        refs += found
    return refs


def _file_part(source: str) -> str:
    return source.split("::")[0]


def _frame_line(label: str, error: str) -> str:
    # Reader errors mostly begin with the file they are about already.
    return error if error.startswith(label) else f"{label}: {error}"


def _linked_files(refs) -> list:
    """The files that hold the HDF5 datasets of the inputs: a master file's external links
    lead to files that are inputs as much as the master itself."""
    import h5py

    datasets = {}
    for r in refs:
        if r.dataset is not None:
            datasets.setdefault(r.path, set()).add(r.dataset)
    found = []
    for path, names in datasets.items():
        try:
            with h5py.File(path, "r") as f:
                for name in names:
                    obj = f.get(name)
                    if obj is not None:
                        found.append(obj.file.filename)
        except Exception:  # noqa: BLE001  (an unreadable input fails as a frame, later)
            continue
    return found


def _check_integrate_output(args, refs, nexus: bool):
    """Before anything is opened for writing: never over an input, the PONI or the mask;
    never over an earlier output without --overwrite."""
    from .writers import check_not_inputs, text_names_of

    inputs = {r.path: "the input" for r in refs if r.path is not None}
    inputs.update((path, "data of the input") for path in _linked_files(refs))
    inputs[args.poni] = "the PONI file"
    if args.mask:
        inputs[_file_part(args.mask)] = "the mask"
    for name in ("dark", "flat", "variance"):
        if getattr(args, name):
            inputs[_file_part(getattr(args, name))] = f"the {name}"
    if args.monitor and "::" in args.monitor:
        inputs[args.monitor.rpartition("::")[0]] = "the monitor"
    names = None if nexus else text_names_of((r.label for r in refs), args.errors)
    check_not_inputs([(args.output, "-o")], inputs, names)
    if args.overwrite:
        return
    if nexus and os.path.exists(args.output):  # a link to no file yet holds no result
        raise UserError(f"{args.output} exists: give --overwrite to replace it")
    if not nexus and os.path.isdir(args.output):
        for name in sorted(os.listdir(args.output)):
            if names(name):
                raise UserError(f"{os.path.join(args.output, name)} exists: "
                                f"give --overwrite to replace the patterns in {args.output}")


class _StopOnInterrupt(threading.Event):
    """Set by the first Ctrl-C while a followed run writes: the run ends after the frames
    read so far, with its output complete. A second Ctrl-C interrupts at once."""

    def __enter__(self):
        self._previous = None
        if threading.current_thread() is threading.main_thread():
            self._previous = signal.signal(signal.SIGINT, self._handle)
        return self

    def _handle(self, signum, frame):
        if self.is_set():
            raise KeyboardInterrupt
        self.set()
        print("\nvelquist integrate: stopping after the frames read so far "
              "(Ctrl-C again to stop at once)", file=sys.stderr)

    def __exit__(self, *exc):
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)


def _followed_source(args, nexus: bool):
    """The watcher of the one followed input, and the references of what it holds already
    (for the output checks). An output the watcher would take as a frame is refused."""
    from .follow import DEFAULT_IDLE_TIMEOUT_S, watch

    if len(args.inputs) != 1:
        raise UserError("--follow takes one folder, file pattern or HDF5 file")
    watcher = watch(args.inputs[0], args.frames)
    probe = args.output if nexus else os.path.join(args.output, "pattern.xye")
    if watcher.would_pick_up(probe):
        raise UserError(f"{args.output} would be read as a frame of {watcher.describe()}: "
                        "write the output elsewhere")
    if not args.quiet:
        print(f"velquist integrate: following {watcher.describe()} (stops after "
              f"{args.idle_timeout or DEFAULT_IDLE_TIMEOUT_S:g} s without a new frame, or on Ctrl-C)", file=sys.stderr)
    return watcher, watcher.existing()


def cmd_integrate(args) -> int:
    from .corrections import read_monitor
    from .integrate import FrameIntegrator, Settings
    from .poni import load_poni
    from .writers import WriteError, is_nexus_name, open_writer

    if args.scheduler or args.dask_workers:
        if args.follow:
            raise UserError("--follow integrates on this machine: drop --scheduler/--dask-workers")
        require("dask.distributed")  # before any input is read or the output started
    if args.idle_timeout is not None and not args.follow:
        raise UserError("--idle-timeout applies to --follow")
    nexus = is_nexus_name(args.output)
    bins, n_azimuthal, radial_range = args.bins, args.cake, args.radial_range
    if args.chi_profile:
        # A χ profile is the cake of one radial bin spanning the ring.
        if args.radial_range:
            raise UserError("--chi-profile gives the radial range itself: drop --radial-range")
        bins, n_azimuthal, radial_range = 1, args.cake or CHI_PROFILE_BINS, args.chi_profile
        if not nexus:
            raise UserError("χ profiles are written to a NeXus file: give an OUTPUT ending in .h5 or .nxs")
    if args.cake and not nexus:
        raise UserError("cakes are written to a NeXus file: give an OUTPUT ending in .h5 or .nxs")
    if nexus and os.path.isdir(args.output):
        raise UserError(f"{args.output} is a folder, not a file")
    if not nexus and os.path.lexists(args.output) and not os.path.isdir(args.output):
        raise UserError(f"{args.output} is a file: text patterns go to a folder")
    row_order = _row_order(args, args.poni)
    settings = Settings(
        bins=bins, n_azimuthal=n_azimuthal, unit=args.unit, method=args.method,
        polarization=args.polarization,
        radial_range=tuple(radial_range) if radial_range else None,
        azimuthal_range=tuple(args.azimuthal_range) if args.azimuthal_range else None,
        errors=args.errors, mask_negative=not args.no_negative_mask, row_order=row_order,
        dark=args.dark, flat=args.flat, variance=args.variance, error_model=args.error_model,
        **_reduce_settings(args))
    if args.monitor and (args.scheduler or args.dask_workers):
        raise UserError("--monitor is not available on a Dask cluster yet: run without --scheduler")
    monitor = read_monitor(args.monitor)
    if isinstance(monitor, float):
        # One value for every frame: a bad one would fail them all, one by one.
        from . import _core
        try:
            _core.check_monitor(monitor)
        except ValueError as e:
            raise UserError(f"--monitor: {e}") from None
    if args.frames is not None and monitor is not None and not isinstance(monitor, float):
        monitor = monitor[args.frames]  # one value per frame of the stack: the same range
    poni = load_poni(args.poni)
    if args.follow:
        watcher, refs = _followed_source(args, nexus)
    else:
        refs = _select(args.inputs, args.frames)  # every input checked before any work
    _check_integrate_output(args, refs, nexus)
    provenance = None  # made by the writer from the settings
    if args.scheduler or args.dask_workers:
        from .cluster import integrate_on_cluster

        settings.make_integrator(poni)  # bad names and geometries fail here, not on the workers
        results = integrate_on_cluster(refs, poni, settings, scheduler=args.scheduler,
                                       n_workers=args.dask_workers, chunk_size=args.chunk_size,
                                       mask=args.mask, threads=args.threads,
                                       timeout=args.scheduler_timeout)
    else:
        fi = FrameIntegrator(poni, settings, mask=args.mask, workers=args.workers,
                             threads=args.threads)
        provenance = fi.provenance
        if args.follow:
            stop = _StopOnInterrupt()
            results = fi.series(watcher, monitor=monitor, follow=True,
                                idle_timeout=args.idle_timeout, stop=stop)
        else:
            results = fi.series(refs, monitor=monitor)
    failed = []
    done = 0
    opened = False
    try:
        with open_writer(args.output, poni, settings, source=" ".join(args.inputs),
                         expected=None if args.follow else len(refs), provenance=provenance,
                         swmr=args.follow, monitored=monitor is not None) as writer, \
                _progress(None if args.follow else len(refs), args.quiet) as bar, \
                (stop if args.follow else contextlib.nullcontext()):
            opened = True
            for fr in results:
                error = writer.add(fr)
                if error:
                    failed.append((fr.label, error))
                done += 1
                if bar.total is not None and done > bar.total:
                    bar.total = done
                bar.update(1)
    except WriteError as e:
        raise UserError(f"{e}; {done} frames were written before" if opened else str(e)) from None
    if args.follow:
        if stop.is_set() and not args.quiet:
            print("velquist integrate: stopped by Ctrl-C", file=sys.stderr)
        if done == 0:
            print(f"velquist integrate: no frame arrived in {watcher.describe()}: nothing written",
                  file=sys.stderr)
            return EXIT_FRAMES_FAILED
    if failed:
        print(f"velquist integrate: {len(failed)} of {done} frames failed:", file=sys.stderr)
        for label, error in failed[:20]:
            print(f"  {_frame_line(label, error)}", file=sys.stderr)
        if len(failed) > 20:
            print(f"  ... and {len(failed) - 20} more (see frame_errors)", file=sys.stderr)
        return EXIT_FRAMES_FAILED
    if not args.quiet:
        print(f"velquist integrate: {done} frames written to {args.output}", file=sys.stderr)
    return 0


# --- calibrate --------------------------------------------------------------------------------

def cmd_calibrate(args) -> int:
    if args.png:
        require("matplotlib")  # before the calibration's work, not after it
    wavelength = _wavelength_m(args)
    pixel = _pixel_size_m(args)
    if not os.path.exists(_file_part(args.image)):
        raise UserError(f"{args.image}: no such file")
    from .writers import check_not_inputs, output_target, replaced_when_complete

    inputs = {_file_part(args.image): "the image", args.calibrant: "the calibrant file"}
    if args.mask:
        inputs[_file_part(args.mask)] = "the mask"
    check_not_inputs([(args.output, "-o")] + ([(args.png, "--png")] if args.png else []), inputs)
    try:
        from .calibrants import get_calibrant
        from .calibration import calibrate, write_poni
    except ImportError as e:
        raise UserError(f"calibration is not available in this installation ({e})") from None
    from .frames import read_frame

    # The frame is read here, in the chosen row order, so that every format the layer reads
    # can be calibrated and the PONI refers to the frames 'integrate' reads; the PONI file
    # records that order.
    row_order = args.row_order or "flipped"
    frame = read_frame(args.image, row_order)
    calibrant = get_calibrant(args.calibrant, wavelength_m=wavelength)
    # By name or path, so that a built-in calibrant's rings reach as far as the frame does.
    report = calibrate(frame, args.calibrant, wavelength, pixel, mask=args.mask, row_order=row_order)
    print(report)
    # The engine's writer replaces a file only once the new one is complete; a link's
    # target is written and the link kept, as for every other output. A geometry the
    # report does not trust is still written (it is the best found), marked in a comment
    # line that PONI readers skip.
    write_poni(output_target(args.output), report)
    print(f"wrote {args.output}" + ("" if report.confident else " (low confidence)"))
    if args.png:
        if hasattr(report, "save_png"):
            with replaced_when_complete(args.png) as tmp:
                report.save_png(tmp)
        else:
            _frame_picture(args.png, args.image, row_order, report.poni, calibrant,
                           wavelength, title=f"{args.image}: fitted geometry")
        print(f"wrote {args.png}")
    if not report.confident:
        print(f"velquist calibrate: low confidence: {'; '.join(report.warnings) or 'see the report'} "
              f"(exit status {EXIT_LOW_CONFIDENCE})", file=sys.stderr)
        return EXIT_LOW_CONFIDENCE
    return 0


# --- show -------------------------------------------------------------------------------------

def _row_order(args, poni_path) -> str:
    """The row order given, else the one the PONI file records, else 'flipped'; a note on
    stderr when the given order contradicts the file's."""
    from .poni import resolve_row_order

    row_order, note = resolve_row_order(poni_path, args.row_order) if poni_path else \
        (args.row_order or "flipped", None)
    if note:
        print(f"velquist {args.command}: note: {note}", file=sys.stderr)
    return row_order


def _frame_picture(png, source, row_order, poni, calibrant, wavelength, title, index=0):
    """Draw a frame with the calibrant's rings; returns how the rings fit each row order
    (None without a calibrant)."""
    from .frames import FrameError, iter_frames
    from .show import frame_png

    for i, item in enumerate(iter_frames(source, row_order)):
        if i < index:
            continue
        if isinstance(item, FrameError):
            raise UserError(item.error)
        rings = calibrant.two_theta_rad(wavelength) if calibrant is not None else ()
        fit = None
        if calibrant is not None and poni is not None:
            from .rowfit import row_order_fit

            fit = row_order_fit(item.data, dict(poni, wavelength=wavelength), rings, row_order)
        name = getattr(calibrant, "name", "")
        frame_png(png, item.data, row_order=row_order, poni=poni, ring_two_theta=rings,
                  title=title or item.label, rings_label=f"of {name}" if name else "")
        return fit
    raise UserError(f"{source}: no frame {index}")


def _show_nexus(args, path) -> bool:
    from .hdf5probe import open_for_reading
    from .show import cake_png, pattern_png

    with open_for_reading(path) as f:  # also a file a followed run is still writing
        data = f.get("entry/data")
        if data is None or "intensity" not in data:
            return False
        n = data["intensity"].shape[0]
        if "entry/process/frames_written" in f:  # rows past it are not written yet
            n = min(n, int(f["entry/process/frames_written"][()]))
        if not -n <= args.frame < n:
            raise UserError(f"{path}: no frame {args.frame} (it holds {n})")
        index = args.frame % n  # from the end of the rows written
        intensity = data["intensity"][index]
        radial = data["radial"][()]
        label = data["frames"].asstr()[index]
        err = data["frame_errors"].asstr()[index]
        unit = f["entry/process/unit"].asstr()[()] if "entry/process/unit" in f else "2th_deg"
        title = f"{label}" + (f" (failed: {err})" if err else "")
        units = data["intensity"].attrs.get("units")
        units = units.decode() if isinstance(units, bytes) else units
        if intensity.ndim == 2:
            cake_png(args.output, radial, data["azimuthal"][()], intensity, unit=unit,
                     intensity_units=units, title=title)
        else:
            errors = data["errors"][index] if "errors" in data else None
            pattern_png(args.output, radial, intensity, errors, unit=unit,
                        intensity_units=units, title=title)
    return True


def cmd_show(args) -> int:
    require("matplotlib")
    import numpy as np

    from .frames import _is_hdf5
    from .poni import load_poni
    from .show import pattern_png

    path = _file_part(args.input)
    if not os.path.exists(path):
        raise UserError(f"{args.input}: no such file")
    from .writers import check_not_inputs

    inputs = {path: "the input"}
    for name, role in ((args.poni, "the PONI file"), (args.calibrant, "the calibrant file")):
        if name:
            inputs[name] = role
    check_not_inputs([(args.output, "-o")], inputs)
    ext = os.path.splitext(path)[1].lower()
    if ext in (".xye", ".xy", ".dat", ".txt"):
        table = np.loadtxt(path, comments="#", ndmin=2)
        unit = "2th_deg"
        with open(path) as f:
            for line in f:
                if line.startswith("# unit: "):
                    unit = line[len("# unit: "):].strip()
        errors = table[:, 2] if table.shape[1] > 2 else None
        pattern_png(args.output, table[:, 0], table[:, 1], errors, unit=unit, title=path)
    elif "::" in args.input or not _is_hdf5(path) or not _show_nexus(args, path):
        poni = calibrant = wavelength = None
        if args.poni:
            poni = load_poni(args.poni)
        if args.calibrant:
            if poni is None:
                raise UserError("--calibrant needs --poni to draw the rings")
            try:
                from .calibrants import get_calibrant
            except ImportError as e:
                raise UserError(f"calibrants are not available in this installation ({e})") from None
            wavelength = _wavelength_m(args) or poni["wavelength"]
            if not wavelength > 0:
                raise UserError("the PONI file has no wavelength: give --wavelength or --energy")
            calibrant = get_calibrant(args.calibrant, wavelength_m=wavelength)
        fit = _frame_picture(args.output, args.input, _row_order(args, args.poni), poni, calibrant,
                             wavelength, title="", index=args.frame)
        if fit is not None:
            print(f"velquist show: {fit}")
    print(f"wrote {args.output}")
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help()
        return EXIT_USAGE
    try:
        return args.func(args)
    except (UserError, MissingExtra, ValueError, OSError) as e:
        # ValueError/OSError here are what a user causes: a bad name, an unreadable file.
        print(f"velquist {args.command}: error: {e}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        print(f"velquist {args.command}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
