#!/usr/bin/env bash
# Builds the engine libraries, their GoogleTest suites and the extension module with
# AddressSanitizer and UndefinedBehaviorSanitizer in build/sanitize, runs the GoogleTest suites,
# then, against that module, the Python suites listed below: those whose native paths race threads,
# lifetimes, exits and forks, or read hostile input (servers' answers, peers, program text, files).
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
SUITES=(
  tests/tools
  tests/hooks
  tests/engine/test_run_safety.py
  tests/engine/test_exit_and_signals.py
  tests/engine/test_exit_with_python_calls.py
  tests/engine/test_fork.py
  tests/engine/test_nested_async_runs.py
  tests/program/test_program_lifetimes.py
  tests/program/test_program_kept_results.py
  tests/program/test_program_builtin_time.py
  tests/program/test_program_async_main.py
  tests/program/test_program_host_bounds.py
  tests/program/test_program_runs.py
  tests/providers/test_keep_alive.py
  tests/providers/test_hostile_server.py
  tests/providers/test_process_events.py
  tests/providers/test_many_providers.py
  tests/providers/test_schema.py
  tests/providers/test_proxies.py
  tests/providers/test_tls.py
  tests/providers/test_sent_once.py
  tests/providers/test_name_lookup.py
  tests/providers/test_curl_name_lookup.py
  tests/providers/test_http2.py
  tests/llm/test_nested_provider_runs.py
  tests/checkpoint/test_python_store_threads.py
  tests/checkpoint/test_sqlite_damage.py
  tests/checkpoint/test_ids_across_fork.py
  tests/checkpoint/test_postgres_connect_timeout.py
  tests/checkpoint/test_interruptible_waits.py
  tests/checkpoint/test_concurrent_resume.py
  tests/engine/test_open_questions.py
  tests/engine/test_subgraphs.py
  tests/checkpoint/test_postgres_send.py
  tests/runtime_context
  tests/mcp/test_stdio_hostile.py
  tests/mcp/test_stdio_processes.py
  tests/mcp/test_deep_messages.py
  tests/mcp/test_hostile_http.py
  tests/mcp/test_stuck_calls.py
  tests/a2a/test_hostile_agent.py
)
# One pytest run per folder: each folder's conftest.py is imported as `conftest`, which one run
# cannot hold twice.
for folder in $(printf '%s\n' "${SUITES[@]}" | sed -E 's#/test_[^/]*\.py$##' | sort -u); do
  paths=()
  for suite in "${SUITES[@]}"; do
    [[ "$suite" == "$folder" || "$suite" == "$folder"/test_*.py ]] && paths+=("$suite")
  done
  # Exits under the sanitizers are slow: a few per variant here, not the plain run's eighty.
  VANTOREL_EXIT_REPEATS=4 LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 PYTHONPATH="$stage" \
    .venv/bin/python -m pytest -q -p no:cacheprovider "${paths[@]}"
done
