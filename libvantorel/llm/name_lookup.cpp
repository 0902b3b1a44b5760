#include "name_lookup.hpp"

#include <ares.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <string_view>
#include <functional>
#include <map>
#include <stdexcept>

#include "process_loop.hpp"
#include "resolver_options.hpp"
#include "vantorel/llm/name_service.hpp"

namespace vantorel::llm {

void use_name_servers(const std::string& servers) {
  if (!servers.empty()) {
    net::ensure_name_resolution();
    ares_channel probe = nullptr;
    ares_options options{};
    if (ares_init_options(&probe, &options, 0) != ARES_SUCCESS) throw std::runtime_error("c-ares could not start");
    const int status = ares_set_servers_ports_csv(probe, servers.c_str());
    ares_destroy(probe);
    if (status != ARES_SUCCESS) {
      throw std::invalid_argument("name servers \"" + servers + "\" are not a comma-separated list of host:port");
    }
  }
  net::set_name_servers(servers);
}

}  // namespace vantorel::llm

namespace vantorel::llm::net {

using asio::ip::tcp;

namespace {

// How long a lookup waits for the second address family once the first has answered with
// addresses (RFC 8305's resolution delay).
constexpr std::chrono::milliseconds kResolutionDelay{50};

// Whether `host` is "localhost" or a name under it, which RFC 6761 reserves for loopback: such
// names are answered here, never asked of a name server, as libcurl does.
bool is_localhost(std::string host) {
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  constexpr std::string_view kName = "localhost";
  if (host == kName) return true;
  return host.size() > kName.size() + 1 && host.ends_with(kName) && host[host.size() - kName.size() - 1] == '.';
}

// Whether this host has a route to `endpoint`: a datagram socket connects without sending.
bool reachable(const tcp::endpoint& endpoint) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool routed = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0;
  ::close(fd);
  return routed;
}

std::error_code lookup_error(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
    case ARES_ENODATA:
      return asio::error::host_not_found;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
      return asio::error::host_not_found_try_again;
    case ARES_ESERVICE:
      return asio::error::service_not_found;
    case ARES_ENOMEM:
      return asio::error::no_memory;
    default:
      return asio::error::no_recovery;
  }
}

}  // namespace

// One lookup's channel and the loop's watch over it. c-ares says through the socket-state
// callback which of its sockets to watch; each ready socket, and the channel's timeout, is handed
// back to it. Shared with the handlers waiting on the loop, which find it closed once the lookup
// has ended.
struct NameLookup::Pending : std::enable_shared_from_this<NameLookup::Pending> {
  // A socket c-ares owns: the descriptor is released, never closed, when c-ares is done with it.
  struct Watch {
    Watch(const asio::any_io_executor& executor, int fd, std::uint64_t serial)
        : descriptor(executor, fd), serial(serial) {}
    asio::posix::stream_descriptor descriptor;
    std::uint64_t serial;  // tells a socket from a later one with the same descriptor
    bool read = false;
    bool write = false;
    bool reading = false;
    bool writing = false;
  };

  // One address family's question and its answer.
  struct Family {
    explicit Family(int af) : af(af) {}
    int af;
    Pending* owner = nullptr;
    bool done = false;
    int status = ARES_SUCCESS;
    Endpoints found;
  };

  explicit Pending(const asio::any_io_executor& executor)
      : executor(executor), timer(executor), give_up(executor), resolution_delay(executor) {}
  ~Pending() { close(); }

