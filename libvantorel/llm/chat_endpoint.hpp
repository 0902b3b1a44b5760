#pragma once
// The request path shared by the HTTP providers: builds the request for the service's wire
// format, sends it over the chosen transport, and decodes the answer whole or streamed.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "native_http.hpp"
#include "vantorel/llm/http.hpp"
#include "vantorel/llm/providers.hpp"
#include "vantorel/llm/wire.hpp"

namespace vantorel::llm {

struct EndpointConfig {
  ServiceSchema schema;
  std::string api_key;
  std::string default_model;
  std::int32_t timeout_seconds = 60;
  json provider_routing;
  bool allow_insecure_loopback = false;
  std::uint64_t max_line_bytes = 65536;
  std::uint64_t max_response_bytes = 16777216;
  enum class Transport { kCurl, kNative, kWebSocket } transport = Transport::kCurl;
  std::uint64_t ws_max_handshake_bytes = 65536;
  std::uint64_t ws_max_frame_payload_bytes = 16777216;
  std::uint64_t ws_max_message_payload_bytes = 16777216;
  std::size_t max_concurrent_requests = kDefaultMaxConcurrentRequests;
};

class ChatEndpoint {
 public:
  ChatEndpoint(EndpointConfig config, std::shared_ptr<HttpClient> client);
  ~ChatEndpoint();

  // `on_chunk` null: one whole answer; otherwise a streamed one.
  ChatCompletion complete(const CompletionParams& params, const ChunkCallback* on_chunk);

  // complete() with the request in flight on the transport's event loop, which decodes the
  // answer and calls `on_chunk`; the awaiting coroutine resumes on its own executor. The params
  // are copied.
  asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params, ChunkCallback on_chunk,
                                                 bool stream);

  const EndpointConfig& config() const { return *config_; }

 private:
  struct Call;
  class Exchange;
  struct AsyncCall;
  bool websocket() const;
  void prepare(Call& call) const;
  HttpRequest make_request(Call& call) const;
  asio::awaitable<ChatCompletion> run_async(std::shared_ptr<AsyncCall> state);

  // Shared with the calls in flight, which may finish after the endpoint is gone.
  std::shared_ptr<const EndpointConfig> config_;
  std::shared_ptr<HttpClient> client_;
  std::unique_ptr<NativeClient> native_;
};

// Throws std::invalid_argument when the schema cannot be resolved.
EndpointConfig endpoint_config(const SchemaProvider::Config& config);
EndpointConfig endpoint_config(const OpenAIProvider::Config& config);

// Seconds from a Retry-After (delta-seconds or HTTP date) or retry-after-ms header; -1 if none.
std::int32_t retry_after_seconds(const HttpHeaders& headers);

}  // namespace vantorel::llm
