#include "module/process_state.hpp"

namespace vantorel::pybind {

namespace {

thread_local long entries = 0;

// Reading a thread-local may allocate, which a fork child had better not do.
void before_fork() { process_state().entries_at_fork = entries; }

// Runs in the child, on its one thread, before fork() returns there. The parent's threads are
// gone: its pools and runtime are left as they are (never used again) and fresh ones are built
// on first use; threads that were inside Python in the parent are not waited for at exit.
void after_fork_in_child() {
  ProcessState& state = process_state();
  state.build_mutex = new std::mutex();
  state.drops_mutex = new std::mutex();
  state.drain_queued = false;
  state.async_runtime.store(nullptr);
  state.provider_threads.store(nullptr);
  state.tool_threads.store(nullptr);
  state.inside.store(state.entries_at_fork);
}

}  // namespace

ProcessState& process_state() {
  static ProcessState* state = [] {
    auto* built = new ProcessState();
    pthread_atfork(&before_fork, nullptr, &after_fork_in_child);
    return built;
  }();
  return *state;
}

long& entries_of_this_thread() noexcept { return entries; }

}  // namespace vantorel::pybind
