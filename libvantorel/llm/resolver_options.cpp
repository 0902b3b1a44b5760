/*
 * Reads the resolver's timeout and attempts settings. apply_resolver_options scans blank-separated
 * words and takes timeout:N and attempts:N, clamped to glibc's bounds, ignoring every other word.
 * system_resolver_options applies each options line of resolv.conf in file order and then
 * RES_OPTIONS, so a later word wins.
 */
#include "resolver_options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>

namespace vantorel::llm::net {

namespace {

// glibc's bounds (RES_MAXRETRANS, RES_MAXRETRY); a round needs at least one question.
constexpr int kMaxTimeout = 30;
constexpr int kMaxAttempts = 5;

bool number_after(std::string_view word, std::string_view name, int& out) {
  if (word.substr(0, name.size()) != name) return false;
  const std::string_view digits = word.substr(name.size());
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A missing, negative or out-of-range number is refused, but trailing text is not checked:
  // "timeout:3x" yields 3.
  if (error != std::errc() || digits.empty() || value < 0) return false;
  out = value;
  return true;
}

}  // namespace

ResolverOptions apply_resolver_options(ResolverOptions options, std::string_view words) {
  constexpr std::string_view kBlanks = " \t\r\n";
  while (!words.empty()) {
    const std::size_t start = words.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) break;
    words.remove_prefix(start);
    const std::size_t end = std::min(words.find_first_of(kBlanks), words.size());
    const std::string_view word = words.substr(0, end);
    words.remove_prefix(end);
    int value = 0;
    if (number_after(word, "timeout:", value)) {
      // Example: "timeout:0" becomes 1 s and "timeout:99" becomes 30 s.
      options.timeout = std::chrono::seconds(std::clamp(value, 1, kMaxTimeout));
    } else if (number_after(word, "attempts:", value)) {
      options.attempts = std::clamp(value, 1, kMaxAttempts);
    }
  }
  return options;
}

ResolverOptions system_resolver_options(const std::string& resolv_conf) {
  ResolverOptions options;
  // A missing or unreadable file leaves the defaults, since getline fails at once.
  std::ifstream file(resolv_conf);
  std::string line;
  while (std::getline(file, line)) {
    const std::string_view text(line);
    // "options" must be followed by a space or tab. substr(8) drops just that one blank, and
    // apply_resolver_options skips any others.
    if (text.substr(0, 7) == "options" && text.size() > 7 && (text[7] == ' ' || text[7] == '\t')) {
      options = apply_resolver_options(options, text.substr(8));
    }
  }
  if (const char* env = std::getenv("RES_OPTIONS")) options = apply_resolver_options(options, env);
  return options;
}

}  // namespace vantorel::llm::net
