#include "engine/async/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <stdexcept>
#include <thread>

#include "module/process_wide.hpp"

namespace vantorel::pybind {

// Never destroyed, so neither is the thread: destroying the io_context would destroy the
// coroutines it holds, whose frames own Python objects and engine state, at a moment when
// neither may be touched.
struct AsyncRuntime::Core {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::thread thread;
};

AsyncRuntime& AsyncRuntime::instance() {
  // Stopped by the exit step: a run spawned now would never end.
  if (process_state().exiting.load()) {
    throw std::runtime_error("vantorel: the Python interpreter is exiting; no new asynchronous "
                             "run is started");
  }
  return process_wide(process_state().async_runtime, "the asynchronous runtime",
                      [] { return std::unique_ptr<AsyncRuntime>(new AsyncRuntime()); });
}

void AsyncRuntime::stop_at_exit() {
  if (AsyncRuntime* runtime = process_state().async_runtime.load()) runtime->core_->io.stop();
}

AsyncRuntime::AsyncRuntime() : core_(std::make_unique<Core>()) {
  Core* core = core_.get();
  core->thread = std::thread([core] { core->io.run(); });
}

asio::any_io_executor AsyncRuntime::executor() const { return core_->io.get_executor(); }

}  // namespace vantorel::pybind
