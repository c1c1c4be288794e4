"""Integrator construction, settings, messages and thread affinity."""
import threading

import numpy as np
import pytest

import velquist
from moduledata import SMALL_DETECTOR


def make(**kwargs):
    return velquist.Integrator.from_poni_dict(dict(SMALL_DETECTOR), **kwargs)


def test_construct_from_file_with_settings(write_poni):
    integ = velquist.Integrator(
        write_poni(), method="Counting", polarization_factor=0.95, unit="Q_A^-1", radial_range=(0.5, 0.1)
    )
    assert integ.get_unit() == "q_A^-1"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"method": "SplitPixel"}, "Unknown integration method: splitpixel"),
        ({"method": "nope", "unit": "nope"}, "Unknown integration method: nope"),
        ({"unit": "DEG"}, "Unknown radial unit: deg. Valid options: 2th_rad, 2th_deg, q_A^-1, q_nm^-1"),
        ({"method": "ss", "n_ss": 0}, "n_ss must be positive"),
    ],
    ids=["method", "method-before-unit", "unit", "zero-subpixels"],
)
def test_construction_value_errors(write_poni, kwargs, message):
    with pytest.raises(ValueError) as info:
        velquist.Integrator(write_poni(), **kwargs)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        make(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "content, message",
    [
        (None, "Failed to load PONI: No such file or directory (os error 2)"),
        ("Rot1: 0.1 # tilt\n", "Failed to load PONI: invalid float literal"),
        ("Rot2:\n", "Failed to load PONI: cannot parse float from empty string"),
        (b"Distance: 0.1\nPoni1: 0.01\nPoni2: \xff\n", "Failed to load PONI: line 3 is not valid UTF-8"),
    ],
    ids=["missing", "trailing-remark", "empty-value", "not-utf8"],
)
def test_poni_load_errors_come_before_setting_errors(write_poni, tmp_path, content, message):
    path = str(tmp_path / "missing.poni") if content is None else write_poni(content)
    with pytest.raises(ValueError) as info:
        velquist.Integrator(path, method="bogus")
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, exc, fragment",
    [
        (lambda p: velquist.Integrator(3.5), TypeError, "argument 'poni_path'"),
        (lambda p: velquist.Integrator(p, method=3), TypeError, "argument 'method'"),
        (lambda p: velquist.Integrator(p, unit=b"2th_deg"), TypeError, "argument 'unit'"),
        (lambda p: velquist.Integrator(p, n_ss=-1), OverflowError,
         "argument 'n_ss': can't convert negative int to unsigned"),
        (lambda p: velquist.Integrator(p, n_ss=1.5), TypeError, "argument 'n_ss'"),
        (lambda p: velquist.Integrator(p, polarization_factor="0.9"), TypeError, "argument 'polarization_factor'"),
        (lambda p: velquist.Integrator(p, radial_range=[0.1, 0.5]), TypeError, "argument 'radial_range'"),
        (lambda p: velquist.Integrator(p, radial_range=(0.1, 0.5, 0.9)), TypeError, "argument 'radial_range'"),
        (lambda p: velquist.Integrator(p, radial_range=(0.1, "x")), TypeError, "argument 'radial_range'"),
        (lambda p: velquist.Integrator.from_poni_dict([("distance", 0.1)]), TypeError, "argument 'poni_dict'"),
    ],
    ids=["path-float", "method-int", "unit-bytes", "nss-negative", "nss-float", "polarization-str",
         "range-list", "range-triple", "range-str", "dict-list"],
)
def test_argument_conversion_names_the_argument(write_poni, call, exc, fragment):
    with pytest.raises(exc) as info:
        call(write_poni())
    assert fragment in str(info.value)


def test_accepted_numeric_forms():
    make(polarization_factor=np.float32(0.5), n_ss=np.uint8(3), radial_range=(np.float64(0.1), 1))
    make(polarization_factor=-3.0, radial_range=(0.5, 0.1))  # stored as given, no range check


@pytest.mark.parametrize(
    "poni_dict",
    [{}, {"distance": 0.1}, {"distance": 1, "rot1": True, "pixel1": np.float32(1e-4)}, {"extra": "ignored"}],
    ids=["empty", "distance-only", "int-bool-numpy", "unknown-key"],
)
def test_from_poni_dict_accepts_partial_dicts(poni_dict):
    assert velquist.Integrator.from_poni_dict(poni_dict).get_unit() == "2th_rad"


def test_from_poni_dict_value_errors_are_the_interpreters():
    with pytest.raises(TypeError, match="must be real number, not str"):
        velquist.Integrator.from_poni_dict({"distance": "0.1"})

    class Bad:
        def __float__(self):
            raise ZeroDivisionError("no float here")

    with pytest.raises(ZeroDivisionError, match="no float here"):
        velquist.Integrator.from_poni_dict({"pixel1": Bad()})


