/*
 * Decides whether a syntax error position reported by the sandbox lies right after an `import`
 * keyword, by walking the script to that line and byte column and looking backwards.
 */
#include "static_import.hpp"

#include <charconv>
#include <cstddef>

namespace vantorel::program::detail {

namespace {

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

bool is_static_import_error(std::string_view text, std::string_view position) {
  const std::size_t colon = position.find(':');
  if (colon == std::string_view::npos) return false;
  std::size_t line = 0, column = 0;
  const char* end = position.data() + position.size();
  if (std::from_chars(position.data(), position.data() + colon, line).ptr != position.data() + colon ||
      std::from_chars(position.data() + colon + 1, end, column).ptr != end || line == 0 || column == 0) {
    return false;
  }
  std::size_t at = 0;
  for (std::size_t n = 1; n < line; ++n) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  at += column - 1;
  if (at > text.size()) return false;
  while (at > 0 && space(text[at - 1])) --at;
  constexpr std::string_view keyword = "import";
  if (at < keyword.size() || text.substr(at - keyword.size(), keyword.size()) != keyword) return false;
  at -= keyword.size();
  // The keyword must start the text or follow a character that cannot end an identifier and is not
  // a dot, so `reimport x` and `obj.import x` do not count.
  return at == 0 || (!identifier_char(text[at - 1]) && text[at - 1] != '.');
}

}  // namespace vantorel::program::detail
