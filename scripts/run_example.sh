#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds and
# installs the module, then makes a synthetic calibrant image and integrates
# it end to end (TIFF + PONI in, peak table and PNG out).
#   bash scripts/run_example.sh [output folder]      (default ./out)
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
bash scripts/setup.sh
"$PYTHON" -m pip install -q --no-build-isolation .
exec "$PYTHON" examples/end_to_end.py "${1:-out}"
