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

SignalCheck::SignalCheck(CallStop& stop) : stop_(stop), main_thread_(on_main_thread()) {}

bool SignalCheck::interrupted() noexcept {
  if (stop_.stopped()) return true;
  if (!main_thread_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_check_) return false;
  next_check_ = now + kSignalCheck;
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) stop_.stop(py::error_already_set());
  return stop_.stopped();
}

void run_watching_signals(asio::io_context& io, CallStop& stop) {
  // The loop runs in slices rather than beside a timer: a timer would open the loop's reactor
  // (an epoll set, an eventfd and a timerfd) on every call, dearer than a short run itself.
  while (io.run_for(kSignalCheck), !io.stopped()) {
    if (stop.stopped()) continue;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) stop.stop(py::error_already_set());
  }
}

}  // namespace detail

}  // namespace vantorel::pybind
