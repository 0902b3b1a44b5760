/*
 * Runs host lookups for libcurl transfers on the event loop. find() answers from the time-limited
 * cache, or from the first answer of a lookup still asking its other family. Otherwise it
 * registers a ticket with a per-host Lookup, which it starts when fewer than kMaxLookups are
 * running and queues when not. finish() posts the result to every waiter and caches a whole
 * answer; when another family is still coming, it records a Rest, and rest_answered() later gives
 * its callers the merged list. Only found_ is locked; everything else runs on the loop, which
 * find_blocking() and rest_from_thread() reach by posting.
 */
#include "curl_lookups.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "curl_url_part.hpp"
#include "name_lookup.hpp"
#include "vantorel/core/wait_interrupt.hpp"

namespace vantorel::llm {

namespace {

// True only when the variable exists and is non-empty, so an empty proxy setting counts as unset.
bool set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

asio::awaitable<net::NameLookup::Endpoints> look_up(std::shared_ptr<net::NameLookup> lookup, std::string host) {
  // Only the addresses are used; c-ares refuses a service of 0, so any other number will do.
  co_return co_await lookup->run(std::move(host), "1");
}

CurlLookups::Addresses texts(const net::NameLookup::Endpoints& found) {
  CurlLookups::Addresses addresses;
  for (const auto& endpoint : found) {
    std::string text = endpoint.address().to_string();
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(std::move(text));
  }
  return addresses;
}

}  // namespace

// Each pending host has one Lookup in lookups_. Its `lookup` stays null while the host waits in
// waiting_, and leave() tests that to tell a queued lookup from a running one.
struct CurlLookups::Lookup {
  std::uint64_t serial = 0;
  std::shared_ptr<net::NameLookup> lookup;  // once started
  std::map<std::uint64_t, Done> waiters;    // by ticket
};

// Stamped with its own serial, so the follow() callback of a Rest that was replaced is dropped by
// rest_answered().
struct CurlLookups::Rest {
  std::uint64_t serial = 0;
  Addresses first;                          // what the lookup answered with
  std::shared_ptr<net::NameLookup> lookup;  // still asking for the other family
  std::map<std::uint64_t, std::function<void(Addresses)>> waiters;  // by ticket
};

// A URL libcurl cannot parse leaves host empty, so nothing is looked up here for it.
std::optional<std::string> CurlLookups::host_to_find(const HttpRequest& request) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::string scheme;
  std::string host;
  if (curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK) {
    scheme = url_part(u, CURLUPART_SCHEME);
    host = url_host(u);
  }
  curl_url_cleanup(u);
  // A bracketed IPv6 literal or a dotted IPv4 literal needs no lookup.
  if (host.empty() || host.front() == '[') return std::nullopt;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return std::nullopt;
  // The variables libcurl reads for an https URL (plain http never goes through a proxy): with
  // one set, it may look up the proxy's name, not this one.
  if (scheme == "https" && (set("https_proxy") || set("HTTPS_PROXY") || set("all_proxy") || set("ALL_PROXY"))) {
    return std::nullopt;
  }
  return host;
}

std::optional<CurlLookups::Addresses> CurlLookups::cached(const std::string& host) {
  std::lock_guard lock(found_mutex_);
  auto it = found_.find(host);
  if (it == found_.end()) return std::nullopt;
  // An expired entry is erased on read, so the caller misses and a fresh lookup runs.
  if (it->second.until <= std::chrono::steady_clock::now()) {
    found_.erase(it);
    return std::nullopt;
  }
  return it->second.addresses;
}

// A ticket answered from the cache never enters tickets_, so a later leave() with it does nothing.
std::uint64_t CurlLookups::find(const std::string& host, Done done) {
  const std::uint64_t ticket = next_ticket_++;
  std::optional<Addresses> known = cached(host);
  // While a family is still asked, the lookup's first answer serves at once; rest() follows it.
  if (auto rest = rests_.find(host); !known && rest != rests_.end()) known = rest->second->first;
  if (known) {
    asio::post(io_, [done = std::move(done), known = std::move(*known)] { done(nullptr, known); });
    return ticket;
  }
  tickets_.emplace(ticket, host);
  // operator[] inserts a null pointer for a new host, which is what the next test detects.
  std::shared_ptr<Lookup>& lookup = lookups_[host];
  if (!lookup) {
    lookup = std::make_shared<Lookup>();
    lookup->serial = ++serials_;
    lookup->waiters.emplace(ticket, std::move(done));
    if (running_ < kMaxLookups) {
      start(host);
    } else {
      waiting_.push_back(host);
    }
    return ticket;
  }
  lookup->waiters.emplace(ticket, std::move(done));
  return ticket;
}

