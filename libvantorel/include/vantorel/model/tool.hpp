#pragma once
// The engine's tool interface: something a model can call by name with JSON arguments.
//
// Thread-safety: the engine may call any operation from any of its threads, and, where the
// tool's execution policy allows, execute the same tool several times at once. Tools are held by
// std::shared_ptr or owned by a compiled graph.

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "vantorel/core/json.hpp"
#include "vantorel/model/llm_types.hpp"

namespace vantorel {

namespace graph {
class CancelToken;
}

class Tool {
 public:
  virtual ~Tool();

  // What the model is shown: name, description and the JSON Schema of the arguments.
  virtual ChatTool get_definition() const = 0;
  // Runs the tool; the result text goes back to the model. Errors are exceptions.
  virtual std::string execute(const json& args) = 0;
  virtual std::string get_name() const = 0;
  // Default: execute(args) on the awaiting thread. The caller keeps `args` alive until the
  // awaitable completes.
  virtual asio::awaitable<std::string> execute_async(const json& args);
};

// What the engine knows about one tool call.
struct ToolExecutionContext {
  std::shared_ptr<graph::CancelToken> cancel_token;  // may be empty
};

// Implemented by tools that want the per-call context (for example to stop when the run is
// cancelled). The engine prefers execute_with_context() for tools that implement it.
class ContextualAsyncTool {
 public:
  virtual ~ContextualAsyncTool();
  virtual asio::awaitable<std::string> execute_with_context(const json& args,
                                                            ToolExecutionContext context) = 0;
};

}  // namespace vantorel
