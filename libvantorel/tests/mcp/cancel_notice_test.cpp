// notifications/cancelled goes to a server for a request that went out and was left unanswered,
// once, and for no other: calls cancelled at every moment of their life (still queued, being
// written, written) over stdio and streamable HTTP, and a request that the HTTP transport ends at
// its own deadline, with no caller giving up first.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mcp/session.hpp"
#include "vantorel/core/run_to_completion.hpp"

namespace vantorel::mcp {
namespace {

using namespace std::chrono_literals;

// A streamable-HTTP server on loopback that records every message it reads whole, answers a
// notification with 202 and holds every request open until the client closes it.
class HoldingHttpServer {
 public:
  HoldingHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 512);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        std::lock_guard lock(mutex_);
        conns_.push_back(conn);
        threads_.emplace_back([this, conn] { serve(conn); });
      }
    });
  }

  ~HoldingHttpServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    {
      std::lock_guard lock(mutex_);
      for (int conn : conns_) ::shutdown(conn, SHUT_RDWR);
    }
    for (auto& thread : threads_) thread.join();
    for (int conn : conns_) ::close(conn);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  std::vector<json> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  void serve(int conn) {
    std::string data;
    char chunk[65536];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      data.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    if (auto at = data.find("Content-Length: "); at != std::string::npos && at < head_end) {
      length = std::stoul(data.substr(at + 16));
    }
    while (data.size() < head_end + 4 + length) {
      const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) return;  // cut short: never read whole
      data.append(chunk, static_cast<std::size_t>(n));
    }
    json message = parse_json(data.substr(head_end + 4, length));
    const bool notification = !message.contains("id");
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
    }
    if (notification) {
      const std::string accepted = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      static_cast<void>(::send(conn, accepted.data(), accepted.size(), MSG_NOSIGNAL));
      return;
    }
    while (::recv(conn, chunk, sizeof chunk, 0) > 0) {
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> conns_;             // guarded by mutex_
  std::vector<std::thread> threads_;  // guarded by mutex_ until the acceptor is joined
  std::vector<json> messages_;         // guarded by mutex_
};

// Logs every line it reads to the file it is given, once the gate file it is given exists (if
// any); answers only tools/call of `ok`.
constexpr const char* kLoggingServer =
    "import json, os, sys, time\n"
    "while sys.argv[2] and not os.path.exists(sys.argv[2]): time.sleep(0.01)\n"
    "log = open(sys.argv[1], 'a')\n"
    "for line in sys.stdin:\n"
    "    log.write(line); log.flush()\n"
    "    m = json.loads(line)\n"
    "    if m.get('params', {}).get('name') == 'ok':\n"
    "        print(json.dumps({'jsonrpc': '2.0', 'id': m['id'], 'result': {}}), flush=True)\n";

// The ids of the calls a server read (but `ok`, which it answers), and how often it was told of
// each cancel.
struct Seen {
  std::set<std::string> calls;
  std::map<std::string, int> notices;
};

Seen seen_in(const std::vector<json>& messages) {
  Seen seen;
  for (const json& m : messages) {
    const std::string method = m.value("method", std::string());
    if (method == "tools/call" && m["params"]["name"] != "ok") seen.calls.insert(dump_json(m.at("id")));
    if (method == "notifications/cancelled") ++seen.notices[dump_json(m.at("params").at("requestId"))];
  }
  return seen;
}

std::vector<json> lines_of(const std::string& path) {
  std::vector<json> messages;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) messages.push_back(parse_json(line));
  return messages;
}

std::string temp_log() {
  char path[] = "/tmp/vantorel-mcp-log-XXXXXX";
  const int fd = ::mkstemp(path);
  ::close(fd);
  return path;
}

json call_params(const std::string& name, std::size_t padding = 0) {
  return {{"name", name}, {"arguments", {{"pad", std::string(padding, 'x')}}}};
}

// Cancels `call` after `delay`; true when the call ended cancelled.
bool cancelled_after(Session& session, json params, std::chrono::microseconds delay) {
  auto token = std::make_shared<CancelToken>();
  std::thread canceller([token, delay] {
    std::this_thread::sleep_for(delay);
    token->cancel();
  });
  bool cancelled = false;
  try {
    run_to_completion(session.call("tools/call", std::move(params), token));
  } catch (const CancelledException&) {
    cancelled = true;
  }
  canceller.join();
  return cancelled;
}

// Every call left unanswered and cancelled, some before their line was written, some after:
// exactly the calls the server read were announced, each once.
void expect_announced_exactly_what_went_out(const Seen& seen) {
  for (const auto& id : seen.calls) EXPECT_EQ(seen.notices.count(id) ? seen.notices.at(id) : 0, 1) << id;
  for (const auto& [id, count] : seen.notices) EXPECT_TRUE(seen.calls.count(id)) << "announced, never sent: " << id;
}

constexpr int kRaces = 300;

