#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds and
# installs velquist into the project virtual environment (.venv), then makes
# a synthetic calibrant image and integrates it end to end.
#   bash scripts/run_example.sh [output folder]      (default ./out, relative to where you are)
set -euo pipefail
out="$(realpath -m "${1:-out}")"
cd "$(dirname "$0")/.."
VENV=${VENV:-$PWD/.venv}
export VENV
bash scripts/setup.sh
"$VENV/bin/python" -m pip install -q .
exec "$VENV/bin/python" examples/end_to_end.py "$out"
