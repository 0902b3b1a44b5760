#pragma once
// HTTP/1.1 response framing for the engine's own client, decided by llhttp in strict mode: the
// status line, the headers, where the body ends (Content-Length, chunked, or the connection's
// end), interim 1xx answers, 101, and whether the connection may serve another request. It reads
// no socket: the caller feeds it bytes as they arrive.
//
// One parser reads one response; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vantorel/llm/http.hpp"

namespace vantorel::llm::native {

class ResponseParser {
 public:
  // Receives a 2xx answer's body as it is parsed; what it throws ends the response with that
  // error. Other answers' bodies, and every body when there is no handler, go to response().
  using BodyHandler = std::function<void(std::string_view)>;

  // `server` names the peer in errors. The heads before the body, interim answers included, may
  // take `head_limit` bytes (0: no limit), named `head_limit_name` in the error
  // when it has a name; the body
  // `body_limit` bytes (0: no limit), named max_stream_response_bytes.
  ResponseParser(std::string server, std::uint64_t head_limit, std::string head_limit_name,
                 std::uint64_t body_limit, BodyHandler on_body);
  ~ResponseParser();
  ResponseParser(const ResponseParser&) = delete;
  ResponseParser& operator=(const ResponseParser&) = delete;

  // Parses `bytes` up to the end of the response and returns how many it used: whatever follows
  // belongs to a switched protocol (after a 101) or was never asked for. Throws HttpError for
  // bytes llhttp refuses, a transfer coding other than chunked, an exceeded limit, or what the
  // body handler threw.
  std::size_t feed(std::string_view bytes);
  // The connection has ended: completes a body that runs to the connection's end, or throws
  // HttpError for a response cut short.
  void finish();

  // The final head has been parsed: status() and response() hold it.
  bool head_done() const;
  // A chunked body's last chunk has begun: only trailers, which nothing here uses, may follow.
  bool body_done() const;
  // The whole response has been parsed.
  bool done() const;
  long status() const;
  // The final status and headers, and the body unless the handler took it.
  HttpResponse& response();
  // Once done(): whether the server lets the connection carry another request.
  bool keep_alive() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantorel::llm::native
