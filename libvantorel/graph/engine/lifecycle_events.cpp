/*
 * Builds the JSON data of lifecycle hook events. Each one is a flat object filled field by field
 * from a thread id, checkpoint, run result, error, tool call or provider request and reply.
 */
#include "lifecycle_events.hpp"

#include "vantorel/core/exception_text.hpp"
#include "vantorel/graph/messages.hpp"

namespace vantorel::graph::detail {

namespace {

}  // namespace

json admitted_input(const std::string& thread_id, const json& input) {
  json data = json::object();
  data["thread_id"] = thread_id;
  data["input"] = input;
  return data;
}

json admitted_resume(const std::string& thread_id, const json& resume_value) {
  json data = json::object();
  data["thread_id"] = thread_id;
  data["resume_value"] = resume_value;
  return data;
}

json published_checkpoint(const Checkpoint& checkpoint) {
  json data = json::object();
  data["thread_id"] = checkpoint.thread_id;
  data["checkpoint_id"] = checkpoint.id;
  // The parent id is copied as it stands, even for a checkpoint whose parent field is empty.
  data["parent_id"] = checkpoint.parent_id;
  data["step"] = checkpoint.step;
  data["next_nodes"] = checkpoint.next_nodes;
  return data;
}

json terminal_result(const std::string& thread_id, const RunResult& result) {
  json data = json::object();
  data["thread_id"] = thread_id;
  data["output"] = result.output;
  data["interrupted"] = result.interrupted;
  data["checkpoint_id"] = result.checkpoint_id;
  return data;
}

json run_failure(const std::string& thread_id, const std::exception_ptr& error) {
  json data = json::object();
  data["thread_id"] = thread_id;
  // The error goes in as text from exception_text(), so the event carries no live exception.
  data["error"] = exception_text(error);
  return data;
}

json tool_call_event(const std::string& thread_id, const std::string& node, const ToolCall& call,
                     const json& arguments) {
  json data = json::object();
  data["thread_id"] = thread_id;
  data["node"] = node;
  data["tool"] = call.name;
  data["tool_call_id"] = call.id;
  data["arguments"] = arguments;
  return data;
}

json tool_result_event(json before, const std::string& output) {
  // Takes the tool_call_event() object by value and adds the output, so a result event repeats
  // every field of its call.
  before["output"] = output;
  return before;
}

json provider_request_event(const std::string& node, const CompletionParams& params) {
  json messages = json::array();
  // Messages are serialized in full, while tools are listed only by name.
  for (const ChatMessage& message : params.messages) messages.push_back(message_to_json(message));
  json tools = json::array();
  for (const ChatTool& tool : params.tools) tools.push_back(tool.name);
  json data = json::object();
  data["node"] = node;
  data["model"] = params.model;
  data["messages"] = std::move(messages);
  data["tools"] = std::move(tools);
  return data;
}

json provider_response_event(const std::string& node, const ChatCompletion& reply) {
  json usage = json::object();
  // The three token counts are copied as the reply reports them, with nothing summed here.
  usage["prompt_tokens"] = reply.usage.prompt_tokens;
  usage["completion_tokens"] = reply.usage.completion_tokens;
  usage["total_tokens"] = reply.usage.total_tokens;
  json data = json::object();
  data["node"] = node;
  data["message"] = message_to_json(reply.message);
  data["stop_reason"] = reply.stop_reason;
  data["usage"] = std::move(usage);
  return data;
}

}  // namespace vantorel::graph::detail
