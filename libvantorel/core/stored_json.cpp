// The stores' text form of values: JSON, plus the bare tokens NaN, Infinity and -Infinity for the
// doubles JSON cannot hold, so that a run's values read back as they were written.

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "depth_limited_builder.hpp"
#include "vantorel/core/json.hpp"

namespace vantorel {

namespace {

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

struct NonFiniteToken {
  std::string_view text;
  double value;
};

const NonFiniteToken kTokens[] = {
    {"NaN", std::nan("")},
    {"Infinity", HUGE_VAL},
    {"-Infinity", -HUGE_VAL},
};

// JSON text with each bare token replaced by a string literal, and the values those literals
// stand for, keyed by their place among the value strings of the document. Keys are strings too
// but never tokens, so only value strings are counted.
struct Rewritten {
  std::string text;
  std::vector<std::pair<std::size_t, double>> replaced;  // ordinal among value strings, value
};

const NonFiniteToken* token_at(std::string_view text, std::size_t pos) {
  for (const auto& token : kTokens) {
    if (text.substr(pos, token.text.size()) == token.text) return &token;
  }
  return nullptr;
}

Rewritten rewrite_tokens(std::string_view text) {
  Rewritten out;
  out.text.reserve(text.size() + 16);
  std::size_t value_strings = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());
      out.text.append(text.substr(i, end - i));
      std::size_t next = end;
      while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next]))) ++next;
      if (next >= text.size() || text[next] != ':') ++value_strings;
      i = end;
      continue;
    }
    if (const NonFiniteToken* token = token_at(text, i)) {
      out.text += '"';
      out.text.append(token->text);
      out.text += '"';
      out.replaced.emplace_back(value_strings++, token->value);
      i += token->text.size();
      continue;
    }
    out.text += c;
    ++i;
  }
  return out;
}

// Turns the string literals that stood for tokens back into doubles while building.
class TokenRestorer : public detail::DepthLimitedBuilder {
 public:
  TokenRestorer(json& root, const Rewritten& rewritten, int max_depth)
      : DepthLimitedBuilder(root, max_depth, /*allow_exceptions=*/true), rewritten_(rewritten) {}

  bool string(std::string& text) {
    const std::size_t ordinal = strings_++;
    if (next_ < rewritten_.replaced.size() && rewritten_.replaced[next_].first == ordinal) {
      return number_float(rewritten_.replaced[next_++].second, text);
    }
    return DepthLimitedBuilder::string(text);
  }

 private:
  const Rewritten& rewritten_;
  std::size_t strings_ = 0;
  std::size_t next_ = 0;
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
      out += dump_json(json(text));
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

// Recursion is bounded by the depth every reader already enforces. Integers and plain strings,
// most of what the stores write, skip the general serializer, which costs more per value.
void append_stored_json(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_stored_json(out, item);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_stored_json(out, item);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case json::value_t::number_float: {
      const double number = value.get<double>();
      if (std::isnan(number)) {
        out += "NaN";
      } else if (std::isinf(number)) {
        out += number > 0 ? "Infinity" : "-Infinity";
      } else {
        out += value.dump();
      }
      return;
    }
    default:
      out += value.dump();
      return;
  }
}

std::string dump_stored_json(const json& value) {
  std::string out;
  append_stored_json(out, value);
  return out;
}

json parse_stored_json(std::string_view text, int max_depth) {
  json plain = try_parse_json(text, max_depth);
  if (!plain.is_discarded()) return plain;
  const Rewritten rewritten = rewrite_tokens(text);
  if (rewritten.replaced.empty()) return parse_json(text, max_depth);  // for its error
  json result;
  TokenRestorer restorer(result, rewritten, max_depth);
  if (!detail::build_json(rewritten.text, restorer) && restorer.too_deep()) {
    throw JsonDepthError(max_depth);
  }
  return result;
}

}  // namespace vantorel
