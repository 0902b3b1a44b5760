#pragma once
// Admission of requests to an event loop: at most `limit` run at once (0: no limit), the others
// wait in the order they came, each until a slot frees or its deadline passes. A waiter whose
// deadline passed never starts, even when a slot frees before its timer is handled. Used on the
// loop's thread only.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>

namespace vantorel::llm {

class RequestSlots {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  RequestSlots(asio::io_context& io, std::size_t limit) : io_(io), limit_(limit) {}

  std::size_t limit() const { return limit_; }

  // Runs `start` now when a slot is free, else once one is given back. When `deadline` passes
  // first, runs `expired` instead. Returns a ticket for withdraw().
  std::uint64_t enter(const Deadline& deadline, std::function<void()> start, std::function<void()> expired) {
    const std::uint64_t ticket = next_ticket_++;
    if (limit_ == 0 || running_ < limit_) {
      ++running_;
      start();
      return ticket;
    }
    auto waiter = std::make_shared<Waiter>(Waiter{ticket, deadline, std::move(start), std::move(expired), {}});
    waiting_.push_back(waiter);
    if (deadline) {
      waiter->timer.emplace(io_, *deadline);
      // Weakly held: a waiter, its timer included, goes with the list, before the loop.
      waiter->timer->async_wait([this, weak = std::weak_ptr<Waiter>(waiter)](asio::error_code ec) {
        std::shared_ptr<Waiter> late = weak.lock();
        if (ec || !late || !withdraw(late->ticket)) return;
        late->expired();
      });
    }
    return ticket;
  }

  // A request still waiting leaves (it was cancelled); neither of its callbacks runs. False when
  // it was not waiting.
  bool withdraw(std::uint64_t ticket) {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if ((*it)->ticket == ticket) {
        if ((*it)->timer) (*it)->timer->cancel();
        waiting_.erase(it);
        return true;
      }
    }
    return false;
  }

  // A started request ended: the oldest waiting one takes its slot.
  void give_back() {
    --running_;
    while (!waiting_.empty() && (limit_ == 0 || running_ < limit_)) {
      std::shared_ptr<Waiter> next = std::move(waiting_.front());
      waiting_.pop_front();
      if (next->timer) next->timer->cancel();
      if (next->deadline && *next->deadline <= std::chrono::steady_clock::now()) {
        next->expired();
        continue;
      }
      ++running_;
      next->start();
    }
  }

 private:
  struct Waiter {
    std::uint64_t ticket;
    Deadline deadline;
    std::function<void()> start;
    std::function<void()> expired;
    std::optional<asio::steady_timer> timer;
  };

  asio::io_context& io_;
  std::size_t limit_;
  std::size_t running_ = 0;
  std::uint64_t next_ticket_ = 1;
  std::list<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace vantorel::llm
