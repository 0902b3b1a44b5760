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

// Parses `text`; throws json::parse_error with the byte offset when it is not valid JSON.
json parse_json(std::string_view text);

// Compact text in the value's own key order.
std::string dump_json(const json& value);

// Canonical text for digests and comparisons: object keys sorted by their UTF-8 bytes at every
// level, no insignificant whitespace, integers in plain decimal, doubles in their shortest
// round-trip form, strings as UTF-8 with only the escapes JSON requires. Equal values give equal
// text whatever their key order. Throws std::invalid_argument for NaN or an infinity, which JSON
// cannot represent, and json::type_error for text that is not valid UTF-8.
std::string canonical_json(const json& value);

// Appends `value` as the last member of `object` without looking for an existing key. Only for
// callers that know the key is new (for example keys taken from a container with unique keys);
// avoids the linear key search of an ordered object, which makes building large objects quadratic.
void append_new_member(json& object, std::string key, json value);

}  // namespace vantorel