  // Starts the questions; false, with the reason in `status`, when no channel could be made.
  bool start(const std::string& host, const std::string& port, int& status) {
    const ResolverOptions system = system_resolver_options();
    ares_options options{};
    options.sock_state_cb = &Pending::on_socket_state;
    options.sock_state_cb_data = this;
    options.timeout = static_cast<int>(std::chrono::milliseconds(system.timeout).count());
    options.tries = system.attempts;
    status = ares_init_options(&channel, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (status != ARES_SUCCESS) {
      channel = nullptr;
      return false;
    }
    const std::string servers = name_servers();
    if (!servers.empty() && (status = ares_set_servers_ports_csv(channel, servers.c_str())) != ARES_SUCCESS) {
      return false;
    }
    // glibc waits `timeout` for each attempt at each server; c-ares doubles it each round.
    give_up.expires_after(system.timeout * system.attempts * std::max(1, server_count()));
    give_up.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->finish(lookup_error(ARES_ETIMEOUT), {});
    });
    // Each family is asked on its own, as getaddrinfo does, so that one that goes unanswered
    // holds up the other by the resolution delay only.
    // What answers at once comes from the hosts file, which, as with getaddrinfo, is the whole
    // answer when it names the host at all: neither the name servers nor c-ares's own "localhost"
    // (which leaks when the file names it for IPv4 only) are asked then. IPv4 goes first, as a
    // hosts file names a host for IPv4 more often.
    starting = true;
    for (Family* family : {&families[1], &families[0]}) {
      family->owner = this;
      ares_addrinfo_hints hints{};
      hints.ai_family = family->af;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = ARES_AI_NUMERICSERV;
      ares_getaddrinfo(channel, host.c_str(), port.c_str(), &hints, &Pending::on_answer, family);
      if (!family->found.empty()) break;
    }
    // A hosts file that names the host for IPv4 may name it for IPv6 as well: getaddrinfo gives
    // both, from the file alone.
    if (!families[1].found.empty()) add_ipv6_from_hosts_file(host, port);
    starting = false;
    if (!families[0].found.empty() || !families[1].found.empty()) {
      finish_with_addresses();
    } else {
      answered();
    }
    set_timer();
    return true;
  }

  void add_ipv6_from_hosts_file(const std::string& host, const std::string& port) {
    Family& family = families[0];
    hostent* entry = nullptr;
    if (ares_gethostbyname_file(channel, host.c_str(), AF_INET6, &entry) != ARES_SUCCESS || !entry) return;
    unsigned short number = 0;
    std::from_chars(port.data(), port.data() + port.size(), number);
    for (char** address = entry->h_addr_list; address && *address; ++address) {
      if (entry->h_addrtype != AF_INET6 || entry->h_length != 16) continue;
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), *address, bytes.size());
      family.found.emplace_back(asio::ip::address_v6(bytes), number);
    }
    ares_free_hostent(entry);
  }

  int server_count() const {
    ares_addr_port_node* servers = nullptr;
    if (!channel || ares_get_servers_ports(channel, &servers) != ARES_SUCCESS) return 1;
    int count = 0;
    for (const ares_addr_port_node* n = servers; n; n = n->next) ++count;
    ares_free_data(servers);
    return count;
  }

  // Once both families have answered, once IPv6 has answered with addresses, or IPv4 has and
  // IPv6 has not within the resolution delay: the addresses, IPv6 first where this host can
  // reach it. After that, the family still asked joins when it answers.
  void answered(const Family* family = nullptr) {
    if (starting) return;
    const Family& v6 = families[0];
    const Family& v4 = families[1];
    if (returned) {
      if (family) late_answer(family->found);
      return;
    }
    const bool some = !v6.found.empty() || !v4.found.empty();
    if (v6.done && v4.done) {
      if (some) {
        finish_with_addresses();
      } else {
        finish(lookup_error(v4.status != ARES_SUCCESS ? v4.status : v6.status), {});
      }
    } else if (!v6.found.empty()) {
      finish_with_addresses();
    } else if (some && !waiting_for_other) {
      waiting_for_other = true;
      resolution_delay.expires_after(kResolutionDelay);
      resolution_delay.async_wait([self = shared_from_this()](std::error_code ec) {
        if (!ec) self->finish_with_addresses();
      });
    }
  }

  // The late family's addresses (none when it failed), to the follower once there is one.
  void late_answer(Endpoints found) {
    if (late_done) return;
    late_done = true;
    late = std::move(found);
    hand_late();
    asio::post(executor, [self = shared_from_this()] { self->close(); });
  }

  void hand_late() {
    if (!late_done || !follower) return;
    asio::post(executor, [go = std::exchange(follower, nullptr), found = std::move(late)]() mutable {
      go(std::move(found));
    });
  }

  void finish_with_addresses() {
    Endpoints found;
    Family& v6 = families[0];
    Family& v4 = families[1];
    const bool v6_first = !v6.found.empty() && (v4.found.empty() || reachable(v6.found.front()));
    for (Family* family : v6_first ? std::array{&v6, &v4} : std::array{&v4, &v6}) {
      found.insert(found.end(), family->found.begin(), family->found.end());
    }
    finish({}, std::move(found));
  }

  // Hands the outcome to the waiting connection (on its executor, never inside c-ares), once;
  // the channel, and a question still open, go once c-ares has returned.
  void finish(std::error_code ec, Endpoints found) {
    if (auto go = std::exchange(resume, nullptr)) {
      returned = true;
      more = !ec && !(families[0].done && families[1].done);
      resolution_delay.cancel();
      go(ec, std::move(found));
      if (!more) asio::post(executor, [self = shared_from_this()] { self->close(); });
    } else if (more && ec && ec != asio::error::operation_aborted) {
      late_answer({});  // the whole lookup's time is up for the late family too
    }
  }

  // Destroys the channel: c-ares closes its sockets, telling on_socket_state first, and ends the
  // query. Never called from inside c-ares.
  void close() {
    if (ares_channel open = std::exchange(channel, nullptr)) ares_destroy(open);
    for (auto& [fd, watch] : watches) watch->descriptor.release();
    watches.clear();
    timer.cancel();
    give_up.cancel();
    resolution_delay.cancel();
  }

  static void on_answer(void* asked, int status, int /*timeouts*/, ares_addrinfo* answer) {
    auto& family = *static_cast<Family*>(asked);
    if (status == ARES_SUCCESS && answer) {
      for (const ares_addrinfo_node* n = answer->nodes; n; n = n->ai_next) {
        if (n->ai_family != family.af) continue;
        tcp::endpoint endpoint;
        endpoint.resize(n->ai_addrlen);
        std::memcpy(endpoint.data(), n->ai_addr, n->ai_addrlen);
        family.found.push_back(endpoint);
      }
    }
    if (answer) ares_freeaddrinfo(answer);
    if (status == ARES_EDESTRUCTION) return;  // abandoned, or the other family's answer sufficed
    family.done = true;
    family.status = status == ARES_SUCCESS && family.found.empty() ? ARES_ENOTFOUND : status;
    family.owner->answered(&family);
  }

  static void on_socket_state(void* self, ares_socket_t fd, int readable, int writable) {
    auto& p = *static_cast<Pending*>(self);
    auto it = p.watches.find(fd);
    if (!readable && !writable) {
      if (it != p.watches.end()) {
        it->second->descriptor.release();  // its waits end with operation_aborted
        p.watches.erase(it);
      }
      return;
    }
    if (it == p.watches.end()) {
      it = p.watches.emplace(fd, std::make_unique<Watch>(p.executor, fd, ++p.serials)).first;
    }
    it->second->read = readable != 0;
    it->second->write = writable != 0;
    p.wait(fd, *it->second);
  }

  void wait(int fd, Watch& watch) {
    if (watch.read && !watch.reading) {
      watch.reading = true;
      watch.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                  [self = shared_from_this(), fd, serial = watch.serial](std::error_code ec) {
                                    self->ready(fd, serial, ec, true);
                                  });
    }
    if (watch.write && !watch.writing) {
      watch.writing = true;
      watch.descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                  [self = shared_from_this(), fd, serial = watch.serial](std::error_code ec) {
                                    self->ready(fd, serial, ec, false);
                                  });
    }
  }

  void ready(int fd, std::uint64_t serial, std::error_code ec, bool read) {
    auto it = watches.find(fd);
    const bool current = it != watches.end() && it->second->serial == serial;
    if (current) (read ? it->second->reading : it->second->writing) = false;
    if (ec || !current || !channel) return;
    ares_process_fd(channel, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    if (!channel) return;
    it = watches.find(fd);
    if (it != watches.end()) wait(fd, *it->second);
    set_timer();
  }

  // Wakes c-ares when its next timeout (a query to retry or give up) comes.
  void set_timer() {
    if (!channel) return;
    timeval tv{};
    if (!ares_timeout(channel, nullptr, &tv)) {
      timer.cancel();
      return;
    }
    timer.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec || !self->channel) return;
      ares_process_fd(self->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->set_timer();
    });
  }

  asio::any_io_executor executor;
  asio::steady_timer timer;             // c-ares's next timeout
  asio::steady_timer give_up;           // the whole lookup's, as glibc's
  asio::steady_timer resolution_delay;  // for the family still unanswered
  bool starting = false;  // inside ares_getaddrinfo
  bool waiting_for_other = false;
  bool returned = false;   // the first outcome went to the waiting connection
  bool more = false;       // ... while a family was still asked
  bool late_done = false;  // that family has answered, with `late`
  Endpoints late;
  std::function<void(Endpoints)> follower;
  std::array<Family, 2> families{Family{AF_INET6}, Family{AF_INET}};
  ares_channel channel = nullptr;
  std::map<int, std::unique_ptr<Watch>> watches;
  std::uint64_t serials = 0;
  std::function<void(std::error_code, Endpoints)> resume;
};

