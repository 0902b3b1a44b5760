#pragma once
// AsyncRuntime: one io_context and exactly one thread for every asynchronous run of the process.

#include <asio/any_io_executor.hpp>

#include <memory>

namespace vantorel::pybind {

class AsyncRuntime {
 public:
  // The one runtime, built by the first call (thread-safe) and kept until process exit.
  static AsyncRuntime& instance();

  asio::any_io_executor executor() const;

  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  struct Core;

 private:
  AsyncRuntime();
  std::shared_ptr<Core> core_;
};

}  // namespace vantorel::pybind
