/*
 * Runs the io_context on its own thread until stop(); the work guard keeps run() from returning
 * while no handler is queued.
 */
#include "io_thread.hpp"

#include <asio/executor_work_guard.hpp>

namespace vantorel::llm {

IoThread::IoThread() : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_] {
    auto work = asio::make_work_guard(state->io);
    state->io.run();
  });
}

void IoThread::stop() {
  if (!thread_.joinable()) return;
  state_->io.stop();
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace vantorel::llm
