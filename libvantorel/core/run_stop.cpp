/*
 * Gives each run a RunStop: a fresh cancel token made a child of the caller's token and of any
 * enclosing run's token, plus an effective limit that is the earlier of its own deadline and the
 * enclosing one. A process-wide DeadlineWatch thread cancels the token once the run's own deadline
 * passes, and the RunStop removes that entry when it is destroyed. The current stop is
 * thread-local: RunStopScope installs one and restores the previous. RunExecutor reinstalls its
 * stop around every function an asio executor runs.
 */
#include "vantorel/core/run_stop.hpp"

#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "vantorel/core/per_process.hpp"

namespace vantorel {

namespace {

// The RunStop of the run this thread is working for; empty outside any run.
thread_local std::shared_ptr<RunStop> current;

// Cancels the tokens of runs whose deadline passed, on a thread of its own: the run's own
// threads may all be blocked in waits that only a token ends (a model call, an MCP request).
//
// Never destroyed once used: its thread runs until the process ends. The thread starts at the
// first deadline, not with the object, since a PerProcess race may drop an object unused.
class DeadlineWatch {
 public:
  // The watcher thread is started under the lock, so only one ever starts. Ids come from a
  // counter, so two runs with the same deadline still get distinct keys. The token is held weakly,
  // so the map keeps no run's token alive. The notify lets the watcher move to an earlier
  // deadline.
  std::uint64_t add(RunStop::Clock::time_point when, std::weak_ptr<CancelToken> token) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      std::thread([this] { watch(); }).detach();
      started_ = true;
    }
    const std::uint64_t id = ++last_id_;
    due_.emplace(Key{when, id}, std::move(token));
    changed_.notify_one();
    return id;
  }

