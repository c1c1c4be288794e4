"""Data the module tests share (a module of its own name: test files import it, and
`conftest` is a name every test folder has)."""


# A small, slightly tilted detector used wherever the exact geometry does not matter.
SMALL_DETECTOR = {
    "pixel1": 1e-4,
    "pixel2": 1e-4,
    "distance": 0.1,
    "poni1": 0.002,
    "poni2": 0.003,
    "rot1": 0.01,
    "rot2": -0.02,
    "rot3": 0.0,
    "wavelength": 1e-10,
}


def poni_text(params):
    """PONI file text for a parameter dict."""
    keys = {
        "distance": "Distance",
        "poni1": "Poni1",
        "poni2": "Poni2",
        "rot1": "Rot1",
        "rot2": "Rot2",
        "rot3": "Rot3",
        "pixel1": "PixelSize1",
        "pixel2": "PixelSize2",
        "wavelength": "Wavelength",
    }
    lines = ["# Nota: written by the velquist tests"]
    lines += [f"{keys[k]}: {v!r}" for k, v in params.items()]
    return "\n".join(lines) + "\n"
