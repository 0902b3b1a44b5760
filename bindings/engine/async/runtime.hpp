#pragma once
// AsyncRuntime: one io_context and exactly one thread for every asynchronous run of the process,
// and the threads lent to runs that a run's own Python code starts and waits on.

#include <asio/any_io_executor.hpp>

#include <memory>

namespace asio {
class io_context;
}  // namespace asio

namespace vantorel::pybind {

class AsyncRuntime {
 public:
  // The one runtime, built by the first call in this process (thread-safe; a fork child builds
  // its own) and never destroyed. Throws std::runtime_error once the interpreter has begun to
  // exit and none was built.
  static AsyncRuntime& instance();

  // Stops the runtime of this process, if one was built, and the threads lent by it: the run in
  // hand ends its turn, nothing queued or posted later runs, and nothing is destroyed. For the
  // interpreter's exit step.
  static void stop_at_exit();

  // Whether the calling thread runs asynchronous runs' coroutines: the runtime's thread, or a
  // thread lent to a run. Python code there is a callback of a run (a node, a tool, a hook)
  // holding the thread, so a run it starts and waits on would never get the thread.
  static bool on_run_thread() noexcept;

  asio::any_io_executor executor() const;

  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  struct Core;

 private:
  friend class LentRunThread;
  AsyncRuntime();
  std::unique_ptr<Core> core_;
};

// A thread of its own for one run started on a run's thread (AsyncRuntime::on_run_thread()):
// spawn the run onto executor(), then start(). The thread runs that run as the runtime's would
// and ends with it; the exit step stops it with the runtime.
class LentRunThread {
 public:
  // Throws std::runtime_error once the interpreter has begun to exit.
  LentRunThread();
  // When not started, destroys what was spawned onto executor() without running it.
  ~LentRunThread();
  LentRunThread(const LentRunThread&) = delete;
  LentRunThread& operator=(const LentRunThread&) = delete;

  asio::any_io_executor executor() const;

  // Hands the io_context to a new thread. Throws std::system_error when no thread could be
  // started, leaving this object as it was.
  void start();

 private:
  AsyncRuntime::Core* core_;
  std::unique_ptr<asio::io_context> io_;
};

}  // namespace vantorel::pybind
