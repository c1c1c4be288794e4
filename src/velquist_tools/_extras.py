"""Optional dependencies: pictures need matplotlib (``velquist[plot]``), Dask
clusters need dask.distributed (``velquist[cluster]``). Everything else works
without them, so they are imported only where used, and a missing one is a
one-line message naming the extra that brings it."""
from __future__ import annotations

import importlib

# module -> (what needs it, the package a user installs, the extra that brings it)
_EXTRAS = {
    "matplotlib": ("pictures", "matplotlib", "plot"),
    "dask.distributed": ("Dask clusters", "dask.distributed", "cluster"),
}


class MissingExtra(ImportError):
    """An optional dependency is not installed; the message says which extra brings it."""


def require(module: str):
    """Import ``module`` (one of the optional dependencies) or raise :class:`MissingExtra`."""
    what, package, extra = _EXTRAS[module]
    try:
        return importlib.import_module(module)
    except ImportError as e:
        raise MissingExtra(f"{what} need {package}: pip install 'velquist[{extra}]'") from e
