#!/usr/bin/env bash
# Create the virtual environment (KESTRO_VENV, default .venv), install the
# pinned dependencies and build kestro into it.  Safe to run again, also
# several at once (they take turns): the dependencies are installed only when
# the pins change, kestro is built only when the checkout's files changed
# since its last install (build-stamp.sh), and then incrementally (build/).
#
# --build-requirements: only the venv and the pinned build requirements of
# pyproject.toml (what test-sanitize.sh --build-only needs; .ci/run builds
# that while the rest of the dependencies install).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-stamp.sh

VENV="${KESTRO_VENV:-.venv}"
PYTHON="${PYTHON:-python3.11}"

# One setup of this checkout at a time (they share build/ and the venv).
mkdir -p build
exec 9>build/setup.lock
flock 9

if [ ! -x "$VENV/bin/python" ]; then
  echo "Creating virtual environment in $VENV"
  "$PYTHON" -m venv "$VENV"
fi

stamp="$VENV/.kestro-deps"
want=$(cat requirements.txt constraints.txt | sha256sum | cut -d' ' -f1)
if [ "${1:-}" = "--build-requirements" ]; then
  if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    echo "Installing the build requirements into $VENV"
    "$VENV/bin/python" -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))' \
      > build/build-requirements.txt
    "$VENV/bin/python" -m pip install -q -r build/build-requirements.txt -c constraints.txt
  fi
  exit 0
fi
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "Installing pinned dependencies into $VENV (first run takes several minutes)"
  "$VENV/bin/python" -m pip install -q -r requirements.txt -c constraints.txt
  # torch pulls in triton, its GPU kernel compiler, which nothing here uses
  # (there is no GPU).  Its LLVM initialisers crash a process that loaded
  # TensorFlow first, so it is removed; torch runs without it on the CPU.
  "$VENV/bin/python" -m pip uninstall -q -y triton
  echo "$want" > "$stamp"
fi

built="$VENV/.kestro-build"
want_build=$(build_stamp "$(cat "$stamp") $(realpath "$VENV")")
if [ -z "$want_build" ] || [ "$(cat "$built" 2>/dev/null)" != "$want_build" ] \
    || [ -z "$(compgen -G "$VENV/lib/python*/site-packages/kestro-*.dist-info")" ]; then
  echo "Building kestro"
  rm -f "$built"
  "$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps \
    --config-settings=build.verbose=false .
  [ -z "$want_build" ] || echo "$want_build" > "$built"
else
  echo "kestro is built from this checkout as it stands"
fi
