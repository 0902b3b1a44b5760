/*
 * Registers five list classes on module `m`, one for each of the element types ChatMessage,
 * ChatTool, ToolCall, ChannelWrite and Send. Each class is made by bind_list from its element
 * type, a Python class name and a docstring. The registrations share no state, so their order does
 * not matter.
 */
#include "llm/llm.hpp"
#include "module/module.hpp"
#include "vantorel/graph/types.hpp"

namespace vantorel::pybind {

void init_lists(py::module_& m) {
  bind_list<vantorel::ChatMessage>(
      m, "ChatMessageList",
      "List of ChatMessage. Behaves like a Python list (append / extend / __getitem__ / "
      "__setitem__ / __iter__ / __len__) but writes pass through to the underlying C++ "
      "std::vector<vantorel::ChatMessage>, so lists returned by record properties are "
      "live \xE2\x80\x94 so ``params.messages.append(msg)`` mutates ``params``.");
  // The later docstrings refer to ChatMessageList's docstring for their semantics, so its wording
  // must stay true for all five lists.
  bind_list<vantorel::ChatTool>(m, "ChatToolList",
                                "List of ChatTool. Same live-mutation semantics as ChatMessageList.");
  bind_list<vantorel::ToolCall>(m, "ToolCallList",
                                "List of ToolCall. Same live-mutation semantics as ChatMessageList.");
  bind_list<vantorel::graph::ChannelWrite>(
      m, "ChannelWriteList", "List of ChannelWrite. Same live-mutation semantics as ChatMessageList.");
  bind_list<vantorel::graph::Send>(m, "SendList",
                                   "List of Send. Same live-mutation semantics as ChatMessageList.");
}

}  // namespace vantorel::pybind
