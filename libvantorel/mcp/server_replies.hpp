#pragma once
// Replies to the requests a server makes of the client while a call runs, sent a few at a time.
// A server may ask faster than it takes the replies, or never take them: each reply in flight
// holds a connection (a descriptor) and each one waiting holds memory, so both are bounded, and
// past the bound of waiting replies the server's requests go unanswered, as the server is not
// taking the answers. The calls themselves go on meanwhile.
//
// Thread-safety: safe for concurrent use. Ownership: held by a shared_ptr; each reply in flight
// keeps it alive until the reply has ended.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vantorel::mcp {

class ServerReplies : public std::enable_shared_from_this<ServerReplies> {
 public:
  // Sends one reply (`body`, within `session`) and calls `finished` once, on any thread, when it
  // has ended however it ended; it may call it before it returns.
  using Send = std::function<void(std::string session, std::string body, std::function<void()> finished)>;

  ServerReplies(std::size_t max_in_flight, std::size_t max_waiting_bytes, Send send);

  // Sends the reply at once, or queues it while `max_in_flight` are out; false when it was
  // dropped, as the waiting replies hold `max_waiting_bytes` already.
  bool offer(std::string session, std::string body);

 private:
  struct Waiting {
    std::string session;
    std::string body;
    // What offer() counted for it, given back as it leaves: a move may change a capacity.
    std::size_t counted = 0;
  };

  // Starts waiting replies while fewer than max_in_flight_ are out. One thread at a time runs it:
  // a reply that ends at once would otherwise nest a call for each reply queued.
  void pump();
  void finished();

  const std::size_t max_in_flight_;
  const std::size_t max_waiting_bytes_;
  const Send send_;
  std::mutex mutex_;
  std::deque<Waiting> waiting_;    // guarded by mutex_
  std::size_t waiting_bytes_ = 0;  // held by waiting_; guarded by mutex_
  std::size_t in_flight_ = 0;      // guarded by mutex_
  bool pumping_ = false;           // a thread is in pump(); guarded by mutex_
};

}  // namespace vantorel::mcp
