"""The calibration workflow layer: calibrant tables and the one-call entry."""
import math

import numpy as np
import pytest

import velquist
from velquist_tools.calibrants import calibrant_names, get_calibrant
from velquist_tools.calibration import calibrate, write_poni


# d-spacings worked out by hand from d = a / sqrt(h² + k² + l²).
@pytest.mark.parametrize(
    "name, first",
    [
        # Fm-3m: (111), (200), (220), (311); (100), (110) absent.
        ("CeO2", [3.1244182, 2.7058255, 1.9133076, 1.6316742]),
        # Pm-3m: every reflection, (100), (110), (111).
        ("lab6", [4.156826, 2.9393199, 2.3999446]),
        # Fd-3m: (111), (220), (311), (400); (200) and (222) absent.
        ("SI", [3.1356932, 1.9202121, 1.6375624, 1.357795]),
        # Lamellar: 58.380 / l.
        ("AgBh", [58.38, 29.19, 19.46]),
    ],
    ids=["ceo2", "lab6", "si", "agbh"],
)
def test_calibrant_tables(name, first):
    cal = get_calibrant(name)
    assert isinstance(cal, velquist.Calibrant)
    d = cal.d_spacings
    assert d[: len(first)] == pytest.approx(first, rel=1e-7)
    assert d == sorted(d, reverse=True) and len(set(d)) == len(d)
    assert min(d) >= 0.5


def test_get_calibrant_by_file_and_errors(tmp_path):
    path = tmp_path / "Mine.D"
    path.write_text("# d\n3.0\n2.0\n")
    assert get_calibrant(str(path)).d_spacings == [3.0, 2.0]
    assert get_calibrant(path).name == "Mine"
    cal = get_calibrant("ceo2")
    assert get_calibrant(cal) is cal
    assert sorted(calibrant_names()) == ["agbh", "ceo2", "lab6", "si"]
    with pytest.raises(ValueError, match="unknown calibrant 'Unobtainium'"):
        get_calibrant("Unobtainium")
