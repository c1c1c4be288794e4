#!/usr/bin/env bash
# Fuzzes the file loaders (PONI, calibrant, TIFF frame, TIFF mask, CBF byte-offset data) with
# libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer, each for a
# short bounded time. A crash, a sanitizer report, a leak or a hang fails the
# run; the input that caused it is kept in build/fuzz/findings/.
#   bash scripts/fuzz.sh [seconds per loader]      (default 15)
# clang and its libFuzzer runtime come from `bash scripts/setup.sh --tests`.
set -euo pipefail
cd "$(dirname "$0")/.."
# The TIFF seeds are written with tifffile, from the project environment.
PYTHON="${VENV:-$PWD/.venv}/bin/python"
[ -x "$PYTHON" ] || PYTHON=${PYTHON_FALLBACK:-python3}
JOBS=${JOBS:-2}
SECONDS_EACH=${1:-15}
BUILD=build/fuzz

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVELQUIST_BUILD_FUZZERS=ON \
  -DVELQUIST_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzz_poni fuzz_calibrant fuzz_frame fuzz_mask fuzz_byte_offset

# Seeds: the small text files kept in fuzz/seeds, and TIFF files (every sample
# kind, layout and compression the reader takes, and broken ones) written by
# an independent writer. Each run starts from a fresh copy, so what a run
# discovers never lands in the source tree.
rm -rf "$BUILD/corpus" "$BUILD/tiff_seeds"
"$PYTHON" tests/fixtures/make_tiff_fixtures.py "$BUILD/tiff_seeds" >/dev/null
mkdir -p "$BUILD/findings"
for loader in poni calibrant frame mask byte_offset; do
  corpus="$BUILD/corpus/$loader"
  mkdir -p "$corpus"
  case $loader in
    poni|calibrant) cp fuzz/seeds/"$loader"/* "$corpus"/ ;;
    byte_offset) ;;  # starts from nothing: any bytes are data
    *) cp "$BUILD"/tiff_seeds/*.tif "$corpus"/ ;;
  esac
  echo "== fuzzing the $loader loader for ${SECONDS_EACH}s"
  # A single allocation over 64 MiB fails as it would on a machine without
  # the memory (malloc returns null, new throws, see fuzz/bounded_new.cpp):
  # the loaders report such images as too large, and only real growth meets
  # the 2 GiB memory limit. Larger images would only spend the per-input
  # time limit on walking instrumented pixels.
  log="$BUILD/findings/$loader.log"
  status=0
  ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=64 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$BUILD/fuzz/fuzz_$loader" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=4096 -max_len=65536 -artifact_prefix="$BUILD/findings/$loader-" \
      -print_final_stats=1 "$corpus" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 80 "$log"
    echo "fuzzing the $loader loader failed (exit $status); the input is kept in $BUILD/findings/" >&2
    exit "$status"
  fi
  grep -E "^(Done|stat::number_of_executed_units|stat::peak_rss_mb)" "$log" || true
done
