#pragma once
// One host name lookup of the engine's own client, run by c-ares on the event loop of the
// connection that awaits it: nothing blocks, and lookups of other names never wait behind a slow
// one. Each lookup has a resolver channel of its own, made from the system's configuration
// (nsswitch.conf's order of the hosts file and DNS, resolv.conf's name servers and options, its
// `timeout:` and `attempts:` and RES_OPTIONS bounding the wait as with getaddrinfo), and
// destroyed when the lookup ends or is abandoned: an abandoned lookup holds no socket, no timer
// and no query. Nothing is shared between processes: a fork child's lookups make their own.
// Used on the connection's thread only.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantorel::llm::net {

class NameLookup {
 public:
  using Endpoints = std::vector<asio::ip::tcp::endpoint>;

  NameLookup() = default;
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // The addresses of `host` (an IP literal needs no lookup), best first as getaddrinfo orders
  // them. IPv6 and IPv4 addresses are asked for apart, as RFC 8305 does: IPv6 addresses are
  // returned as soon as they come; IPv4 ones first wait 50 ms at most for the IPv6 answer (its
  // resolution delay). A family still unanswered then goes on being asked (more_coming()), so a
  // name server that drops or delays one kind of question costs about nothing. Throws
  // std::system_error when the name does not resolve within timeout x attempts per name server,
  // or asio::error::operation_aborted when abandoned first.
  asio::awaitable<Endpoints> run(std::string host, std::string port);
  // After run() returned: whether a family was still unanswered then, and still asked.
  bool more_coming() const;
  // After run() returned with more_coming(): `late` gets that family's addresses once it
  // answers (none when it fails or the lookup gives up), once, on the lookup's executor and
  // never inside this call. Abandoning the lookup first means it is never called.
  void follow(std::function<void(Endpoints)> late);
  // Ends the lookup in progress, if any, with operation_aborted, and frees what it held.
  void abandon();

 private:
  struct Pending;
  std::shared_ptr<Pending> pending_;
};

}  // namespace vantorel::llm::net
