"""Pixel sizes of common detector families, for a detector given by name."""
from typing import Dict

# Micrometres, both axes (manufacturers' data sheets).
PIXEL_SIZES_UM: Dict[str, float] = {
    "pilatus": 172.0, "pilatus3": 172.0, "pilatus4": 150.0, "eiger": 75.0, "eiger2": 75.0,
    "eiger500k": 75.0, "eiger1m": 75.0, "eiger4m": 75.0, "eiger9m": 75.0, "eiger16m": 75.0,
    "jungfrau": 75.0, "lambda": 55.0, "maxipix": 55.0, "timepix": 55.0, "perkinelmer": 200.0,
    "xrpad": 130.0, "mar345": 100.0, "rayonix": 73.242, "frelon": 50.0, "imxpad": 130.0,
}

# Model suffixes that name a size or a sensor of the same family
# ("Pilatus 1M", "Eiger2 CdTe 4M", "Pilatus_300k").
_SUFFIXES = ("cdte", "100k", "200k", "300k", "300kw", "500k", "1m", "2m", "4m", "6m", "9m", "16m")


def normalise(name: str) -> str:
    """Lower case without spaces, underscores and dashes."""
    return str(name).lower().replace(" ", "").replace("_", "").replace("-", "")


def pixel_size_m(name: str) -> float:
    """The pixel size in metres of a detector family or model name.

    Raises ValueError naming the known families when the name is unknown.
    """
    key = normalise(name)
    while key not in PIXEL_SIZES_UM:
        stripped = next((key[: -len(s)] for s in _SUFFIXES if key.endswith(s) and len(key) > len(s)), None)
        if stripped is None:
            raise ValueError(f"unknown detector {name!r}; known: {', '.join(sorted(PIXEL_SIZES_UM))}")
        key = stripped
    return PIXEL_SIZES_UM[key] / 1e6
