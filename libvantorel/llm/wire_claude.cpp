// The Messages wire format (/v1/messages): system text apart, content as typed blocks, tool
// results sent back as user turns.

#include <map>

#include "wire_common.hpp"

namespace vantorel::llm::detail {

namespace {

// Sent when the params' max_tokens is negative.
constexpr std::int32_t kDefaultMaxTokens = 4096;  // the format requires max_tokens

json image_block(const std::string& url) {
  DataUrl data;
  // A data: URL goes inline as base64 with its media type; any other string is sent as a URL
  // source.
  if (split_data_url(url, data)) {
    return {{"type", "image"},
            {"source", {{"type", "base64"}, {"media_type", data.mime_type}, {"data", data.data}}}};
  }
  return {{"type", "image"}, {"source", {{"type", "url"}, {"url", url}}}};
}

void read_usage(const json& usage, ChatCompletion::Usage& out) {
  if (!usage.is_object()) return;
  if (usage.contains("input_tokens")) out.prompt_tokens = count_member(usage, "input_tokens");
  if (usage.contains("output_tokens")) out.completion_tokens = count_member(usage, "output_tokens");
  // The total is recomputed on each call. message_start's input count and message_delta's output
  // count, which arrive in separate events, therefore add up in one Usage; an absent member keeps
  // its earlier value.
  out.total_tokens = out.prompt_tokens + out.completion_tokens;
}

// Accumulates a streamed response event by event. Text deltas go to content_ and to the caller's
// callback, tool calls build up by block index, and thinking deltas go to reasoning_. message_stop
// marks completion, after which finish() assembles the result.
class ClaudeDecoder final : public StreamDecoder {
 public:
  bool on_event(std::string_view, std::string_view data, const ChunkCallback& on_chunk) override {
    const json event = parse_event_json(data);
    raise_if_error(event);
    require_object(event, "stream event");
    const std::string type = text_member(event, "type");
    if (type == "message_start") {
      if (auto msg = event.find("message"); msg != event.end() && msg->is_object()) {
        if (auto usage = msg->find("usage"); usage != msg->end()) read_usage(*usage, usage_);
      }
    } else if (type == "content_block_start") {
      const int index = count_member(event, "index");
      auto block = event.find("content_block");
      if (block != event.end() && text_member(*block, "type") == "tool_use") {
        // Keyed by block index, so later deltas with the same index extend this call, and the map
        // yields calls in index order.
        ToolCall& call = calls_[index];
        call.id = text_member(*block, "id");
        call.name = text_member(*block, "name");
      }
    } else if (type == "content_block_delta") {
      const int index = count_member(event, "index");
      auto delta = event.find("delta");
      // A delta without an object is ignored; false means the response is not finished.
      if (delta == event.end() || !delta->is_object()) return false;
      const std::string kind = text_member(*delta, "type");
      if (kind == "text_delta") {
        std::string text = text_member(*delta, "text");
        if (!text.empty()) {
          content_ += text;
          // An empty text delta is neither kept nor passed on, so the callback never gets an empty
          // chunk.
          if (on_chunk) on_chunk(text);
        }
      } else if (kind == "input_json_delta") {
        // Argument JSON arrives in fragments; operator[] makes an entry even when no start event
        // named this index.
        calls_[index].arguments += text_member(*delta, "partial_json");
      } else if (kind == "thinking_delta") {
        reasoning_ += text_member(*delta, "thinking");
      }
    } else if (type == "message_delta") {
      if (auto delta = event.find("delta"); delta != event.end() && delta->is_object()) {
        std::string reason = text_member(*delta, "stop_reason");
        if (!reason.empty()) stop_reason_ = reason;
      }
      if (auto usage = event.find("usage"); usage != event.end()) read_usage(*usage, usage_);
    } else if (type == "message_stop") {
      done_ = true;
      return true;
    }
    return false;
  }

  ChatCompletion finish() override {
    // A stream cut off before message_stop fails instead of returning a partial answer.
    if (!done_) throw ResponseError("stream ended before the response was complete (no message_stop)");
    ChatCompletion out;
    out.message.role = "assistant";
    out.message.content = std::move(content_);
    out.message.reasoning_content = std::move(reasoning_);
    for (auto& [index, call] : calls_) {
      // A call that received no argument fragments gets "{}", so its arguments are always JSON
      // object text.
      if (call.arguments.empty()) call.arguments = "{}";
      out.message.tool_calls.push_back(std::move(call));
    }
    out.stop_reason = normalise_stop(stop_reason_);
    out.usage = usage_;
    return out;
  }