TEST(McpCancelNotices, StdioAnnouncesOnlyAndAlwaysWhatWentOut) {
  const std::string log = temp_log();
  {
    Session session(make_stdio_transport({"python3", "-c", kLoggingServer, log, ""}), 30000ms);
    for (int i = 0; i < kRaces; ++i) {
      EXPECT_TRUE(cancelled_after(session, call_params("hang"), std::chrono::microseconds(i % 30 * 10)));
    }
    // Answered once the server has read all that came before it.
    run_to_completion(session.call("tools/call", call_params("ok"), nullptr));
  }
  const Seen seen = seen_in(lines_of(log));
  std::remove(log.c_str());
  expect_announced_exactly_what_went_out(seen);
  std::printf("of %d cancelled calls, %zu reached the server\n", kRaces, seen.calls.size());
}

TEST(McpCancelNotices, HttpAnnouncesOnlyAndAlwaysWhatWentOut) {
  HoldingHttpServer server;
  Session session(make_http_transport(server.url(), MCPClientConfig{}), 30000ms);
  for (int i = 0; i < kRaces; ++i) {
    EXPECT_TRUE(cancelled_after(session, call_params("hang"), std::chrono::microseconds(i % 30 * 20)));
  }
  // Notices go out on connections of their own: wait until each call read has its own.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  Seen seen = seen_in(server.messages());
  while (std::chrono::steady_clock::now() < deadline) {
    seen = seen_in(server.messages());
    bool all = true;
    for (const auto& id : seen.calls) all = all && seen.notices.count(id);
    if (all) break;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);  // room for a notice that should not come
  seen = seen_in(server.messages());
  expect_announced_exactly_what_went_out(seen);
  std::printf("of %d cancelled calls, %zu reached the server\n", kRaces, seen.calls.size());
}

// A call cancelled while its line is still queued behind a long one is never sent, and gets no
// notice; the long one, cancelled partly written, is finished and announced.
TEST(McpCancelNotices, StdioLineStillQueuedIsNeitherSentNorAnnounced) {
  const std::string log = temp_log();
  const std::string gate = log + ".gate";
  {
    // The server reads nothing until the gate opens: the long line fills the socket (a socket
    // pair takes a few hundred KiB), and is well begun when its call gives up.
    Session session(make_stdio_transport({"python3", "-c", kLoggingServer, log, gate}), 30000ms);
    EXPECT_TRUE(cancelled_after(session, call_params("long", 4u << 20), 3000ms));
    EXPECT_TRUE(cancelled_after(session, call_params("queued"), 100ms));
    std::ofstream{gate};
    run_to_completion(session.call("tools/call", call_params("ok"), nullptr));
  }
  std::remove(gate.c_str());
  std::vector<std::string> names;
  Seen seen = seen_in(lines_of(log));
  for (const json& m : lines_of(log)) {
    if (m.value("method", std::string()) == "tools/call") names.push_back(m["params"]["name"]);
  }
  std::remove(log.c_str());
  EXPECT_EQ(names, (std::vector<std::string>{"long", "ok"}));
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(seen.notices, (std::map<std::string, int>{{*seen.calls.begin(), 1}}));
}

// A line longer than what may wait to be written (36 MiB) holds the queue past its bound when
// its call gives up partly written: it is finished, and announced all the same, once.
TEST(McpCancelNotices, StdioLinePastTheQueuesBoundIsAnnouncedOnce) {
  const std::string log = temp_log();
  const std::string gate = log + ".gate";
  {
    Session session(make_stdio_transport({"python3", "-c", kLoggingServer, log, gate}), 30000ms);
    // Late enough for the line to be made and begun also at the sanitizers' pace.
    EXPECT_TRUE(cancelled_after(session, call_params("long", 40u << 20), 10000ms));
    std::ofstream{gate};
    // The server reads the long line and then the notice; until then the log may end in part
    // of a line, and calls are refused as the queue is past its bound.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (bool read = false; !read && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(100ms);
      std::ifstream in(log);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      read = text.find("notifications/cancelled") != std::string::npos && text.back() == '\n';
    }
    run_to_completion(session.call("tools/call", call_params("ok"), nullptr));
  }
  std::remove(gate.c_str());
  const Seen seen = seen_in(lines_of(log));
  std::remove(log.c_str());
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(seen.notices, (std::map<std::string, int>{{*seen.calls.begin(), 1}}));
}

// No caller gives up: the transport's own deadline ends the request it sent, and the server is
// told all the same.
TEST(McpCancelNotices, HttpRequestEndedAtTheTransportsOwnDeadlineIsAnnounced) {
  HoldingHttpServer server;
  auto transport = make_http_transport(server.url(), MCPClientConfig{});
  asio::io_context io;
  std::exception_ptr failure;
  transport->start({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", call_params("hang")}}, 300ms,
                   io.get_executor(), [&](std::exception_ptr error, json) { failure = error; });
  io.run();
  ASSERT_TRUE(failure);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (seen_in(server.messages()).notices.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  const Seen seen = seen_in(server.messages());
  EXPECT_EQ(seen.calls, std::set<std::string>{"7"});
  EXPECT_EQ(seen.notices, (std::map<std::string, int>{{"7", 1}}));
}

}  // namespace
}  // namespace vantorel::mcp
