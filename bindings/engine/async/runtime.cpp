#include "engine/async/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "module/process_wide.hpp"

namespace vantorel::pybind {

namespace {

// Set on the runtime's thread and on lent threads. A fork child's one thread keeps its value:
// forked inside a node, it is still inside that node.
thread_local bool runs_coroutines = false;

std::runtime_error exiting_error() {
  return std::runtime_error("vantorel: the Python interpreter is exiting; no new asynchronous "
                            "run is started");
}

}  // namespace

// Never destroyed, so neither is the thread: destroying the io_context would destroy the
// coroutines it holds, whose frames own Python objects and engine state, at a moment when
// neither may be touched. Lent threads' io_contexts still running at exit are left the same way.
struct AsyncRuntime::Core {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::thread thread;

  std::mutex lent_mutex;
  std::set<asio::io_context*> lent;  // guarded by lent_mutex: io_contexts of lent threads running
  bool stopped = false;              // guarded by lent_mutex: by the exit step
};

AsyncRuntime& AsyncRuntime::instance() {
  // Stopped by the exit step: a run spawned now would never end.
  if (process_state().exiting.load()) throw exiting_error();
  return process_wide(process_state().async_runtime, "the asynchronous runtime",
                      [] { return std::unique_ptr<AsyncRuntime>(new AsyncRuntime()); });
}

void AsyncRuntime::stop_at_exit() {
  AsyncRuntime* runtime = process_state().async_runtime.load();
  if (runtime == nullptr) return;
  Core& core = *runtime->core_;
  core.io.stop();
  std::lock_guard lock(core.lent_mutex);
  core.stopped = true;
  for (asio::io_context* io : core.lent) io->stop();
}

bool AsyncRuntime::on_run_thread() noexcept { return runs_coroutines; }

AsyncRuntime::AsyncRuntime() : core_(std::make_unique<Core>()) {
  Core* core = core_.get();
  core->thread = std::thread([core] {
    runs_coroutines = true;
    core->io.run();
  });
}

asio::any_io_executor AsyncRuntime::executor() const { return core_->io.get_executor(); }

LentRunThread::LentRunThread()
    : core_(AsyncRuntime::instance().core_.get()), io_(std::make_unique<asio::io_context>()) {
  std::lock_guard lock(core_->lent_mutex);
  if (core_->stopped) throw exiting_error();
  core_->lent.insert(io_.get());
}

LentRunThread::~LentRunThread() {
  if (!io_) return;
  std::lock_guard lock(core_->lent_mutex);
  core_->lent.erase(io_.get());
}

asio::any_io_executor LentRunThread::executor() const { return io_->get_executor(); }

void LentRunThread::start() {
  // Detached, like the runtime's thread never joined: at exit it may be inside Python.
  std::thread thread([core = core_, io = io_.get()] {
    std::unique_ptr<asio::io_context> owned(io);
    runs_coroutines = true;
    owned->run();
    std::lock_guard lock(core->lent_mutex);
    core->lent.erase(io);
    // Stopped by the exit step, it may still hold the run's suspended coroutine: left as it is.
    if (core->stopped) static_cast<void>(owned.release());
  });
  static_cast<void>(io_.release());  // the thread's from here
  thread.detach();
}

}  // namespace vantorel::pybind
