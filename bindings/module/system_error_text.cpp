/*
 * Formats a std::system_error as one line where the category name and message are reduced to
 * printable ASCII, so control or non-ASCII bytes show as escapes.
 */
#include "module/system_error_text.hpp"

namespace vantorel::pybind {

std::string escape_nonprintable(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char* p = text; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte >= 0x20 && byte <= 0x7E) {
      out += static_cast<char>(byte);
    } else {
      // Each other byte becomes two hex digits from kHex by its high and low nibble: a newline,
      // 0x0A, is written as \x0a.
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string system_error_text(const std::system_error& error) {
  return "system error [category=" + escape_nonprintable(error.code().category().name()) +
         ", code=" + std::to_string(error.code().value()) +
         "]: " + escape_nonprintable(error.what());
}

}  // namespace vantorel::pybind