 private:
  std::string content_;
  std::string reasoning_;
  std::map<int, ToolCall> calls_;
  std::string stop_reason_;
  ChatCompletion::Usage usage_;
  bool done_ = false;
};

}  // namespace

json build_claude(const CompletionParams& params, const RequestOptions& options) {
  json body = json::object();
  body["model"] = options.model;
  std::string system;
  json messages = json::array();
  auto append_turn = [&messages](const std::string& role, json block) {
    // Consecutive blocks of one role form one turn, as the format wants turns to alternate.
    if (!messages.empty() && messages.back()["role"] == role) {
      messages.back()["content"].push_back(std::move(block));
    } else {
      messages.push_back({{"role", role}, {"content", json::array({std::move(block)})}});
    }
  };
  for (const auto& m : params.messages) {
    if (m.role == "system") {
      // System messages are joined with blank lines into the top-level system field; they never
      // become turns.
      if (!system.empty()) system += "\n\n";
      system += m.content;
    } else if (m.role == "tool") {
      append_turn("user", {{"type", "tool_result"}, {"tool_use_id", m.tool_call_id}, {"content", m.content}});
    } else {
      // Every role other than assistant, system and tool is sent as user.
      const std::string role = m.role == "assistant" ? "assistant" : "user";
      if (!m.content.empty()) append_turn(role, {{"type", "text"}, {"text", m.content}});
      for (const auto& url : m.image_urls) append_turn(role, image_block(url));
      for (const auto& call : m.tool_calls) {
        append_turn(role, {{"type", "tool_use"},
                           {"id", call.id},
                           {"name", call.name},
                           {"input", arguments_object(call.arguments)}});
      }
      // A message with nothing in it still yields an empty text block, so its turn is kept.
      if (m.content.empty() && m.image_urls.empty() && m.tool_calls.empty()) {
        append_turn(role, {{"type", "text"}, {"text", ""}});
      }
    }
  }
  if (!system.empty()) body["system"] = system;
  body["messages"] = std::move(messages);
  // Example: -1 sends 4096, while 0 is sent as 0.
  body["max_tokens"] = params.max_tokens >= 0 ? params.max_tokens : kDefaultMaxTokens;
  if (params.temperature.chosen()) body["temperature"] = temperature_value(params.temperature);
  if (!params.tools.empty()) {
    json tools = json::array();
    for (const auto& tool : params.tools) {
      tools.push_back({{"name", tool.name},
                       {"description", tool.description},
                       {"input_schema", tool.parameters.is_null()
                                            ? json{{"type", "object"}, {"properties", json::object()}}
                                            : tool.parameters}});
    }
    body["tools"] = std::move(tools);
  }
  if (options.stream) body["stream"] = true;
  finish_body(body, params, options);
  return body;
}

ChatCompletion parse_claude(const json& body) {
  raise_if_error(body);
  require_object(body, "response");
  auto content = body.find("content");
  if (content == body.end() || !content->is_array()) throw ResponseError("response has no content array");
  ChatCompletion out;
  out.message.role = "assistant";
  for (const auto& block : *content) {
    const std::string type = text_member(block, "type");
    if (type == "text") {
      out.message.content += text_member(block, "text");
    } else if (type == "tool_use") {
      ToolCall call;
      call.id = text_member(block, "id");
      call.name = text_member(block, "name");
      auto input = block.find("input");
      // The input object is re-serialised to text; a block without input gets "{}".
      call.arguments = input != block.end() ? input->dump() : "{}";
      out.message.tool_calls.push_back(std::move(call));
    } else if (type == "thinking") {
      out.message.reasoning_content += text_member(block, "thinking");
    }
  }
  // The stop reason and usage are read after the content, and usage is read only when the member
  // is present.
  out.stop_reason = normalise_stop(text_member(body, "stop_reason"));
  if (auto usage = body.find("usage"); usage != body.end()) read_usage(*usage, out.usage);
  return out;
}

std::unique_ptr<StreamDecoder> claude_decoder() { return std::make_unique<ClaudeDecoder>(); }

}  // namespace vantorel::llm::detail