// running_ counts this lookup from now until finish() or leave() takes it off. The completion
// holds only a weak pointer, so it does nothing once this object is gone.
void CurlLookups::start(const std::string& host) {
  Lookup& lookup = *lookups_.at(host);
  ++running_;
  lookup.lookup = std::make_shared<net::NameLookup>();
  asio::co_spawn(io_, look_up(lookup.lookup, host),
                 [weak = weak_from_this(), host, serial = lookup.serial](std::exception_ptr error,
                                                                          net::NameLookup::Endpoints found) {
                   if (auto self = weak.lock()) self->finish(host, serial, std::move(error), texts(found));
                 });
}

// cached() erases only the hosts it is asked about, so expired entries for other hosts are swept
// here.
void CurlLookups::keep(const std::string& host, const Addresses& found) {
  std::lock_guard lock(found_mutex_);
  // Hosts no call asks for again go as others are kept.
  std::erase_if(found_, [now = std::chrono::steady_clock::now()](const auto& kept) { return kept.second.until <= now; });
  found_[host] = Found{found, std::chrono::steady_clock::now() + kLookupCacheAge};
}

void CurlLookups::finish(const std::string& host, std::uint64_t serial, std::exception_ptr error, Addresses found) {
  auto it = lookups_.find(host);
  // A serial mismatch means leave() dropped this lookup and already decremented running_, or a
  // newer lookup of the host replaced it.
  if (it == lookups_.end() || it->second->serial != serial) return;  // abandoned: no one waited
  std::shared_ptr<Lookup> lookup = std::move(it->second);
  lookups_.erase(it);
  --running_;
  // An error or an empty list is not cached, but it still goes to every waiter below.
  if (!error && !found.empty()) {
    if (lookup->lookup->more_coming()) {
      auto rest = std::make_shared<Rest>();
      rest->serial = ++serials_;
      rest->first = found;
      rest->lookup = lookup->lookup;
      rest->lookup->follow([weak = weak_from_this(), host, serial = rest->serial](net::NameLookup::Endpoints late) {
        if (auto self = weak.lock()) self->rest_answered(host, serial, texts(late));
      });
      // A Rest already pending for this host is abandoned and answered at once with its first
      // list: rest_answered() with no late addresses hands its waiters that list and keeps
      // nothing.
      if (auto earlier = rests_.find(host); earlier != rests_.end()) {
        earlier->second->lookup->abandon();
        rest_answered(host, earlier->second->serial, {});
      }
      rests_[host] = std::move(rest);
    } else {
      keep(host, found);
    }
  }
  // Each waiter's ticket is removed, so its leave() after this point is a no-op.
  for (auto& [ticket, done] : lookup->waiters) {
    tickets_.erase(ticket);
    asio::post(io_, [done = std::move(done), error, found] { done(error, found); });
  }
  start_waiting();
}

// Late addresses are appended after the first ones, skipping repeats. The merged list is cached
// only when it grew: first {A} with late {A} keeps nothing, so the next find() looks the host up
// again.
void CurlLookups::rest_answered(const std::string& host, std::uint64_t serial, Addresses late) {
  auto it = rests_.find(host);
  if (it == rests_.end() || it->second->serial != serial) return;
  std::shared_ptr<Rest> rest = std::move(it->second);
  rests_.erase(it);
  Addresses whole = rest->first;
  for (std::string& address : late) {
    if (std::find(whole.begin(), whole.end(), address) == whole.end()) whole.push_back(std::move(address));
  }
  if (whole.size() > rest->first.size()) keep(host, whole);
  for (auto& [ticket, done] : rest->waiters) {
    rest_tickets_.erase(ticket);
    asio::post(io_, [done = std::move(done), whole] { done(whole); });
  }
}

std::uint64_t CurlLookups::rest(const std::string& host, std::function<void(Addresses)> whole) {
  auto it = rests_.find(host);
  // Tickets start at 1, so 0 never names a real wait.
  if (it == rests_.end()) return 0;
  const std::uint64_t ticket = next_ticket_++;
  it->second->waiters.emplace(ticket, std::move(whole));
  rest_tickets_.emplace(ticket, host);
  return ticket;
}

std::shared_ptr<CurlLookups::RestWait> CurlLookups::rest_from_thread(const std::string& host) {
  auto wait = std::make_shared<RestWait>();
  // The lock and the `left` test mean a caller that already left registers nothing. A ticket of 0
  // marks the wait done with `whole` empty.
  asio::post(io_, [self = shared_from_this(), wait, host] {
    std::lock_guard lock(wait->mutex);
    if (wait->left) return;
    wait->ticket = self->rest(host, [wait](Addresses whole) {
      std::lock_guard lock(wait->mutex);
      wait->done = true;
      wait->whole = std::move(whole);
    });
    if (!wait->ticket) wait->done = true;
  });
  return wait;
}

