#include "engine/interruptible_wait.hpp"

#include <chrono>

namespace vantorel::pybind {

namespace {

// How often a blocked main thread runs the signal handlers: short against a person's Ctrl-C,
// long against the cost of taking the GIL.
constexpr auto kSignalCheck = std::chrono::milliseconds(50);

}  // namespace

void CallStop::stop(py::error_already_set error) {
  {
    std::lock_guard lock(mutex_);
    if (!error_) error_.emplace(std::move(error));
  }
  stopped_.store(true);
  if (token_) token_->cancel();
}

void CallStop::raise_if_stopped() {
  std::optional<py::error_already_set> error;
  {
    std::lock_guard lock(mutex_);
    error.swap(error_);
  }
  if (error) throw std::move(*error);
}

bool asks_to_stop(const py::error_already_set& error) {
  return error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit);
}

namespace detail {

bool on_main_thread() { return _PyOS_IsMainThread() != 0; }

void watch_signals(asio::steady_timer& timer, CallStop& stop, const bool& done) {
  timer.expires_after(kSignalCheck);
  timer.async_wait([&timer, &stop, &done](const std::error_code& failure) {
    if (failure || done) return;
    {
      py::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() != 0) stop.stop(py::error_already_set());
    }
    if (!stop.stopped()) watch_signals(timer, stop, done);
  });
}

}  // namespace detail

}  // namespace vantorel::pybind
