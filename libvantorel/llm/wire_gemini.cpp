// The generateContent wire format: "contents" of role user or model, each a list of parts;
// tools as function declarations; a streamed answer is a series of partial responses.

#include "wire_common.hpp"

namespace vantorel::llm::detail {

namespace {

// Base64 data URLs are sent inline with their MIME type, and any other URL goes as a file
// reference by URI.
json image_part(const std::string& url) {
  DataUrl data;
  if (split_data_url(url, data)) {
    return {{"inlineData", {{"mimeType", data.mime_type}, {"data", data.data}}}};
  }
  return {{"fileData", {{"fileUri", url}}}};
}

// The format wants an object as a function's response.
json function_response(const std::string& content) {
  json value = try_parse_json(content);
  if (value.is_object()) return value;
  // Text that is not JSON is wrapped as a string, e.g. "done" becomes {"result":"done"}. Valid
  // non-object JSON such as [1,2] is wrapped as the parsed value.
  if (value.is_discarded()) return {{"result", content}};
  return {{"result", std::move(value)}};
}

void read_usage(const json& body, ChatCompletion::Usage& out) {
  auto usage = body.find("usageMetadata");
  if (usage == body.end() || !usage->is_object()) return;
  out.prompt_tokens = count_member(*usage, "promptTokenCount");
  out.completion_tokens = count_member(*usage, "candidatesTokenCount");
  out.total_tokens = count_member(*usage, "totalTokenCount");
  // When totalTokenCount is missing or zero, the total is the sum of the other two, e.g. 12 prompt
  // and 30 candidate tokens give 42.
  if (out.total_tokens == 0) out.total_tokens = out.prompt_tokens + out.completion_tokens;
}

// Reads the first candidate of one (whole or partial) response into `out`; returns its text.
std::string read_candidate(const json& body, ChatMessage& out, std::string& finish_reason) {
  std::string text;
  auto candidates = body.find("candidates");
  // A response without candidates yields no text and leaves `out` untouched. Only parse_gemini
  // treats that as an error.
  if (candidates == body.end() || !candidates->is_array() || candidates->empty()) return text;
  const json& candidate = (*candidates)[0];
  if (!candidate.is_object()) throw ResponseError("candidates[0] is not a JSON object");
  std::string reason = text_member(candidate, "finishReason");
  // An absent finishReason keeps the previous value, so across a stream the last reported reason
  // wins.
  if (!reason.empty()) finish_reason = reason;
  auto content = candidate.find("content");
  if (content == candidate.end() || !content->is_object()) return text;
  auto parts = content->find("parts");
  if (parts == content->end() || !parts->is_array()) return text;
  for (const auto& part : *parts) {
    if (!part.is_object()) continue;
    if (auto call = part.find("functionCall"); call != part.end() && call->is_object()) {
      ToolCall tc;
      tc.id = text_member(*call, "id");
      // A call without an id gets a positional one counted over the calls already in `out`, e.g.
      // the third becomes "call_2". The decoder keeps one message, so in a stream this count
      // includes calls from earlier chunks.
      if (tc.id.empty()) tc.id = "call_" + std::to_string(out.tool_calls.size());
      tc.name = text_member(*call, "name");
      auto args = call->find("args");
      // Arguments are kept as JSON text, and a missing args member is recorded as "{}".
      tc.arguments = args != call->end() ? args->dump() : "{}";
      // The signature is stored so build_gemini can send it back with this call on the next turn.
      tc.signature = text_member(part, "thoughtSignature");
      out.tool_calls.push_back(std::move(tc));
    } else if (auto th = part.find("thought"); th != part.end() && th->is_boolean() && th->get<bool>()) {
      out.reasoning_content += text_member(part, "text");
    } else {
      text += text_member(part, "text");
    }
  }
  return text;
}

// Accumulates a streamed answer: each event is one partial response whose text, calls and
// reasoning are appended to message_. finish_reason_ and usage_ keep the latest values reported.
class GeminiDecoder final : public StreamDecoder {
 public:
  bool on_event(std::string_view, std::string_view data, const ChunkCallback& on_chunk) override {
    const json event = parse_event_json(data);
    // Errors are checked before the object test, so a service error event surfaces with its own
    // message.
    raise_if_error(event);
    require_object(event, "stream chunk");
    std::string text = read_candidate(event, message_, finish_reason_);
    if (!text.empty()) {
      message_.content += text;
      // Only answer text reaches the callback; reasoning and tool calls appear only in the result
      // of finish().
      if (on_chunk) on_chunk(text);
    }
    // A chunk without usageMetadata leaves the earlier counts in place.
    read_usage(event, usage_);
    return false;  // the stream ends when the server closes it
  }

