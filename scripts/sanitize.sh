#!/usr/bin/env bash
# Builds the engine libraries and their GoogleTest suites with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/sanitize, and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x .venv/bin/pip ] || scripts/setup.sh
scripts/fetch_quickjs.sh
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVANTOREL_SANITIZE=ON -DVANTOREL_BUILD_TESTS=ON -DVANTOREL_BUILD_MODULE=OFF >/dev/null
cmake --build build/sanitize
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$(nproc)"
