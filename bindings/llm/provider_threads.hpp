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
// VANTOREL_PROVIDER_THREADS (read once, when the first is started) are running, and
// completes with its result or exception on the awaiting coroutine's executor. A call that has
// not started when `token` is cancelled never starts, and the wait ends at once with
// CancelledException; one that has started is waited for, since what it uses (the provider and
// the engine's chunk callback) belongs to the awaiting coroutine.
asio::awaitable<ChatCompletion> on_provider_threads(std::function<ChatCompletion()> call,
                                                    std::shared_ptr<CancelToken> token);

}  // namespace vantorel::pybind
