/*
 * Gives Provider default bodies for its sync/async completion pairs, each pair defined in terms of
 * its other form. A thread-local chain of frames records which default body is running for which
 * provider. A default body that finds its partner's frame knows neither form was overridden. For
 * complete it then throws logic_error; for streaming it falls back to complete and emits the
 * result as one chunk. invoke streams only when given a callback.
 */
#include "vantorel/model/provider.hpp"

#include "vantorel/core/run_to_completion.hpp"

#include <exception>
#include <optional>
#include <utility>

namespace vantorel {

namespace {

// The base bodies of each sync/async pair call the other form. A frame on this thread's chain
// records "the base body of <kind> is running for <provider>", so the other base body can tell
// that neither form was overridden and stop the loop instead of recursing.
enum class BaseBody { kComplete, kCompleteAsync, kStream, kStreamAsync };

struct BaseFrame {
  const Provider* provider;
  BaseBody body;
  const BaseFrame* outer;
};

// Each thread has its own chain. Frames live on the stack, or in a coroutine frame, and link
// outward through outer.
thread_local const BaseFrame* base_frames = nullptr;

class ScopedBaseFrame {
 public:
  ScopedBaseFrame(const Provider* provider, BaseBody body)
      : frame_{provider, body, base_frames} {
    base_frames = &frame_;
  }
  // Restoring outer unwinds the chain in strict nesting order, so frames must be destroyed in
  // reverse order of creation.
  ~ScopedBaseFrame() { base_frames = frame_.outer; }
  ScopedBaseFrame(const ScopedBaseFrame&) = delete;
  ScopedBaseFrame& operator=(const ScopedBaseFrame&) = delete;

 private:
  BaseFrame frame_;
};

// A match needs both the same provider and the same body, so a frame for another provider object
// does not count.
bool in_base_body(const Provider* provider, BaseBody body) {
  for (auto* frame = base_frames; frame; frame = frame->outer)
    if (frame->provider == provider && frame->body == body) return true;
  return false;
}

void emit_whole(const ChatCompletion& completion, const ChunkCallback& on_chunk) {
  // The whole content goes out as one chunk; nothing is sent when the callback is empty or the
  // content is empty.
  if (on_chunk && !completion.message.content.empty()) on_chunk(completion.message.content);
}

}  // namespace

Provider::~Provider() = default;

ChatCompletion Provider::complete(const CompletionParams& params) {
  // Reached when complete_async's default body called this one, so neither method is overridden
  // and recursing would never end.
  if (in_base_body(this, BaseBody::kCompleteAsync))
    throw std::logic_error(
        "vantorel::Provider: this provider implements neither complete() nor complete_async(); "
        "override one of them");
  ScopedBaseFrame frame(this, BaseBody::kComplete);
  return run_to_completion(complete_async(params));
}

asio::awaitable<ChatCompletion> Provider::complete_async(const CompletionParams& params) {
  if (in_base_body(this, BaseBody::kComplete))
    throw std::logic_error(
        "vantorel::Provider: this provider implements neither complete() nor complete_async(); "
        "override one of them");
  ScopedBaseFrame frame(this, BaseBody::kCompleteAsync);
  co_return complete(params);
}

ChatCompletion Provider::complete_stream(const CompletionParams& params,
                                         const ChunkCallback& on_chunk) {
  // Here complete_stream_async's default body called this one, so neither streaming form is
  // overridden. The method degrades to a plain completion instead of looping.
  if (in_base_body(this, BaseBody::kStreamAsync)) {
    auto completion = complete(params);
    emit_whole(completion, on_chunk);
    return completion;
  }
  ScopedBaseFrame frame(this, BaseBody::kStream);
  return run_to_completion(complete_stream_async(params, on_chunk));
}

asio::awaitable<ChatCompletion> Provider::complete_stream_async(const CompletionParams& params,
                                                                const ChunkCallback& on_chunk) {
  if (in_base_body(this, BaseBody::kStream)) {
    auto completion = co_await complete_async(params);
    emit_whole(completion, on_chunk);
    co_return completion;
  }
  ScopedBaseFrame frame(this, BaseBody::kStreamAsync);
  co_return complete_stream(params, on_chunk);
}

asio::awaitable<ChatCompletion> Provider::invoke(const CompletionParams& params,
                                                 ChunkCallback on_chunk) {
  // Without a callback, the non-streaming path is taken, so a provider overriding only
  // complete_async needs no streaming support.
  if (!on_chunk) co_return co_await complete_async(params);
  co_return co_await complete_stream_async(params, on_chunk);
}

}  // namespace vantorel
