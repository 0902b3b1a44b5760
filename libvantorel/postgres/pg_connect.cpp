#include "pg_connect.hpp"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vantorel/checkpoint/checkpoint_codec.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/core/wait_interrupt.hpp"
#include "vantorel/llm/host_addresses.hpp"

namespace vantorel::postgres {

namespace {

using Clock = std::chrono::steady_clock;

// One entry of the host list, as libpq pairs host, hostaddr and port.
struct Target {
  std::string host;
  std::string hostaddr;
  std::string port;

  std::string name(const ConnectOptions& options) const {
    return options.server(host.empty() ? hostaddr : host, port);
  }
};

std::vector<Target> targets(const ConnectOptions& options) {
  // libpq has checked that the lists match (see ConnectOptions).
  const std::string hosts = options.value("host");
  const std::string hostaddrs = options.value("hostaddr");
  const std::string ports = options.value("port");
  const std::vector<std::string> host_list = hosts.empty() ? std::vector<std::string>{} : split_list(hosts);
  const std::vector<std::string> addr_list = hostaddrs.empty() ? std::vector<std::string>{} : split_list(hostaddrs);
  const std::vector<std::string> port_list = ports.empty() ? std::vector<std::string>{} : split_list(ports);
  const std::size_t count = std::max<std::size_t>({host_list.size(), addr_list.size(), 1});
  std::vector<Target> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i < host_list.size()) out[i].host = host_list[i];
    if (i < addr_list.size()) out[i].hostaddr = addr_list[i];
    // One port serves every host; a list gives each its own. libpq refuses lists that differ.
    out[i].port = port_list.size() == 1 ? port_list[0] : i < port_list.size() ? port_list[i] : "";
  }
  return out;
}

// A name that getaddrinfo would look up: not a socket folder, not an address already. An IPv4
// address in any spelling getaddrinfo reads without a lookup (127.1, 0x7f000001) is left to
// libpq, which reads it as psql does.
bool needs_lookup(const Target& target) {
  if (!target.hostaddr.empty() || target.host.empty()) return false;
  if (target.host.front() == '/' || target.host.front() == '@') return false;
  in_addr v4;
  unsigned char v6[16];
  return inet_aton(target.host.c_str(), &v4) == 0 && inet_pton(AF_INET6, target.host.c_str(), v6) != 1;
}

// As libpq judges a port, which it does only once it connects: after our lookup, too late to
// name the real mistake. (A port that is no number at all ConnectOptions has refused.)
bool valid_port(const std::string& port) {
  const std::optional<int> number = libpq_integer(port);
  return number && *number >= 1 && *number <= 65535;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

std::string bound_text(int seconds) {
  return std::to_string(seconds) + " seconds (the connect_timeout of the connection string, its service file or " +
         "PGCONNECT_TIMEOUT; " + std::to_string(kDefaultConnectTimeoutSeconds) + " when none sets one)";
}

[[noreturn]] void interrupted(const ConnectOptions& options, const Target& target) {
  throw CancelledException("vantorel: connecting to PostgreSQL at " + target.name(options) + " was interrupted");
}

// Connects to one target; `attrs`, when not empty, stands in for the target_session_attrs.
// Returns the connection, or nullptr with the reason in `failure`.
PGconn* connect_to(const ConnectOptions& options, const Target& target, const std::string& attrs,
                   Deadline deadline, int seconds, std::string& failure) {
  if (!target.port.empty() && !valid_port(target.port)) {
    // Quoted as libpq quotes it: the whole message is redacted, quoted parts sharing a piece
    // with the password included.
    failure = "invalid port number: \"" + target.port + "\"; check the port of the connection string";
    return nullptr;
  }
  std::vector<std::string> addresses;
  if (needs_lookup(target)) {
    try {
      addresses = llm::host_addresses(target.host, deadline);
    } catch (const std::system_error& error) {
      if (error.code() == std::errc::operation_canceled) interrupted(options, target);
      failure = error.code() == std::errc::timed_out
                    ? "the name lookup of " + options.server(target.host, "") + " did not finish within " +
                          bound_text(seconds) + ": check the host name and the system's name service"
                    : "could not translate host name \"" + options.server(target.host, "") + "\" to an address (" +
                          error.code().message() + "): check the host of the connection string";
      return nullptr;
    }
  }
  // Each address becomes a host entry of its own, tried in turn as libpq tries a name's.
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& [keyword, value] : options.settings()) {
    if (keyword == "host" || keyword == "hostaddr" || keyword == "port") continue;
    params.emplace_back(keyword, keyword == "target_session_attrs" && !attrs.empty() ? attrs : value);
  }
  const std::size_t copies = std::max<std::size_t>(addresses.size(), 1);
  auto repeat = [&](const std::string& value) { return joined(std::vector<std::string>(copies, value)); };
  if (!target.host.empty()) params.emplace_back("host", repeat(target.host));
  if (!addresses.empty()) params.emplace_back("hostaddr", joined(addresses));
  if (!target.hostaddr.empty()) params.emplace_back("hostaddr", target.hostaddr);
  if (!target.port.empty()) params.emplace_back("port", repeat(target.port));
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [keyword, value] : params) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  PGconn* conn = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (conn == nullptr) throw graph::CheckpointIoError("vantorel: PostgreSQL: out of memory");
  // libpq's own state machine; it moves on between a name's addresses by itself.
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (PQstatus(conn) != CONNECTION_BAD && polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
    const SocketWait waited = wait_for_socket(conn, polling == PGRES_POLLING_WRITING, deadline);
    if (waited == SocketWait::interrupted) {
      PQfinish(conn);
      interrupted(options, target);
    }
    if (waited == SocketWait::timed_out) {
      PQfinish(conn);
      failure = "the server did not answer within " + bound_text(seconds) +
                ": check that the server is up and reachable";
      return nullptr;
    }
    polling = PQconnectPoll(conn);
  }
  if (PQstatus(conn) == CONNECTION_OK) return conn;
  failure = PQerrorMessage(conn);
  PQfinish(conn);
  trim_end(failure);
  failure += "; check the host, port, database name and credentials of the connection string";
  return nullptr;
}

}  // namespace

