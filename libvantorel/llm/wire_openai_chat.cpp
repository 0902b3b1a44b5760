// The chat-completions wire format (/v1/chat/completions), spoken by most hosted and local
// model servers.

#include <map>

#include "wire_common.hpp"

namespace vantorel::llm::detail {

namespace {

// A message with images uses the part array, text first. A message with only tool calls sends null
// content, and any other message sends its content as a plain string, even when empty.
json message_json(const ChatMessage& m) {
  json out = json::object();
  out["role"] = m.role;
  if (!m.image_urls.empty()) {
    json parts = json::array();
    if (!m.content.empty()) parts.push_back({{"type", "text"}, {"text", m.content}});
    for (const auto& url : m.image_urls) {
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
    }
    out["content"] = std::move(parts);
  } else if (m.content.empty() && !m.tool_calls.empty()) {
    out["content"] = nullptr;
  } else {
    out["content"] = m.content;
  }
  // Arguments go out as the stored text, unparsed.
  if (!m.tool_calls.empty()) {
    json calls = json::array();
    for (const auto& call : m.tool_calls) {
      calls.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    }
    out["tool_calls"] = std::move(calls);
  }
  // The format matches a tool result to its call by id alone: a tool message has no name.
  if (m.role == "tool") out["tool_call_id"] = m.tool_call_id;
  return out;
}

void read_usage(const json& usage, ChatCompletion::Usage& out) {
  if (!usage.is_object()) return;
  out.prompt_tokens = count_member(usage, "prompt_tokens");
  out.completion_tokens = count_member(usage, "completion_tokens");
  out.total_tokens = count_member(usage, "total_tokens");
  // Without total_tokens, the total is the sum, e.g. 100 prompt and 20 completion tokens give 120.
  if (out.total_tokens == 0) out.total_tokens = out.prompt_tokens + out.completion_tokens;
}

// Rebuilds one message from chat-completion deltas, reading only the first choice. Text and
// reasoning are appended and tool-call fragments are joined per index, while the latest role,
// finish reason and usage are kept.
class OpenAIChatDecoder final : public StreamDecoder {
 public:
  bool on_event(std::string_view, std::string_view data, const ChunkCallback& on_chunk) override {
    // The sentinel is not JSON, so it is checked before parsing; it is the only event that makes
    // this return true.
    if (data == "[DONE]") {
      done_ = true;
      return true;
    }
    const json event = parse_event_json(data);
    raise_if_error(event);
    require_object(event, "stream chunk");
    // Usage is read before the choices check, so a chunk carrying usage with empty choices still
    // counts.
    if (auto usage = event.find("usage"); usage != event.end()) read_usage(*usage, usage_);
    auto choices = event.find("choices");
    if (choices == event.end() || !choices->is_array() || choices->empty()) return false;
    const json& choice = (*choices)[0];
    if (auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
      if (auto content = delta->find("content"); content != delta->end() && content->is_string()) {
        // get_ref reads the string in place rather than copying it before the empty test.
        const auto& text = content->get_ref<const std::string&>();
        if (!text.empty()) {
          content_ += text;
          if (on_chunk) on_chunk(text);
        }
      }
      if (auto r = delta->find("reasoning_content"); r != delta->end() && r->is_string()) {
        reasoning_ += r->get_ref<const std::string&>();
      }
      if (auto role = delta->find("role"); role != delta->end() && role->is_string()) {
        role_ = role->get<std::string>();
      }
      if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
        for (const auto& call : *calls) add_tool_delta(call);
      }
    }
    // A null finish_reason in a middle chunk is skipped, so the earlier value survives.
    if (auto reason = choice.find("finish_reason"); reason != choice.end() && reason->is_string()) {
      finish_reason_ = reason->get<std::string>();
    }
    return false;
  }

  ChatCompletion finish() override {
    // Either [DONE] or a finish reason shows the stream reached its end; with neither, the partial
    // answer is refused.
    if (!done_ && finish_reason_.empty()) {
      throw ResponseError("stream ended before the response was complete (no finish_reason, no [DONE])");
    }
    ChatCompletion out;
    out.message.role = role_;
    out.message.content = std::move(content_);
    out.message.reasoning_content = std::move(reasoning_);
    // calls_ is ordered by index, so calls come out in index order however their fragments
    // interleaved.
    for (auto& [index, call] : calls_) out.message.tool_calls.push_back(std::move(call));
    // A stream ended only by [DONE] has an empty reason, which becomes "unknown".
    out.stop_reason = normalise_stop(finish_reason_);
    out.usage = usage_;
    return out;
  }

