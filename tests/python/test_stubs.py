"""The type stubs installed with the module describe exactly what it holds."""
import ast
import inspect
import os
import subprocess
import sys
import types
from pathlib import Path

import pytest

import velquist

STUB = Path(velquist.__file__).with_name("velquist.pyi")
STUB_PACKAGE = Path(velquist.__file__).with_name("velquist-stubs") / "__init__.pyi"
# Members every class has from Python or pybind11 itself, which the stubs leave out.
IMPLICIT = {"__repr__", "_pybind11_conduit_v1_"}


def stub_surface():
    tree = ast.parse(STUB.read_text())
    surface = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            surface[node.name] = None
        elif isinstance(node, ast.ClassDef):
            surface[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
    return surface


def module_surface():
    surface = {}
    for name, obj in vars(velquist).items():
        if name.startswith("_"):
            continue
        if inspect.isclass(obj):
            members = {m for m in vars(obj) if not (m.startswith("__") and m.endswith("__"))}
            if not isinstance(vars(obj).get("__init__"), types.WrapperDescriptorType):
                members.add("__init__")  # a constructor of its own, callable from Python
            members |= {m for m in ("__iter__", "__next__") if m in vars(obj)}
            surface[name] = members - IMPLICIT
        else:
            surface[name] = None
    return surface


def test_the_stubs_are_installed_beside_the_module_and_as_a_stub_package():
    assert STUB.is_file()
    assert STUB_PACKAGE.read_text() == STUB.read_text()


def test_every_function_class_and_member_has_a_stub_and_every_stub_a_counterpart():
    assert stub_surface() == module_surface()


def runtime_signature(qualname):
    """The module's text signature of a function or method, None for a property."""
    obj = velquist
    for part in qualname.split("."):
        obj = inspect.getattr_static(obj, part)
    if isinstance(obj, property):
        return None
    return getattr(obj, "__func__", obj).__text_signature__


def stub_functions():
    tree = ast.parse(STUB.read_text())
    for node in tree.body:
        members = [(node.name, node)] if isinstance(node, ast.FunctionDef) else []
        if isinstance(node, ast.ClassDef):
            members = [(f"{node.name}.{n.name}", n) for n in node.body
                       if isinstance(n, ast.FunctionDef) and n.name != "__init__"]
        for qualname, n in members:
            if runtime_signature(qualname) is not None:
                yield pytest.param(qualname, n, id=qualname)


@pytest.mark.parametrize("qualname, node", list(stub_functions()))
def test_parameter_names_and_defaults_are_the_modules(qualname, node):
    params = [p for p in runtime_signature(qualname).strip("()").split(", ")
              if p and p not in ("$self", "$cls", "/", "*")]
    stub_args = node.args.args + node.args.kwonlyargs
    assert [a.arg for a in stub_args if a.arg not in ("self", "cls")] == [p.split("=")[0] for p in params]
    stub_defaults = [ast.literal_eval(d) for d in node.args.defaults + node.args.kw_defaults if d]
    assert stub_defaults == [ast.literal_eval(p.split("=", 1)[1]) for p in params if "=" in p]


def test_mypy_stubtest_finds_no_difference():
    pytest.importorskip("mypy")
    allowlist = Path(__file__).with_name("stubtest_allowlist.txt")
    p = subprocess.run([sys.executable, "-m", "mypy.stubtest", "velquist", "--allowlist", str(allowlist)],
                       capture_output=True, text=True, timeout=600,
                       env={**os.environ, "MYPY_CACHE_DIR": os.devnull})
    assert p.returncode == 0, p.stdout + p.stderr
