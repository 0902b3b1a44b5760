#pragma once
// The threads on which a Python provider's blocking calls run when an asynchronous run or an
// engine worker awaits them: the awaiting thread goes on with other runs meanwhile, and calls of
// one provider overlap wherever the provider's client library lets go of the GIL.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>

#include "vantorel/core/cancel_token.hpp"
#include "vantorel/model/llm_types.hpp"

namespace vantorel::pybind {

// VANTOREL_PROVIDER_THREADS read as the tool threads' setting is (leading blanks and one sign
// accepted, text after the digits ignored): from 1 to 1024 it caps the provider threads, any
// other value or none gives 1024.
std::size_t provider_thread_limit();

// Runs `call` on a provider thread, started when no idle one is left and the cap allows, and
// completes with its result or exception on the awaiting coroutine's executor. A call that has
// not started when `token` is cancelled never starts, and the wait ends at once with
// CancelledException; one that has started is waited for, since what it uses (the provider and
// the engine's chunk callback) belongs to the awaiting coroutine.
asio::awaitable<ChatCompletion> on_provider_threads(std::function<ChatCompletion()> call,
                                                    std::shared_ptr<CancelToken> token);

}  // namespace vantorel::pybind