  // Erasing a key the watcher has already taken and erased does nothing.
  void remove(RunStop::Clock::time_point when, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    due_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<RunStop::Clock::time_point, std::uint64_t>;

  // Walks the map in deadline order. It waits while the map is empty or the earliest entry is not
  // yet due, then takes that entry and erases it. The token is cancelled and released with the
  // lock dropped, so nothing they run executes under mutex_. Every wake re-checks from the top,
  // which covers spurious wakes and entries added or removed meanwhile.
  [[noreturn]] void watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (due_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      // A copy: the entry may be removed while this thread waits for its time.
      const RunStop::Clock::time_point when = first->first.first;
      if (RunStop::Clock::now() < when) {
        // Returns at the deadline or when add notifies; both loop back to look at the first entry
        // again.
        changed_.wait_until(lock, when);
        continue;
      }
      std::shared_ptr<CancelToken> token = first->second.lock();
      due_.erase(first);
      lock.unlock();
      if (token) token->cancel();
      token.reset();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Key, std::weak_ptr<CancelToken>> due_;  // guarded by mutex_
  std::uint64_t last_id_ = 0;                      // guarded by mutex_
  bool started_ = false;                           // guarded by mutex_
};

// The wrapper is allocated once and never deleted, so the detached watcher thread's this pointer
// stays valid.
DeadlineWatch& deadline_watch() {
  static auto* watch =
      new PerProcess<DeadlineWatch>([] { return std::make_unique<DeadlineWatch>(); });
  return watch->get();
}

// Forwards everything to `Inner`, and runs each function with its run's stop current.
template <class Inner>
class RunExecutor {
 public:
  // Every submitted function takes a copy of stop_, which keeps the run's RunStop, and with it its
  // watch entry, alive while any of those functions is pending.
  RunExecutor(Inner inner, std::shared_ptr<RunStop> stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}

  // Queries pass straight through, so properties such as the execution context are the inner
  // executor's.
  template <class P, class = std::enable_if_t<asio::can_query<const Inner&, P>::value>>
  typename asio::query_result<const Inner&, P>::type query(const P& p) const
      noexcept(asio::is_nothrow_query<const Inner&, P>::value) {
    return asio::query(inner_, p);
  }

  // require and prefer rewrap their result, so a changed executor still carries the same stop.
  template <class P, class = std::enable_if_t<asio::can_require<const Inner&, P>::value>>
  auto require(const P& p) const {
    using Next = std::decay_t<typename asio::require_result<const Inner&, P>::type>;
    return RunExecutor<Next>(asio::require(inner_, p), stop_);
  }

  template <class P, class = std::enable_if_t<asio::can_prefer<const Inner&, P>::value>>
  auto prefer(const P& p) const {
    using Next = std::decay_t<typename asio::prefer_result<const Inner&, P>::type>;
    return RunExecutor<Next>(asio::prefer(inner_, p), stop_);
  }

  template <class F>
  void execute(F f) const {
    // The scope makes the stop current on whichever thread runs f, and restores that thread's
    // previous stop afterwards, even if f throws.
    asio::execution::execute(inner_, [stop = stop_, f = std::move(f)]() mutable {
      const RunStopScope scope(std::move(stop));
      std::move(f)();
    });
  }

  // Wrappers are equal only when their inner executors are equal and they share the same RunStop
  // object.
  friend bool operator==(const RunExecutor& a, const RunExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.stop_ == b.stop_;
  }
  friend bool operator!=(const RunExecutor& a, const RunExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<RunStop> stop_;
};

}  // namespace

// Nests the new run inside the run current on this thread, if any.
std::shared_ptr<RunStop> RunStop::make(const std::shared_ptr<CancelToken>& caller_token,
                                       std::optional<Clock::time_point> deadline) {
  return make(caller_token, deadline, current_run_stop());
}

// Example: if the enclosing limit is 10:00 and the own deadline is 10:05, limit_ becomes 10:00,
// yet only 10:05 is registered with the watcher. The enclosing run's own entry cancels its token,
// which reaches this one as a child. Ids from add start at 1, which leaves 0 in watch_ to mean no
// entry.
std::shared_ptr<RunStop> RunStop::make(const std::shared_ptr<CancelToken>& caller_token,
                                       std::optional<Clock::time_point> deadline,
                                       std::shared_ptr<const RunStop> enclosing) {
  auto token = std::make_shared<CancelToken>();
  std::shared_ptr<RunStop> stop(new RunStop(caller_token, token, deadline));
  // Making the new token a child of the caller's token and of the enclosing run's token lets a
  // cancel on either reach this run.
  if (caller_token) caller_token->add_child(token);
  stop->limit_ = deadline;
  if (enclosing) {
    enclosing->token()->add_child(token);
    const auto& outer = enclosing->limit_;
    if (outer && (!stop->limit_ || *outer < *stop->limit_)) stop->limit_ = outer;
    stop->enclosing_ = std::move(enclosing);
  }
  if (deadline) stop->watch_ = deadline_watch().add(*deadline, token);
  return stop;
}

RunStop::RunStop(std::shared_ptr<CancelToken> caller_token, std::shared_ptr<CancelToken> token,
                 std::optional<Clock::time_point> deadline)
    : caller_token_(std::move(caller_token)), token_(std::move(token)), deadline_(deadline) {}

// Drops this run's watch entry, so the watcher's map does not keep finished runs.
RunStop::~RunStop() {
  if (watch_ != 0) deadline_watch().remove(*deadline_, watch_);
}

// Tells a deadline stop from a cancellation. If the enclosing run has stopped, its answer is
// taken. Otherwise the run counts as timed out once limit_ has passed, unless the caller's token
// is cancelled. Example: with a limit of 10:00, a time of 10:01 and a live caller token, the
// result is true.
bool RunStop::timed_out() const noexcept {
  if (enclosing_ && enclosing_->stopped()) return enclosing_->timed_out();
  if (!limit_ || Clock::now() < *limit_) return false;
  return !(caller_token_ && caller_token_->is_cancelled());
}

// where describes what the run was doing; the prefix comes from timed_out().
RunStopped RunStop::error(const std::string& where) const {
  if (timed_out()) return RunStopped("vantorel: run timed out — deadline passed " + where);
  return RunStopped("vantorel: run cancelled — " + where);
}

const std::shared_ptr<RunStop>& current_run_stop() noexcept { return current; }

// With no current run, or when the token already is the run's, the token is returned unchanged.
// Otherwise a fresh token becomes a child of both, and a null token gives a child of the run's
// token only.
std::shared_ptr<CancelToken> with_run_stop(const std::shared_ptr<CancelToken>& token) {
  const auto& run = current_run_stop();
  if (!run || token == run->token()) return token;
  auto joined = std::make_shared<CancelToken>();
  if (token) token->add_child(joined);
  run->token()->add_child(joined);
  return joined;
}

// std::exchange installs the new stop and keeps the old one, so scopes nest and each destructor
// restores its predecessor.
RunStopScope::RunStopScope(std::shared_ptr<RunStop> stop) noexcept
    : previous_(std::exchange(current, std::move(stop))) {}

RunStopScope::~RunStopScope() { current = std::move(previous_); }

// Without a stop the inner executor is returned unwrapped, and functions run with whatever stop
// their thread already has.
asio::any_io_executor run_executor(asio::any_io_executor inner, std::shared_ptr<RunStop> stop) {
  if (!stop) return inner;
  return asio::any_io_executor(RunExecutor<asio::any_io_executor>(std::move(inner), std::move(stop)));
}

}  // namespace vantorel
