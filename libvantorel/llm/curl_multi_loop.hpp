#pragma once
// libcurl's multi interface driven by an asio event loop (the process's shared one): curl names
// the sockets and the timeout it waits for, the loop watches them and hands each event back with
// curl_multi_socket_action. Every request of the client is in flight at once (up to the cap) and
// the multi handle's connection cache, as large as the cap, is shared by all of them.
//
// Touched on the loop only, but for start() and shut_down(), which may be called from any thread.
// Owned through a shared_ptr: what runs on the loop for it keeps it alive.

#include <curl/curl.h>

#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

#include "curl_lookups.hpp"
#include "curl_sockets.hpp"
#include "request_slots.hpp"
#include "vantorel/llm/http.hpp"

namespace vantorel::llm {

class CurlMultiLoop : public std::enable_shared_from_this<CurlMultiLoop> {
 public:
  // `lookups` run on `io`: they find the hosts of requests for libcurl.
  CurlMultiLoop(asio::io_context& io, std::size_t max_concurrent_requests, std::shared_ptr<CurlLookups> lookups);
  ~CurlMultiLoop();
  CurlMultiLoop(const CurlMultiLoop&) = delete;
  CurlMultiLoop& operator=(const CurlMultiLoop&) = delete;

  // As HttpClient::perform_async.
  void start(HttpRequest request, HttpClient::BodySink sink, HttpClient::Completion done);
  // The client is gone: requests still in flight or waiting fail with HttpError, on the loop.
  void shut_down();

 private:
  struct Job;
  struct Watch;
  using Clock = std::chrono::steady_clock;

  void close_all();
  void admit(std::unique_ptr<Job> job);
  void begin(Job& job);
  void look_up(Job& job, std::string host);
  void send(Job& job);
  void follow_rest(Job& job, const std::string& host, std::size_t used);
  bool park(Job& job, CURLcode code);
  void whole_answer(std::uint64_t id, const std::string& host, std::size_t used, CurlLookups::Addresses whole);
  void cancel(std::uint64_t id);
  void limit_time(Job& job);
  void give_slot_back();
  void take_out(Job& job);
  void size_connection_cache();
  void complete(std::uint64_t id, std::exception_ptr error, HttpResponse response);
  void act(curl_socket_t fd, int events);
  void reap();
  void watch(curl_socket_t fd, int what);
  void forget(curl_socket_t fd);
  void arm(const std::shared_ptr<Watch>& w);
  void wait_for(const std::shared_ptr<Watch>& w, bool read);
  void set_timer(long ms);

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
  static int on_timer(CURLM* multi, long ms, void* self);
  static int on_close_socket(void* self, curl_socket_t fd);

  asio::io_context& io_;  // never destroyed
  std::shared_ptr<CurlLookups> lookups_;
  CurlSockets sockets_;   // of multi_'s connections
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Job>> jobs_;
  RequestSlots slots_;
  std::uint64_t next_id_ = 1;
  std::size_t transfers_ = 0;  // handed to multi_ and not yet taken out
  bool closed_ = false;
};

}  // namespace vantorel::llm
