#pragma once
// The sockets libcurl opened for the transfers of one multi handle, whose connection cache they
// share: a transfer about to send finds its connection's socket here, and tells a kept connection
// (opened by an earlier transfer) from one it opened itself. libcurl 7.88 reuses a kept
// connection with bytes waiting on it, which the next transfer would read as its answer; a kept
// connection is therefore looked at before each request goes out on it (stale()).
//
// Not thread-safe: used on the thread that drives the multi handle. Outlives the handle.

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vantorel::llm {

class CurlSockets {
 public:
  // A number for each transfer, telling the sockets it opened from those of earlier transfers.
  std::uint64_t new_transfer() { return ++transfers_; }

  // Opens a socket for `transfer` (libcurl's CURLOPT_OPENSOCKETFUNCTION); CURL_SOCKET_BAD when
  // the system refuses.
  curl_socket_t open(std::uint64_t transfer, int family, int type, int protocol);
  // libcurl closes a socket it opened (CURLOPT_CLOSESOCKETFUNCTION).
  void closed(curl_socket_t fd);

  // Whether the connection a transfer is about to send on (libcurl's CURLOPT_PREREQFUNCTION
  // names it by its ends) is a kept one with anything on it unread: bytes or the server's close.
  // Such a connection is shut down, so that libcurl closes it and never hands it out again.
  bool stale(std::uint64_t transfer, const char* remote_ip, int remote_port, int local_port);

 private:
  struct Ends {
    std::string remote_ip;
    int remote_port = 0;
    int local_port = 0;
  };
  struct Socket {
    std::uint64_t opened_by = 0;
    std::optional<Ends> ends;  // once connected
  };

  std::map<curl_socket_t, Socket> sockets_;
  std::uint64_t transfers_ = 0;
};

}  // namespace vantorel::llm
