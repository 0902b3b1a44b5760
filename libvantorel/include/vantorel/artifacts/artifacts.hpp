#pragma once
// Generated artifacts: content a provider generates and stores elsewhere, handed back as
// references. A request runs in one of three modes (one-shot, streamed with ordered events,
// long-running and polled under a bounded policy).
//
// The records are plain values, not synchronised. ArtifactProvider implementations are held by
// std::shared_ptr and must allow several execute() calls at once.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantorel/core/json.hpp"

namespace vantorel {

namespace graph {
class CancelToken;
}

enum class ArtifactExecutionMode : std::uint8_t { OneShot = 0, Stream = 1, LongRunning = 2 };

enum class ArtifactOperationStatus : std::uint8_t {
  Queued = 0,
  Running = 1,
  Succeeded = 2,
  Failed = 3,
  Cancelled = 4,
  TimedOut = 5,
};

enum class ArtifactEventKind : std::uint8_t { Progress = 0, Artifact = 1, State = 2 };

// A durable reference to generated content; the bytes stay at `uri`.
struct Artifact {
  std::string identity;
  std::string uri;
  std::string media_type;
  std::uint64_t size_bytes = 0;
  json metadata = json::object();
};

// One ordered event of a streaming (or polled) operation; `sequence` grows by one per event.
struct ArtifactEvent {
  ArtifactEventKind kind = ArtifactEventKind::Progress;
  std::string operation_id;
  std::uint64_t sequence = 0;
  std::optional<Artifact> artifact;
  json data = json::object();
};

struct ArtifactPollPolicy {
  std::uint32_t max_attempts = 60;
  std::chrono::milliseconds interval{1000};
};

struct ArtifactRequest {
  std::string operation;
  json input = json::object();
  std::string idempotency_key;
  ArtifactExecutionMode mode = ArtifactExecutionMode::OneShot;
  ArtifactPollPolicy poll;
  std::shared_ptr<graph::CancelToken> cancel_token;  // may be empty; copies share it
};

struct ArtifactOperation {
  std::string id;
  ArtifactOperationStatus status = ArtifactOperationStatus::Queued;
  std::vector<Artifact> artifacts;
  json output = json::object();
  std::string error_code;
  std::string error_message;

  // Succeeded, Failed, Cancelled or TimedOut: the operation will not change any more.
  bool terminal() const noexcept;
  bool succeeded() const noexcept;
  // Ended without its result: Failed or TimedOut (a Cancelled operation has not failed).
  bool failed() const noexcept;
};

using ArtifactEventCallback = std::function<void(const ArtifactEvent&)>;

// An artifact provider. Implementations own their transport and override the operations of the
// modes they support; execute() drives them for one request.
class ArtifactProvider {
 public:
  virtual ~ArtifactProvider();

  virtual std::string get_name() const = 0;

  // OneShot: runs the request to its end and returns the terminal operation.
  virtual asio::awaitable<ArtifactOperation> generate(const ArtifactRequest& request);
  // Stream: runs the request, handing events to `emit` in order, and returns the final operation.
  virtual asio::awaitable<ArtifactOperation> stream(const ArtifactRequest& request,
                                                    ArtifactEventCallback emit);
  // LongRunning: submit() starts the operation and returns it with its id; poll() returns its
  // latest state; cancel() asks the service to stop it and returns the resulting state.
  virtual asio::awaitable<ArtifactOperation> submit(const ArtifactRequest& request);
  virtual asio::awaitable<ArtifactOperation> poll(const ArtifactRequest& request,
                                                  const ArtifactOperation& latest);
  virtual asio::awaitable<ArtifactOperation> cancel(const ArtifactRequest& request,
                                                    const ArtifactOperation& latest);

  // Runs `request` to its end on the calling thread (blocking) and returns the operation's
  // terminal state, or its latest one when the service could not be told to stop.
  //   - OneShot calls generate(); Stream calls stream() and passes its events to `on_event`.
  //   - LongRunning calls submit(), then poll() up to poll.max_attempts times, poll.interval
  //     apart, emitting a State event whenever the status changes; when the attempts run out
  //     the operation ends TimedOut (error_code "poll_attempts_exhausted").
  //   - The request's cancel token, cancelled from any thread, interrupts a wait or a pending
  //     provider operation at once; a submitted long-running operation is then cancelled
  //     through cancel(). The result is Cancelled (error_code "cancelled").
  // `on_event` may be empty; it is called on the calling thread. Provider errors propagate.
  ArtifactOperation execute(ArtifactRequest request, ArtifactEventCallback on_event = {});
};

}  // namespace vantorel
