#pragma once
// The threads on which a Python provider's blocking calls run when an asynchronous run or an
// engine worker awaits them: the awaiting thread goes on with other runs meanwhile, and calls of
// one provider overlap wherever the provider's client library lets go of the GIL.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "vantorel/core/cancel_token.hpp"
#include "vantorel/model/llm_types.hpp"

namespace vantorel::pybind {

// Runs `call` on a provider thread, started when no idle one is left and fewer than
// VANTOREL_PROVIDER_THREADS (read once, when the first is started) are running, not counting
// those lent to runs (lend_provider_thread_to_run), and
// completes with its result or exception on the awaiting coroutine's executor. A call that has
// not started when `token` is cancelled never starts, and the wait ends at once with
// CancelledException; one that has started is waited for, since what it uses (the provider and
// the engine's chunk callback) belongs to the awaiting coroutine.
asio::awaitable<ChatCompletion> on_provider_threads(std::function<ChatCompletion()> call,
                                                    std::shared_ptr<CancelToken> token);

// Called where a run starts on the calling thread's behalf. On a provider thread inside a call,
// that call is taken to wait on the run: the thread stops counting against the cap until the call
// ends, so that the run's own model calls find a thread. Elsewhere it does nothing.
void lend_provider_thread_to_run();

// Stops the provider threads of this process, if any were started: calls already running end,
// calls queued never start and later calls fail at once. For the interpreter's exit step.
void stop_provider_threads_at_exit();

}  // namespace vantorel::pybind
