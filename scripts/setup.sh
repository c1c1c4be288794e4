#!/usr/bin/env bash
# Installs everything velquist needs on a fresh Debian machine: the system
# libraries (oneTBB, libtiff with its codecs, GoogleTest), clang with its
# libFuzzer and sanitizer runtimes (for scripts/fuzz.sh) and the Python
# packages for building, testing and the examples. Safe to run again.
set -euo pipefail

# libclang-rt-14-dev holds libFuzzer for clang 14, Debian 12's clang.
APT_PACKAGES=(build-essential cmake libtbb-dev libtiff-dev libjpeg-dev zlib1g-dev libgtest-dev
              clang libclang-rt-14-dev)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

PYTHON=${PYTHON:-python3}
"$PYTHON" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
"$PYTHON" -m pip install -q -r "$(dirname "$0")/../requirements-dev.txt"
