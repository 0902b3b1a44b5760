#pragma once
// The wire formats of the chat services the schema-driven provider speaks, and the service
// schemas that pick one of them. Each format maps the engine's records to the service's request
// body and its answers (whole or streamed) back to a ChatCompletion.
//
// Stop reasons are normalised to "stop", "tool_calls", "length" and "content_filter"; any other
// reason a service gives is passed through as it stands.
//
// All functions are pure and thread-safe. A StreamDecoder belongs to one stream.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vantorel/core/json.hpp"
#include "vantorel/llm/http.hpp"
#include "vantorel/model/llm_types.hpp"
#include "vantorel/model/provider.hpp"

namespace vantorel::llm {

enum class WireFormat { kOpenAIChat, kOpenAIResponses, kClaude, kGemini };

// A service's answer does not have the shape its wire format promises, or reports an error.
class ResponseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where and how to reach one service (see docs/provider-schemas.md for the file format).
struct ServiceSchema {
  std::string name;
  WireFormat format = WireFormat::kOpenAIChat;
  std::string base_url;     // scheme and host, optionally a path prefix
  std::string path;         // "{model}" is replaced by the URL-escaped model name
  std::string stream_path;  // for streamed requests; empty means `path`
  std::string auth_header;  // empty: no credentials are sent
  std::string auth_prefix;
  HttpHeaders headers;      // sent with every request
  std::string websocket_path;          // empty means `path`
  std::string websocket_message_type;  // "type" member added to a request sent over WebSocket
};

// "openai", "openai-responses", "claude" or "gemini"; nullptr for any other name.
const ServiceSchema* builtin_schema(std::string_view name);

// A built-in name or the path of a schema file. Throws std::invalid_argument naming the problem.
ServiceSchema load_schema(const std::string& name_or_path);
ServiceSchema parse_schema(const json& document);

// base_url + path, where a version segment ("/v1", "/v1beta") that ends base_url and starts path
// is kept once, so "https://host/v1" and "https://host" both work.
std::string join_url(std::string_view base_url, std::string_view path);

struct RequestOptions {
  std::string model;      // already defaulted
  bool stream = false;
  json provider_routing;  // null: not sent
};

json build_request(WireFormat format, const CompletionParams& params, const RequestOptions& options);

// Throws ResponseError.
ChatCompletion parse_response(WireFormat format, const json& body);

class StreamDecoder {
 public:
  virtual ~StreamDecoder();
  // One event: the SSE event name (or the "type" of a WebSocket message) and its data. Text
  // deltas go to `on_chunk` as they are decoded. Returns true when the event ends the stream.
  // Throws ResponseError.
  virtual bool on_event(std::string_view event, std::string_view data,
                        const ChunkCallback& on_chunk) = 0;
  // The assembled completion; throws ResponseError when the stream never ended.
  virtual ChatCompletion finish() = 0;
};

std::unique_ptr<StreamDecoder> make_stream_decoder(WireFormat format);

}  // namespace vantorel::llm
