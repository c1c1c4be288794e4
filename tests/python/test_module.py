"""Module surface: registration order, docstrings, text signatures, the pool."""
import inspect
import subprocess
import sys
import textwrap

import pytest

import velquist

FUNCTIONS = [
    "pool_num_threads",
    "set_pool_threads",
    "refine",
    "find_peaks_massif",
    "ransac_ellipses",
    "identify_rings",
    "find_peaks_image",
    "auto_calibrate",
    "estimate_ring_center",
]
CLASSES = [
    "Integrator",
    "MultiIntegrator",
    "IntegrationResult",
    "BatchResult",
    "BatchIterator",
    "Calibrant",
    "CalibrationPoints",
    "CalibrationResult",
    "EllipseFit",
    "RansacEllipseResult",
    "RingIdResult",
    "AutoCalibrateResult",
]


def public_names():
    return [k for k in vars(velquist) if not k.startswith("__")]


def test_registers_functions_then_classes_in_table_order_and_nothing_else():
    assert public_names() == FUNCTIONS + CLASSES
    assert velquist.__doc__ == ""


def test_import_gives_the_extension_module_itself():
    assert velquist.__file__.endswith(".so")
    assert not hasattr(velquist, "__path__")


@pytest.mark.parametrize(
    "obj, text_signature",
    [
        ("pool_num_threads", "()"),
        ("set_pool_threads", "(threads)"),
        ("Integrator", "(poni_path, method=None, polarization_factor=None, n_ss=None, unit=None, radial_range=None)"),
        ("Integrator.from_poni_dict", "($cls, poni_dict, method=None, polarization_factor=None, n_ss=None, unit=None, radial_range=None)"),
        ("Integrator.set_method", "($self, method, n_ss=None)"),
        ("Integrator.set_polarization_factor", "($self, polarization_factor)"),
        ("Integrator.set_unit", "($self, unit)"),
        ("Integrator.get_unit", "($self)"),
        ("Integrator.set_mask", "($self, mask)"),
        ("Integrator.clear_mask", "($self)"),
    ],
)
def test_text_signatures(obj, text_signature):
    target = velquist
    for part in obj.split("."):
        target = getattr(target, part)
    assert target.__text_signature__ == text_signature
    inspect.signature(target)  # introspection understands it


def test_introspection_of_bound_methods_and_constructor():
    integ = velquist.Integrator.from_poni_dict({})
    assert str(inspect.signature(integ.set_method)) == "(method, n_ss=None)"
    assert str(inspect.signature(velquist.Integrator.set_method)) == "(self, /, method, n_ss=None)"
    assert str(inspect.signature(velquist.Integrator)) == (
        "(poni_path, method=None, polarization_factor=None, n_ss=None, unit=None, radial_range=None)"
    )
    assert str(inspect.signature(velquist.Integrator.from_poni_dict)).startswith("(poni_dict, method=None")


def test_objects_whose_init_never_ran_refuse_instead_of_crashing():
    raw = velquist.Integrator.__new__(velquist.Integrator)
    with pytest.raises(TypeError, match="__init__ was not called"):
        raw.get_unit()


def test_integrator_class_docstring_is_its_signature_alone():
    assert velquist.Integrator.__doc__ == ""
    assert velquist.Integrator.__text_signature__.startswith("(poni_path, ")


def test_pool_docstrings():
    doc = velquist.pool_num_threads.__doc__
    assert "Number of threads currently configured for parallel operations" in doc
    assert "velquist.pool_num_threads()" in doc
    doc = velquist.set_pool_threads.__doc__
    assert "This affects all parallel operations in the library, including geometry" in doc
    assert "Number of threads to use (must be > 0)" in doc
    assert "ValueError if thread count is invalid or cannot be set" in doc


def run_fresh(code):
    """Run code in a fresh interpreter (the pool is process-wide and sized once)."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_set_pool_threads_first_sizes_the_pool_and_then_refuses():
    out = run_fresh(
        """
        import velquist
        velquist.set_pool_threads(4)
        print(velquist.pool_num_threads())
        try:
            velquist.set_pool_threads(2)
        except ValueError as e:
            print(e)
        """
    )
    assert out.splitlines() == [
        "4",
        "Failed to set pool threads: The global thread pool has already been initialized.",
    ]


def test_asking_the_size_creates_the_pool():
    out = run_fresh(
        """
        import velquist
        n = velquist.pool_num_threads()
        try:
            velquist.set_pool_threads(1)
        except ValueError as e:
            print(n >= 1, str(e).startswith("Failed to set pool threads: "))
        """
    )
    assert out == "True True"


def test_zero_threads_means_default_size():
    out = run_fresh(
        """
        import os, velquist
        velquist.set_pool_threads(0)
        print(velquist.pool_num_threads() == os.cpu_count())
        """
    )
    assert out == "True"


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (-1, OverflowError, "argument 'threads': can't convert negative int to unsigned"),
        ("4", TypeError, "argument 'threads': 'str' object cannot be interpreted as an integer"),
        (2.0, TypeError, "argument 'threads': 'float' object cannot be interpreted as an integer"),
        (2**70, OverflowError, "argument 'threads'"),
    ],
    ids=["negative", "string", "float", "too-large"],
)
def test_set_pool_threads_conversion_errors(value, exc, message):
    with pytest.raises(exc) as info:
        velquist.set_pool_threads(value)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize(
    "name, result_class",
    [("refine", "CalibrationResult"), ("auto_calibrate", "AutoCalibrateResult")],
)
def test_calibration_docstrings_document_every_parameter(name, result_class):
    function = getattr(velquist, name)
    doc = function.__doc__
    section = doc.split("Parameters\n----------\n")[1].split("\nReturns\n")[0]
    documented = []
    for line in section.splitlines():
        if line and not line.startswith(" "):  # "name : type" or "a, b : type"
            documented += [n.strip() for n in line.split(" : ")[0].split(",")]
    assert documented == list(inspect.signature(function).parameters)
    assert doc.split("Returns\n-------\n")[1].splitlines()[0] == result_class
