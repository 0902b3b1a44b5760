/*
 * Parses JSON through the depth-limited builder and writes values back as text. parse_json throws,
 * and turns the depth stop into JsonDepthError. try_parse_json returns a discarded value for any
 * failure. The canonical writers sort object keys and always mark floats as floats. canonical_json
 * refuses NaN and infinities, while canonical_stored_json writes them as bare tokens.
 * append_new_member adds an object member without searching for its key.
 */
#include "vantorel/core/json.hpp"

#include "depth_limited_builder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace vantorel {

namespace {

std::string depth_detail(int max_depth) {
  return "nests arrays and objects more than " + std::to_string(max_depth) +
         " levels deep, which vantorel refuses; flatten the value or send the inner part as text";
}

}  // namespace

// detail_ keeps the same explanation as the library message, without its leading subject, for
// callers that add their own.
JsonDepthError::JsonDepthError(int max_depth)
    : json::parse_error(
          json::parse_error::create(101, 0, "the JSON text " + depth_detail(max_depth), nullptr)),
      detail_(depth_detail(max_depth)) {}

json parse_json(std::string_view text, int max_depth) {
  json result;
  detail::DepthLimitedBuilder builder(result, max_depth, /*allow_exceptions=*/true);
  // With exceptions allowed, syntax errors leave through the builder's parse_error. A false result
  // with too_deep() set is the quiet depth stop, raised here as its own error.
  if (!detail::build_json(text, builder) && builder.too_deep()) throw JsonDepthError(max_depth);
  return result;
}

json try_parse_json(std::string_view text, int max_depth) {
  json result;
  detail::DepthLimitedBuilder builder(result, max_depth, /*allow_exceptions=*/false);
  // Syntax errors and the depth stop both come back as false. Either one yields a discarded value,
  // which callers test with is_discarded().
  if (!detail::build_json(text, builder)) return json(json::value_t::discarded);
  return result;
}

std::string dump_json(const json& value) { return value.dump(); }

namespace {

void write_string(std::string& out, const std::string& text) {
  // nlohmann's serializer validates UTF-8 and applies the minimal escapes.
  out += json(text).dump();
}

// How NaN and the infinities are written: refused (JSON cannot hold them), or as the bare tokens
// of the stored text.
enum class NonFinite { refuse, stored_tokens };

// Example: to_chars writes 1.0 as "1", so ".0" is appended to give "1.0". For 1e300 it writes
// "1e+300", which already holds an 'e' and is kept as it is.
void write_double(std::string& out, double value, NonFinite non_finite) {
  if (!std::isfinite(value)) {
    if (non_finite == NonFinite::refuse) {
      throw std::invalid_argument("canonical JSON cannot hold NaN or an infinity");
    }
    out += std::isnan(value) ? "NaN" : value > 0 ? "Infinity" : "-Infinity";
    return;
  }
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;  // 32 bytes always hold a shortest double
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  out += text;
  // Keep floats recognisable as floats: 1.0 must not read back as the integer 1.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

// Object members are sorted by key through a vector of pointers, so the value itself is left
// unchanged. Keys are compared bytewise with std::string's <, and arrays keep their order. Null,
// booleans and integers use the library's dump. Recursion goes as deep as the value nests.
void write_canonical(std::string& out, const json& value, NonFinite non_finite) {
  switch (value.type()) {
    case json::value_t::object: {
      std::vector<const json::object_t::value_type*> members;
      members.reserve(value.size());
      for (const auto& member : value.get_ref<const json::object_t&>()) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        write_string(out, member->first);
        out += ':';
        write_canonical(out, member->second, non_finite);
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
        write_canonical(out, item, non_finite);
      }
      out += ']';
      return;
    }
    case json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::number_float:
      write_double(out, value.get<double>(), non_finite);
      return;
    default:
      out += value.dump();
      return;
  }
}

}  // namespace

std::string canonical_json(const json& value) {
  std::string out;
  write_canonical(out, value, NonFinite::refuse);
  return out;
}

std::string canonical_stored_json(const json& value) {
  std::string out;
  write_canonical(out, value, NonFinite::stored_tokens);
  return out;
}

// A null object becomes an empty object first. Nothing checks for an existing equal key, so
// callers pass only keys not yet present.
void append_new_member(json& object, std::string key, json value) {
  if (object.is_null()) object = json::object();
  auto& members = object.get_ref<json::object_t&>();
  // Growing first, with moves, means the emplace_back below finds room and does not reallocate by
  // copying every existing member through its const-key pair.
  detail::make_room_for_member(members);
  // ordered_map is a vector of pairs; appending through the base skips its linear key search.
  static_cast<json::object_t::Container&>(members).emplace_back(std::move(key), std::move(value));
}

}  // namespace vantorel
