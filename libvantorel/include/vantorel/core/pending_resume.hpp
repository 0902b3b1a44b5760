#pragma once
// A suspended coroutine's completion handler, type-erased so that waiters of any executor can sit
// in one queue. resume() posts the handler to its own executor, never running it inline, so no
// lock of the caller's is held while the waiter resumes. Until then it counts as outstanding work
// on that executor: a run's io_context does not return from run() while one of its calls waits.

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <memory>
#include <utility>

namespace vantorel {

class PendingResume {
 public:
  virtual ~PendingResume() = default;
  // Call at most once.
  virtual void resume() = 0;
};

template <typename Handler>
class PendingResumeFor final : public PendingResume {
 public:
  // `fallback` is used when the handler has no associated executor of its own.
  PendingResumeFor(Handler handler, const asio::any_io_executor& fallback)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_, fallback),
                           asio::execution::outstanding_work.tracked)) {}

  void resume() override {
    asio::any_io_executor executor = std::move(work_);
    asio::post(executor, std::move(handler_));
  }

 private:
  Handler handler_;
  asio::any_io_executor work_;
};

template <typename Handler>
std::unique_ptr<PendingResume> make_pending_resume(Handler handler,
                                                   const asio::any_io_executor& fallback) {
  return std::make_unique<PendingResumeFor<Handler>>(std::move(handler), fallback);
}

}  // namespace vantorel