void CurlLookups::leave(const std::shared_ptr<RestWait>& wait) {
  std::lock_guard lock(wait->mutex);
  wait->left = true;
  // Only a registered, unanswered wait has anything on the loop to withdraw.
  if (wait->ticket && !wait->done) asio::post(io_, [self = shared_from_this(), ticket = wait->ticket] { self->leave_rest(ticket); });
}

void CurlLookups::leave_rest(std::uint64_t ticket) {
  auto at = rest_tickets_.find(ticket);
  if (at == rest_tickets_.end()) return;
  if (auto it = rests_.find(at->second); it != rests_.end()) it->second->waiters.erase(ticket);
  rest_tickets_.erase(at);
}

// The shared lookup ends only when its last waiter leaves. A started lookup is abandoned and its
// slot freed; a queued one is simply removed from waiting_.
void CurlLookups::leave(std::uint64_t ticket) {
  auto at = tickets_.find(ticket);
  if (at == tickets_.end()) return;  // answered already
  const std::string host = std::move(at->second);
  tickets_.erase(at);
  auto it = lookups_.find(host);
  if (it == lookups_.end()) return;
  it->second->waiters.erase(ticket);
  if (!it->second->waiters.empty()) return;
  std::shared_ptr<Lookup> lookup = std::move(it->second);
  lookups_.erase(it);
  if (lookup->lookup) {
    --running_;
    lookup->lookup->abandon();  // its sockets and queries go now; its end is ignored
  } else {
    std::erase(waiting_, host);
  }
  start_waiting();
}

void CurlLookups::start_waiting() {
  while (running_ < kMaxLookups && !waiting_.empty()) {
    const std::string host = std::move(waiting_.front());
    waiting_.pop_front();
    auto it = lookups_.find(host);
    // Skips hosts with no pending Lookup or one already started, so a stale queue entry never
    // starts a second lookup.
    if (it != lookups_.end() && !it->second->lookup) start(host);
  }
}

CurlLookups::Addresses CurlLookups::find_blocking(const std::string& host, const HttpRequest& request,
                                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;                // guarded by mutex
    bool left = false;                // guarded by mutex
    std::uint64_t ticket = 0;         // guarded by mutex
    std::exception_ptr error;         // guarded by mutex
    Addresses found;                  // guarded by mutex
  };
  // The cache is read here under found_mutex_, off the loop, saving a round trip for a fresh
  // entry.
  if (std::optional<Addresses> known = cached(host)) return std::move(*known);
  auto wait = std::make_shared<Wait>();
  auto self = shared_from_this();
  asio::post(io_, [self, wait, host] {
    std::lock_guard lock(wait->mutex);
    if (wait->left) return;
    wait->ticket = self->find(host, [wait](std::exception_ptr error, Addresses found) {
      std::lock_guard lock(wait->mutex);
      wait->done = true;
      wait->error = std::move(error);
      wait->found = std::move(found);
      wait->changed.notify_all();
    });
  });
  std::function<void()> unregister;
  if (request.on_wake) {
    unregister = request.on_wake([wait] {
      std::lock_guard lock(wait->mutex);
      wait->changed.notify_all();
    });
  }
  // Setting `left` under the lock stops a find() post that has not run yet. A ticket already
  // issued is withdrawn on the loop, where find() and leave() run.
  auto give_up = [&] {
    if (unregister) unregister();
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(wait->mutex);
      wait->left = true;
      ticket = wait->ticket;
    }
    if (ticket) asio::post(io_, [self, ticket] { self->leave(ticket); });
  };
  while (true) {
    {
      std::unique_lock lock(wait->mutex);
      std::chrono::steady_clock::duration step = kWaitStep;
      // With the deadline already past, step is not positive, so there is no wait and the checks
      // below throw at once.
      if (deadline) step = std::min(step, *deadline - std::chrono::steady_clock::now());
      // The wait ends early when the answer arrives or on_wake's callback notifies, so
      // cancellation is noticed without waiting out the whole step.
      if (step > std::chrono::steady_clock::duration::zero()) wait->changed.wait_for(lock, step, [&] { return wait->done; });
      if (wait->done) break;
    }
    if ((request.cancelled && request.cancelled()) || wait_interrupted()) {
      give_up();
      throw RequestCancelled("request to " + redact_url(request.url) + " cancelled");
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      give_up();
      throw HttpError(lookup_timed_out(request, host));
    }
  }
  // Unregistering before reading the result means the wake callback no longer runs once this call
  // returns.
  if (unregister) unregister();
  std::lock_guard lock(wait->mutex);
  if (wait->error) std::rethrow_exception(wait->error);
  return std::move(wait->found);
}

// CurlMultiLoop's lookup timer reports a lookup timeout through this same message.
std::string lookup_timed_out(const HttpRequest& request, const std::string& host) {
  return "request to " + redact_url(request.url) + " timed out after " + std::to_string(request.timeout_seconds) +
         " s (timeout_seconds) while looking up " + host;
}

}  // namespace vantorel::llm
