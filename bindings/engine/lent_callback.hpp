#pragma once
// A Python callback lent to the engine for one call made from Python.
//
// The engine may keep copies of a callback past the call (a transfer's last share goes on the
// network thread once the answer is in). Those copies reach the callback only while the loan
// lasts; the loan ends on the calling thread, before the call returns, which waits out a call of
// the callback in progress and then drops the callback with the GIL held. A Python error the
// callback raises stays with the loan too: the engine sees a plain C++ error in its place, and
// the caller raises the Python one again.

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/engine_gil.hpp"
#include "engine/python_drops.hpp"

namespace vantorel::pybind {

template <typename... Args>
class LentCallback {
 public:
  using Function = std::function<void(Args...)>;

  // Needs the GIL.
  explicit LentCallback(Function target) : loan_(std::make_shared<Loan>()) {
    if (target) loan_->target.emplace(std::move(target));
  }

  // Needs the GIL.
  ~LentCallback() { end(); }

  LentCallback(const LentCallback&) = delete;
  LentCallback& operator=(const LentCallback&) = delete;

  // What the engine gets: empty when the callback is, so that "no callback" stays visible.
  Function engine_side() const {
    if (!loan_->target) return {};
    return [loan = loan_](Args... args) { loan->call(std::forward<Args>(args)...); };
  }

  // Needs the GIL. Ends the loan; raises the first Python error the callback raised, if any.
  void end_and_raise() {
    std::vector<std::exception_ptr> errors = end();
    if (!errors.empty()) std::rethrow_exception(errors.front());
  }

 private:
  struct Loan {
    Loan() { errors.reserve(1); }

    std::mutex mutex;
    std::condition_variable idle;
    int calls = 0;                           // guarded by mutex
    bool ended = false;                      // guarded by mutex
    std::optional<Function> target;          // set under the GIL before any copy exists
    std::vector<std::exception_ptr> errors;  // guarded by mutex; the first error only

    void call(Args... args) {
      {
        std::lock_guard lock(mutex);
        if (ended) return;
        ++calls;
      }
      bool failed = false;
      try {
        (*target)(std::forward<Args>(args)...);
      } catch (...) {
        failed = true;
        std::exception_ptr error = std::current_exception();
        std::lock_guard lock(mutex);
        if (errors.empty()) errors.push_back(std::move(error));  // reserved: does not throw
        else drop_python_reference(nullptr, std::move(error));
      }
      {
        std::lock_guard lock(mutex);
        --calls;
      }
      idle.notify_all();
      if (failed) throw std::runtime_error("vantorel: the Python callback raised an exception");
    }
  };

  // Needs the GIL. Returns the errors, to be dropped (or raised) with the GIL held.
  std::vector<std::exception_ptr> end() {
    std::optional<Function> target;
    std::vector<std::exception_ptr> errors;
    {
      std::unique_lock lock(loan_->mutex);
      loan_->ended = true;
      if (loan_->calls > 0) {
        lock.unlock();
        {
          ReleasedGil released;  // the call in progress may wait for the GIL
          std::unique_lock wait(loan_->mutex);
          loan_->idle.wait(wait, [&] { return loan_->calls == 0; });
        }
        lock.lock();
      }
      target = std::move(loan_->target);
      loan_->target.reset();
      errors.swap(loan_->errors);
    }
    return errors;  // `target` goes here, outside the lock
  }

  std::shared_ptr<Loan> loan_;
};

}  // namespace vantorel::pybind
