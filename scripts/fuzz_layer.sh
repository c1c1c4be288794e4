#!/usr/bin/env bash
# Fuzzes the workflow layer's readers and the `velquist integrate` command:
# mutated CBF, EDF, TIFF, HDF5 and PONI files, each read in a worker process
# under a memory limit and a per-case time limit. A hang, a traceback or a
# worker that dies fails the run; the input is kept in the printed folder.
#   bash scripts/fuzz_layer.sh [seconds]      (default 60)
# A fresh random seed each run, unless FUZZ_LAYER_SEED fixes it (the test
# script does, so that its short run repeats cases already explored).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${VENV:-$PWD/.venv}/bin/python"
[ -x "$PYTHON" ] || PYTHON=${PYTHON_FALLBACK:-python3}
SECONDS_TOTAL=${1:-60}
mkdir -p build/fuzz_layer
work=$(mktemp -d build/fuzz_layer/run.XXXXXX)
seed_args=()
[ -z "${FUZZ_LAYER_SEED:-}" ] || seed_args=(--seed "$FUZZ_LAYER_SEED")
if "$PYTHON" fuzz/layer/fuzz_layer.py --seconds "$SECONDS_TOTAL" --work "$work" "${seed_args[@]}"; then
  rm -rf "$work"
else
  echo "layer fuzzing found problems; the inputs are kept in $work/findings" >&2
  exit 1
fi
