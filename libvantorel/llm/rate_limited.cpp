/*
 * Retries a wrapped provider's calls when they fail with RateLimitError, sleeping between
 * attempts. Each of the four call forms runs the same loop. It calls the inner provider; on a rate
 * limit it asks next_wait how long to wait. It fails at once through check_wait_fits when that
 * wait would pass the call's timeout or the run's deadline. Otherwise it sleeps, cancellably, and
 * tries again. The blocking forms sleep on the calling thread, and the coroutine forms wait on a
 * steady_timer on the coroutine's executor. Streamed calls are retried only while no chunk has
 * reached the caller.
 */
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "vantorel/core/cancel_token.hpp"
#include "vantorel/core/run_stop.hpp"
#include "vantorel/llm/providers.hpp"

namespace vantorel::llm {

namespace {

[[noreturn]] void throw_cancelled() {
  throw CancelledException("vantorel: run cancelled — while waiting to retry a rate-limited LLM call");
}

// Sleeps on the calling thread; a cancellation of `token` cuts the sleep short.
void sleep_for(std::int32_t seconds, const std::shared_ptr<CancelToken>& token) {
  // A zero or negative wait returns at once, without looking at the token.
  if (seconds <= 0) return;
  std::mutex mutex;
  std::condition_variable woken;
  bool cancelled = false;
  CancelToken::Registration registration;
  if (token) {
    registration = token->on_cancel([&] {
      // The flag is set under the mutex before the notify, so the wakeup cannot fall between the
      // predicate check and the wait.
      std::lock_guard lock(mutex);
      cancelled = true;
      woken.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  // A spurious wakeup re-checks the predicate and keeps sleeping; only cancellation or the full
  // duration ends the wait.
  woken.wait_for(lock, std::chrono::seconds(seconds), [&] { return cancelled; });
  if (cancelled) throw_cancelled();
}

using Clock = std::chrono::steady_clock;

// Why waiting `wait` seconds from now would outlast the call: it would end past the call's
// timeout_seconds (counted from `started`) or the deadline of the run the call works for.
std::optional<std::string> outlasts_call(std::int32_t wait, const CompletionParams& params,
                                         Clock::time_point started) {
  const auto end = Clock::now() + std::chrono::seconds(wait);
  // Example: with timeout_seconds 60, a call started 50 s ago and a wait of 20 s ends 70 s after
  // the start, which is past 60, so the wait is refused. A timeout of 0 or less sets no bound.
  if (params.timeout_seconds > 0 && end > started + std::chrono::seconds(params.timeout_seconds)) {
    return "the call's timeout_seconds (" + std::to_string(params.timeout_seconds) + " s)";
  }
  const auto& run = current_run_stop();
  // A run with no stop, or a stop with no limit, adds no bound.
  if (run && run->limit() && end > *run->limit()) return std::string("the run's deadline");
  return std::nullopt;
}

// Fails at once, in place of a sleep that would outlast the call.
void check_wait_fits(const RateLimitError& error, std::int32_t wait, const CompletionParams& params,
                     Clock::time_point started) {
  if (auto limit = outlasts_call(wait, params, started)) {
    throw RateLimitError(std::string(error.what()) + " (the server asks to wait " +
                             std::to_string(wait) + " s before a retry, which would pass " + *limit +
                             "; not retried)",
                         error.retry_after_seconds());
  }
}

}  // namespace

std::unique_ptr<RateLimitedProvider> RateLimitedProvider::create(std::shared_ptr<Provider> provider, Config config) {
  return std::make_unique<RateLimitedProvider>(std::move(provider), config);
}

RateLimitedProvider::RateLimitedProvider(std::shared_ptr<Provider> provider, Config config)
    : inner_(std::move(provider)), config_(config) {
  if (!inner_) throw std::invalid_argument("RateLimitedProvider needs a provider to wrap, got None");
}

std::int32_t RateLimitedProvider::next_wait(const RateLimitError& error, std::int32_t attempt,
                                            std::int32_t waited) const {
  // attempt counts from 0, so max_retries 3 lets attempts 0, 1 and 2 be retried, which is four
  // calls in all; max_retries 0 never retries.
  if (attempt >= config_.max_retries) return -1;
  // A negative retry_after means the server named no wait, so default_wait_seconds is used, with a
  // negative default taken as 0.
  std::int64_t wait = error.retry_after_seconds() >= 0 ? error.retry_after_seconds()
                                                       : std::max(0, config_.default_wait_seconds);
  wait = std::min<std::int64_t>(wait, std::max(0, config_.max_wait_seconds));
  if (config_.max_total_wait_seconds > 0) {
    // Computed in 64 bits. Example: with max_total_wait_seconds 30, 25 s already waited and a
    // request to wait 10 s, left is 5 and the wait becomes 5; once waited reaches 30, -1 ends the
    // retries.
    const std::int64_t left = std::int64_t{config_.max_total_wait_seconds} - waited;
    if (left <= 0) return -1;
    wait = std::min(wait, left);
  }
  // max_wait_seconds 0 caps every wait at 0, so retries then follow at once.
  return static_cast<std::int32_t>(wait);
}

ChatCompletion RateLimitedProvider::complete(const CompletionParams& params) {
  const auto started = Clock::now();
  std::int32_t waited = 0;
  for (std::int32_t attempt = 0;; ++attempt) {
    try {
      return inner_->complete(params);
    } catch (const RateLimitError& error) {
      const std::int32_t wait = next_wait(error, attempt, waited);
      // A bare throw rethrows the original RateLimitError unchanged.
      if (wait < 0) throw;
      // Throws a new RateLimitError with the same retry_after when the wait would overrun;
      // otherwise the sleep follows.
      check_wait_fits(error, wait, params, started);
      sleep_for(wait, params.cancel_token);
      waited += wait;
    }
  }
}

ChatCompletion RateLimitedProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
  bool delivered = false;
  ChunkCallback counting;
  if (on_chunk) {
    // Wraps the caller's callback to note that text went out. With no callback nothing is ever
    // delivered, so every rate-limited attempt stays retryable.
    counting = [&](const std::string& text) {
      delivered = true;
      on_chunk(text);
    };
  }
  const auto started = Clock::now();
  std::int32_t waited = 0;
  for (std::int32_t attempt = 0;; ++attempt) {
    try {
      return inner_->complete_stream(params, counting);
    } catch (const RateLimitError& error) {
      // Text already shown cannot be taken back, so a half-delivered stream is not repeated.
      const std::int32_t wait = delivered ? -1 : next_wait(error, attempt, waited);
      if (wait < 0) throw;
      check_wait_fits(error, wait, params, started);
      sleep_for(wait, params.cancel_token);
      waited += wait;
    }
  }
}

namespace {

asio::awaitable<void> async_sleep(std::int32_t seconds, const std::shared_ptr<CancelToken>& token) {
  if (seconds <= 0) co_return;
  auto executor = co_await asio::this_coro::executor;
  // The timer is shared so that the cancel posted from the token's callback still holds it, even
  // after this coroutine has moved on.
  auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::seconds(seconds));
  CancelToken::Registration registration;
  if (token) {
    // The callback runs on the cancelling thread; the timer is touched only on its executor.
    registration = token->on_cancel([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  }
  try {
    // A cancelled timer ends the wait with an error, thrown as system_error and swallowed here;
    // the token then decides whether the sleep counts as a cancellation.
    co_await timer->async_wait(asio::use_awaitable);
  } catch (const std::system_error&) {
  }
  if (token && token->is_cancelled()) throw_cancelled();
}

}  // namespace

asio::awaitable<ChatCompletion> RateLimitedProvider::complete_async(const CompletionParams& params) {
  const auto started = Clock::now();
  std::int32_t waited = 0;
  for (std::int32_t attempt = 0;; ++attempt) {
    std::int32_t wait = -1;
    try {
      // co_await may not appear inside a catch handler, so the handler only computes `wait` and
      // the sleep runs after the try block.
      co_return co_await inner_->complete_async(params);
    } catch (const RateLimitError& error) {
      wait = next_wait(error, attempt, waited);
      if (wait < 0) throw;
      check_wait_fits(error, wait, params, started);
    }
    co_await async_sleep(wait, params.cancel_token);
    waited += wait;
  }
}

asio::awaitable<ChatCompletion> RateLimitedProvider::complete_stream_async(const CompletionParams& params,
                                                                           const ChunkCallback& on_chunk) {
  // A shared atomic flag, where the blocking form uses a plain local captured by reference, so
  // every copy of `counting` sets the same flag.
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  ChunkCallback counting;
  if (on_chunk) {
    counting = [delivered, on_chunk](const std::string& text) {
      delivered->store(true);
      on_chunk(text);
    };
  }
  const auto started = Clock::now();
  std::int32_t waited = 0;
  for (std::int32_t attempt = 0;; ++attempt) {
    std::int32_t wait = -1;
    try {
      co_return co_await inner_->complete_stream_async(params, counting);
    } catch (const RateLimitError& error) {
      wait = delivered->load() ? -1 : next_wait(error, attempt, waited);
      if (wait < 0) throw;
      check_wait_fits(error, wait, params, started);
    }
    co_await async_sleep(wait, params.cancel_token);
    waited += wait;
  }
}

// The wrapper reports the inner provider's name as its own.
std::string RateLimitedProvider::get_name() const { return inner_->get_name(); }

}  // namespace vantorel::llm
