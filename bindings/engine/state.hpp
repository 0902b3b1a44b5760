#pragma once
// State inspection and update methods of GraphEngine: get_state, get_state_history,
// update_state and fork. Each converts its Python arguments first, then lets go of the GIL while
// the engine works on the store, hearing Ctrl-C meanwhile.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "vantorel/graph/engine.hpp"

namespace vantorel::pybind {

namespace py = ::pybind11;

py::object engine_get_state(const graph::GraphEngine& engine, const std::string& thread_id);
py::list engine_get_state_history(const graph::GraphEngine& engine, const std::string& thread_id,
                                  int limit);
// Takes {channel: value} or a list/tuple of objects exposing .channel and .value (and optionally
// .mode); anything else raises TypeError. Every item is converted before the engine is called.
void engine_update_state(graph::GraphEngine& engine, const std::string& thread_id,
                         py::handle channel_writes, const std::string& as_node);
std::string engine_fork(graph::GraphEngine& engine, const std::string& source_thread_id,
                        const std::string& new_thread_id, const std::string& checkpoint_id);

// Adds the four methods to the GraphEngine class, in their registration order.
template <class EngineClass>
void def_state_methods(EngineClass& engine) {
  engine
      .def("get_state", &engine_get_state, py::arg("thread_id"),
           "Latest serialised state for thread_id, or None if no checkpoint has been written.\n\n"
           "Soft-deprecated in favour of engine.get_state_view(thread_id), a state view that "
           "exposes channels as flat attributes and supports typed subclasses; this module does "
           "not bind get_state_view, so read the channel values here, under "
           "state['channels'][name]['value']. This raw-dict accessor stays as the escape hatch "
           "for callers that need the nested {'channels': {name: {value, version}}} shape "
           "verbatim; it will be removed in a later major version only if the deprecation is "
           "loud enough.")
      .def("get_state_history", &engine_get_state_history, py::arg("thread_id"),
           py::arg("limit") = 100,
           "Checkpoint history for thread_id, newest first. Returns an empty list when no "
           "checkpoint store or matching thread exists.")
      .def("update_state", &engine_update_state, py::arg("thread_id"), py::arg("channel_writes"),
           py::arg("as_node") = "",
           "Apply channel writes to the latest checkpoint for thread_id and save a new "
           "checkpoint; useful for injecting external state from a UI or an interactive shell.\n\n"
           "channel_writes accepts two shapes:\n"
           "  * dict {channel_name: value} - the direct keyed form;\n"
           "  * list[ChannelWrite], e.g. [ChannelWrite('messages', [...])] - applied in order, "
           "each write keeping its mode.\n"
           "Other types raise TypeError, so a silent no-op cannot happen.")
      .def("fork", &engine_fork, py::arg("source_thread_id"),
           py::arg("new_thread_id"), py::arg("checkpoint_id") = "",
           "Copy a checkpoint from source thread to a new thread, enabling branching execution "
           "paths.");
}

}  // namespace vantorel::pybind