namespace {

SocketWait wait_for_events(PGconn* conn, short events, Deadline deadline, short& happened) {
  for (;;) {
    auto step = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitStep);
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left <= std::chrono::milliseconds::zero()) return SocketWait::timed_out;
      step = std::min(step, left);
    }
    pollfd watched{PQsocket(conn), events, 0};
    // A closed socket or a poll error is ready too: libpq's next call finds and reports it.
    happened = POLLERR;
    if (watched.fd < 0) return SocketWait::ready;
    const int rc = ::poll(&watched, 1, static_cast<int>(step.count()));
    happened = rc > 0 ? watched.revents : POLLERR;
    if (rc > 0 || (rc < 0 && errno != EINTR)) return SocketWait::ready;
    if (wait_interrupted()) return SocketWait::interrupted;
  }
}

}  // namespace

SocketWait wait_for_socket(PGconn* conn, bool write, Deadline deadline) {
  short happened = 0;
  return wait_for_events(conn, static_cast<short>(write ? POLLOUT : POLLIN), deadline, happened);
}

SocketWait wait_for_either(PGconn* conn, bool& readable) {
  short happened = 0;
  const SocketWait waited = wait_for_events(conn, POLLIN | POLLOUT, std::nullopt, happened);
  // An error or a hang-up is read too: PQconsumeInput then finds the connection broken.
  readable = (happened & (POLLIN | POLLERR | POLLHUP)) != 0;
  return waited;
}

PGconn* connect_within_bound(const ConnectOptions& options, const Redactor& redact, Deadline give_up_by) {
  const int seconds = options.connect_timeout_seconds();
  const std::vector<Target> all = targets(options);
  // Each attempt gives libpq one host, so its own second pass for prefer-standby (any server,
  // once no host of the list is a standby) would run at the first host: the two passes are made
  // here, each over the whole list.
  std::vector<std::string> passes{""};
  if (options.value("target_session_attrs") == "prefer-standby") passes = {"standby", "any"};
  std::vector<std::pair<const Target*, const std::string*>> attempts;
  for (const std::string& attrs : passes) {
    for (const Target& target : all) attempts.emplace_back(&target, &attrs);
  }
  std::vector<std::string> failures;
  for (const auto& [target, attrs] : attempts) {
    Deadline deadline = give_up_by;
    if (seconds > 0) {
      const auto bound = Clock::now() + std::chrono::seconds(seconds);
      deadline = deadline ? std::min(*deadline, bound) : bound;
    }
    std::string failure;
    // Without a bound of its own, only a reconnect's window (the default bound) ends a wait.
    const int shown = seconds > 0 ? seconds : kDefaultConnectTimeoutSeconds;
    if (PGconn* conn = connect_to(options, *target, *attrs, deadline, shown, failure)) {
      // The server's notices (such as "relation already exists, skipping") are not errors.
      PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
      // Statements are sent in steps (Connection::exec), so a server that stops reading
      // cannot hold a caller past its interrupt; PQfinish then never blocks either.
      if (PQsetnonblocking(conn, 1) != 0) {
        PQfinish(conn);
        throw graph::CheckpointIoError("vantorel: PostgreSQL: cannot make a connection non-blocking");
      }
      return conn;
    }
    failures.push_back(attempts.size() == 1 ? failure : target->name(options) + ": " + failure);
    if (give_up_by && Clock::now() >= *give_up_by) break;
  }
  std::string reasons;
  for (const std::string& failure : failures) reasons += (reasons.empty() ? "" : "; ") + failure;
  // The whole text is redacted: a password with an unencoded '@' can end up in a host name.
  throw graph::CheckpointIoError(
      redact("vantorel: PostgresCheckpointStore cannot connect to " + options.server() + ": " + reasons));
}

}  // namespace vantorel::postgres
