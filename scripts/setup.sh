#!/usr/bin/env bash
# Create the virtual environment (KESTRO_VENV, default .venv), install the
# pinned dependencies and build kestro into it.  Safe to run again: the
# dependencies are installed only when the pins change, and the C++ build is
# incremental (build/).
set -euo pipefail
cd "$(dirname "$0")/.."

VENV="${KESTRO_VENV:-.venv}"
PYTHON="${PYTHON:-python3.11}"

if [ ! -x "$VENV/bin/python" ]; then
  echo "Creating virtual environment in $VENV"
  "$PYTHON" -m venv "$VENV"
fi

stamp="$VENV/.kestro-deps"
want=$(cat requirements.txt constraints.txt | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "Installing pinned dependencies into $VENV (first run takes several minutes)"
  "$VENV/bin/python" -m pip install -q -r requirements.txt -c constraints.txt
  # torch pulls in triton, its GPU kernel compiler, which nothing here uses
  # (there is no GPU).  Its LLVM initialisers crash a process that loaded
  # TensorFlow first, so it is removed; torch runs without it on the CPU.
  "$VENV/bin/python" -m pip uninstall -q -y triton
  echo "$want" > "$stamp"
fi

echo "Building kestro"
"$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps \
  --config-settings=build.verbose=false .
