#pragma once
// A channel's value as Python reads it through GraphState.get: what json_to_python makes of it,
// built from a Python form kept beside the channel value, so that reading an unchanged value, or
// a list grown only by appends, converts only what is new. Every read returns new lists and
// dicts; strings and numbers, which Python cannot change, are shared between reads.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "vantorel/graph/state.hpp"

namespace vantorel::pybind {

namespace py = ::pybind11;

// Needs the GIL.
py::object channel_to_python(const graph::GraphState::Channel& channel);

// A new list of the last `count` items of `value` (fewer when it is shorter), converting only
// those items; None when `value` is null. Any other value that is not a list raises TypeError
// naming `channel`. Needs the GIL.
py::object tail_to_python(const json& value, const std::string& channel, std::size_t count);

}  // namespace vantorel::pybind