  ChatCompletion finish() override {
    // on_event never ends the stream itself, so a missing finishReason is the only sign that the
    // stream was cut short.
    if (finish_reason_.empty()) {
      throw ResponseError("stream ended before the response was complete (no finishReason)");
    }
    ChatCompletion out;
    out.message = std::move(message_);
    out.message.role = "assistant";
    // Any collected tool call makes the stop reason tool_calls, whatever finishReason says.
    out.stop_reason = out.message.tool_calls.empty() ? normalise_stop(finish_reason_) : "tool_calls";
    out.usage = usage_;
    return out;
  }

 private:
  ChatMessage message_;
  std::string finish_reason_;
  ChatCompletion::Usage usage_;
};

}  // namespace

json build_gemini(const CompletionParams& params, const RequestOptions& options) {
  json body = json::object();
  std::string system;
  json contents = json::array();
  // Consecutive parts of one role merge into a single content entry. An assistant turn with text
  // and two calls becomes one model entry with three parts, and tool results from adjacent
  // messages share one user entry.
  auto append_part = [&contents](const std::string& role, json part) {
    if (!contents.empty() && contents.back()["role"] == role) {
      contents.back()["parts"].push_back(std::move(part));
    } else {
      contents.push_back({{"role", role}, {"parts", json::array({std::move(part)})}});
    }
  };
  for (const auto& m : params.messages) {
    // System messages are joined by blank lines into systemInstruction rather than placed in
    // contents.
    if (m.role == "system") {
      if (!system.empty()) system += "\n\n";
      system += m.content;
    } else if (m.role == "tool") {
      json response = {{"name", m.tool_name}, {"response", function_response(m.content)}};
      if (!m.tool_call_id.empty()) response["id"] = m.tool_call_id;
      // Tool results are sent under the user role and named by function; the id is added only when
      // the message has one.
      append_part("user", {{"functionResponse", std::move(response)}});
    } else {
      // Any role other than system, tool and assistant is sent as user.
      const std::string role = m.role == "assistant" ? "model" : "user";
      if (!m.content.empty()) append_part(role, {{"text", m.content}});
      for (const auto& url : m.image_urls) append_part(role, image_part(url));
      for (const auto& call : m.tool_calls) {
        json function_call = {{"name", call.name}, {"args", arguments_object(call.arguments)}};
        if (!call.id.empty()) function_call["id"] = call.id;
        json part = {{"functionCall", std::move(function_call)}};
        // The model's reasoning state for this call; the service refuses a turn that lacks it.
        if (!call.signature.empty()) part["thoughtSignature"] = call.signature;
        append_part(role, std::move(part));
      }
      // A message with nothing to send still gets an empty text part, so its turn stays in
      // contents.
      if (m.content.empty() && m.image_urls.empty() && m.tool_calls.empty()) {
        append_part(role, {{"text", ""}});
      }
    }
  }
  if (!system.empty()) body["systemInstruction"] = {{"parts", json::array({{{"text", system}}})}};
  body["contents"] = std::move(contents);
  if (!params.tools.empty()) {
    json declarations = json::array();
    for (const auto& tool : params.tools) {
      json decl = {{"name", tool.name}, {"description", tool.description}};
      if (!tool.parameters.is_null()) decl["parameters"] = tool.parameters;
      declarations.push_back(std::move(decl));
    }
    body["tools"] = json::array({{{"functionDeclarations", std::move(declarations)}}});
  }
  json config = json::object();
  if (params.temperature.chosen()) config["temperature"] = temperature_value(params.temperature);
  // A negative max_tokens means not set, and generationConfig is added only when a setting was
  // chosen.
  if (params.max_tokens >= 0) config["maxOutputTokens"] = params.max_tokens;
  if (!config.empty()) body["generationConfig"] = std::move(config);
  finish_body(body, params, options);
  return body;
}

ChatCompletion parse_gemini(const json& body) {
  raise_if_error(body);
  require_object(body, "response");
  auto candidates = body.find("candidates");
  // Unlike a stream chunk, a whole response with no candidates is an error.
  if (candidates == body.end() || !candidates->is_array() || candidates->empty()) {
    throw ResponseError("response has no candidates");
  }
  ChatCompletion out;
  std::string reason;
  // read_candidate fills tool calls and reasoning into out.message directly and returns the text
  // for the content.
  out.message.content = read_candidate(body, out.message, reason);
  out.message.role = "assistant";
  out.stop_reason = out.message.tool_calls.empty() ? normalise_stop(reason) : "tool_calls";
  read_usage(body, out.usage);
  return out;
}

std::unique_ptr<StreamDecoder> gemini_decoder() { return std::make_unique<GeminiDecoder>(); }

}  // namespace vantorel::llm::detail
