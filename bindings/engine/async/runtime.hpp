#pragma once
// AsyncRuntime: one io_context and exactly one thread for every asynchronous run of the process.

#include <asio/any_io_executor.hpp>

#include <memory>

namespace vantorel::pybind {

class AsyncRuntime {
 public:
  // The one runtime, built by the first call in this process (thread-safe; a fork child builds
  // its own) and never destroyed. Throws std::runtime_error once the interpreter has begun to
  // exit and none was built.
  static AsyncRuntime& instance();

  // Stops the runtime of this process, if one was built: the run in hand ends its turn, nothing
  // queued or posted later runs, and nothing is destroyed. For the interpreter's exit step.
  static void stop_at_exit();

  asio::any_io_executor executor() const;

  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  struct Core;

 private:
  AsyncRuntime();
  std::unique_ptr<Core> core_;
};

}  // namespace vantorel::pybind
