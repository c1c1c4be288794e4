"""Pictures: colour scales that a hot pixel or a hot bin does not wash out, colour bars and
intensity axes with units, the pattern under the cake."""
import numpy as np
import pytest

pytest.importorskip("matplotlib")
from matplotlib.colors import LogNorm  # noqa: E402

from toolsdata import ring_image  # noqa: E402
from velquist_tools.show import (cake_figure, cake_png, frame_figure, pattern_figure,  # noqa: E402
                                 robust_scale)

HOT = 621_698.0


def frame_with_hot_pixel():
    """Counts of 50 to about 500 (a ring), a gap of -1 pixels and one hot pixel."""
    frame = ring_image().astype(np.float64)
    frame[10:12] = -1
    frame[5, 7] = HOT
    return frame


def frame_over_decades():
    """Zero background, a ring near 10,000 counts, a few counts elsewhere, one hot pixel."""
    frame = ring_image().astype(np.float64)
    frame = np.where(frame > 200, 10_000.0, np.where(frame > 80, 3.0, 0.0))
    frame[5, 7] = HOT
    return frame


def cake_with_hot_bin():
    """Bins of about 100, a row of empty (NaN) bins and one hot bin."""
    cake = 100 + np.random.default_rng(3).random((36, 50)) * 20
    cake[0] = np.nan
    cake[7, 9] = 190_000.0
    return cake


@pytest.mark.parametrize("image,allow_log,log,low,high", [
    (frame_with_hot_pixel(), True, False, 50, 600),
    (frame_over_decades(), True, True, 1, 10_000),
    (cake_with_hot_bin(), False, False, 100, 120),
], ids=["frame-hot-pixel", "frame-decades", "cake-hot-bin"])
def test_scale_limits_ignore_the_hot_value_and_the_gaps(image, allow_log, log, low, high):
    scale = robust_scale(image, image < 0, allow_log=allow_log)
    assert scale.log is log
    # The scale spans the data: above the gap pixels, below the hot value, the ring included.
    assert low <= scale.vmin < scale.vmax <= high
    if log:  # from a positive floor, not the zero background
        assert scale.vmin == 3.0


@pytest.mark.parametrize("image,expected", [
    (np.full((4, 4), np.nan), (0.0, 1.0)),
    (np.full((4, 4), 7.0), (6.5, 7.5)),
], ids=["all-empty", "flat"])
def test_scale_of_images_without_a_range(image, expected):
    scale = robust_scale(image, allow_log=True)
    assert (scale.vmin, scale.vmax, scale.log) == (*expected, False)


def colorbar_labels(fig):
    return [ax.get_ylabel() for ax in fig.axes if ax.get_label() == "<colorbar>"]


def test_frame_figure_has_a_log_scale_in_counts():
    import matplotlib.pyplot as plt

    fig = frame_figure(frame_over_decades(), title="t")
    try:
        image = fig.axes[0].images[0]
        assert isinstance(image.norm, LogNorm) and image.norm.vmax < HOT
        assert colorbar_labels(fig) == ["intensity (counts, log scale)"]
    finally:
        plt.close(fig)


def test_cake_figure_has_its_pattern_below_on_the_same_radial_axis(tmp_path):
    import matplotlib.pyplot as plt

    radial, chi = np.linspace(1, 50, 50), np.linspace(-175, 175, 36)
    cake = cake_with_hot_bin()
    fig = cake_figure(radial, chi, cake, unit="2th_deg", intensity_units="counts/s")
    try:
        cake_ax, pattern_ax = [ax for ax in fig.axes if ax.get_label() != "<colorbar>"]
        assert colorbar_labels(fig) == ["intensity (counts/s)"]
        assert cake_ax.get_shared_x_axes().joined(cake_ax, pattern_ax)
        assert pattern_ax.get_ylabel() == "intensity (counts/s)"
        assert pattern_ax.get_xlabel() == "2θ (deg)" and cake_ax.get_ylabel() == "χ (deg)"
        line = pattern_ax.get_lines()[0]
        # The pattern drawn is the mean over χ of the non-empty bins.
        np.testing.assert_allclose(line.get_ydata(), np.nanmean(cake, axis=0))
        assert cake_ax.collections[0].norm.vmax < 1000
    finally:
        plt.close(fig)
    png = cake_png(str(tmp_path / "c.png"), radial, chi, cake)
    import matplotlib.image

    height, width = matplotlib.image.imread(png).shape[:2]
    assert (width, height) == (880, 825)  # 8 x 7.5 inches at 110 dots per inch


def test_pattern_figure_labels_its_intensity_axis():
    import matplotlib.pyplot as plt

    fig = pattern_figure(np.arange(5.0), np.ones(5), np.ones(5) * 0.1, unit="q_nm^-1")
    try:
        assert fig.axes[0].get_ylabel() == "intensity (arb. units)"
        assert "nm" in fig.axes[0].get_xlabel()
    finally:
        plt.close(fig)
