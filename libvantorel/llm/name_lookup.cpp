#include "name_lookup.hpp"

#include <ares.h>
#include <sys/socket.h>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

#include "process_loop.hpp"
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

  explicit Pending(const asio::any_io_executor& executor) : executor(executor), timer(executor) {}
  ~Pending() { close(); }

  // Starts the query; false, with the reason in `status`, when no channel could be made.
  bool start(const std::string& host, const std::string& port, int& status) {
    ares_options options{};
    options.sock_state_cb = &Pending::on_socket_state;
    options.sock_state_cb_data = this;
    status = ares_init_options(&channel, &options, ARES_OPT_SOCK_STATE_CB);
    if (status != ARES_SUCCESS) {
      channel = nullptr;
      return false;
    }
    const std::string servers = name_servers();
    if (!servers.empty() && (status = ares_set_servers_ports_csv(channel, servers.c_str())) != ARES_SUCCESS) {
      return false;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    // The answer may come at once (the hosts file, a refusal): on_answer only keeps it.
    ares_getaddrinfo(channel, host.c_str(), port.c_str(), &hints, &Pending::on_answer, this);
    set_timer();
    return true;
  }

  // Hands the outcome to the waiting connection (on its executor, never inside c-ares), once.
  void finish(std::error_code ec, Endpoints found) {
    if (auto go = std::exchange(resume, nullptr)) go(ec, std::move(found));
  }

  // Destroys the channel: c-ares closes its sockets, telling on_socket_state first, and ends the
  // query. Never called from inside c-ares.
  void close() {
    if (ares_channel open = std::exchange(channel, nullptr)) ares_destroy(open);
    for (auto& [fd, watch] : watches) watch->descriptor.release();
    watches.clear();
    timer.cancel();
  }

  static void on_answer(void* self, int status, int /*timeouts*/, ares_addrinfo* answer) {
    auto& p = *static_cast<Pending*>(self);
    Endpoints found;
    if (status == ARES_SUCCESS && answer) {
      for (const ares_addrinfo_node* n = answer->nodes; n; n = n->ai_next) {
        if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        endpoint.resize(n->ai_addrlen);
        std::memcpy(endpoint.data(), n->ai_addr, n->ai_addrlen);
        found.push_back(endpoint);
      }
    }
    if (answer) ares_freeaddrinfo(answer);
    if (status == ARES_EDESTRUCTION) return;  // abandoned: the waiter was told already
    std::error_code ec = status == ARES_SUCCESS ? std::error_code() : lookup_error(status);
    if (!ec && found.empty()) ec = asio::error::host_not_found;
    p.finish(ec, std::move(found));
    // The channel goes once c-ares has returned.
    asio::post(p.executor, [self = p.shared_from_this()] { self->close(); });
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
  asio::steady_timer timer;
  ares_channel channel = nullptr;
  std::map<int, std::unique_ptr<Watch>> watches;
  std::uint64_t serials = 0;
  std::function<void(std::error_code, Endpoints)> resume;
};

NameLookup::~NameLookup() { abandon(); }

asio::awaitable<NameLookup::Endpoints> NameLookup::run(std::string host, std::string port) {
  asio::error_code literal_error;
  const asio::ip::address literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(port.c_str(), &end, 10);
    if (end != port.c_str() && *end == '\0' && number <= 65535) {
      co_return Endpoints{tcp::endpoint(literal, static_cast<unsigned short>(number))};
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
  pending_.reset();
  co_return found;
}

void NameLookup::abandon() {
  if (auto pending = std::move(pending_)) {
    pending->finish(asio::error::operation_aborted, {});
    pending->close();
  }
}

}  // namespace vantorel::llm::net
