/*
 * Runs one artifact request to completion on the calling thread by driving an ArtifactProvider's
 * coroutine hooks on a private io_context. One-shot and streamed requests make a single provider
 * call. Long-running requests submit, then poll on a timer until the operation ends or the poll
 * budget runs out, and report each status change as a State event. A cancel token is watched
 * through a child token bound to that io_context. If cancellation arrives after a long-running
 * submit, the provider's cancel hook runs on the same io_context to stop the operation, and the
 * result is marked Cancelled. The base provider's hooks throw logic_error, except cancel.
 */
#include "vantorel/artifacts/artifacts.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <stdexcept>
#include <system_error>

#include "vantorel/core/cancel_token.hpp"

namespace vantorel {

bool ArtifactOperation::terminal() const noexcept {
  // Cancelled and TimedOut are terminal. Cancelled is neither succeeded() nor failed().
  return status != ArtifactOperationStatus::Queued && status != ArtifactOperationStatus::Running;
}

bool ArtifactOperation::succeeded() const noexcept {
  return status == ArtifactOperationStatus::Succeeded;
}

bool ArtifactOperation::failed() const noexcept {
  // A timeout counts as a failure.
  return status == ArtifactOperationStatus::Failed || status == ArtifactOperationStatus::TimedOut;
}

ArtifactProvider::~ArtifactProvider() = default;

namespace {

std::logic_error unsupported(const ArtifactProvider& provider, const char* what) {
  // The message names the provider and points the caller at the request's execution mode.
  return std::logic_error("artifact provider '" + provider.get_name() + "' does not support " +
                          what + "; choose another ArtifactExecutionMode for this request");
}

const char* status_name(ArtifactOperationStatus status) {
  switch (status) {
    case ArtifactOperationStatus::Queued: return "Queued";
    case ArtifactOperationStatus::Running: return "Running";
    case ArtifactOperationStatus::Succeeded: return "Succeeded";
    case ArtifactOperationStatus::Failed: return "Failed";
    case ArtifactOperationStatus::Cancelled: return "Cancelled";
    case ArtifactOperationStatus::TimedOut: return "TimedOut";
  }
  // Values outside the enum, which the switch does not cover, are named "Unknown".
  return "Unknown";
}

void mark_cancelled(ArtifactOperation& operation) {
  // Only the status and error fields change; the operation's id and other data are kept.
  operation.status = ArtifactOperationStatus::Cancelled;
  operation.error_code = "cancelled";
  operation.error_message = "the artifact operation was cancelled through its cancel token";
}

// State shared between execute() and the coroutine that drives the provider, so that the
// operation reached before a cancellation is known afterwards.
struct Drive {
  // These three members are references, so a Drive must not outlive the provider, request and
  // callback given to execute().
  ArtifactProvider& provider;
  const ArtifactRequest& request;
  const ArtifactEventCallback& on_event;
  // Updated as each provider await completes, so after a cancellation execute() still holds the
  // last known operation, including its id.
  ArtifactOperation latest;
  // Set only once submit() has returned; it tells execute() whether there is a submitted operation
  // to cancel.
  bool submitted = false;
  // Increases by one per emitted event, starting at 0.
  std::uint64_t sequence = 0;

  void emit_state() {
    // With no callback, no event is built and the sequence does not advance.
    if (!on_event) return;
    ArtifactEvent event;
    event.kind = ArtifactEventKind::State;
    event.operation_id = latest.id;
    event.sequence = sequence++;
    event.data = json{{"status", status_name(latest.status)}};
    on_event(event);
  }

