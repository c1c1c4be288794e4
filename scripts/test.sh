#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing, then runs
# the core's C++ unit tests (optimised, again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the batch engine's thread hand-over under
# ThreadSanitizer),
# fuzzes the file loaders for a short while, installs the package with all
# its extras into the project virtual environment, runs the Python tests
# against that install, fuzzes the workflow layer's readers and command
# against it for a short while, then builds the manylinux wheel and tries it
# in a fresh environment.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-2}
VENV=${VENV:-$PWD/.venv}
export VENV
PY="$VENV/bin/python"

bash scripts/setup.sh --tests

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

echo "== Python tests (pip install '.[all]' into $VENV)"
# The build requirements are in the venv (setup.sh): without build isolation
# this build, run_example.sh's and the wheel's share one build folder.
"$PY" -m pip install -q --no-build-isolation ".[all]"
# Run from outside the source tree so that the installed packages are imported.
(cd tests/python && "$PY" -m pytest -q -p no:cacheprovider .)

echo "== Fuzzing the workflow layer's readers and the velquist command"
FUZZ_LAYER_SEED=20261214 bash scripts/fuzz_layer.sh 40
echo "== The manylinux wheel, installed into a fresh environment without the system's oneTBB and libtiff"
bash scripts/build_wheel.sh build/dist
bash scripts/test_wheel.sh "$(ls -t build/dist/velquist-*manylinux*.whl | head -n 1)"
