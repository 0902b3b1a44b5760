#include "engine/async/runtime.hpp"

#include <pybind11/pybind11.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <mutex>
#include <optional>
#include <thread>

#include "module/process_state.hpp"

namespace vantorel::pybind {

struct AsyncRuntime::Core {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
      asio::make_work_guard(io)};
  std::thread thread;
};

AsyncRuntime& AsyncRuntime::instance() {
  ProcessState& state = process_state();
  std::call_once(state.async_runtime_built, [&] {
    state.async_runtime.reset(new AsyncRuntime());
    // Constructed here, so destroyed where a static built at this moment would be.
    static struct TearDown {
      ~TearDown() { process_state().async_runtime.reset(); }
    } at_static_destruction;
  });
  return *state.async_runtime;
}

AsyncRuntime::AsyncRuntime() : core_(std::make_shared<Core>()) {
  // The thread shares the core, so that a thread left running at exit (see the destructor)
  // never outlives the io_context it runs.
  core_->thread = std::thread([core = core_] { core->io.run(); });
}

asio::any_io_executor AsyncRuntime::executor() const { return core_->io.get_executor(); }

AsyncRuntime::~AsyncRuntime() {
  core_->guard.reset();
  core_->io.stop();
  if (!core_->thread.joinable()) return;
  // At a normal exit this runs after the interpreter has been finalised. A handler that is
  // waiting for the GIL then never returns, so the thread is left to the process's end instead
  // of being joined; the io_context goes with the thread's share of the core.
  if (Py_IsInitialized()) {
    core_->thread.join();
  } else {
    core_->thread.detach();
  }
}

}  // namespace vantorel::pybind
