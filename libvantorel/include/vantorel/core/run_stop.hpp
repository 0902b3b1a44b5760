#pragma once
// What ends every wait inside one run: its caller's cancel and its deadline. A run makes one
// RunStop and makes it current on every thread that works for it (its own, the engine's workers,
// the store, tool and provider threads), for as long as that thread works for it. The engine's
// waits then end at the first of their own limit, Ctrl-C (the wait-interrupt check) and the
// current run's stop: waits that poll consult wait_interrupted(), waits that take a token take
// token(), which is cancelled at the caller's cancel, at the deadline and at the stop of the run
// this one runs inside.
//
// Thread-safety: a RunStop is immutable but for its token, and every member is safe from any
// thread. The current stop is per thread; a scope restores the previous one when it ends, so
// scopes nest and must end in the reverse order of their start on their thread.
//
// Ownership: shared; a call abandoned by its run (a Python tool that runs on) may outlive it.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vantorel/core/cancel_token.hpp"

namespace vantorel {

// The error of a run that its caller's cancel or its deadline stopped; the text says which.
class RunStopped : public CancelledException {
 public:
  using CancelledException::CancelledException;
};

class RunStop {
 public:
  using Clock = std::chrono::steady_clock;

  // `caller_token` (may be empty): the run's cancel. `deadline`: when the run times out.
  // `enclosing` (may be null): the stop of the run this one runs inside, which reaches this one
  // and says why both stopped; by default the stop current on this thread.
  static std::shared_ptr<RunStop> make(const std::shared_ptr<CancelToken>& caller_token,
                                       std::optional<Clock::time_point> deadline);
  static std::shared_ptr<RunStop> make(const std::shared_ptr<CancelToken>& caller_token,
                                       std::optional<Clock::time_point> deadline,
                                       std::shared_ptr<const RunStop> enclosing);
  ~RunStop();
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;

  // Cancelled at the first of the caller's cancel, the deadline (by a watch thread, within a
  // few milliseconds of it) and the enclosing run's stop.
  const std::shared_ptr<CancelToken>& token() const noexcept { return token_; }
  // The token the run's nodes are given: the caller's own when it attached one (a node sees the
  // very token it was handed; the run's stop reaches the engine's waits through token() and
  // with_run_stop()); else token() when a deadline or an enclosing run can stop the run; else
  // none.
  const std::shared_ptr<CancelToken>& node_token() const noexcept {
    return caller_token_ || !(deadline_ || enclosing_) ? caller_token_ : token_;
  }
  const std::optional<Clock::time_point>& deadline() const noexcept { return deadline_; }
  // The earliest of this run's deadline and those of the runs it runs inside: when it stops at
  // the latest.
  const std::optional<Clock::time_point>& limit() const noexcept { return limit_; }

  bool stopped() const noexcept {
    return token_->is_cancelled() || (limit_ && Clock::now() >= *limit_);
  }
  // Whether it is a deadline (its own or an enclosing run's), and not a cancel before it, that
  // stopped the run. Once the enclosing run has stopped, its answer: a run inside another (a
  // subgraph's) is handed a token that the enclosing run's deadline cancels too.
  bool timed_out() const noexcept;

  // The error of a run stopped this way, naming `where` ("before step 2").
  RunStopped error(const std::string& where) const;

 private:
  RunStop(std::shared_ptr<CancelToken> caller_token, std::shared_ptr<CancelToken> token,
          std::optional<Clock::time_point> deadline);

  std::shared_ptr<CancelToken> caller_token_;
  std::shared_ptr<CancelToken> token_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> limit_;
  std::shared_ptr<const RunStop> enclosing_;  // the run this one runs inside, if any
  std::uint64_t watch_ = 0;  // its entry with the deadline watch, when it has a deadline
};

// The stop of the run this thread works for now, or null.
const std::shared_ptr<RunStop>& current_run_stop() noexcept;

// A token cancelled with `token` (may be empty) and with the stop of the run current on this
// thread, for a wait that takes only a token; `token` itself when no run is current.
std::shared_ptr<CancelToken> with_run_stop(const std::shared_ptr<CancelToken>& token);

// Makes `stop` (may be null: no run) current on this thread for the scope's lifetime.
class RunStopScope {
 public:
  explicit RunStopScope(std::shared_ptr<RunStop> stop) noexcept;
  ~RunStopScope();
  RunStopScope(const RunStopScope&) = delete;
  RunStopScope& operator=(const RunStopScope&) = delete;

 private:
  std::shared_ptr<RunStop> previous_;
};

// An executor that runs every function given to `inner` with `stop` current: a coroutine
// spawned on it has its run's stop current whenever it runs, whichever thread resumes it, and
// coroutines of other runs on the same thread do not. With a null `stop`, `inner` itself.
asio::any_io_executor run_executor(asio::any_io_executor inner, std::shared_ptr<RunStop> stop);

}  // namespace vantorel
