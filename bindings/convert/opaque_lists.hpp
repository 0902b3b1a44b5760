#pragma once
// The engine vectors that cross to Python as the module's own list types instead of being
// converted to Python lists. Every binding file sees this header first (it is part of the
// module's precompiled header), so no file can convert these vectors the other way.

#include <pybind11/pybind11.h>

#include <vector>

#include "vantorel/model/llm_types.hpp"

namespace vantorel::graph {
struct ChannelWrite;
struct Send;
}  // namespace vantorel::graph

PYBIND11_MAKE_OPAQUE(std::vector<vantorel::ChatMessage>)
PYBIND11_MAKE_OPAQUE(std::vector<vantorel::ChatTool>)
PYBIND11_MAKE_OPAQUE(std::vector<vantorel::ToolCall>)
PYBIND11_MAKE_OPAQUE(std::vector<vantorel::graph::ChannelWrite>)
PYBIND11_MAKE_OPAQUE(std::vector<vantorel::graph::Send>)
