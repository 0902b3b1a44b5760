#include "llm/provider_threads.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/hold_py.hpp"
#include "module/process_wide.hpp"
#include "vantorel/core/pending_resume.hpp"
#include "vantorel/core/run_stop.hpp"

namespace vantorel::pybind {

namespace {

constexpr std::size_t kDefaultProviderThreads = 1024;

// VANTOREL_PROVIDER_THREADS read as the tool threads' setting is (leading blanks and one sign
// accepted, text after the digits ignored): from 1 to 1024 it caps the provider threads, any
// other value or none gives 1024.
std::size_t provider_thread_limit() {
  const char* text = std::getenv("VANTOREL_PROVIDER_THREADS");
  if (text == nullptr) return kDefaultProviderThreads;
  errno = 0;
  const long long value = std::strtoll(text, nullptr, 10);
  if (errno == ERANGE || value < 1 || value > 1024) return kDefaultProviderThreads;
  return static_cast<std::size_t>(value);
}

}  // namespace

// Threads started one at a time when a call finds none idle, up to a cap, and kept for later
// calls: a burst of model calls gets as many threads as it has calls in flight, a process that
// never awaits a Python provider starts none. Never destroyed (see ProcessState), so its threads
// are detached: at exit they may be inside Python, from where they would not come back for a
// join.
//
// A provider thread whose call starts a run waits on that run, whose own model calls may need a
// provider thread: it is lent to the run, and no longer counts against the cap until its call
// ends. So calls waiting on nested runs can never take every thread, and the threads started
// past the cap meanwhile leave as soon as the count is back under it.
class ProviderThreadPool {
 public:
  explicit ProviderThreadPool(std::size_t limit) : limit_(limit) {}
  ProviderThreadPool(const ProviderThreadPool&) = delete;
  ProviderThreadPool& operator=(const ProviderThreadPool&) = delete;

  // `task` must not throw. Throws std::runtime_error once stopped, std::system_error when no
  // thread could be started and none can take the task.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) {
        throw std::runtime_error("vantorel: the Python interpreter is exiting; the model call "
                                 "was not made");
      }
      queue_.push_back(std::move(task));
      try {
        start_thread_if_short();
      } catch (const std::system_error&) {
        if (threads_ == lent_) {
          queue_.pop_back();
          throw;
        }
        // The threads already running take the call in turn.
      }
    }
    work_.notify_one();
  }

  // Called on any thread; does something only on a thread of this pool inside a call.
  void lend_this_thread() {
    if (serving_ != this || lent_here_) return;
    std::lock_guard lock(mutex_);
    lent_here_ = true;
    ++lent_;
    try {
      start_thread_if_short();
    } catch (const std::system_error&) {
      // The calls wait for a thread to come free, as they would at the cap.
    }
  }

  // The threads leave once done with the call in hand; what is queued stays queued, never run
  // and never destroyed (destroying it would destroy the coroutines waiting on it).
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    work_.notify_all();
  }

 private:
  // Needs mutex_.
  void start_thread_if_short() {
    if (queue_.size() <= idle_ || threads_ - lent_ >= limit_) return;
    std::thread([this] { serve(); }).detach();
    ++threads_;
  }

  void serve() {
    serving_ = this;
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      --idle_;
      if (stopped_) break;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      if (lent_here_) {
        lent_here_ = false;
        --lent_;
      }
      if (threads_ - lent_ > limit_) break;
    }
    --threads_;
  }

  static thread_local ProviderThreadPool* serving_;  // the pool of this thread, if any
  static thread_local bool lent_here_;  // this thread's call is lent to a run; written by it

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::size_t threads_ = 0;                  // guarded by mutex_: threads started, not yet left
  std::size_t idle_ = 0;                     // guarded by mutex_: threads waiting for a task
  std::size_t lent_ = 0;                     // guarded by mutex_: threads lent to a run
  bool stopped_ = false;                     // guarded by mutex_
  const std::size_t limit_;
};

thread_local ProviderThreadPool* ProviderThreadPool::serving_ = nullptr;
thread_local bool ProviderThreadPool::lent_here_ = false;

