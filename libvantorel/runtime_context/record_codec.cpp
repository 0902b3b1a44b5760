/*
 * Implements the shared record codec: content addresses, UTF-8 and field checks, the single
 * rejection path, opening canonical texts and reading body members. Every failure goes through
 * reject, which throws ContextRecordError prefixed "vantorel: invalid <what>:". A record is read
 * in a fixed order: open checks the envelope shape and type, a BodyReader per object counts the
 * members it reads so finish can refuse unread ones, and check_stated compares the recomputed id.
 */
#include "record_codec.hpp"

#include <set>

#include "vantorel/core/sha256.hpp"

namespace vantorel::record_codec {

std::string content_address(std::string_view bytes) {
  return std::string(kAddressPrefix) + detail::sha256_hex(bytes);
}

// Exact shape only: the prefix then exactly 64 lowercase hex digits. The prefix with 63 digits, or
// any uppercase digit, is false.
bool is_content_address(std::string_view text) noexcept {
  if (text.size() != kAddressPrefix.size() + 64 || text.substr(0, kAddressPrefix.size()) != kAddressPrefix) {
    return false;
  }
  for (char c : text.substr(kAddressPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Hand-written decoder that refuses stray continuation bytes, lead bytes 0xF8 and up, truncated
// sequences, overlong forms, surrogates and code points above 0x10FFFF.
bool is_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // end - p counts the lead byte too, so it must exceed extra. Example: lead 0xE2 with one byte
    // after it leaves 2, and 2 <= 2 is refused.
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    for (std::size_t i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    // Smallest code point each sequence length may encode, indexed by extra. Example: C0 80
    // decodes to 0, below 0x80, so the overlong form is refused.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMin[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

void reject(std::string_view what, const std::string& message) {
  throw ContextRecordError("vantorel: invalid " + std::string(what) + ": " + message);
}

void check_utf8(std::string_view text, std::string_view field, std::string_view what) {
  if (!is_utf8(text)) reject(what, std::string(field) + " is not valid UTF-8");
}

// Emptiness is tested first so an empty field gets "must not be empty" rather than a UTF-8
// message.
void check_non_empty(std::string_view text, std::string_view field, std::string_view what) {
  if (text.empty()) reject(what, std::string(field) + " must not be empty");
  check_utf8(text, field, what);
}

// The set holds views into `ids`, which is not modified while the set lives. A repeat is refused
// naming the duplicated id.
void check_unique_ids(const std::vector<std::string>& ids, std::string_view field, std::string_view what) {
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    check_non_empty(id, std::string(field) + " item", what);
    if (!seen.insert(id).second) reject(what, std::string(field) + " lists " + id + " twice");
  }
}

json new_body(std::string_view type) {
  json body = json::object();
  body["type"] = std::string(type);
  return body;
}

std::string write_body(const json& body) { return canonical_json(body); }

void check_depth(const json& value, std::string_view field, std::string_view what) {
  if (nests_deeper(value, kMaxJsonDepth)) {
    reject(what, std::string(field) + " " + JsonDepthError(kMaxJsonDepth).detail());
  }
}

// Errors name the body's type, or "record" when it has none; the body must be a JSON object for
// get_ref to succeed.
void check_body_depth(const json& body) {
  const auto type = body.find("type");
  const std::string what =
      type != body.end() && type->is_string() ? type->get<std::string>() : std::string("record");
  for (const auto& member : body.get_ref<const json::object_t&>()) {
    check_depth(member.second, member.first, what);
  }
}

// The parse depth allows kRecordWrapDepth extra levels for the envelope and body, but the error
// reports only the field limit, matching what create() enforces.
Opened open(std::string_view text, std::string_view type, std::string_view what) {
  json envelope;
  try {
    envelope = parse_json(text, kMaxJsonDepth + kRecordWrapDepth);
  } catch (const JsonDepthError&) {
    reject(what, "a value in the text " + JsonDepthError(kMaxJsonDepth).detail());
  } catch (const json::exception& e) {
    reject(what, std::string("the text is not JSON: ") + e.what());
  }
  // Exactly two members: an extra member is refused, not ignored.
  if (!envelope.is_object() || envelope.size() != 2 || !envelope.contains("body") ||
      !envelope.contains("id")) {
    reject(what, "the text must be a JSON object with exactly the members \"body\" and \"id\"");
  }
  json& body = envelope["body"];
  const json& stated = envelope["id"];
  if (!body.is_object()) reject(what, "\"body\" must be a JSON object");
  if (!stated.is_string()) reject(what, "\"id\" must be a string");
  auto type_it = body.find("type");
  if (type_it == body.end() || !type_it->is_string() || type_it->get_ref<const std::string&>() != type) {
    reject(what, "the body's \"type\" must be \"" + std::string(type) + "\"");
  }
  // The body is moved out of the local envelope, not copied.
  return Opened{std::move(body), stated.get<std::string>()};
}

// The stated value is cut to 80 characters and shown as <binary> when not UTF-8, keeping the error
// text readable.
void check_stated(std::string_view stated, std::string_view recomputed, std::string_view field,
                  std::string_view what) {
  if (stated != recomputed) {
    reject(what, "the stated " + std::string(field) + " " +
                     (is_utf8(stated) ? std::string(stated.substr(0, 80)) : std::string("<binary>")) +
                     " does not match the content, whose " + std::string(field) + " is " +
                     std::string(recomputed) + "; the text was altered or is not this record's");
  }
}

// Each successful lookup adds one to read_, which finish() compares with the body's member count.
const json& BodyReader::member(const char* key) {
  auto it = body_.find(key);
  if (it == body_.end()) reject(what_, std::string("the body has no member \"") + key + "\"");
  ++read_;
  return *it;
}

std::string BodyReader::text(const char* key) {
  const json& value = member(key);
  if (!value.is_string()) reject(what_, std::string("member \"") + key + "\" must be a string");
  return value.get<std::string>();
}

// An absent member returns nullopt without counting as read; a present one must be a string.
std::optional<std::string> BodyReader::optional_text(const char* key) {
  if (!body_.contains(key)) return std::nullopt;
  return text(key);
}

// Accepts unsigned and non-negative signed integers; floating-point numbers, even 3.0, are
// refused.
std::uint64_t BodyReader::u64(const char* key) {
  const json& value = member(key);
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    reject(what_, std::string("member \"") + key + "\" must be an unsigned integer");
  }
  return value.get<std::uint64_t>();
}

// Unsigned values must stay within 0x7FFFFFFF and signed ones within the int32 range. Example:
// 2147483648 is refused, -5 is returned.
std::int32_t BodyReader::i32(const char* key) {
  const json& value = member(key);
  if (value.is_number_integer()) {
    const bool fits = value.is_number_unsigned()
                          ? value.get<std::uint64_t>() <= 0x7FFFFFFFu
                          : (value.get<std::int64_t>() >= INT32_MIN && value.get<std::int64_t>() <= INT32_MAX);
    if (fits) return static_cast<std::int32_t>(value.get<std::int64_t>());
  }
  reject(what_, std::string("member \"") + key + "\" must be a signed 32-bit integer");
}

bool BodyReader::boolean(const char* key) {
  const json& value = member(key);
  if (!value.is_boolean()) reject(what_, std::string("member \"") + key + "\" must be true or false");
  return value.get<bool>();
}

// Every item must be a string; order is kept.
std::vector<std::string> BodyReader::texts(const char* key) {
  const json& value = member(key);
  if (!value.is_array()) reject(what_, std::string("member \"") + key + "\" must be an array");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json& item : value) {
    if (!item.is_string()) reject(what_, std::string("member \"") + key + "\" must hold strings only");
    out.push_back(item.get<std::string>());
  }
  return out;
}

const json& BodyReader::value(const char* key) { return member(key); }

// An absent member returns nullptr and is not counted, so finish() still balances.
const json* BodyReader::optional_value(const char* key) {
  if (!body_.contains(key)) return nullptr;
  return &member(key);
}

// read_ starts at 1 for typed bodies to count "type", so equality means every member was read
// once.
void BodyReader::finish() const {
  if (read_ != body_.size()) {
    reject(what_, "the body has members this record does not have; it was written by another "
                  "format or altered");
  }
}

}  // namespace vantorel::record_codec
