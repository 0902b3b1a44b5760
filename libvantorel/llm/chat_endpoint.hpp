#pragma once
// The request path shared by the HTTP providers: builds the request for the service's wire
// format, sends it over the chosen transport, and decodes the answer whole or streamed.

#include <asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <mutex>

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
};

class ChatEndpoint {
 public:
  ChatEndpoint(EndpointConfig config, std::shared_ptr<HttpClient> client);
  ~ChatEndpoint();

  // `on_chunk` null: one whole answer; otherwise a streamed one.
  ChatCompletion complete(const CompletionParams& params, const ChunkCallback* on_chunk);

  // complete() on the endpoint's I/O pool; the params are copied.
  asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params, ChunkCallback on_chunk,
                                                 bool stream);

  const EndpointConfig& config() const { return config_; }

 private:
  struct Call;
  HttpRequest make_request(Call& call) const;
  ChatCompletion complete_http(Call& call, const ChunkCallback* on_chunk);
  ChatCompletion complete_websocket(Call& call, const ChunkCallback& on_chunk);
  asio::thread_pool& pool();

  EndpointConfig config_;
  std::shared_ptr<HttpClient> client_;
  std::unique_ptr<NativeClient> native_;
  std::once_flag pool_once_;
  std::unique_ptr<asio::thread_pool> pool_;
};

// Throws std::invalid_argument when the schema cannot be resolved.
EndpointConfig endpoint_config(const SchemaProvider::Config& config);
EndpointConfig endpoint_config(const OpenAIProvider::Config& config);

// Seconds from a Retry-After (delta-seconds or HTTP date) or retry-after-ms header; -1 if none.
std::int32_t retry_after_seconds(const HttpHeaders& headers);

}  // namespace vantorel::llm
