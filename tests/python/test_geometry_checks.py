"""Geometries that cannot map pixels are refused when integrating, and PONI
files that name a known detector family get its pixel size."""
import numpy as np
import pytest

import velquist
from moduledata import SMALL_DETECTOR

IMAGE = np.random.default_rng(3).random((24, 20)) * 100


def with_(**changes):
    d = dict(SMALL_DETECTOR)
    for key, value in changes.items():
        if value is None:
            del d[key]
        else:
            d[key] = value
    return d


@pytest.mark.parametrize(
    "poni, message",
    [
        (with_(pixel1=None, pixel2=None), "pixel1 must be non-zero and finite to integrate (got 0)"),
        (with_(pixel2=float("nan")), "pixel2 must be non-zero and finite to integrate (got nan)"),
        (with_(pixel1=float("inf")), "pixel1 must be non-zero and finite to integrate (got inf)"),
        (with_(distance=None), "distance must be positive and finite to integrate (got 0)"),
        (with_(distance=-0.1), "distance must be positive and finite to integrate (got -0.1)"),
        (with_(distance=float("inf")), "distance must be positive and finite to integrate (got inf)"),
    ],
    ids=["no-pixel-sizes", "pixel2-nan", "pixel1-inf", "no-distance", "negative-distance", "infinite-distance"],
)
@pytest.mark.parametrize(
    "call",
    [
        lambda integ: integ.integrate1d(IMAGE, 30),
        lambda integ: integ.integrate2d(IMAGE, 30, 12),
        lambda integ: integ.batch1d([IMAGE], 30)[0].error,
    ],
    ids=["1d", "2d", "batch"],
)
def test_unmappable_geometry_is_refused_naming_the_parameter(poni, message, call):
    integ = velquist.Integrator.from_poni_dict(poni)  # construction accepts it
    try:
        outcome = call(integ)
    except ValueError as e:
        outcome = str(e)
    assert outcome == message


def test_negative_pixel_size_mirrors_an_axis_and_integrates():
    # Without tilts, mirroring the column axis about the PONI keeps every
    # pixel's 2θ: the same pattern.
    plain = velquist.Integrator.from_poni_dict(with_(rot1=0.0, rot2=0.0))
    mirrored = velquist.Integrator.from_poni_dict(with_(pixel2=-1e-4, poni2=-0.003, rot1=0.0, rot2=0.0))
    a = plain.integrate1d(IMAGE, 30)
    b = mirrored.integrate1d(IMAGE, 30)
    assert np.allclose(a.intensity, b.intensity, rtol=1e-9)


def poni_file(write_poni, detector_lines):
    geometry = "Distance: 0.1\nPoni1: 0.002\nPoni2: 0.003\nRot1: 0\nRot2: 0\nRot3: 0\nWavelength: 1e-10\n"
    return write_poni(detector_lines + geometry)


@pytest.mark.parametrize(
    "lines, pixel",
    [
        ('Detector: Pilatus1M\nDetector_config: {"orientation": 3}\n', 172e-6),
        ("Detector: Eiger2_CdTe_4M\n", 75e-6),
        ("Detector: perkin-elmer\n", 200e-6),
        ('Detector: Pilatus1M\nDetector_config: {"pixel1": 1e-4, "pixel2": 1e-4}\n', 1e-4),
    ],
    ids=["pilatus-without-pixel-entries", "eiger2-cdte-without-config", "perkin-elmer", "stated-sizes-win"],
)
def test_named_detector_gives_its_familys_pixel_size(write_poni, lines, pixel):
    from_file = velquist.Integrator(poni_file(write_poni, lines))
    stated = velquist.Integrator.from_poni_dict(
        {"pixel1": pixel, "pixel2": pixel, "distance": 0.1, "poni1": 0.002, "poni2": 0.003, "wavelength": 1e-10})
    assert from_file.integrate1d(IMAGE, 30).intensity == stated.integrate1d(IMAGE, 30).intensity


def test_unknown_detector_without_pixel_sizes_is_refused_when_integrating(write_poni):
    integ = velquist.Integrator(poni_file(write_poni, "Detector: Frelon\n"))
    with pytest.raises(ValueError, match=r"^pixel1 must be non-zero and finite to integrate \(got 0\)$"):
        integ.integrate1d(IMAGE, 30)