NameLookup::~NameLookup() { abandon(); }

asio::awaitable<NameLookup::Endpoints> NameLookup::run(std::string host, std::string port) {
  abandon();  // the late family of an earlier lookup is of no use any more
  asio::error_code literal_error;
  const asio::ip::address literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(port.c_str(), &end, 10);
    if (end != port.c_str() && *end == '\0' && number <= 65535) {
      co_return Endpoints{tcp::endpoint(literal, static_cast<unsigned short>(number))};
    }
  }
  if (is_localhost(host)) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(port.c_str(), &end, 10);
    if (end != port.c_str() && *end == '\0' && number <= 65535) {
      const auto at = static_cast<unsigned short>(number);
      tcp::endpoint v6(asio::ip::address_v6::loopback(), at);
      tcp::endpoint v4(asio::ip::address_v4::loopback(), at);
      co_return reachable(v6) ? Endpoints{v6, v4} : Endpoints{v4, v6};
    }
  }
  ensure_name_resolution();
  auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
  pending_ = pending;
  auto initiate = [pending, host = std::move(host), port = std::move(port)](auto handler) {
    using Handler = decltype(handler);
    auto owned = std::make_shared<Handler>(std::move(handler));
    auto executor = asio::get_associated_executor(*owned, pending->executor);
    pending->resume = [owned, executor](std::error_code ec, Endpoints found) {
      asio::post(executor, [owned, ec, found = std::move(found)]() mutable { (*owned)(ec, std::move(found)); });
    };
    int status = ARES_SUCCESS;
    if (!pending->start(host, port, status)) pending->finish(lookup_error(status), {});
  };
  Endpoints found = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code, Endpoints)>(
      std::move(initiate), asio::use_awaitable);
  if (!pending->more) pending_.reset();
  co_return found;
}

bool NameLookup::more_coming() const { return pending_ && pending_->more; }

void NameLookup::follow(std::function<void(Endpoints)> late) {
  if (!pending_ || !pending_->more) return;
  pending_->follower = std::move(late);
  pending_->hand_late();
}

void NameLookup::abandon() {
  if (auto pending = std::move(pending_)) {
    pending->follower = nullptr;
    pending->finish(asio::error::operation_aborted, {});
    pending->close();
  }
}

}  // namespace vantorel::llm::net
