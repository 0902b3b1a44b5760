#!/usr/bin/env bash
# Sets up the checkout and runs the example graph on embedded defaults (no network).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python examples/quickstart.py
