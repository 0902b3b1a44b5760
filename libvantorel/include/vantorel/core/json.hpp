#pragma once
// The engine's JSON value. Objects keep insertion order; signed, unsigned and floating numbers
// stay distinct kinds. The default value is null.
//
// Values are plain values: copies are deep and independent. A value is not safe for concurrent
// mutation; concurrent reads of an unchanging value are safe.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vantorel {

using json = nlohmann::ordered_json;

// How deeply values may nest arrays and objects. Copies, comparisons and dumps of a value recurse
// once per level, so every reader of outside text refuses deeper documents before building them.
inline constexpr int kMaxJsonDepth = 1000;

// Stored records wrap values a few levels deep (record, channel, pending write), so the stores
// read their own text with this much more room; anything a run accepted can then be read back.
inline constexpr int kStoredJsonHeadroom = 24;

// Thrown for text that nests arrays and objects deeper than the reader's limit. It is a
// json::parse_error, so whoever handles malformed text handles this too.
class JsonDepthError : public json::parse_error {
 public:
  explicit JsonDepthError(int max_depth);
  // "nests arrays and objects more than N levels deep...", without the JSON library's prefix.
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// True when `value` nests arrays and objects more than `max_depth` levels deep, counted as the
// readers count them (a scalar is at no level; an array of scalars is one level). Walks the
// value without recursing, so it also measures values built in code rather than parsed.
bool nests_deeper(const json& value, int max_depth);

// Parses `text`; throws json::parse_error with the byte offset when it is not valid JSON, and
// JsonDepthError when it nests arrays and objects deeper than `max_depth`.
json parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// As parse_json(), but gives a discarded value (is_discarded()) instead of throwing.
json try_parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// Compact text in the value's own key order.
std::string dump_json(const json& value);

// Text for the checkpoint stores: dump_json(), except that NaN and the infinities, which JSON
// cannot hold, are written as the bare tokens NaN, Infinity and -Infinity (as Python's json module
// writes them) instead of null. Text without them is exactly dump_json()'s.
std::string dump_stored_json(const json& value);

// Appends dump_stored_json(value) to `out`.
void append_stored_json(std::string& out, const json& value);

// Appends `text` as a JSON string, exactly as dump_json() writes it.
void append_json_string(std::string& out, std::string_view text);

// Reads dump_stored_json() text, and any JSON text, back; limits and errors as parse_json().
json parse_stored_json(std::string_view text, int max_depth = kMaxJsonDepth + kStoredJsonHeadroom);

// Canonical text for digests and comparisons: object keys sorted by their UTF-8 bytes at every
// level, no insignificant whitespace, integers in plain decimal, doubles in their shortest
// round-trip form, strings as UTF-8 with only the escapes JSON requires. Equal values give equal
// text whatever their key order. Throws std::invalid_argument for NaN or an infinity, which JSON
// cannot represent, and json::type_error for text that is not valid UTF-8.
std::string canonical_json(const json& value);

// canonical_json(), except that NaN and the infinities are written as dump_stored_json() writes
// them: text that tells apart every value a run can hold, for keys that compare values. Text
// without them is exactly canonical_json()'s. Never for digests of records, which hold JSON.
std::string canonical_stored_json(const json& value);

// Appends `value` as the last member of `object` without looking for an existing key. Only for
// callers that know the key is new (for example keys taken from a container with unique keys);
// avoids the linear key search of an ordered object, which makes building large objects quadratic.
void append_new_member(json& object, std::string key, json value);

}  // namespace vantorel
