#include "chat_endpoint.hpp"

#include <curl/curl.h>

#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "vantorel/core/cancel_token.hpp"
#include "vantorel/llm/sse.hpp"

namespace vantorel::llm {

namespace {

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
  return text;
}

std::string url_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// What a failed call's body says, briefly: the service's error message when it sent one.
std::string error_detail(const std::string& body) {
  json doc = try_parse_json(body);
  if (doc.is_object()) {
    auto error = doc.find("error");
    if (error != doc.end()) {
      if (error->is_object() && error->contains("message") && (*error)["message"].is_string()) {
        return (*error)["message"].get<std::string>();
      }
      if (error->is_string()) return error->get<std::string>();
    }
    if (doc.contains("message") && doc["message"].is_string()) return doc["message"].get<std::string>();
  }
  std::string text = body.substr(0, 300);
  if (body.size() > 300) text += "...";
  return text;
}

std::string status_text(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string detail_type(const json& doc) {
  auto it = doc.find("type");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::int32_t retry_after_seconds(const HttpHeaders& headers) {
  const std::string ms = find_header(headers, "retry-after-ms");
  const std::string value = find_header(headers, "retry-after");
  if (!value.empty()) {
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    if (end && *end == '\0' && seconds >= 0) {
      return static_cast<std::int32_t>(std::min<double>(INT32_MAX, std::ceil(seconds)));
    }
    const time_t when = curl_getdate(value.c_str(), nullptr);
    if (when > 0) {
      const double delta = std::difftime(when, std::time(nullptr));
      return static_cast<std::int32_t>(std::clamp<double>(std::ceil(delta), 0, INT32_MAX));
    }
  }
  if (!ms.empty()) {
    char* end = nullptr;
    const double millis = std::strtod(ms.c_str(), &end);
    if (end && *end == '\0' && millis >= 0) {
      return static_cast<std::int32_t>(std::min<double>(INT32_MAX, std::ceil(millis / 1000.0)));
    }
  }
  return -1;
}

struct ChatEndpoint::Call {
  const CompletionParams& params;
  std::string url;
  std::string where;  // url without credentials or query, for messages
  HttpHeaders headers;
  std::string body;
  int timeout_seconds = 60;
  const EndpointConfig& config;

  // Every message leaves through here, so a key echoed back by a server never reaches the user.
  std::string scrub(std::string text) const { return redact_secrets(std::move(text), {config.api_key}); }

  [[noreturn]] void fail_status(long status, const HttpHeaders& response_headers, const std::string& body_text) const {
    const std::string label = "HTTP " + std::to_string(status) +
                              (status_text(status).empty() ? "" : " " + status_text(status));
    // Scrubbed before error_detail cuts it short, so no part of the key is left at the cut.
    const std::string detail = error_detail(scrub(body_text));
    if (status == 429) {
      throw RateLimitError(scrub(label + " from " + where + ": " + detail), retry_after_seconds(response_headers));
    }
    throw HttpStatusError(scrub(label + " from " + where + ": " + detail), status);
  }

  [[noreturn]] void fail_response(long status, const std::string& detail) const {
    throw ResponseError(scrub("malformed response from " + where + " (HTTP " + std::to_string(status) +
                              "): " + detail));
  }
};

ChatEndpoint::ChatEndpoint(EndpointConfig config, std::shared_ptr<HttpClient> client)
    : config_(std::move(config)),
      client_(client ? std::move(client) : std::make_shared<HttpClient>()),
      native_(std::make_unique<NativeClient>()) {}

ChatEndpoint::~ChatEndpoint() {
  if (pool_) pool_->join();
}

asio::thread_pool& ChatEndpoint::pool() {
  std::call_once(pool_once_, [this] { pool_ = std::make_unique<asio::thread_pool>(4); });
  return *pool_;
}

ChatCompletion ChatEndpoint::complete(const CompletionParams& params, const ChunkCallback* on_chunk) {
  const ServiceSchema& schema = config_.schema;
  RequestOptions options;
  options.model = params.model.empty() ? config_.default_model : params.model;
  const bool websocket = config_.transport == EndpointConfig::Transport::kWebSocket;
  options.stream = on_chunk != nullptr || websocket;
  options.provider_routing = config_.provider_routing;

  Call call{params, {}, {}, {}, {}, 60, config_};
  std::string path = on_chunk && !schema.stream_path.empty() ? schema.stream_path : schema.path;
  if (config_.transport == EndpointConfig::Transport::kWebSocket && !schema.websocket_path.empty()) {
    path = schema.websocket_path;
  }
  path = replace_all(path, "{model}", url_escape(options.model));
  call.url = join_url(schema.base_url, path);
  call.where = call.scrub(redact_url(call.url));
  call.timeout_seconds = params.timeout_seconds > 0 ? params.timeout_seconds : config_.timeout_seconds;

  call.headers.emplace_back("Content-Type", "application/json");
  call.headers.emplace_back("Accept", on_chunk ? "text/event-stream" : "application/json");
  if (!schema.auth_header.empty() && !config_.api_key.empty()) {
    if (config_.api_key.find_first_of("\r\n") != std::string::npos) {
      throw std::invalid_argument("api_key must not contain line breaks");
    }
    call.headers.emplace_back(schema.auth_header, schema.auth_prefix + config_.api_key);
  }
  for (const auto& header : schema.headers) call.headers.push_back(header);

  json body = build_request(schema.format, params, options);
  if (config_.transport == EndpointConfig::Transport::kWebSocket) {
    if (!schema.websocket_message_type.empty()) {
      body.erase("stream");
      json message = {{"type", schema.websocket_message_type}};
      for (auto& [key, value] : body.items()) message[key] = std::move(value);
      body = std::move(message);
    }
    call.body = body.dump();
    static const ChunkCallback none;
    return complete_websocket(call, on_chunk ? *on_chunk : none);
  }
  call.body = body.dump();
  return complete_http(call, on_chunk);
}

HttpRequest ChatEndpoint::make_request(Call& call) const {
  HttpRequest request;
  request.url = call.url;
  request.headers = std::move(call.headers);
  request.body = std::move(call.body);
  request.timeout_seconds = call.timeout_seconds;
  request.allow_insecure_loopback = config_.allow_insecure_loopback;
  request.max_response_bytes = config_.max_response_bytes;
  if (const auto& token = call.params.cancel_token) {
    request.cancelled = [token] { return token->is_cancelled(); };
    request.on_wake = [token](std::function<void()> wake) -> std::function<void()> {
      auto registration = std::make_shared<CancelToken::Registration>(token->on_cancel(std::move(wake)));
      return [registration]() mutable { registration.reset(); };
    };
  }
  return request;
}

ChatCompletion ChatEndpoint::complete_http(Call& call, const ChunkCallback* on_chunk) {
  const bool native = config_.transport == EndpointConfig::Transport::kNative;
  auto perform = [&](const HttpRequest& request, const HttpClient::BodySink& sink) {
    return native ? native_->perform(request, sink) : client_->perform(request, sink);
  };
  HttpRequest request = make_request(call);
  HttpResponse response;
  try {
    if (!on_chunk) {
      response = perform(request, {});
      if (response.status < 200 || response.status >= 300) {
        call.fail_status(response.status, response.headers, response.body);
      }
      json doc;
      try {
        doc = parse_json(response.body);
      } catch (const JsonDepthError& e) {
        call.fail_response(response.status, "body " + e.detail());
      } catch (const json::exception&) {
        call.fail_response(response.status, response.body.empty() ? "empty body" : "body is not valid JSON");
      }
      try {
        return parse_response(config_.schema.format, doc);
      } catch (const ResponseError& e) {
        call.fail_response(response.status, e.what());
      }
    }

    SseParser parser(config_.max_line_bytes);
    auto decoder = make_stream_decoder(config_.schema.format);
    bool done = false;
    const ChunkCallback& sink_chunk = *on_chunk;
    auto on_event = [&](const SseEvent& event) {
      if (!done) done = decoder->on_event(event.event, event.data, sink_chunk);
    };
    try {
      response = perform(request, [&](std::string_view bytes) { parser.feed(bytes, on_event); });
      if (response.status < 200 || response.status >= 300) {
        call.fail_status(response.status, response.headers, response.body);
      }
      parser.finish(on_event);
      return decoder->finish();
    } catch (const ResponseError& e) {
      call.fail_response(response.status ? response.status : 200, e.what());
    } catch (const std::length_error& e) {
      throw HttpError(call.scrub(std::string("stream from ") + call.where + ": " + e.what()));
    }
  } catch (const RequestCancelled&) {
    throw CancelledException("vantorel: run cancelled — during the LLM request to " + call.where);
  }
}

ChatCompletion ChatEndpoint::complete_websocket(Call& call, const ChunkCallback& on_chunk) {
  HttpRequest request = make_request(call);
  const WebSocketLimits limits{config_.ws_max_handshake_bytes, config_.ws_max_frame_payload_bytes,
                               config_.ws_max_message_payload_bytes};
  auto decoder = make_stream_decoder(config_.schema.format);
  HttpResponse response;
  try {
    response = native_->websocket(request, limits, [&](std::string_view message) {
      // Each message is one event; its "type" member names it, as an SSE event line would.
      std::string type;
      if (message.find("\"type\"") != std::string_view::npos) {
        json doc = try_parse_json(message);
        if (doc.is_object()) type = detail_type(doc);
      }
      return decoder->on_event(type, message, on_chunk);
    });
    if (response.status != 101) call.fail_status(response.status, response.headers, response.body);
    return decoder->finish();
  } catch (const ResponseError& e) {
    call.fail_response(101, e.what());
  } catch (const RequestCancelled&) {
    throw CancelledException("vantorel: run cancelled — during the LLM request to " + call.where);
  }
}

namespace {

struct AsyncCall {
  ChatEndpoint* endpoint;
  CompletionParams params;
  ChunkCallback on_chunk;
  bool stream;
};

// Runs the blocking call on the pool and completes on the awaiting coroutine's executor. The
// initiation holds only raw pointers: with GCC 12, asio's use_awaitable initiation is destroyed
// twice, which an owning member (a shared_ptr's count) does not survive. The call's state is
// owned by the awaiting frame of offload(), which lives until the handler has run.
struct OffloadToPool {
  asio::thread_pool* pool;
  AsyncCall* call;

  template <typename Handler>
  void operator()(Handler handler) {
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(*pool, [call = call, handler = std::move(handler), guard = std::move(guard)]() mutable {
      std::exception_ptr error;
      ChatCompletion result;
      try {
        result = call->endpoint->complete(call->params, call->stream ? &call->on_chunk : nullptr);
      } catch (...) {
        error = std::current_exception();
      }
      auto executor = guard.get_executor();
      // The error moves on with the handler: a copy left here could be the last reference to a
      // Python exception whose traceback holds the provider, and freeing that on this pool's own
      // thread would make the endpoint's destructor wait for the thread it runs on.
      asio::dispatch(executor, [handler = std::move(handler), error = std::move(error), result = std::move(result),
                                guard = std::move(guard)]() mutable { std::move(handler)(error, std::move(result)); });
    });
  }
};

asio::awaitable<ChatCompletion> offload(asio::thread_pool* pool, std::shared_ptr<AsyncCall> call) {
  AsyncCall* raw = call.get();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(std::exception_ptr, ChatCompletion)>(
      OffloadToPool{pool, raw}, asio::use_awaitable);
}

}  // namespace

asio::awaitable<ChatCompletion> ChatEndpoint::complete_async(const CompletionParams& params,
                                                             ChunkCallback on_chunk, bool stream) {
  // Copied now: the caller's params need not outlive this call.
  auto call = std::make_shared<AsyncCall>(AsyncCall{this, params, std::move(on_chunk), stream});
  return offload(&pool(), std::move(call));
}

namespace {

// Settings both provider configurations carry under the same names.
template <typename ProviderConfig>
void copy_shared_settings(const ProviderConfig& config, EndpointConfig& out) {
  out.api_key = config.api_key;
  out.default_model = config.default_model;
  out.timeout_seconds = config.timeout_seconds;
  out.provider_routing = config.provider_routing;
  out.allow_insecure_loopback = config.allow_insecure_loopback;
  out.max_line_bytes = config.max_stream_line_bytes;
  out.max_response_bytes = config.max_stream_response_bytes;
}

}  // namespace

EndpointConfig endpoint_config(const OpenAIProvider::Config& config) {
  EndpointConfig out;
  out.schema = *builtin_schema("openai");
  out.schema.base_url = config.base_url;
  copy_shared_settings(config, out);
  out.transport = EndpointConfig::Transport::kCurl;
  return out;
}

EndpointConfig endpoint_config(const SchemaProvider::Config& config) {
  EndpointConfig out;
  out.schema = load_schema(config.schema_path);
  if (!config.base_url_override.empty()) out.schema.base_url = config.base_url_override;
  if (!config.auth_header_override.empty()) out.schema.auth_header = config.auth_header_override;
  if (!config.auth_prefix_override.empty()) out.schema.auth_prefix = config.auth_prefix_override;
  if (out.schema.base_url.empty()) {
    throw std::invalid_argument("schema '" + config.schema_path +
                                "' names no base_url; give one in the schema or pass base_url_override");
  }
  for (const std::string* text : {&config.auth_header_override, &config.auth_prefix_override}) {
    if (text->find_first_of("\r\n") != std::string::npos) {
      throw std::invalid_argument("auth_header_override and auth_prefix_override must not contain line breaks");
    }
  }
  copy_shared_settings(config, out);
  out.transport = config.use_websocket    ? EndpointConfig::Transport::kWebSocket
                  : config.prefer_libcurl ? EndpointConfig::Transport::kCurl
                                          : EndpointConfig::Transport::kNative;
  out.ws_max_handshake_bytes = config.ws_max_handshake_bytes;
  out.ws_max_frame_payload_bytes = config.ws_max_frame_payload_bytes;
  out.ws_max_message_payload_bytes = config.ws_max_message_payload_bytes;
  return out;
}

}  // namespace vantorel::llm

