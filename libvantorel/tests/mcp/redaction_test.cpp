// Credentials a header provider hands out never reach an error message, even when the server
// echoes them back. (Static headers are covered by the Python suite; the provider is engine-only.)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "vantorel/mcp/client.hpp"

namespace vantorel::mcp {
namespace {

// Answers one request with 401 and a body that echoes the request's Authorization value after
// `padding` characters.
class EchoingServer {
 public:
  explicit EchoingServer(std::size_t padding) : padding_(padding) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve_one(); });
  }
  ~EchoingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  void serve_one() {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t at = request.find("Authorization: ");
    const std::size_t end = request.find("\r\n", at);
    const std::string body = std::string(padding_, '.') +
                             (at == std::string::npos ? "" : request.substr(at + 15, end - at - 15));
    const std::string reply = "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(client);
  }

  std::size_t padding_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(McpRedaction, HeaderProviderTokensNeverReachTheError) {
  // Whole, and where the message cuts the echoed body short in the middle of the token.
  for (std::size_t padding : {10, 285}) {
    EchoingServer server(padding);
    MCPClientConfig config;
    config.header_provider = [] { return HeaderList{{"Authorization", "Bearer fresh-token-7f3e91"}}; };
    MCPClient client(server.url(), config);
    try {
      client.initialize();
      ADD_FAILURE() << "the 401 should fail the handshake";
    } catch (const MCPError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("HTTP 401"), std::string::npos) << message;
      EXPECT_NE(message.find("[redact"), std::string::npos) << message;
      EXPECT_EQ(message.find("fresh-"), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace vantorel::mcp
