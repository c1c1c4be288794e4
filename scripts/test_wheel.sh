#!/usr/bin/env bash
# Installs a wheel made by scripts/build_wheel.sh into a fresh virtual
# environment (its dependencies from PyPI, no extras) and runs a smoke
# integration from outside the source tree: a TIFF frame read by the module
# (libtiff) and integrated on the thread pool (oneTBB), and the `velquist`
# command on the same frame. The extension must find both libraries in the
# wheel: its run path must resolve them to velquist.libs, and where a private
# mount namespace can be made (unshare, as root), the smoke run sees the
# system's libtbb.so.12 and libtiff.so.6 replaced by empty files.
#   bash scripts/test_wheel.sh [wheel]     (default: the newest manylinux wheel in ./dist)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
wheel="${1:-$(ls -t "$root"/dist/velquist-*manylinux*.whl 2>/dev/null | head -n 1)}"
if [ -z "$wheel" ] || [ ! -f "$wheel" ]; then
  echo "no wheel: give one, or run scripts/build_wheel.sh first" >&2
  exit 2
fi
wheel="$(realpath "$wheel")"
PYTHON=${PYTHON:-python3}
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$PYTHON" -m venv "$work/venv"
PY="$work/venv/bin/python"
"$PY" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
"$PY" -m pip install -q "$wheel"
site="$("$PY" -c "import sysconfig; print(sysconfig.get_paths()['platlib'])")"
ext="$(ls "$site"/velquist.cpython-*.so)"

echo "== the extension's libraries"
readelf -d "$ext" | grep -E "RUNPATH|RPATH"
ldd "$ext" | tee "$work/ldd"
for lib in libtbb libtiff; do
  if ! grep -E "^\s*$lib-[0-9a-f]+\.so.* => $site/velquist\.libs/" "$work/ldd" >/dev/null; then
    echo "$lib does not resolve to $site/velquist.libs" >&2
    exit 1
  fi
done
if grep "not found" "$work/ldd"; then
  exit 1
fi

cat >"$work/smoke.py" <<'PYEOF'
"""A TIFF frame through the module and through the command; prints one line."""
import os
import subprocess
import sys

import fabio
import numpy as np

import velquist

work = sys.argv[1]
poni = dict(PixelSize1=1e-4, PixelSize2=1e-4, Distance=0.1, Poni1=0.01, Poni2=0.012,
            Rot1=0.0, Rot2=0.0, Rot3=0.0, Wavelength=1e-10)
rows, cols = np.mgrid[0:200, 0:240]
frame = (100 + 50 * np.sin(np.hypot(rows - 100, cols - 120) / 4)).astype(np.float32)
path = os.path.join(work, "frame.tif")
fabio.tifimage.TifImage(data=frame).write(path)
with open(os.path.join(work, "frame.poni"), "w") as f:
    f.write("".join(f"{k}: {v!r}\n" for k, v in poni.items()))

integ = velquist.Integrator(os.path.join(work, "frame.poni"), unit="2th_deg")
from_file = integ.integrate1d(path, 100, errors=True)
# The module stores a TIFF frame's first row last.
from_array = integ.integrate1d(np.ascontiguousarray(frame[::-1], dtype=np.float64), 100, errors=True)
assert from_file.intensity == from_array.intensity, "the TIFF read differs from the array"
assert velquist.pool_num_threads() >= 1
out = os.path.join(work, "patterns")
p = subprocess.run([os.path.join(os.path.dirname(sys.executable), "velquist"), "integrate",
                    "--poni", os.path.join(work, "frame.poni"), "--bins", "100", "-q", "-o", out, path],
                   capture_output=True, text=True)
assert p.returncode == 0, p.stderr
assert os.listdir(out) == ["frame.xy"], os.listdir(out)
print(f"smoke integration: {len(from_file.intensity)} bins, the command wrote {out}/frame.xy")
PYEOF

# Every file the names libtbb.so.12 and libtiff.so.6 may resolve to on this system.
hide=()
for name in libtbb.so.12 libtiff.so.6; do
  while read -r file; do
    hide+=("$file" "$(realpath "$file")")
  done < <(ldconfig -p | awk -v n="$name" '$1 == n { print $NF }')
done

echo "== smoke run (from $work)"
cd "$work"
if [ ${#hide[@]} -gt 0 ] && unshare --mount true 2>/dev/null; then
  echo "system copies hidden: ${hide[*]}"
  # shellcheck disable=SC2016
  unshare --mount --propagation private sh -c '
    for f in "$@"; do mount --bind /dev/null "$f"; done
    exec env LD_DEBUG=libs LD_DEBUG_OUTPUT="$0/ld" "$0/venv/bin/python" "$0/smoke.py" "$0"
  ' "$work" "${hide[@]}"
else
  echo "no private mount namespace here: the system copies stay visible; checking what is loaded"
  LD_DEBUG=libs LD_DEBUG_OUTPUT="$work/ld" "$PY" "$work/smoke.py" "$work"
fi
# What the loader opened for the module's two libraries: the wheel's copies only.
opened="$(cat "$work"/ld.* | grep -E "calling init: .*/lib(tbb|tiff)" | grep -v "/pillow.libs/" || true)"
echo "$opened"
# Both extensions find the bundled copies through their own RPATH, the layer's
# binding as velquist_tools/../velquist.libs: compare resolved paths.
if [ -z "$opened" ]; then
  echo "the module did not load libtbb and libtiff from the wheel" >&2
  exit 1
fi
while read -r lib; do
  case "$(realpath "$lib")" in
    "$(realpath "$site")"/velquist.libs/*) ;;
    *) echo "the module did not load libtbb and libtiff from the wheel: $lib" >&2; exit 1 ;;
  esac
done < <(echo "$opened" | sed -E 's/.*calling init: //')
echo "wheel ok: $(basename "$wheel")"
