"""velquist_tools: the workflow layer around the velquist engine.

Detector files in (every format fabio reads, HDF5/NeXus stacks), NumPy
results with axes and units, text and NeXus files out, calibration from a
calibrant image to a PONI file, quick-look pictures, a command line
(``velquist``) and Dask clusters. Every number comes from the ``velquist``
extension module.
"""
from importlib.metadata import PackageNotFoundError, version as _version

try:
    __version__ = _version("velquist")
except PackageNotFoundError:  # running from a source tree that was never installed
    __version__ = "0+unknown"

from .frames import Frame, FrameError, FrameRef, SourceError, iter_frames, load_mask, read_frame
from .integrate import FrameIntegrator, FrameResult, Result, Settings, integrate, integrate_series
from .poni import load_poni, read_poni
from .writers import NexusWriter, TextWriter, open_writer, write_text

__all__ = [
    "Frame", "FrameError", "FrameRef", "FrameIntegrator", "FrameResult", "NexusWriter", "Result",
    "Settings", "SourceError", "TextWriter", "integrate", "integrate_series", "iter_frames",
    "load_mask", "load_poni", "open_writer", "read_frame", "read_poni", "write_text",
]
