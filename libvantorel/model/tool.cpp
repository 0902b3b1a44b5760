/*
 * Defines the destructors out of line; Tool's default async execution just returns execute's
 * result.
 */
#include "vantorel/model/tool.hpp"

namespace vantorel {

Tool::~Tool() = default;

asio::awaitable<std::string> Tool::execute_async(const json& args) { co_return execute(args); }

ContextualAsyncTool::~ContextualAsyncTool() = default;

}  // namespace vantorel
