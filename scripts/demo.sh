#!/usr/bin/env bash
# Set up (see setup.sh) and run the demo on the recording engine connection.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
VENV="${KESTRO_VENV:-.venv}"
exec "$VENV/bin/python" demo/demo.py "$@"
