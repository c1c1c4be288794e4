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
