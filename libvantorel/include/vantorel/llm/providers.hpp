#pragma once
// The engine's built-in LLM providers: an OpenAI-compatible chat-completions client, a
// schema-driven client for several vendors' APIs, and a wrapper that retries rate-limited calls.
//
// Thread-safety: every provider may be called from several threads at once. Blocking calls run
// on the calling thread; the asynchronous forms keep their requests in flight on the provider's
// event loop, one thread started on first use, so they never block the awaiting executor and a
// thousand calls need no thousand threads.
//
// Errors: transport failures and refused URLs throw HttpError; an HTTP error status throws
// HttpStatusError naming the status (429 throws vantorel::RateLimitError with the Retry-After
// delay); an answer of the wrong shape, a truncated stream or a stream line or response over its
// limit throws ResponseError or HttpError; a cancelled call throws CancelledException. No message
// contains the API key.

#include <cstdint>
#include <memory>
#include <string>

#include "vantorel/core/json.hpp"
#include "vantorel/llm/http.hpp"
#include "vantorel/model/provider.hpp"

namespace vantorel::llm {

// The service answered with a status other than 2xx (and other than 429).
class HttpStatusError : public HttpError {
 public:
  HttpStatusError(const std::string& message, long status) : HttpError(message), status_(status) {}
  long status() const noexcept { return status_; }

 private:
  long status_;
};

class ChatEndpoint;  // the shared HTTP/WebSocket request path

inline constexpr const char* kOpenAIBaseUrl = "https://api.openai.com";

// A provider whose calls all go through one chat endpoint; the built-in HTTP providers differ
// only in how they configure it.
class EndpointProvider : public Provider {
 public:
  ~EndpointProvider() override;

  ChatCompletion complete(const CompletionParams& params) override;
  asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params) override;
  ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) override;
  asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams& params,
                                                        const ChunkCallback& on_chunk) override;

 protected:
  explicit EndpointProvider(std::shared_ptr<ChatEndpoint> endpoint);
  const ChatEndpoint& endpoint() const { return *endpoint_; }

 private:
  std::shared_ptr<ChatEndpoint> endpoint_;
};

class OpenAIProvider final : public EndpointProvider {
 public:
  struct Config {
    std::string api_key;
    std::string base_url = kOpenAIBaseUrl;  // "/v1/chat/completions" is appended
    std::string default_model = "gpt-4o-mini";
    std::int32_t timeout_seconds = 60;
    json provider_routing;  // sent as the request's "provider" member unless null
    bool allow_insecure_loopback = false;
    std::uint64_t max_stream_line_bytes = 65536;
    std::uint64_t max_stream_response_bytes = 16777216;
    // Asynchronous calls in flight at once; later ones wait for a free slot (0: no limit).
    std::size_t max_concurrent_requests = kDefaultMaxConcurrentRequests;
  };

  // The base URL is checked when a call is made (see http.hpp), not here.
  static std::unique_ptr<OpenAIProvider> create(const Config& config);
  explicit OpenAIProvider(const Config& config);
  ~OpenAIProvider() override;

  std::string get_name() const override;
};

class SchemaProvider final : public EndpointProvider {
 public:
  struct Config {
    std::string schema_path;  // "openai", "openai-responses", "claude", "gemini" or a schema file
    std::string api_key;
    std::string default_model = "gpt-4o-mini";
    std::int32_t timeout_seconds = 60;
    std::string base_url_override;     // replaces the schema's base_url
    std::string auth_header_override;  // replaces the schema's auth header name
    std::string auth_prefix_override;  // replaces the schema's auth value prefix
    bool use_websocket = false;        // stream over one WebSocket per call
    json provider_routing;
    // Shares one connection pool (and event loop) between providers; a private one when empty.
    std::shared_ptr<HttpClient> http_client;
    // HTTP through libcurl instead of the built-in HTTP/1.1 client.
    bool prefer_libcurl = false;
    bool allow_insecure_loopback = false;
    std::uint64_t max_stream_line_bytes = 65536;
    std::uint64_t max_stream_response_bytes = 16777216;
    std::uint64_t ws_max_handshake_bytes = 65536;
    std::uint64_t ws_max_frame_payload_bytes = 16777216;
    std::uint64_t ws_max_message_payload_bytes = 16777216;
    // Asynchronous calls in flight at once; later ones wait for a free slot (0: no limit). A
    // shared http_client keeps its own cap.
    std::size_t max_concurrent_requests = kDefaultMaxConcurrentRequests;
  };

  // Resolves the schema; throws std::invalid_argument when it cannot.
  static std::unique_ptr<SchemaProvider> create(const Config& config);
  explicit SchemaProvider(const Config& config);
  ~SchemaProvider() override;

  std::string get_name() const override;
};

// Retries only the call that was refused: a RateLimitError from the wrapped provider (an HTTP
// 429, or a Python provider's RateLimitError) is waited out and the same call made again.
// Waits: the Retry-After the service sent, else default_wait_seconds; each capped at
// max_wait_seconds; given up (the last RateLimitError is thrown) after max_retries retries or
// once max_total_wait_seconds of waiting have accumulated (0: no total cap). A wait that would
// end past the call's timeout_seconds (counted from the call's start) or the deadline of the run
// the call works for is not begun: the call fails at once with a RateLimitError naming the wait.
// A wait ends early, with CancelledException, when the call's cancel token is cancelled. A
// streamed call is retried only while no chunk has been delivered.
class RateLimitedProvider final : public Provider {
 public:
  struct Config {
    std::int32_t max_retries = 3;
    std::int32_t default_wait_seconds = 30;
    std::int32_t max_wait_seconds = 120;
    std::int32_t max_total_wait_seconds = 0;
  };

  // Throws std::invalid_argument when `provider` is empty.
  static std::unique_ptr<RateLimitedProvider> create(std::shared_ptr<Provider> provider, Config config);
  RateLimitedProvider(std::shared_ptr<Provider> provider, Config config);

  ChatCompletion complete(const CompletionParams& params) override;
  asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params) override;
  ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) override;
  asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams& params,
                                                        const ChunkCallback& on_chunk) override;
  std::string get_name() const override;  // the wrapped provider's name

  // The wait before retry `attempt` (0-based) after `error`, given `waited` seconds so far;
  // -1 means give up.
  std::int32_t next_wait(const RateLimitError& error, std::int32_t attempt, std::int32_t waited) const;

 private:
  std::shared_ptr<Provider> inner_;
  Config config_;
};

}  // namespace vantorel::llm
