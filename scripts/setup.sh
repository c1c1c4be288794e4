#!/usr/bin/env bash
# Installs what velquist needs on a fresh Debian machine, into a project
# virtual environment (.venv at the repository root, or $VENV); the user's own
# Python is left untouched. Safe to run again.
#   bash scripts/setup.sh            building and running: the compiler, CMake, oneTBB, libtiff
#                                    with its codecs, and the build requirements in the venv,
#                                    so that `pip install --no-build-isolation` keeps its build
#                                    folder from one run to the next
#   bash scripts/setup.sh --tests    and what the test suite adds: GoogleTest, clang with its
#                                    libFuzzer and sanitizer runtimes (scripts/fuzz.sh), the test
#                                    packages of requirements-dev.txt
# then   source .venv/bin/activate
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

tests=0
case "${1:-}" in
  "") ;;
  --tests) tests=1 ;;
  *) echo "usage: bash scripts/setup.sh [--tests]" >&2; exit 2 ;;
esac

APT_PACKAGES=(build-essential cmake ninja-build libtbb-dev libtiff-dev libjpeg-dev zlib1g-dev)
if [ "$tests" -eq 1 ]; then
  # libclang-rt-14-dev holds libFuzzer for clang 14, Debian 12's clang.
  APT_PACKAGES+=(libgtest-dev clang libclang-rt-14-dev)
fi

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
PY="$VENV/bin/python"
"$PY" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
# The build requirements, read from pyproject.toml so that they are written once.
mapfile -t build_requires < <("$PY" - "$root/pyproject.toml" <<'PYEOF'
import sys
try:
    import tomllib
except ImportError:  # Python < 3.11: the copy pip carries
    from pip._vendor import tomli as tomllib
with open(sys.argv[1], "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))
PYEOF
)
"$PY" -m pip install -q "${build_requires[@]}"
if [ "$tests" -eq 1 ]; then
  "$PY" -m pip install -q -r "$root/requirements-dev.txt"
fi
