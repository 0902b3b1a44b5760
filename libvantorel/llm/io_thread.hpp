#pragma once
// One thread running an io_context: the event loop on which a client keeps all of its requests
// in flight at once.

#include <asio/io_context.hpp>

#include <memory>
#include <thread>

namespace vantorel::llm {

class IoThread {
 public:
  IoThread();
  ~IoThread() { stop(); }

  // Stops the loop and joins the thread; later calls do nothing. Handlers still queued are
  // destroyed with the loop, not run. Called on the loop's own thread (a completion dropped the
  // last share of the loop's owner), it cannot join itself: the thread is detached and ends once
  // the current handler returns.
  void stop();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& context() { return state_->io; }

 private:
  struct State {
    asio::io_context io{1};
  };
  // Shared with the thread, so a detached thread still has its loop.
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vantorel::llm
