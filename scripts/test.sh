#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing, then runs
# the core's C++ unit tests (optimised, and again under AddressSanitizer and
# UndefinedBehaviorSanitizer), installs the module and runs the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
JOBS=${JOBS:-2}

bash scripts/setup.sh

echo "== C++ unit tests"
cmake -S . -B build/ctest -G Ninja -DVELQUIST_BUILD_TESTS=ON -DVELQUIST_BUILD_PYTHON=OFF \
  -DVELQUIST_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build build/ctest -j "$JOBS"
ctest --test-dir build/ctest --output-on-failure -j "$JOBS"

echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -G Ninja -DVELQUIST_BUILD_TESTS=ON -DVELQUIST_BUILD_PYTHON=OFF \
  -DVELQUIST_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build build/sanitize -j "$JOBS"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$JOBS"

echo "== Python tests"
"$PYTHON" -m pip install -q --no-build-isolation . 
# Run from outside the source tree so `import velquist` finds the installed module.
(cd tests/python && "$PYTHON" -m pytest -q -p no:cacheprovider .)
