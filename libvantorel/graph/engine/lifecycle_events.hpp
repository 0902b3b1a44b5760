#pragma once
// The JSON data of the lifecycle events that runs raise for the host's hooks. Built outside
// coroutine bodies (GCC 12 miscompiles braced JSON literals inside them). Internal.

#include <exception>
#include <string>

#include "vantorel/checkpoint/checkpoint.hpp"
#include "vantorel/graph/run_types.hpp"
#include "vantorel/model/llm_types.hpp"

namespace vantorel::graph::detail {

json admitted_input(const std::string& thread_id, const json& input);
json admitted_resume(const std::string& thread_id, const json& resume_value);
json published_checkpoint(const Checkpoint& checkpoint);
json terminal_result(const std::string& thread_id, const RunResult& result);
json run_failure(const std::string& thread_id, const std::exception_ptr& error);
json tool_call_event(const std::string& thread_id, const std::string& node, const ToolCall& call,
                     const json& arguments);
json tool_result_event(json before, const std::string& output);
json provider_request_event(const std::string& node, const CompletionParams& params);
json provider_response_event(const std::string& node, const ChatCompletion& reply);

}  // namespace vantorel::graph::detail
