// The Responses wire format (/v1/responses): a list of input items (messages, function calls
// and their outputs) in, a list of output items out; streamed as typed events.

#include <map>

#include "wire_common.hpp"

namespace vantorel::llm::detail {

namespace {

void read_usage(const json& usage, ChatCompletion::Usage& out) {
  if (!usage.is_object()) return;
  out.prompt_tokens = count_member(usage, "input_tokens");
  out.completion_tokens = count_member(usage, "output_tokens");
  out.total_tokens = count_member(usage, "total_tokens");
  if (out.total_tokens == 0) out.total_tokens = out.prompt_tokens + out.completion_tokens;
}

// An incomplete status takes its reason from incomplete_details, e.g. "max_output_tokens" becomes
// "length", or "incomplete" when none is given. Otherwise tool calls win over status, and
// "completed" becomes "stop".
std::string stop_reason_of(const json& response, bool has_tool_calls) {
  const std::string status = text_member(response, "status");
  if (status == "incomplete") {
    auto details = response.find("incomplete_details");
    std::string reason = details != response.end() ? text_member(*details, "reason") : "";
    return normalise_stop(reason.empty() ? "incomplete" : reason);
  }
  if (has_tool_calls) return "tool_calls";
  return normalise_stop(status);
}

class ResponsesDecoder final : public StreamDecoder {
 public:
  bool on_event(std::string_view event_name, std::string_view data, const ChunkCallback& on_chunk) override {
    const json event = parse_event_json(data);
    require_object(event, "stream event");
    std::string type = text_member(event, "type");
    // Without a type member, the event name from the stream decides.
    if (type.empty()) type = std::string(event_name);
    if (type == "error" || type == "response.failed") {
      // A failed response carries its error inside response. raise_if_error throws that message if
      // one is present; otherwise the whole event becomes the message.
      const json& inner = event.contains("response") ? event["response"] : event;
      raise_if_error(inner);
      throw ResponseError("service reported an error: " + event.dump());
    }
    if (type == "response.output_text.delta") {
      std::string text = text_member(event, "delta");
      if (!text.empty()) {
        streamed_ += text;
        if (on_chunk) on_chunk(text);
      }
    } else if (type == "response.completed" || type == "response.incomplete") {
      auto response = event.find("response");
      if (response == event.end()) throw ResponseError(type + " event carries no response");
      completion_ = parse_openai_responses(*response);
      // If the final response holds no message text, the streamed deltas stand in for it.
      if (completion_.message.content.empty()) completion_.message.content = streamed_;
      done_ = true;
      // Returning true marks the end of the stream; later events are not expected.
      return true;
    }
    return false;
  }

  ChatCompletion finish() override {
    // Without a final response event there is nothing complete to return.
    if (!done_) throw ResponseError("stream ended before the response was complete (no response.completed)");
    return std::move(completion_);
  }

 private:
  std::string streamed_;
  ChatCompletion completion_;
  bool done_ = false;
};

}  // namespace

json build_openai_responses(const CompletionParams& params, const RequestOptions& options) {
  json body = json::object();
  body["model"] = options.model;
  std::string instructions;
  json input = json::array();
  for (const auto& m : params.messages) {
    if (m.role == "system") {
      if (!instructions.empty()) instructions += "\n\n";
      // System messages are joined by blank lines into instructions.
      instructions += m.content;
    } else if (m.role == "tool") {
      // A tool result is linked to its call only by call_id.
      input.push_back({{"type", "function_call_output"}, {"call_id", m.tool_call_id}, {"output", m.content}});
    } else {
      const bool assistant = m.role == "assistant";
      if (assistant) {
        // An earlier answer goes back as an input message with plain text: the output-item shape
        // would need the id and status the service gave it, which the conversation does not keep.
        if (!m.content.empty() || m.tool_calls.empty()) {
          input.push_back({{"type", "message"}, {"role", "assistant"}, {"content", m.content}});
        }
      } else {
        json content = json::array();
        // A user turn with images but no text omits the text part; a turn with neither keeps an
        // empty text part.
        if (!m.content.empty() || m.image_urls.empty()) {
          content.push_back({{"type", "input_text"}, {"text", m.content}});
        }
        for (const auto& url : m.image_urls) {
          content.push_back({{"type", "input_image"}, {"image_url", url}, {"detail", "auto"}});
        }
        input.push_back({{"type", "message"}, {"role", "user"}, {"content", std::move(content)}});
      }
      // Each tool call follows its message as a separate function_call item, with arguments as the
      // stored text.
      for (const auto& call : m.tool_calls) {
        input.push_back({{"type", "function_call"},
                         {"call_id", call.id},
                         {"name", call.name},
                         {"arguments", call.arguments}});
      }
    }
  }
  if (!instructions.empty()) body["instructions"] = instructions;
  body["input"] = std::move(input);
  if (!params.tools.empty()) {
    json tools = json::array();
    for (const auto& tool : params.tools) {
      // Strict mode would reject any schema that does not list every property as required.
      tools.push_back({{"type", "function"},
                       {"name", tool.name},
                       {"description", tool.description},
                       {"parameters", tool.parameters.is_null()
                                          ? json{{"type", "object"}, {"properties", json::object()}}
                                          : tool.parameters},
                       {"strict", false}});
    }
    body["tools"] = std::move(tools);
  }
  if (params.temperature.chosen()) body["temperature"] = temperature_value(params.temperature);
  // A negative max_tokens means not set.
  if (params.max_tokens >= 0) body["max_output_tokens"] = params.max_tokens;
  if (options.stream) body["stream"] = true;
  finish_body(body, params, options);
  return body;
}

ChatCompletion parse_openai_responses(const json& body) {
  raise_if_error(body);
  require_object(body, "response");
  auto output = body.find("output");
  // Unlike chat completions, a missing output array is an error, while an empty one gives an empty
  // answer.
  if (output == body.end() || !output->is_array()) throw ResponseError("response has no output array");
  ChatCompletion out;
  out.message.role = "assistant";
  for (const auto& item : *output) {
    const std::string type = text_member(item, "type");
    if (type == "message") {
      auto content = item.find("content");
      if (content == item.end() || !content->is_array()) continue;
      for (const auto& part : *content) {
        // Only output_text parts count; any other part type is skipped.
        if (text_member(part, "type") == "output_text") out.message.content += text_member(part, "text");
      }
    } else if (type == "function_call") {
      ToolCall call;
      // call_id is kept as the id, so build_openai_responses sends the same value back on the next
      // turn.
      call.id = text_member(item, "call_id");
      call.name = text_member(item, "name");
      call.arguments = text_member(item, "arguments");
      out.message.tool_calls.push_back(std::move(call));
    } else if (type == "reasoning") {
      if (auto summary = item.find("summary"); summary != item.end() && summary->is_array()) {
        // Reasoning summaries are concatenated without separators.
        for (const auto& part : *summary) out.message.reasoning_content += text_member(part, "text");
      }
    }
  }
  out.stop_reason = stop_reason_of(body, !out.message.tool_calls.empty());
  if (auto usage = body.find("usage"); usage != body.end()) read_usage(*usage, out.usage);
  return out;
}

std::unique_ptr<StreamDecoder> openai_responses_decoder() { return std::make_unique<ResponsesDecoder>(); }

}  // namespace vantorel::llm::detail
