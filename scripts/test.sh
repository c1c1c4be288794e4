#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing, then runs
# the core's C++ unit tests (optimised, again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the batch engine's thread hand-over under
# ThreadSanitizer),
# fuzzes the file loaders for a short while, installs the package into the
# project virtual environment exactly as a user would (`pip install .`,
# isolated build), runs the Python tests against that install and fuzzes the
# workflow layer's readers and command against it for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-2}
VENV=${VENV:-$PWD/.venv}
export VENV
PY="$VENV/bin/python"

bash scripts/setup.sh

echo "== C++ unit tests"
cmake -S . -B build/ctest -G Ninja -DVELQUIST_BUILD_TESTS=ON -DVELQUIST_BUILD_PYTHON=OFF \
  -DVELQUIST_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build/ctest -j "$JOBS"
ctest --test-dir build/ctest --output-on-failure -j "$JOBS"

echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -G Ninja -DVELQUIST_BUILD_TESTS=ON -DVELQUIST_BUILD_PYTHON=OFF \
  -DVELQUIST_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build/sanitize -j "$JOBS"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$JOBS"

echo "== C++ unit tests of the batch engine's thread hand-over under ThreadSanitizer"
# The channels, work queues, result limits and reordering that the batch
# workers share. Tests whose work runs inside oneTBB's parallel loops stay out:
# the system's oneTBB is not instrumented, so ThreadSanitizer cannot see its
# hand-over of work between threads and reports races in every such loop.
cmake -S . -B build/tsan -G Ninja -DVELQUIST_BUILD_TESTS=ON -DVELQUIST_BUILD_PYTHON=OFF \
  -DVELQUIST_TSAN=ON -DVELQUIST_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build/tsan -j "$JOBS" --target velquist_tests_batch
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j "$JOBS" -L batch \
    -R "Budget|Reorder|ResultChannel|WorkQueue|StreamQueue"

echo "== Fuzzing the file loaders (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)"
bash scripts/fuzz.sh 15

echo "== Python tests (pip install . into $VENV, isolated build)"
"$PY" -m pip install -q .
# Run from outside the source tree so that the installed packages are imported.
(cd tests/python && "$PY" -m pytest -q -p no:cacheprovider .)

echo "== Fuzzing the workflow layer's readers and the velquist command"
bash scripts/fuzz_layer.sh 40
