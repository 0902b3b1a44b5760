#pragma once
// How a run is asked to stop, and the process-wide account of the runs under way, so that a
// process about to exit can stop them and wait for their threads. Internal to the program
// library.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "vantorel/core/cancel_token.hpp"

namespace vantorel::program::detail {

// Shared by a run, its child programs and its handle. Safe for concurrent use.
class RunControl {
 public:
  RunControl() : token_(std::make_shared<graph::CancelToken>()) {}

  // True when this call asked first.
  bool cancel();
  bool cancelled() const noexcept { return cancelled_.load(); }
  const std::atomic<bool>& flag() const noexcept { return cancelled_; }
  // Cancels the graph runs the run has under way.
  const std::shared_ptr<graph::CancelToken>& token() const noexcept { return token_; }

 private:
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<graph::CancelToken> token_;
};

// Every run under way in the process: those on threads of their own (started and resumed runs,
// whose threads this owns) and those on their caller's thread. Safe for concurrent use.
class RunRegistry {
 public:
  static RunRegistry& instance();

  // Runs `body` on a new thread owned here. Finished threads are joined on later calls. Throws
  // std::runtime_error once stop_all() has begun.
  void launch(std::shared_ptr<RunControl> control, std::function<void()> body);

  // Counts a run on the calling thread for as long as the ticket lives.
  class Ticket {
   public:
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class RunRegistry;
    explicit Ticket(std::uint64_t id) : id_(id) {}
    std::uint64_t id_;
  };
  Ticket enter(std::shared_ptr<RunControl> control);

  // Cancels every run and waits until all have ended, at most `patience`; joins the threads that
  // ended. Runs started afterwards are refused. True when every run ended.
  bool stop_all(std::chrono::milliseconds patience);

 private:
  RunRegistry() = default;
  struct Running {
    std::shared_ptr<RunControl> control;
    std::optional<std::thread> thread;  // none for a run on its caller's thread
    bool done = false;
  };
  void finish(std::uint64_t id);
  std::vector<std::thread> take_finished();  // with mutex_ held

  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::uint64_t, Running> runs_;  // guarded by mutex_
  std::uint64_t next_id_ = 0;              // guarded by mutex_
  bool stopping_ = false;                  // guarded by mutex_
};

}  // namespace vantorel::program::detail
