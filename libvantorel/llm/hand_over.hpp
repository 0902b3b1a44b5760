#pragma once
// Handing a result from the shared loop to a coroutine that waits on another io_context.

#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>

#include <utility>

namespace vantorel::llm {

// Runs `work` on the executor `guard` keeps busy, and lets the guard go only once the hand-over
// has returned here. The waiter may run `work` before this thread is out of the wake-up call;
// while the guard holds, its run() cannot return, so its io_context is not destroyed under us.
template <typename Guard, typename Work>
void hand_over(Guard guard, Work&& work) {
  asio::dispatch(guard.get_executor(), std::forward<Work>(work));
  guard.reset();
}

}  // namespace vantorel::llm
