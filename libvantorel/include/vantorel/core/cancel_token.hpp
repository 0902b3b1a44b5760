#pragma once
// Cooperative cancellation shared by a run, its nodes, its tools and its provider calls.
//
// A token has two states, not cancelled and cancelled; the first cancel() moves it to cancelled
// and nothing moves it back. Three ways to observe it:
//   - poll is_cancelled() (lock-free; blocking loops such as transfer loops do this);
//   - register a callback with on_cancel() (runs on the cancelling thread, for waking a blocked
//     wait, for example by aborting a socket);
//   - bind an asio executor and connect asio operations to slot(): cancel() then posts a task
//     to that executor which emits cancellation_type::all on the token's signal.
// Child tokens (make_child / add_child) are cancelled with their parent. A parent references its
// children weakly, so the child list never keeps a child alive.
//
// Thread-safety: every member function is safe to call from any thread, concurrently with
// cancel(). slot() hands out the signal's slot, which asio uses from the bound executor only:
// connect and use it on that executor's thread.
//
// Ownership: tokens are held by std::shared_ptr (Python objects, run configurations and requests
// share them). A token bound to an executor should be owned by a shared_ptr: the posted emission
// then keeps it alive until it has run.

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace vantorel::graph {

class CancelToken : public std::enable_shared_from_this<CancelToken> {
 public:
  // Keeps a callback registered with on_cancel(); destroying it unregisters the callback, waiting
  // for a run of it on another thread to finish (so what the callback uses may be freed after).
  class Registration {
   public:
    Registration() = default;

   private:
    friend class CancelToken;
    explicit Registration(std::unique_ptr<std::stop_callback<std::function<void()>>> callback)
        : callback_(std::move(callback)) {}
    std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
  };

  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;
  ~CancelToken();

  // One atomic load; never blocks, never fails.
  bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_seq_cst); }

  // Idempotent: only the first call has an effect. Sets the flag, posts the signal emission to
  // the bound executor (never emitting inside this call), runs on_cancel() callbacks on this
  // thread, then cancels the live children depth first with no lock held. Throws
  // std::system_error only when a lock cannot be taken.
  void cancel();

  // Binds (or replaces) the executor on which cancel() emits the signal. Binding after
  // cancellation posts nothing: check is_cancelled() before starting the operation.
  void bind_executor(asio::any_io_executor executor);
  void unbind_executor();

  // The slot of the token's cancellation signal, for asio::bind_cancellation_slot. The signal
  // has one slot: give each concurrent operation its own child token.
  asio::cancellation_slot slot() noexcept { return signal_.slot(); }

  // A new token registered as a child; already cancelled when this token is.
  std::shared_ptr<CancelToken> make_child();

  // Registers `child` (weakly); cancels it at once when this token is already cancelled.
  // Expired entries are pruned here, so long-lived parents do not grow without bound.
  void add_child(const std::shared_ptr<CancelToken>& child);

  // Calls `callback` once on the thread that cancels the token, or at once on this thread when
  // it is already cancelled. Callbacks must be quick and must not throw or wait for a lock held
  // around cancel().
  [[nodiscard]] Registration on_cancel(std::function<void()> callback);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex handler_mutex_;
  asio::any_io_executor executor_;      // guarded by handler_mutex_
  asio::cancellation_signal signal_;    // emitted only by the posted task
  std::mutex children_mutex_;
  std::vector<std::weak_ptr<CancelToken>> children_;  // guarded by children_mutex_
  std::stop_source stop_source_;
};

// Thrown by engine operations that stop because their run was cancelled; the text says where.
class CancelledException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vantorel::graph

namespace vantorel {
using graph::CancelledException;
using graph::CancelToken;
}  // namespace vantorel