def test_from_poni_dict_is_a_classmethod_of_subclasses_too():
    class Sub(dict):
        pass

    assert make().get_unit() == "2th_rad"
    assert velquist.Integrator.from_poni_dict(Sub(distance=0.1)).get_unit() == "2th_rad"


def test_set_method_names_and_failures():
    integ = make()
    for name in ["PIXEL_SPLIT", "PS", "PixelSplitting", "counting", "HIST", "ss"]:
        integ.set_method(name)
    integ.set_method("supersampled", n_ss=7)
    with pytest.raises(ValueError, match="^Unknown integration method: splitpixel$"):
        integ.set_method("SplitPixel")
    with pytest.raises(ValueError, match="^n_ss must be positive$"):
        integ.set_method("supersampled", n_ss=0)
    with pytest.raises(TypeError, match="argument 'method'"):
        integ.set_method(None)
    with pytest.raises(OverflowError, match="argument 'n_ss'"):
        integ.set_method("ss", n_ss=-2)


@pytest.mark.parametrize(
    "name, canonical",
    [("2TH_DEG", "2th_deg"), ("TtH_dEg", "2th_deg"), ("2theta_deg", "2th_deg"), ("q_a", "q_A^-1"),
     ("Q_A^-1", "q_A^-1"), ("q_angstrom", "q_A^-1"), ("q_nm", "q_nm^-1"), ("tth_rad", "2th_rad")],
)
def test_set_unit_names(name, canonical):
    integ = make()
    integ.set_unit(name)
    assert integ.get_unit() == canonical


def test_failed_set_unit_keeps_the_unit():
    integ = make(unit="2th_deg")
    with pytest.raises(ValueError, match=r"^Unknown radial unit: \u00e9t\u00e9\. Valid options"):
        integ.set_unit("\u00c9T\u00c9")  # quoted lower-cased, with Unicode rules
    with pytest.raises(TypeError, match="argument 'unit'"):
        integ.set_unit(None)
    assert integ.get_unit() == "2th_deg"


def test_q_unit_without_wavelength_is_accepted_until_geometry_exists():
    # Nothing to convert yet: the wavelength is checked at the first integration.
    integ = velquist.Integrator.from_poni_dict({"distance": 0.1}, unit="q_nm^-1")
    integ.set_unit("q_A^-1")
    assert integ.get_unit() == "q_A^-1"


def test_q_unit_without_wavelength_fails_at_first_integration_and_stays_usable():
    image = np.ones((8, 9))
    integ = velquist.Integrator.from_poni_dict({**SMALL_DETECTOR, "wavelength": 0.0}, unit="q_nm^-1")
    for _ in range(2):  # nothing half-built is left behind: the next call fails the same way
        with pytest.raises(ValueError, match="^Wavelength must be positive for q conversion$"):
            integ.integrate1d(image, 10)
    integ.set_unit("2th_deg")
    assert len(integ.integrate1d(image, 10).intensity) == 10


def test_set_unit_to_q_without_wavelength_keeps_the_unit_once_geometry_exists():
    integ = velquist.Integrator.from_poni_dict({**SMALL_DETECTOR, "wavelength": 0.0}, unit="2th_deg")
    image = np.ones((8, 9))
    before = integ.integrate1d(image, 10).radial
    with pytest.raises(ValueError, match="^Wavelength must be positive for q conversion$"):
        integ.set_unit("q_A^-1")
    assert integ.get_unit() == "2th_deg"
    assert integ.integrate1d(image, 10).radial == before


def test_polarization_factor_setter():
    integ = make()
    integ.set_polarization_factor(0.99)
    integ.set_polarization_factor(None)
    integ.set_polarization_factor(2)  # advice only: no range check
    with pytest.raises(TypeError, match="argument 'polarization_factor'"):
        integ.set_polarization_factor("high")


def test_methods_from_another_thread_refuse():
    integ = make()
    errors = []

    def worker():
        for call in (integ.get_unit, lambda: integ.set_unit("2th_deg"), integ.clear_mask):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert len(errors) == 3
    assert all("PyIntegrator" in e and "is unsendable, but sent to another thread" in e for e in errors)
    assert integ.get_unit() == "2th_rad"  # the creating thread still can


def test_integrator_made_in_a_thread_belongs_to_it():
    made = []
    t = threading.Thread(target=lambda: made.append(make()))
    t.start()
    t.join()
    with pytest.raises(RuntimeError, match="is unsendable, but sent to another thread"):
        made[0].get_unit()


def test_no_python_constructor_arguments_missing():
    with pytest.raises(TypeError):
        velquist.Integrator()
