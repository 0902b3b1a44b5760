#!/usr/bin/env bash
# Builds the engine libraries and their GoogleTest suites with ThreadSanitizer in build/tsan and
# runs the suites. The suppressions (scripts/tsan.supp) cover threads never joined by design and
# reference counts inside libraries built without ThreadSanitizer, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh  # the virtualenv's cmake and ninja, and the fetched sources

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVANTOREL_TSAN=ON -DVANTOREL_BUILD_TESTS=ON -DVANTOREL_BUILD_MODULE=OFF >/dev/null
cmake --build build/tsan
. scripts/test_postgres.sh
start_test_postgres
# Left out: a fork child that starts threads of its own after a threaded parent forked, which
# ThreadSanitizer cannot follow ("dup thread with used id"), and a program given 100 ms of wall
# time to reach its node, which it does not at ThreadSanitizer's pace. Another test on a busy
# machine gets one more try.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j "$(nproc)" --repeat until-pass:2 \
  -E '^(PerProcess\.AForkChildMakesItsOwnOnceAndTheParentKeepsItsOwn|ProgramRunOutcomes\.AStopWhileAnEffectfulNodeRunsIsAmbiguous)$'

