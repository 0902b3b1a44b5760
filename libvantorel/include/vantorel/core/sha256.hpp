#pragma once
// SHA-256 of a text as 64 lowercase hexadecimal digits, for the areas that content-address their
// records.

#include <string>
#include <string_view>

namespace vantorel::detail {

std::string sha256_hex(std::string_view text);

}  // namespace vantorel::detail
