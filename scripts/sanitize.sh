#!/usr/bin/env bash
# Builds the engine libraries, their GoogleTest suites and the extension module with
# AddressSanitizer and UndefinedBehaviorSanitizer in build/sanitize, runs the GoogleTest suites,
# then the Python suites of asynchronous runs, tools, lifecycle hooks and run safety (settings
# replaced during runs, exits and forks with runs in flight, Ctrl-C, nested provider runs, Python
# stores' threads, program runs outliving their host, what a program run keeps and hands back, the
# sandbox's builtins against hostile program text) and of the engine's own HTTP clients (kept
# connections, hostile servers' answers, model calls through exit, fork and thousands of
# providers), and of the MCP and A2A clients against hostile HTTP peers, against that module.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh  # the virtualenv: pybind11 for the module, pytest for its suites

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVANTOREL_SANITIZE=ON -DVANTOREL_BUILD_TESTS=ON -DVANTOREL_BUILD_MODULE=ON \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null
cmake --build build/sanitize
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$(nproc)"

# The module and its libraries are staged beside copies of the Python packages, which then come
# first on the path. The interpreter itself is not instrumented, so the runtime is preloaded;
# its leaks at exit are not the engine's.
stage=build/sanitize/python
rm -rf "$stage"
cmake --install build/sanitize --prefix "$stage" >/dev/null
cp -r python/vantorel_engine python/vantorel "$stage"/
# One pytest run per folder: each folder's conftest.py is imported as `conftest`, which one run
# cannot hold twice.
for suite in tests/tools tests/hooks \
    "tests/engine/test_run_safety.py tests/engine/test_exit_and_signals.py tests/engine/test_exit_with_python_calls.py tests/engine/test_fork.py" \
    "tests/program/test_program_lifetimes.py tests/program/test_program_kept_results.py tests/program/test_program_builtin_time.py" \
    "tests/providers/test_keep_alive.py tests/providers/test_hostile_server.py tests/providers/test_process_events.py tests/providers/test_many_providers.py" \
    tests/llm/test_nested_provider_runs.py tests/checkpoint/test_python_store_threads.py \
    tests/mcp/test_hostile_http.py tests/a2a/test_hostile_agent.py; do
  # shellcheck disable=SC2086  # a suite is a list of paths
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONPATH="$stage" \
    .venv/bin/python -m pytest -q -p no:cacheprovider $suite
done
