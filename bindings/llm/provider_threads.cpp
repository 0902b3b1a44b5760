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
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vantorel/core/pending_resume.hpp"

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

// Threads started one at a time when a call finds none idle, up to a cap, and kept for later
// calls: a burst of model calls gets as many threads as it has calls in flight, a process that
// never awaits a Python provider starts none.
class ProviderThreadPool {
 public:
  explicit ProviderThreadPool(std::size_t limit) : core_(std::make_unique<Core>()) {
    core_->limit = limit;
  }
  ProviderThreadPool(const ProviderThreadPool&) = delete;
  ProviderThreadPool& operator=(const ProviderThreadPool&) = delete;

  // Runs at process exit, after the interpreter may have been finalised. A thread still inside a
  // call into Python would never get the GIL back, and a queued call would be dropped on a
  // thread without it, so the threads are joined only when neither is left; otherwise the
  // threads and the state they share are left to the operating system.
  ~ProviderThreadPool() {
    std::vector<std::thread> threads;
    bool quiet = false;
    {
      std::lock_guard lock(core_->mutex);
      core_->stopping = true;
      threads.swap(core_->threads);
      quiet = core_->busy == 0 && core_->queue.empty();
    }
    core_->work.notify_all();
    for (auto& thread : threads) quiet ? thread.join() : thread.detach();
    if (!quiet) static_cast<void>(core_.release());
  }

  // `task` must not throw. Throws std::system_error when no thread could be started at all.
  void post(std::function<void()> task) {
    Core& core = *core_;
    {
      std::lock_guard lock(core.mutex);
      core.queue.push_back(std::move(task));
      if (core.queue.size() > core.idle && core.threads.size() < core.limit) {
        try {
          core.threads.emplace_back([&core] { serve(core); });
        } catch (const std::system_error&) {
          // The threads already running take the call in turn; with none, the call fails.
          if (core.threads.empty()) {
            core.queue.pop_back();
            throw;
          }
        }
      }
    }
    core.work.notify_one();
  }

 private:
  struct Core {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::function<void()>> queue;  // guarded by mutex
    std::vector<std::thread> threads;         // guarded by mutex
    std::size_t idle = 0;                     // guarded by mutex: threads waiting for a task
    std::size_t busy = 0;                     // guarded by mutex: threads running one
    bool stopping = false;                    // guarded by mutex
    std::size_t limit = 1;
  };

  static void serve(Core& core) {
    std::unique_lock lock(core.mutex);
    for (;;) {
      ++core.idle;
      core.work.wait(lock, [&core] { return core.stopping || !core.queue.empty(); });
      --core.idle;
      if (core.stopping) return;
      std::function<void()> task = std::move(core.queue.front());
      core.queue.pop_front();
      ++core.busy;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      --core.busy;
    }
  }

  std::unique_ptr<Core> core_;
};

ProviderThreadPool& provider_thread_pool() {
  static ProviderThreadPool pool(provider_thread_limit());
  return pool;
}

// One call on the pool. The awaiting coroutine is resumed exactly once: when the call ends, or
// at its cancellation while it still waits for a thread, in which case it never runs.
class ProviderCall : public std::enable_shared_from_this<ProviderCall> {
 public:
  explicit ProviderCall(std::function<ChatCompletion()> work) : work_(std::move(work)) {}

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
    if (error_) std::rethrow_exception(error_);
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

asio::awaitable<ChatCompletion> on_provider_threads(std::function<ChatCompletion()> work,
                                                    std::shared_ptr<CancelToken> token) {
  if (token && token->is_cancelled()) {
    throw CancelledException("vantorel: run cancelled — before the model call started");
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
