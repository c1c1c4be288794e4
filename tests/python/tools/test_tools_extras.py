"""Pictures and Dask clusters are extras: without them the rest of the layer
works, and asking for them gives one line naming the extra to install."""
import subprocess
import sys
import textwrap

import pytest

# Runs in a fresh interpreter where the named top-level packages cannot be
# imported, as if they were not installed.
BLOCKER = textwrap.dedent("""
    import importlib.abc, sys
    BLOCKED = set(sys.argv[1].split(","))

    class Missing(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] in BLOCKED:
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None

    sys.meta_path.insert(0, Missing())
    del sys.argv[1]
""")


def run_without(blocked, code, *args):
    return subprocess.run([sys.executable, "-c", BLOCKER + textwrap.dedent(code), blocked, *args],
                          capture_output=True, text=True, timeout=240)


CLI = """
    import sys
    from velquist_tools.cli import main
    sys.exit(main(sys.argv[1:]))
"""

PLOT = "pictures need matplotlib: pip install 'velquist[plot]'"
CLUSTER = "Dask clusters need dask.distributed: pip install 'velquist[cluster]'"


@pytest.fixture
def frame_file(tmp_path):
    import fabio

    from toolsdata import ring_image

    path = tmp_path / "frame.edf"
    fabio.edfimage.EdfImage(data=ring_image(seed=1)).write(str(path))
    return path


COMMANDS = {
    "show": (["show", "{frame}", "-o", "{out}/a.png"], PLOT),
    "calibrate-png": (["calibrate", "{frame}", "--calibrant", "CeO2", "--wavelength", "0.7",
                       "--pixel-size", "172", "-o", "{out}/a.poni", "--png", "{out}/a.png"], PLOT),
    "dask-workers": (["integrate", "--poni", "{poni}", "--dask-workers", "2", "-o", "{out}/a.nxs",
                      "{frame}"], CLUSTER),
    "scheduler": (["integrate", "--poni", "{poni}", "--scheduler", "tcp://127.0.0.1:1",
                   "-o", "{out}/a.nxs", "{frame}"], CLUSTER),
}


@pytest.mark.parametrize("args, message", COMMANDS.values(), ids=COMMANDS.keys())
def test_a_command_needing_a_missing_extra_says_which_and_does_nothing(tmp_path, poni_file,
                                                                       frame_file, args, message):
    out = tmp_path / "out"
    out.mkdir()
    args = [a.format(frame=frame_file, out=out, poni=poni_file) for a in args]
    p = run_without("matplotlib,dask,distributed", CLI, *args)
    assert p.returncode == 2, p.stderr
    assert p.stderr.strip().splitlines() == [f"velquist {args[0]}: error: {message}"]
    assert list(out.iterdir()) == []  # refused before any work or output


def test_the_layer_works_without_the_extras(tmp_path, poni_file, frame_file):
    code = """
        import sys
        import velquist_tools
        from velquist_tools.cli import main
        from velquist_tools.cluster import integrate_on_cluster
        from velquist_tools.show import pattern_png

        r = velquist_tools.integrate(sys.argv[2], sys.argv[1], bins=20)
        assert r.intensity.shape == (20,)
        assert main(["integrate", "--poni", sys.argv[1], "--bins", "20", "-q",
                     "-o", sys.argv[3], sys.argv[2]]) == 0
        for call in (lambda: pattern_png(sys.argv[3] + ".png", r.radial, r.intensity),
                     lambda: next(integrate_on_cluster([sys.argv[2]], sys.argv[1], n_workers=1))):
            try:
                call()
            except ImportError as e:
                print(e)
        assert "matplotlib" not in sys.modules and "dask" not in sys.modules
    """
    p = run_without("matplotlib,dask,distributed", code, poni_file, frame_file, tmp_path / "o.nxs")
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == [PLOT, CLUSTER]
    assert (tmp_path / "o.nxs").is_file()
