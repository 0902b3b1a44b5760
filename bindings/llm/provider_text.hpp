#pragma once
// The texts a Python provider hands back are checked as a tool's text is: text that is not UTF-8
// (bytes a provider passed where a str belongs) would be stored in the run's state and could
// never be read back, and a durable store would refuse it with its JSON library's own words.
// Python-free.

#include <optional>
#include <string>

#include "vantorel/model/llm_types.hpp"

namespace vantorel::pybind {

bool is_utf8_text(const std::string& text);

// The name of the first field of `completion` whose text is not UTF-8 ("message.content",
// "message.tool_calls[0].arguments"), or nothing when every text is.
std::optional<std::string> non_utf8_field(const ChatCompletion& completion);

// Throws std::invalid_argument (ValueError in Python) naming the provider and `field`.
[[noreturn]] void refuse_non_utf8(const std::string& provider, const std::string& field);

}  // namespace vantorel::pybind
