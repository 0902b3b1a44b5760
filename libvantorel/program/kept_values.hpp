#pragma once
// What a run keeps of the values that cross between the program and the host: whether a value
// can go into a result (whose canonical text must be written and read back), what memory it
// holds in the run's journal, and failure texts made safe to keep. Internal to the program
// library.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vantorel/core/json.hpp"

namespace vantorel::program::detail {

// Why `value` cannot be kept: a string or member name that is not UTF-8 (a script string with a
// lone surrogate comes out of the sandbox so), or nesting deeper than `max_depth` levels as
// nests_deeper() counts them. A bad string is named by where it lies, as "$.a[2]". Empty when the
// value can be kept. Walks without recursing.
std::optional<std::string> unkeepable(const json& value, int max_depth);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string as_utf8(std::string_view text);

// Every string and member name in `value` made UTF-8 as as_utf8() does.
void make_utf8(json& value);

// Roughly the memory `value` holds: each value, each string's text and each member's name with
// their bookkeeping.
std::size_t held_bytes(const json& value);

}  // namespace vantorel::program::detail
