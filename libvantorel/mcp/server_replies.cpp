/*
 * Queues replies and hands them to send_ while fewer than max_in_flight_ are out: offer() adds one
 * within the byte bound and pumps, pump() starts replies until the slots or the queue run out, and
 * each send's completion calls finished(), which frees a slot and pumps again.
 */
#include "mcp/server_replies.hpp"

#include <utility>

namespace vantorel::mcp {

ServerReplies::ServerReplies(std::size_t max_in_flight, std::size_t max_waiting_bytes, Send send)
    : max_in_flight_(max_in_flight), max_waiting_bytes_(max_waiting_bytes), send_(std::move(send)) {}

bool ServerReplies::offer(std::string session, std::string body) {
  {
    std::lock_guard lock(mutex_);
    const std::size_t bytes = sizeof(Waiting) + session.capacity() + body.capacity();
    // One reply alone always waits: it is in memory already.
    if (waiting_bytes_ > 0 && waiting_bytes_ + bytes > max_waiting_bytes_) return false;
    Waiting reply{std::move(session), std::move(body), bytes};
    waiting_bytes_ += bytes;
    waiting_.push_back(std::move(reply));
  }
  // Outside the lock, as send_ may call finished() at once, which takes mutex_ again.
  pump();
  return true;
}

void ServerReplies::pump() {
  {
    std::lock_guard lock(mutex_);
    if (pumping_) return;  // the thread in pump() sees this reply or this room at its next look
    pumping_ = true;
  }
  for (;;) {
    Waiting next;
    {
      std::lock_guard lock(mutex_);
      if (in_flight_ >= max_in_flight_ || waiting_.empty()) {
        pumping_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
      waiting_bytes_ -= next.counted;
      ++in_flight_;
    }
    // Sent with no lock held; the completion's shared_ptr keeps this object alive until finished()
    // has run.
    send_(std::move(next.session), std::move(next.body), [self = shared_from_this()] { self->finished(); });
  }
}

void ServerReplies::finished() {
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
  }
  // If another thread is pumping, this returns at once and that thread's loop sees the freed slot.
  pump();
}

}  // namespace vantorel::mcp