  asio::awaitable<void> run() {
    // A cancel() that came before the executor was bound posted nothing: look at the flag.
    if (request.cancel_token && request.cancel_token->is_cancelled())
      throw std::system_error(asio::error::operation_aborted);
    // One-shot and streamed requests return the provider's result directly and emit no State
    // events from here. Streaming hands on_event to the provider so it can report its own events.
    switch (request.mode) {
      case ArtifactExecutionMode::OneShot:
        latest = co_await provider.generate(request);
        co_return;
      case ArtifactExecutionMode::Stream:
        latest = co_await provider.stream(request, on_event);
        co_return;
      case ArtifactExecutionMode::LongRunning:
        break;
    }
    latest = co_await provider.submit(request);
    submitted = true;
    // The post-submit state is always reported once, even when it is already terminal.
    emit_state();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // attempts counts completed polls. With max_attempts 3, a still-running operation is polled
    // three times and then marked TimedOut at the fourth check. With max_attempts 0, it times out
    // right after submit.
    for (std::uint32_t attempts = 0; !latest.terminal(); ++attempts) {
      if (attempts >= request.poll.max_attempts) {
        latest.status = ArtifactOperationStatus::TimedOut;
        latest.error_code = "poll_attempts_exhausted";
        latest.error_message = "the operation did not finish within " +
                               std::to_string(request.poll.max_attempts) +
                               " polls; raise ArtifactPollPolicy.max_attempts or interval_ms";
        emit_state();
        co_return;
      }
      // The wait comes before each poll, including the first. A cancellation delivered through the
      // bound slot can end this wait with operation_aborted, which execute() catches.
      timer.expires_after(request.poll.interval);
      co_await timer.async_wait(asio::use_awaitable);
      auto next = co_await provider.poll(request, latest);
      const bool changed = next.status != latest.status;
      latest = std::move(next);
      // Events go out only when the status changes, not on every poll.
      if (changed) emit_state();
    }
  }
};

template <typename T>
T run_on(asio::io_context& io, asio::awaitable<T> work) {
  // Needed because io has already run once in execute(); without restart(), run() would return at
  // once and the future would never be ready.
  io.restart();
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace

// Because the body contains co_return, this function is a coroutine, so the throw surfaces when
// the awaitable is awaited rather than when the hook is called.
asio::awaitable<ArtifactOperation> ArtifactProvider::generate(const ArtifactRequest&) {
  throw unsupported(*this, "one-shot requests");
  co_return ArtifactOperation{};
}

asio::awaitable<ArtifactOperation> ArtifactProvider::stream(const ArtifactRequest&,
                                                            ArtifactEventCallback) {
  throw unsupported(*this, "streamed requests");
  co_return ArtifactOperation{};
}

asio::awaitable<ArtifactOperation> ArtifactProvider::submit(const ArtifactRequest&) {
  throw unsupported(*this, "long-running requests");
  co_return ArtifactOperation{};
}

asio::awaitable<ArtifactOperation> ArtifactProvider::poll(const ArtifactRequest&,
                                                          const ArtifactOperation&) {
  throw unsupported(*this, "polling long-running requests");
  co_return ArtifactOperation{};
}

asio::awaitable<ArtifactOperation> ArtifactProvider::cancel(const ArtifactRequest&,
                                                            const ArtifactOperation& latest) {
  // The default cancel contacts nothing; it returns a copy of the latest operation marked
  // Cancelled.
  ArtifactOperation operation = latest;
  mark_cancelled(operation);
  co_return operation;
}

// Drive keeps references to the by-value request and to on_event, which stay alive for the whole
// call. A token that is already cancelled returns a Cancelled operation without touching the
// provider.
ArtifactOperation ArtifactProvider::execute(ArtifactRequest request, ArtifactEventCallback on_event) {
  const auto& token = request.cancel_token;
  Drive drive{*this, request, on_event, {}, false, 0};
  if (token && token->is_cancelled()) {
    mark_cancelled(drive.latest);
    return drive.latest;
  }

  asio::io_context io;
  // A child token of our own: the request's token may be shared with other operations, and a
  // token's signal has one slot. Unbound before `io` goes, so no emission is posted to it late.
  std::shared_ptr<graph::CancelToken> watch;
  // Declared after io, so it is destroyed before io on every exit, including a rethrow.
  struct Unbind {
    std::shared_ptr<graph::CancelToken>& watch;
    ~Unbind() {
      if (watch) watch->unbind_executor();
    }
  } unbind{watch};
  // With no token the slot stays empty, and the coroutine gets no cancellation source.
  asio::cancellation_slot slot;
  if (token) {
    watch = token->make_child();
    watch->bind_executor(io.get_executor());
    slot = watch->slot();
  }

  try {
    auto future = asio::co_spawn(io, drive.run(), asio::bind_cancellation_slot(slot, asio::use_future));
    io.run();
    // Rethrows whatever run() threw, including the abort caused by a cancellation.
    future.get();
    return std::move(drive.latest);
  } catch (const std::system_error& error) {
    // Only operation_aborted while the caller's token is cancelled is absorbed; any other error,
    // or an abort without cancellation, propagates.
    if (!(token && token->is_cancelled() && error.code() == asio::error::operation_aborted)) throw;
  } catch (const graph::CancelledException&) {
    if (!(token && token->is_cancelled())) throw;
  }

  // The watch is detached before io runs again for the provider's cancel hook.
  if (watch) watch->unbind_executor();
  // Only a submitted operation that has not finished is handed to cancel(). A cancel during
  // generate, stream or before submit just marks the local operation. If cancel() returns a
  // non-terminal status, it is forced to Cancelled.
  if (drive.submitted && !drive.latest.terminal()) {
    auto stopped = run_on(io, cancel(request, drive.latest));
    if (!stopped.terminal()) mark_cancelled(stopped);
    drive.latest = std::move(stopped);
  } else {
    mark_cancelled(drive.latest);
  }
  // Both branches end with a final State event carrying the cancelled result.
  drive.emit_state();
  return std::move(drive.latest);
}

}  // namespace vantorel
