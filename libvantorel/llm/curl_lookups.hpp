#pragma once
// The name lookups of one libcurl client, run by c-ares on the shared event loop and handed to
// libcurl (CURLOPT_RESOLVE), in place of libcurl's getaddrinfo on a thread of its own, which a
// call that ends first leaves behind holding a thread and descriptors until the name servers
// give up. Here a lookup nobody waits for any more ends at once and holds nothing. Callers of one
// host share one lookup, and at most kMaxLookups hosts are looked up at once (the others wait
// their turn, within their callers' deadlines): a name server that never answers costs its own
// calls only.
//
// Addresses found are kept for kLookupCacheAge, as libcurl keeps its own lookups' (a failure is
// not kept). A lookup answers as soon as one address family has (RFC 8305); the family still
// unanswered then is asked on, and callers that want it (rest()) get the whole answer when it
// comes, to connect again with while nothing was sent. Only a whole answer is kept: one that
// misses a family would hold the host to that family for a minute. Used where libcurl would look up the URL's own host: not through a proxy (which libcurl reaches
// by its own lookup, of the proxy's name), not for an IP literal.
//
// find() and leave() run on the loop; find_blocking() on any other thread. Owned through a
// shared_ptr: what runs on the loop for it keeps it alive.

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantorel/llm/http.hpp"

namespace vantorel::llm {

// Hosts looked up at once by one client.
inline constexpr std::size_t kMaxLookups = 64;
// How long addresses found are used again: libcurl's default for its own.
inline constexpr std::chrono::seconds kLookupCacheAge{60};

class CurlLookups : public std::enable_shared_from_this<CurlLookups> {
 public:
  using Addresses = std::vector<std::string>;  // best first
  // The addresses, or the lookup's error (std::system_error, naming why).
  using Done = std::function<void(std::exception_ptr, Addresses)>;

  explicit CurlLookups(asio::io_context& io) : io_(io) {}

  // The host libcurl would look up for `request` ourselves, when there is one: none for an IP
  // literal or when a proxy may take the request.
  static std::optional<std::string> host_to_find(const HttpRequest& request);

  // Looks `host` up, joining a lookup of it under way. `done` runs later on the loop, never
  // inside this call. Returns a ticket for leave().
  std::uint64_t find(const std::string& host, Done done);
  // The caller no longer waits (its deadline passed, it was cancelled): its `done` never runs, and
  // a lookup no one waits for ends.
  void leave(std::uint64_t ticket);

  // After `done` gave `host`'s addresses: when a family was still unanswered then, `whole` gets
  // every address once it has answered (the same addresses when it found none), later on the
  // loop; returns a ticket for leave_rest(). Returns 0, and never calls `whole`, when the
  // answer was whole already.
  std::uint64_t rest(const std::string& host, std::function<void(Addresses)> whole);
  void leave_rest(std::uint64_t ticket);

  // rest() for a thread off the loop: `done` is set (with `whole` empty when the answer was
  // whole already) once the whole answer is in. The caller that gives up calls leave().
  struct RestWait {
    std::mutex mutex;
    bool done = false;         // guarded by mutex
    Addresses whole;           // guarded by mutex
    bool left = false;         // guarded by mutex
    std::uint64_t ticket = 0;  // guarded by mutex
  };
  std::shared_ptr<RestWait> rest_from_thread(const std::string& host);
  void leave(const std::shared_ptr<RestWait>& wait);

  // find() from a thread off the loop, waiting until the lookup ends, `deadline` passes (HttpError
  // naming the timeout), or the request is cancelled or the wait interrupted (RequestCancelled).
  Addresses find_blocking(const std::string& host, const HttpRequest& request,
                          std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  struct Lookup;

  void start(const std::string& host);
  void finish(const std::string& host, std::uint64_t serial, std::exception_ptr error, Addresses found);
  void start_waiting();
  std::optional<Addresses> cached(const std::string& host);

  struct Found {
    Addresses addresses;
    std::chrono::steady_clock::time_point until;
  };

  // A lookup that answered with one family while the other was still asked.
  struct Rest;
  void rest_answered(const std::string& host, std::uint64_t serial, Addresses late);
  void keep(const std::string& host, const Addresses& found);

  asio::io_context& io_;  // the shared loop: never destroyed
  std::map<std::string, std::shared_ptr<Lookup>> lookups_;  // by host
  std::map<std::uint64_t, std::string> tickets_;             // the host each ticket waits for
  std::deque<std::string> waiting_;                          // hosts not yet started, in order
  std::size_t running_ = 0;
  std::uint64_t next_ticket_ = 1;
  std::uint64_t serials_ = 0;
  std::mutex found_mutex_;
  std::map<std::string, Found> found_;  // by host; guarded by found_mutex_
  std::map<std::string, std::shared_ptr<Rest>> rests_;       // by host
  std::map<std::uint64_t, std::string> rest_tickets_;        // the host each ticket waits for
};

// The message of a call whose deadline passed while its host was being looked up.
std::string lookup_timed_out(const HttpRequest& request, const std::string& host);

}  // namespace vantorel::llm
