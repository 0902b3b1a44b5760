#!/usr/bin/env bash
# Builds the engine libraries and their GoogleTest suites with ThreadSanitizer in build/tsan and
# runs the suites. The suppressions (scripts/tsan.supp) cover only threads never joined by design.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh  # the virtualenv's cmake and ninja, and the fetched sources

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVANTOREL_TSAN=ON -DVANTOREL_BUILD_TESTS=ON -DVANTOREL_BUILD_MODULE=OFF >/dev/null
cmake --build build/tsan
. scripts/test_postgres.sh
start_test_postgres
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j "$(nproc)"
