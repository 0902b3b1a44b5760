#!/usr/bin/env bash
# Runs every test: the engine's GoogleTest suites, then the Python suites.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. scripts/test_postgres.sh
start_test_postgres

ctest --test-dir build/wheel --output-on-failure -j "$(nproc)"
.venv/bin/python -m pytest -q "$@"
