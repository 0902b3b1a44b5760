#pragma once
// The engine's LLM provider interface.
//
// A provider implements at least one of complete() and complete_async(), and may implement the
// streaming forms. The base bodies fill in the rest and never call each other in a loop:
//   complete()              runs complete_async() to completion on a private io_context;
//   complete_async()        calls complete() on the awaiting thread (it blocks that thread);
//   complete_stream()       runs complete_stream_async() on a private io_context;
//   complete_stream_async() calls complete_stream() on the awaiting thread;
//   invoke()                complete_async() without a chunk callback, else complete_stream_async().
// When neither form of a pair is overridden: complete() throws std::logic_error, and a streaming
// call falls back to complete() followed by one chunk holding the whole content.
//
// Thread-safety: the engine calls a provider from any of its threads, several calls at once.
// Implementations must allow that. Providers are held by std::shared_ptr.
//
// Cancellation: `params.cancel_token`, when set, cancels the call in flight; an implementation
// then throws CancelledException.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "vantorel/model/llm_types.hpp"

namespace vantorel {

// Receives streamed text, one UTF-8 chunk per call. May be empty: an empty callback is never
// called. Called on whatever thread the provider streams on.
using ChunkCallback = std::function<void(const std::string&)>;

class Provider {
 public:
  virtual ~Provider();

  virtual ChatCompletion complete(const CompletionParams& params);
  virtual asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params);
  virtual ChatCompletion complete_stream(const CompletionParams& params,
                                         const ChunkCallback& on_chunk);
  virtual asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams& params,
                                                                const ChunkCallback& on_chunk);
  virtual asio::awaitable<ChatCompletion> invoke(const CompletionParams& params,
                                                 ChunkCallback on_chunk);
  virtual std::string get_name() const = 0;
};

// The service refused the call for rate limiting. retry_after_seconds() is the delay it asked
// for, -1 when it named none.
class RateLimitError : public std::runtime_error {
 public:
  explicit RateLimitError(const std::string& message, std::int32_t retry_after_seconds = -1)
      : std::runtime_error(message), retry_after_seconds_(retry_after_seconds) {}

  std::int32_t retry_after_seconds() const noexcept { return retry_after_seconds_; }

 private:
  std::int32_t retry_after_seconds_;
};

}  // namespace vantorel
