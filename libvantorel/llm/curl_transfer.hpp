#pragma once
// One libcurl transfer of an HttpRequest: the options it sets on an easy handle, the callbacks
// that collect the answer, and the outcome read once curl is done. Shared by the blocking client
// and the event loop, so both refuse, limit, time out, send once and report alike.

#include <curl/curl.h>

#include <exception>

#include "curl_sockets.hpp"
#include "vantorel/llm/http.hpp"

namespace vantorel::llm {

void curl_global_setup();

class CurlTransfer {
 public:
  // Sets every option of `request` on `easy` (which it does not own). `request`, `sink` and
  // `sockets` (those of the multi handle that runs it) must outlive the transfer. The owner
  // sets CURLOPT_CLOSESOCKETFUNCTION, telling `sockets`.
  CurlTransfer(CURL* easy, const HttpRequest& request, const HttpClient::BodySink& sink, CurlSockets& sockets);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Caps the whole transfer at `ms` milliseconds from now (at least 1), in place of the
  // request's own timeout.
  void limit_time(long ms);

  // Has curl connect to `addresses` (as CurlLookups found them) for the URL's `host`, in place of
  // a lookup of its own.
  void use_addresses(const std::string& host, const std::vector<std::string>& addresses);

  // Whether curl set out to send the request: until then, the transfer may start over anywhere.
  bool sent() const { return sends_ > 0; }

  // What the sink threw, if it threw: the transfer was aborted for it.
  const std::exception_ptr& sink_error() const { return error_; }

  // After curl finished the transfer: whether it ended before sending because the kept connection
  // it was given had something unread on it. Then it is made ready to run once more, on a fresh
  // connection, and the owner hands it to curl again (with limit_time() for what time is left).
  bool start_over_fresh();

  // After curl finished the transfer with `code`: the response (as received so far when the
  // sink threw StopReading or an error body reached its cap), or the request's error (what the
  // sink threw, an exceeded size limit, a timeout, a transport failure).
  HttpResponse outcome(CURLcode code);

 private:
  bool refuse_to_start_over();
  void close_kept_connection();

  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);
  static int on_send(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port);
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);

  CURL* easy_;
  const HttpRequest& request_;
  const HttpClient::BodySink& sink_;
  CurlSockets& sockets_;
  std::uint64_t serial_;  // with sockets_
  bool stale_connection_ = false;
  HttpResponse response_;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  char error_text_[CURL_ERROR_SIZE] = {0};
  std::uint64_t received_ = 0;
  int sends_ = 0;  // times curl set out to send the request
  bool resend_refused_ = false;
  bool send_refused_ = false;  // the caller's may_send kept the request from going out
  long status_ = -1;
  bool too_large_ = false;
  bool stopped_ = false;  // the rest of the body was left unread on purpose
  bool unrequested_upgrade_ = false;
  std::exception_ptr error_;
};

}  // namespace vantorel::llm
