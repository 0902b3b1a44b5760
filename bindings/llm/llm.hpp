#pragma once
// Registration functions of the llm area, called by init_llm in this order.

#include <pybind11/pybind11.h>

#include <limits>
#include <vector>

#include "convert/opaque_lists.hpp"
#include "llm/list_type.hpp"
#include "vantorel/model/llm_types.hpp"

namespace vantorel::pybind {

namespace py = ::pybind11;

// A message's tool calls live in a vector of their own: overwriting the message in place must
// retire that vector's watched storage first.
template <>
struct NestedStorage<vantorel::ChatMessage> {
  static void retire(vantorel::ChatMessage& message) { retire_storage(message.tool_calls); }
};

// A `temperature` keyword whose signature shows `shown` but whose default is NaN: a call that
// leaves it out keeps the temperature unchosen, so the service's own default applies.
inline py::arg_v unchosen_temperature(const char* shown) {
  return py::arg_v("temperature", std::numeric_limits<double>::quiet_NaN(), shown);
}

void register_llm_values(py::module_& m);
void register_provider(py::module_& m);
void register_callback_thread_provider(py::module_& m);
void register_tool(py::module_& m);

}  // namespace vantorel::pybind
