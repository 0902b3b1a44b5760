#pragma once

#include <cstddef>
#include <string_view>

namespace vantorel::detail {

// True when the definition text holds a predicate nested more than `max_depth` levels below
// the root predicate. One pass over the text that builds no value and stops at the first
// predicate too deep: building the value first would take time that grows with the square of
// the nesting (each member stored after a deep one copies it). Text that is not JSON gives
// false; the parse that follows reports it.
bool predicate_nests_deeper(std::string_view text, std::size_t max_depth);

}  // namespace vantorel::detail
