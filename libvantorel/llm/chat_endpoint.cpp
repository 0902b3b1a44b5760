/*
 * Turns a CompletionParams into one request to a chat service described by an EndpointConfig,
 * sends it over libcurl, the native HTTP client or a native WebSocket, and decodes the answer
 * whole or as a stream. Call holds the prepared URL, headers, body and timeout, and raises every
 * error with the API key scrubbed from it. Exchange is built after prepare() and decodes what the
 * transport delivers, then finish() or finish_websocket() turns the transport's outcome into a
 * ChatCompletion or an error. complete() does this on the caller's thread. complete_async() copies
 * the parameters into an AsyncCall that the awaiting coroutine and the transport callbacks share,
 * and StartOnLoop starts the send and resumes the coroutine with the result. endpoint_config()
 * builds the EndpointConfig from either provider's settings.
 */
#include "chat_endpoint.hpp"

#include <curl/curl.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>

#include "hand_over.hpp"
#include "vantorel/core/cancel_token.hpp"
#include "vantorel/llm/sse.hpp"

namespace vantorel::llm {

namespace {

// Scanning resumes after the inserted text, so a replacement that itself contains `what` is not
// replaced again. An empty `what` returns the text unchanged, since searching for it would match
// at every position without end. Example: "/v1/{model}/chat" with "{model}" -> "gpt" becomes
// "/v1/gpt/chat".
std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
  return text;
}

// Keeps letters, digits and "-_.~" and percent-encodes every other byte in uppercase hex. A space
// (0x20) becomes "%20" and '/' becomes "%2F", so a model name containing a slash stays one path
// segment.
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
  // Tries error.message first, then a string "error", then a top-level "message". A body that is
  // not a JSON object, or that has none of these, falls back to its first 300 characters followed
  // by "...".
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

// Returns an empty string for any status not listed, and fail_status then prints the number alone.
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

// Returns an empty string when "type" is missing or is not a string.
std::string detail_type(const json& doc) {
  auto it = doc.find("type");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// "retry-after" takes precedence over "retry-after-ms". A plain number of seconds is rounded up,
// so "1.2" gives 2. Otherwise the value is read as an HTTP date, giving the seconds until that
// time, or 0 if it has passed. Milliseconds are rounded up to whole seconds, so "1500" gives 2.
// The result is capped at INT32_MAX, and -1 means neither header held a usable value.
std::int32_t retry_after_seconds(const HttpHeaders& headers) {
  const std::string ms = find_header(headers, "retry-after-ms");
  const std::string value = find_header(headers, "retry-after");
  if (!value.empty()) {
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    // The whole value must parse, so "5s" or a date is not taken as a number. A negative number
    // fails here and is then tried as a date.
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
  Call(const CompletionParams& params, std::shared_ptr<const EndpointConfig> config, bool stream)
      : params(&params), config(std::move(config)), stream(stream) {}

  // Not owned. For an AsyncCall it points at that call's own copy, which lives exactly as long as
  // the Call does.
  const CompletionParams* params;  // the caller's, or an asynchronous call's own copy
  std::shared_ptr<const EndpointConfig> config;
  bool stream = false;
  std::string url;
  std::string where;  // url without credentials or query, for messages
  HttpHeaders headers;
  std::string body;
  // A placeholder: prepare() always replaces it with the params' or the config's timeout.
  int timeout_seconds = 60;

  // Every message leaves through here, so a key echoed back by a server never reaches the user.
  std::string scrub(std::string text) const { return redact_secrets(std::move(text), {config->api_key}); }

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

  // The status is part of the message only, and ResponseError carries no status code.
  [[noreturn]] void fail_response(long status, const std::string& detail) const {
    throw ResponseError(scrub("malformed response from " + where + " (HTTP " + std::to_string(status) +
                              "): " + detail));
  }

  [[noreturn]] void fail_cancelled() const {
    throw CancelledException("vantorel: run cancelled — during the LLM request to " + where);
  }
};

// Decodes one call's answer: made before the request goes out, fed as the answer arrives, and
// finished with what the transport reported.
class ChatEndpoint::Exchange {
 public:
  // Only a streamed or WebSocket call gets an SSE parser and a decoder. on_message and
  // finish_websocket use the decoder, so WebSocket calls must always pass a non-null callback.
  Exchange(Call& call, const ChunkCallback* on_chunk) : call_(call), on_chunk_(on_chunk) {
    if (on_chunk_) {
      parser_.emplace(call_.config->max_line_bytes);
      decoder_ = make_stream_decoder(call_.config->schema.format);
    }
  }

  // Where a streamed answer goes as it arrives; empty for a whole answer.
  HttpClient::BodySink body_sink() {
    // The sink captures `this`, so the Exchange must outlive the transfer. complete() keeps it on
    // the stack, and an AsyncCall keeps it in shared state.
    if (!on_chunk_) return {};
    return [this](std::string_view bytes) { parser_->feed(bytes, [this](const SseEvent& e) { on_event(e); }); };
  }

  // One WebSocket message; true when it ends the answer.
  bool on_message(std::string_view message) {
    // Each message is one event; its "type" member names it, as an SSE event line would.
    std::string type;
    // A cheap substring test skips JSON parsing for messages that cannot carry a "type". Those
    // messages, like unparseable ones, reach the decoder with an empty type.
    if (message.find("\"type\"") != std::string_view::npos) {
      json doc = try_parse_json(message);
      if (doc.is_object()) type = detail_type(doc);
    }
    return decoder_->on_event(type, message, *on_chunk_);
  }

  // Decodes an answer the transport read whole before it keeps the connection, which it does
  // only when the answer can be used; finish() then hands on the outcome.
  bool usable(const HttpResponse& response) {
    // finish(nullptr, ...) decodes the answer once, here. The result or the exception is stored,
    // and a later error-free finish() hands it on instead of decoding again.
    try {
      decoded_.emplace(finish(nullptr, response));
    } catch (...) {
      decode_failure_ = std::current_exception();
    }
    return !decode_failure_;
  }

  // The completion, given the transport's error (null when it answered) and response.
  ChatCompletion finish(const std::exception_ptr& error, const HttpResponse& response) {
    // The stored outcome is used only when the transport itself reported no error. The failure is
    // checked first, and std::exchange clears each stored value so it is handed on only once.
    if (!error && decode_failure_) std::rethrow_exception(std::exchange(decode_failure_, nullptr));
    if (!error && decoded_) return std::move(*std::exchange(decoded_, std::nullopt));
    try {
      return on_chunk_ ? finish_stream(error, response) : finish_whole(error, response);
    } catch (const RequestCancelled&) {
      call_.fail_cancelled();
    }
  }

  // 101 (Switching Protocols) is the only successful handshake. Any other status is reported as an
  // HTTP failure, and a decoder ResponseError is reported as a malformed response with status 101.
  ChatCompletion finish_websocket(const std::exception_ptr& error, const HttpResponse& response) {
    try {
      if (error) std::rethrow_exception(error);
      if (response.status != 101) call_.fail_status(response.status, response.headers, response.body);
      return decoder_->finish();
    } catch (const ResponseError& e) {
      call_.fail_response(101, e.what());
    } catch (const RequestCancelled&) {
      call_.fail_cancelled();
    }
  }

 private:
  void on_event(const SseEvent& event) {
    // Once the decoder reports the answer complete, done_ stays true and any later events are
    // dropped.
    if (!done_) done_ = decoder_->on_event(event.event, event.data, *on_chunk_);
  }

  ChatCompletion finish_whole(const std::exception_ptr& error, const HttpResponse& response) {
    if (error) std::rethrow_exception(error);
    // A non-2xx status is reported from the body before any parsing, so an error page that is not
    // JSON still yields the service's message.
    if (response.status < 200 || response.status >= 300) {
      call_.fail_status(response.status, response.headers, response.body);
    }
    json doc;
    try {
      doc = parse_json(response.body);
    } catch (const JsonDepthError& e) {
      call_.fail_response(response.status, "body " + e.detail());
    } catch (const json::exception&) {
      call_.fail_response(response.status, response.body.empty() ? "empty body" : "body is not valid JSON");
    }
    try {
      return parse_response(call_.config->schema.format, doc);
    } catch (const ResponseError& e) {
      call_.fail_response(response.status, e.what());
    }
  }

  ChatCompletion finish_stream(const std::exception_ptr& error, const HttpResponse& response) {
    try {
      if (error) std::rethrow_exception(error);
      if (response.status < 200 || response.status >= 300) {
        call_.fail_status(response.status, response.headers, response.body);
      }
      // Hands any event still buffered in the parser to the decoder before the decoder finishes
      // the completion.
      parser_->finish([this](const SseEvent& e) { on_event(e); });
      return decoder_->finish();
    } catch (const ResponseError& e) {
      // A stream that ended without a status is reported as if it were HTTP 200.
      call_.fail_response(response.status ? response.status : 200, e.what());
    } catch (const std::length_error& e) {
      // A std::length_error raised while reading the stream becomes an HttpError naming the
      // endpoint, scrubbed like every other message.
      throw HttpError(call_.scrub(std::string("stream from ") + call_.where + ": " + e.what()));
    }
  }

  Call& call_;
  const ChunkCallback* on_chunk_;
  std::optional<SseParser> parser_;
  std::unique_ptr<StreamDecoder> decoder_;
  bool done_ = false;
  std::optional<ChatCompletion> decoded_;  // by usable(), for finish()
  std::exception_ptr decode_failure_;      // by usable(), for finish()
};

// An HttpClient is created only when none is given. The native client always exists because the
// kNative and kWebSocket transports both use it, and both clients are limited by
// max_concurrent_requests.
ChatEndpoint::ChatEndpoint(EndpointConfig config, std::shared_ptr<HttpClient> client)
    : config_(std::make_shared<const EndpointConfig>(std::move(config))),
      client_(client ? std::move(client) : std::make_shared<HttpClient>(config_->max_concurrent_requests)),
      native_(std::make_unique<NativeClient>(config_->max_concurrent_requests)) {}

ChatEndpoint::~ChatEndpoint() = default;

bool ChatEndpoint::websocket() const { return config_->transport == EndpointConfig::Transport::kWebSocket; }

void ChatEndpoint::prepare(Call& call) const {
  const EndpointConfig& config = *config_;
  const ServiceSchema& schema = config.schema;
  const CompletionParams& params = *call.params;
  RequestOptions options;
  // An empty model in the params falls back to the config's default_model, which is also the name
  // escaped into "{model}".
  options.model = params.model.empty() ? config.default_model : params.model;
  // A WebSocket answer always arrives as events, so the request asks for streaming even when the
  // caller wants a whole answer.
  options.stream = call.stream || websocket();
  options.provider_routing = config.provider_routing;

  // The stream_path is used only when streaming and set. For WebSocket, a non-empty websocket_path
  // overrides both paths.
  std::string path = call.stream && !schema.stream_path.empty() ? schema.stream_path : schema.path;
  if (websocket() && !schema.websocket_path.empty()) path = schema.websocket_path;
  path = replace_all(path, "{model}", url_escape(options.model));
  call.url = join_url(schema.base_url, path);
  call.where = call.scrub(redact_url(call.url));
  // A timeout of 0 or less in the params means "use the config's".
  call.timeout_seconds = params.timeout_seconds > 0 ? params.timeout_seconds : config.timeout_seconds;

  call.headers.emplace_back("Content-Type", "application/json");
  call.headers.emplace_back("Accept", call.stream ? "text/event-stream" : "application/json");
  if (!schema.auth_header.empty() && !config.api_key.empty()) {
    // A CR or LF in the key would split the header line, so such a key is refused before anything
    // is sent.
    if (config.api_key.find_first_of("\r\n") != std::string::npos) {
      throw std::invalid_argument("api_key must not contain line breaks");
    }
    call.headers.emplace_back(schema.auth_header, schema.auth_prefix + config.api_key);
  }
  for (const auto& header : schema.headers) call.headers.push_back(header);

  json body = build_request(schema.format, params, options);
  // For WebSocket, the request's members move into a message object that carries the schema's
  // "type", and the "stream" flag is dropped.
  if (websocket() && !schema.websocket_message_type.empty()) {
    body.erase("stream");
    json message = {{"type", schema.websocket_message_type}};
    for (auto& [key, value] : body.items()) message[key] = std::move(value);
    body = std::move(message);
  }
  call.body = body.dump();
}

ChatCompletion ChatEndpoint::complete(const CompletionParams& params, const ChunkCallback* on_chunk) {
  Call call(params, config_, on_chunk != nullptr);
  prepare(call);
  // An empty callback, so a non-streaming WebSocket call still gets the decoder that its messages
  // need.
  static const ChunkCallback none;
  const ChunkCallback* sink = websocket() && !on_chunk ? &none : on_chunk;
  Exchange exchange(call, sink);
  HttpRequest request = make_request(call);
  // Capturing the stack Exchange by reference holds only because perform() and websocket() return
  // before this frame ends.
  request.usable = [&exchange](const HttpResponse& answer) { return exchange.usable(answer); };
  std::exception_ptr error;
  HttpResponse response;
  try {
    if (websocket()) {
      const WebSocketLimits limits{config_->ws_max_handshake_bytes, config_->ws_max_frame_payload_bytes,
                                   config_->ws_max_message_payload_bytes};
      response = native_->websocket(request, limits, [&](std::string_view m) { return exchange.on_message(m); });
    } else if (config_->transport == EndpointConfig::Transport::kNative) {
      response = native_->perform(request, exchange.body_sink());
    } else {
      response = client_->perform(request, exchange.body_sink());
    }
  } catch (...) {
    // Transport failures are kept and passed to finish(), so cancellation, status and decoding
    // errors are turned into the caller's errors in one place.
    error = std::current_exception();
  }
  return websocket() ? exchange.finish_websocket(error, response) : exchange.finish(error, response);
}

// Moves the headers and body out of the Call, so each prepared Call yields exactly one request.
HttpRequest ChatEndpoint::make_request(Call& call) const {
  HttpRequest request;
  request.url = call.url;
  request.headers = std::move(call.headers);
  request.body = std::move(call.body);
  request.timeout_seconds = call.timeout_seconds;
  request.allow_insecure_loopback = config_->allow_insecure_loopback;
  request.max_response_bytes = config_->max_response_bytes;
  cancel_with(request, call.params->cancel_token);
  return request;
}

// One asynchronous call: what it sends, how its answer is decoded, and whom it answers. Shared
// by the awaiting frame and the transport's callbacks, so neither outlives what it uses.
struct ChatEndpoint::AsyncCall {
  AsyncCall(std::shared_ptr<const EndpointConfig> config, const CompletionParams& params, ChunkCallback chunk,
            bool stream)
      : params(params), call(this->params, std::move(config), stream), on_chunk(std::move(chunk)) {}
  // Declared before `call`, so it is built first and the Call's pointer refers to an initialised
  // copy.
  CompletionParams params;  // copied: the caller's need not outlive the call
  Call call;
  ChunkCallback on_chunk;
  std::optional<Exchange> exchange;
};

namespace {

// Starts the call on its transport's event loop and completes on the awaiting coroutine's
// executor. The initiation holds only raw pointers: with GCC 12, asio's use_awaitable initiation
// is destroyed twice, which an owning member (a shared_ptr's count) does not survive. The state
// is owned by the awaiting frame, and shared from there with the transport's callbacks.
template <typename Call>
struct StartOnLoop {
  std::shared_ptr<Call>* call;
  std::function<void(std::shared_ptr<Call>, HttpClient::Completion)>* send;
  std::function<ChatCompletion(Call&, const std::exception_ptr&, const HttpResponse&)>* finish;

  template <typename Handler>
  void operator()(Handler handler) {
    // The work guard keeps the awaiting coroutine's executor from running out of work until the
    // handler has been handed back to it.
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    // One owner for the handler, whichever way the transport ends: it is called at most once.
    auto pending = std::make_shared<std::optional<std::pair<Handler, decltype(guard)>>>(
        std::in_place, std::move(handler), std::move(guard));
    (*send)(*call, [state = *call, pending, finish = *finish](std::exception_ptr error, HttpResponse response) mutable {
      ChatCompletion result;
      std::exception_ptr failure;
      try {
        result = finish(*state, error, response);
      } catch (...) {
        failure = std::current_exception();
      }
      // Drops this lambda's reference to the transport's error, so any remaining reference travels
      // only inside `failure`.
      error = nullptr;
      // Moving the handler out and resetting `pending` leaves nothing to call a second time.
      auto [handler, guard] = std::move(**pending);
      pending->reset();
      // The error moves on with the handler: a copy left here could be the last reference to a
      // Python exception, which is better let go of on the awaiting side than on the loop.
      hand_over(std::move(guard), [handler = std::move(handler), failure = std::move(failure),
                                   result = std::move(result)]() mutable { std::move(handler)(failure, std::move(result)); });
    });
  }
};

}  // namespace

asio::awaitable<ChatCompletion> ChatEndpoint::complete_async(const CompletionParams& params,
                                                             ChunkCallback on_chunk, bool stream) {
  auto state = std::make_shared<AsyncCall>(config_, params, std::move(on_chunk), stream);
  return run_async(std::move(state));
}

asio::awaitable<ChatCompletion> ChatEndpoint::run_async(std::shared_ptr<AsyncCall> state) {
  prepare(state->call);
  static const ChunkCallback none;
  // A streamed call delivers chunks to the caller's callback. A WebSocket call that is not
  // streamed uses an empty one, and a plain call gets none, so it is decoded whole.
  const ChunkCallback* sink = state->call.stream ? &state->on_chunk : websocket() ? &none : nullptr;
  state->exchange.emplace(state->call, sink);
  std::function<void(std::shared_ptr<AsyncCall>, HttpClient::Completion)> send =
      [this](std::shared_ptr<AsyncCall> call, HttpClient::Completion done) {
        HttpRequest request = make_request(call->call);
        request.usable = [call](const HttpResponse& answer) { return call->exchange->usable(answer); };
        if (websocket()) {
          const WebSocketLimits limits{config_->ws_max_handshake_bytes, config_->ws_max_frame_payload_bytes,
                                       config_->ws_max_message_payload_bytes};
          native_->websocket_async(std::move(request), limits,
                                   [call](std::string_view m) { return call->exchange->on_message(m); },
                                   std::move(done));
          return;
        }
        HttpClient::BodySink sink;
        if (call->call.stream) {
          // Only streamed calls get a sink, and it holds the AsyncCall while bytes arrive. Without
          // a sink, the transport reads the body whole for usable() and finish().
          sink = [call, feed = call->exchange->body_sink()](std::string_view bytes) { feed(bytes); };
        }
        if (config_->transport == EndpointConfig::Transport::kNative) {
          native_->perform_async(std::move(request), std::move(sink), std::move(done));
        } else {
          client_->perform_async(std::move(request), std::move(sink), std::move(done));
        }
      };
  // Captured by value, so finish needs nothing from the endpoint.
  const bool ws = websocket();
  std::function<ChatCompletion(AsyncCall&, const std::exception_ptr&, const HttpResponse&)> finish =
      [ws](AsyncCall& call, const std::exception_ptr& error, const HttpResponse& response) {
        return ws ? call.exchange->finish_websocket(error, response) : call.exchange->finish(error, response);
      };
  // `send` and `finish` are locals of this frame. StartOnLoop dereferences them during initiation,
  // and the completion keeps its own copy of `finish`.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, ChatCompletion)>(
      StartOnLoop<AsyncCall>{&state, &send, &finish}, asio::use_awaitable);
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
  // The provider's stream limits map onto the endpoint's line and response limits. make_request
  // applies max_response_bytes to whole answers as well.
  out.max_line_bytes = config.max_stream_line_bytes;
  out.max_response_bytes = config.max_stream_response_bytes;
  out.max_concurrent_requests = config.max_concurrent_requests;
}

}  // namespace

// OpenAI uses the built-in "openai" schema with only its base URL replaced, and always sends over
// libcurl.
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
  // Each override applies only when non-empty, so an empty one keeps the schema file's value.
  if (!config.base_url_override.empty()) out.schema.base_url = config.base_url_override;
  if (!config.auth_header_override.empty()) out.schema.auth_header = config.auth_header_override;
  if (!config.auth_prefix_override.empty()) out.schema.auth_prefix = config.auth_prefix_override;
  if (out.schema.base_url.empty()) {
    throw std::invalid_argument("schema '" + config.schema_path +
                                "' names no base_url; give one in the schema or pass base_url_override");
  }
  // A line break in an override would split the authorization header line, so it is refused here.
  for (const std::string* text : {&config.auth_header_override, &config.auth_prefix_override}) {
    if (text->find_first_of("\r\n") != std::string::npos) {
      throw std::invalid_argument("auth_header_override and auth_prefix_override must not contain line breaks");
    }
  }
  copy_shared_settings(config, out);
  // use_websocket wins over prefer_libcurl, and with neither set the native HTTP client is used.
  out.transport = config.use_websocket    ? EndpointConfig::Transport::kWebSocket
                  : config.prefer_libcurl ? EndpointConfig::Transport::kCurl
                                          : EndpointConfig::Transport::kNative;
  out.ws_max_handshake_bytes = config.ws_max_handshake_bytes;
  out.ws_max_frame_payload_bytes = config.ws_max_frame_payload_bytes;
  out.ws_max_message_payload_bytes = config.ws_max_message_payload_bytes;
  return out;
}

}  // namespace vantorel::llm

