#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing (what building and
# running need, nothing of the test suite's), builds and installs velquist with
# all its extras into the project virtual environment (.venv), writes
# synthetic detector data and runs the `velquist` command end to end on it:
# calibrate, integrate to NeXus and to text, quick-look pictures.
#   bash scripts/run_example.sh [output folder]      (default ./out, relative to where you are)
set -euo pipefail
out="$(realpath -m "${1:-out}")"
cd "$(dirname "$0")/.."
VENV=${VENV:-$PWD/.venv}
export VENV
bash scripts/setup.sh
# Without build isolation the build requirements come from the venv (setup.sh
# installs them) and CMake's build folder (build/<wheel tag>) stays valid, so
# a second run rebuilds only what changed.
"$VENV/bin/python" -m pip install -q --no-build-isolation ".[all]"
velquist="$VENV/bin/velquist"
set -x
"$VENV/bin/python" examples/synthetic_data.py "$out"

# 1. The geometry from the calibrant frame alone (CeO2 at 0.7 Å on 172 µm pixels).
poni="$out/calibrated.poni"
if ! "$velquist" calibrate "$out/ceo2.cbf" --calibrant CeO2 --wavelength 0.7 --detector pilatus \
     -o "$poni" --png "$out/calibration.png"; then
  { set +x; } 2>/dev/null
  echo "calibration did not succeed; going on with the geometry the data were made with" >&2
  poni="$out/true.poni"
  set -x
fi
# The frame with the rings the geometry predicts.
"$velquist" show "$out/ceo2.cbf" --poni "$poni" --calibrant CeO2 -o "$out/ceo2_rings.png"

# 2. The series to one NeXus file (patterns with errors) and to cakes, and to text patterns.
#    --overwrite: a second run replaces what the first one wrote here.
"$velquist" integrate --overwrite --poni "$poni" --bins 1000 --errors --mask "$out/gap_mask.edf" \
  -o "$out/series.nxs" "$out/series.h5"
"$velquist" integrate --overwrite --poni "$poni" --bins 500 --cake 180 -o "$out/series_cakes.nxs" "$out/series.h5"
"$velquist" integrate --overwrite --poni "$poni" --bins 1000 --errors -q -o "$out/patterns" "$out/series.h5"

# 3. Quick looks.
"$velquist" show "$out/series.nxs" --frame 0 -o "$out/pattern_0.png"
"$velquist" show "$out/series_cakes.nxs" --frame 0 -o "$out/cake_0.png"
{ set +x; } 2>/dev/null
echo "done: results and pictures in $out"