 private:
  // Each field of a fragment is appended to the call at its index, so pieces join up, e.g.
  // arguments "{\"a\"" then ":1}" give "{\"a\":1}". A fragment without an integer index is taken
  // as index 0.
  void add_tool_delta(const json& delta) {
    if (!delta.is_object()) return;
    int index = 0;
    if (auto it = delta.find("index"); it != delta.end() && it->is_number_integer()) {
      index = it->get<int>();
    }
    ToolCall& call = calls_[index];
    if (auto id = delta.find("id"); id != delta.end() && id->is_string()) call.id += id->get<std::string>();
    if (auto fn = delta.find("function"); fn != delta.end() && fn->is_object()) {
      call.name += text_member(*fn, "name");
      call.arguments += text_member(*fn, "arguments");
    }
  }

  std::string role_ = "assistant";
  std::string content_;
  std::string reasoning_;
  std::map<int, ToolCall> calls_;  // streamed by index, possibly interleaved
  std::string finish_reason_;
  ChatCompletion::Usage usage_;
  bool done_ = false;
};

}  // namespace

json build_openai_chat(const CompletionParams& params, const RequestOptions& options) {
  json body = json::object();
  body["model"] = options.model;
  json messages = json::array();
  for (const auto& m : params.messages) messages.push_back(message_json(m));
  body["messages"] = std::move(messages);
  if (!params.tools.empty()) {
    json tools = json::array();
    for (const auto& tool : params.tools) {
      json fn = {{"name", tool.name}, {"description", tool.description}};
      // A tool without a schema gets an empty object schema, because parameters is always sent in
      // this format.
      fn["parameters"] = tool.parameters.is_null() ? json{{"type", "object"}, {"properties", json::object()}}
                                                   : tool.parameters;
      tools.push_back({{"type", "function"}, {"function", std::move(fn)}});
    }
    body["tools"] = std::move(tools);
  }
  if (params.temperature.chosen()) body["temperature"] = temperature_value(params.temperature);
  if (params.max_tokens >= 0) body["max_tokens"] = params.max_tokens;
  if (options.stream) {
    body["stream"] = true;
    // include_usage asks for usage in the stream; on_event reads it from whichever chunk carries
    // it.
    body["stream_options"] = {{"include_usage", true}};
  }
  finish_body(body, params, options);
  return body;
}

ChatCompletion parse_openai_chat(const json& body) {
  raise_if_error(body);
  require_object(body, "response");
  auto choices = body.find("choices");
  if (choices == body.end() || !choices->is_array() || choices->empty()) {
    throw ResponseError("response has no choices");
  }
  const json& choice = require_object((*choices)[0], "choices[0]");
  auto message = choice.find("message");
  if (message == choice.end()) throw ResponseError("choices[0] has no message");
  require_object(*message, "choices[0].message");
  ChatCompletion out;
  out.message.role = text_member(*message, "role");
  // A missing or empty role defaults to assistant.
  if (out.message.role.empty()) out.message.role = "assistant";
  // Null content, as in a calls-only answer, reads as "".
  out.message.content = text_member(*message, "content");
  out.message.reasoning_content = text_member(*message, "reasoning_content");
  if (auto calls = message->find("tool_calls"); calls != message->end() && calls->is_array()) {
    for (const auto& call : *calls) {
      ToolCall tc;
      // A malformed call still adds an empty ToolCall, because text_member returns "" for
      // non-objects.
      tc.id = text_member(call, "id");
      if (call.is_object()) {
        if (auto fn = call.find("function"); fn != call.end()) {
          tc.name = text_member(*fn, "name");
          tc.arguments = text_member(*fn, "arguments");
        }
      }
      out.message.tool_calls.push_back(std::move(tc));
    }
  }
  out.stop_reason = normalise_stop(text_member(choice, "finish_reason"));
  if (auto usage = body.find("usage"); usage != body.end()) read_usage(*usage, out.usage);
  return out;
}

std::unique_ptr<StreamDecoder> openai_chat_decoder() { return std::make_unique<OpenAIChatDecoder>(); }

}  // namespace vantorel::llm::detail
