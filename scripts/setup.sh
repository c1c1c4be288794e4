#!/usr/bin/env bash
# Installs everything velquist needs on a fresh Debian machine: the system
# libraries (oneTBB, libtiff with its codecs, GoogleTest, clang with its
# libFuzzer and sanitizer runtimes for scripts/fuzz.sh) and a project virtual
# environment (.venv at the repository root, or $VENV) with the test and
# example packages. The user's own Python is
# left untouched. Safe to run again.
#   bash scripts/setup.sh            then   source .venv/bin/activate
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

# libclang-rt-14-dev holds libFuzzer for clang 14, Debian 12's clang.
APT_PACKAGES=(build-essential cmake ninja-build libtbb-dev libtiff-dev libjpeg-dev zlib1g-dev libgtest-dev
              clang libclang-rt-14-dev)

PYTHON=${PYTHON:-python3}
# Debian's own interpreter needs its venv package; other interpreters bring it.
"$PYTHON" -c "import venv, ensurepip" >/dev/null 2>&1 || APT_PACKAGES+=(python3-venv)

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

VENV=${VENV:-$root/.venv}
if [ ! -x "$VENV/bin/python" ]; then
  "$PYTHON" -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
"$VENV/bin/python" -m pip install -q -r "$root/requirements-dev.txt"
