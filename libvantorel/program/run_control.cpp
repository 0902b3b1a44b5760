/*
 * Implements how a run is asked to stop, and the registry of every run in the process. Each run,
 * whether given a thread here or counted on its caller's thread, gets an id under mutex_ and an
 * entry holding its RunControl. finish() marks an entry with a thread as done, erases one without,
 * and wakes stop_all(). Done threads are collected by take_finished() on the next launch() or
 * stop_all() and joined outside the lock. Once stopping_ is set, enter() cancels each new run at
 * once.
 */
#include "run_control.hpp"

#include <stdexcept>
#include <vector>

namespace vantorel::program::detail {

bool RunControl::cancel() {
  // exchange returns the old value, so exactly one concurrent caller sees false and forwards the
  // request to the graph token.
  bool first = !cancelled_.exchange(true);
  if (first) token_->cancel();
  return first;
}

RunRegistry& RunRegistry::instance() {
  // Never destroyed: threads still ending at process exit may reach it.
  static RunRegistry* registry = new RunRegistry();
  return *registry;
}

std::vector<std::thread> RunRegistry::take_finished() {
  std::vector<std::thread> finished;
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->second.done && it->second.thread) {
      finished.push_back(std::move(*it->second.thread));
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
  return finished;
}

void RunRegistry::launch(std::shared_ptr<RunControl> control, std::function<void()> body) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      throw std::runtime_error("vantorel: the process is exiting; no program run is started");
    }
    // The collected threads are joined only after the lock is released, because each of them needs
    // mutex_ in finish() to mark itself done.
    finished = take_finished();
    std::uint64_t id = ++next_id_;
    Running& running = runs_[id];
    running.control = std::move(control);
    // The thread drops what the run holds before it reports itself done, so that a join
    // after that waits for nothing but the thread's exit.
    try {
      running.thread.emplace([this, id, body = std::move(body)]() mutable {
        body();
        body = nullptr;
        finish(id);
      });
    } catch (...) {
      // If the thread cannot be created, its entry is removed; otherwise the run would stay
      // counted and never done, and stop_all() would wait out its whole patience.
      runs_.erase(id);
      throw;
    }
  }
  for (auto& thread : finished) thread.join();
}

void RunRegistry::finish(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  if (it->second.thread) {
    it->second.done = true;
  } else {
    runs_.erase(it);
  }
  ended_.notify_all();
}

RunRegistry::Ticket RunRegistry::enter(std::shared_ptr<RunControl> control) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = ++next_id_;
  runs_[id].control = std::move(control);
  if (stopping_) runs_[id].control->cancel();
  return Ticket(id);
}

RunRegistry::Ticket::~Ticket() { RunRegistry::instance().finish(id_); }

bool RunRegistry::stop_all(std::chrono::milliseconds patience) {
  std::vector<std::shared_ptr<RunControl>> controls;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, running] : runs_) controls.push_back(running.control);
  }
  for (auto& control : controls) control->cancel();
  std::vector<std::thread> finished;
  bool all_ended;
  {
    std::unique_lock lock(mutex_);
    all_ended = ended_.wait_for(lock, patience, [&] {
      for (const auto& [id, running] : runs_) {
        if (!running.done) return false;
      }
      return true;
    });
    finished = take_finished();
  }
  for (auto& thread : finished) thread.join();
  return all_ended;
}

}  // namespace vantorel::program::detail
