#pragma once
// The engine's completion request, built from Python's completion parameters.

#include <functional>
#include <string>

#include "vantorel/runtime_context/turn_assembler.hpp"

namespace vantorel::pybind {

// The callback is taken over only for a streamed request: an unstreamed one never calls it.
CompletionRequest make_completion_request(CompletionParams params, bool stream,
                                          std::function<void(const std::string&)> on_chunk);

}  // namespace vantorel::pybind
