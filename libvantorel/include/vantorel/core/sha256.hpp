#pragma once
// SHA-256 of a text as 64 lowercase hexadecimal digits, for the areas that content-address their
// records, and as 32 bytes of several texts one after another, for checksums.

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vantorel::detail {

std::string sha256_hex(std::string_view text);

// The digest of the concatenation of `parts`, without concatenating them.
std::array<unsigned char, 32> sha256(std::initializer_list<std::string_view> parts);

}  // namespace vantorel::detail