namespace {

ProviderThreadPool& provider_thread_pool() {
  return process_wide(process_state().provider_threads, "the provider thread pool", [] {
    return std::make_unique<ProviderThreadPool>(provider_thread_limit());
  });
}

// One call on the pool. The awaiting coroutine is resumed exactly once: when the call ends, or
// at its cancellation while it still waits for a thread, in which case it never runs.
class ProviderCall : public std::enable_shared_from_this<ProviderCall> {
 public:
  explicit ProviderCall(std::function<ChatCompletion()> work) : work_(std::move(work)) {}
  // The last share may be the pool thread's, when the awaiting run has gone (cancelled).
  ~ProviderCall() { release_error_with_gil(std::move(error_)); }

  // Once this returns the call may have ended and the awaiting coroutine gone on: nothing of the
  // initiation may be used after it.
  template <typename Handler>
  void start(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    bool cancelled = false;
    {
      std::lock_guard lock(mutex_);
      asio::any_io_executor own = asio::get_associated_executor(handler);
      resume_ = make_pending_resume(std::move(handler), own);
      cancelled = state_ == State::kCancelled;
    }
    if (cancelled) {
      resume_now();
      return;
    }
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel();
      });
    }
    try {
      provider_thread_pool().post([self = shared_from_this()] { self->run(); });
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        state_ = State::kDone;
        error_ = std::current_exception();
      }
      resume_now();
    }
  }

  // Ends the wait at once when the call has not started; a started call runs to its end.
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::kQueued) return;
      state_ = State::kCancelled;
    }
    resume_now();
  }

  ChatCompletion take() {
    std::lock_guard lock(mutex_);
    if (state_ == State::kCancelled) {
      throw CancelledException("vantorel: run cancelled — before the model call started");
    }
    // Moved out: the pool thread's share of this call may go last, and a Python error must not
    // go with it, off the GIL, while the interpreter exits.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::move(*result_);
  }

 private:
  enum class State { kQueued, kRunning, kCancelled, kDone };

  void run() {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::kQueued) return;
      state_ = State::kRunning;
    }
    std::optional<ChatCompletion> result;
    std::exception_ptr error;
    try {
      result.emplace(work_());
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      state_ = State::kDone;
      result_ = std::move(result);
      error_ = std::move(error);
    }
    resume_now();
  }

  // Resumes the awaiting coroutine unless that has been done (or start() has not yet stored it).
  void resume_now() {
    std::unique_ptr<PendingResume> resume;
    {
      std::lock_guard lock(mutex_);
      resume = std::move(resume_);
    }
    if (resume) resume->resume();
  }

  std::function<ChatCompletion()> work_;
  std::mutex mutex_;
  State state_ = State::kQueued;             // guarded by mutex_
  std::unique_ptr<PendingResume> resume_;    // guarded by mutex_; empty once resumed
  std::optional<ChatCompletion> result_;     // guarded by mutex_
  std::exception_ptr error_;                 // guarded by mutex_
};

}  // namespace

void lend_provider_thread_to_run() {
  if (ProviderThreadPool* pool = process_state().provider_threads.load()) pool->lend_this_thread();
}

void stop_provider_threads_at_exit() {
  if (ProviderThreadPool* pool = process_state().provider_threads.load()) pool->stop();
}

asio::awaitable<ChatCompletion> on_provider_threads(std::function<ChatCompletion()> work,
                                                    std::shared_ptr<CancelToken> token) {
  if (token && token->is_cancelled()) {
    throw CancelledException("vantorel: run cancelled — before the model call started");
  }
  if (std::shared_ptr<RunStop> run = current_run_stop()) {
    // The provider's own waits (our clients' blocking calls inside it) end with the run.
    work = [run = std::move(run), inner = std::move(work)] {
      const RunStopScope scope(run);
      return inner();
    };
  }
  auto call = std::make_shared<ProviderCall>(std::move(work));
  CancelToken::Registration registration;
  // Raw pointer captures only: this compiler destroys a use_awaitable initiation object twice,
  // which only a trivially destructible one survives. The cancellation is registered before the
  // call starts: a call that ends at once resumes this coroutine, perhaps on another thread,
  // before the initiation returns.
  ProviderCall* raw = call.get();
  CancelToken* raw_token = token.get();
  CancelToken::Registration* raw_registration = &registration;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [raw, raw_token, raw_registration](auto handler) {
        if (raw_token != nullptr) {
          *raw_registration = raw_token->on_cancel([weak = raw->weak_from_this()] {
            if (auto call = weak.lock()) call->cancel();
          });
        }
        raw->start(std::move(handler));
      },
      asio::use_awaitable);
  co_return call->take();
}

}  // namespace vantorel::pybind
