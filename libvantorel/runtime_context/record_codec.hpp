#pragma once
// The one canonical text and content-address scheme of every runtime-context record.
//
// A record's body is a JSON object of its fields plus "type" (the record kind and its format
// version, such as "vantorel.context-epoch/1"). Its id is "sha256:" followed by the 64 lowercase
// hex digits of the SHA-256 of the body's canonical JSON (vantorel::canonical_json). Its
// canonical text is the canonical JSON of {"body": <body>, "id": <id>}. Reading a text recomputes
// the id (and every digest the body derives) and refuses the text when any differs from what it
// states. Internal to the engine library.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vantorel/core/json.hpp"
#include "vantorel/model/llm_types.hpp"
#include "vantorel/runtime_context/content_address.hpp"
#include "vantorel/runtime_context/errors.hpp"
#include "vantorel/runtime_context/record_body.hpp"

namespace vantorel::record_codec {

// A field's value may nest arrays and objects kMaxJsonDepth levels deep, as deep as any value
// vantorel accepts. The canonical text holds it this many levels further down
// ({"body": {field: value}}), so it is read back with that much more room: what create()
// accepts, parse() reads.
inline constexpr int kRecordWrapDepth = 2;

// Fails, naming the limit, when `value` nests arrays and objects deeper than kMaxJsonDepth.
void check_depth(const json& value, std::string_view field, std::string_view what);

bool is_utf8(std::string_view text) noexcept;

// Throws ContextRecordError "vantorel: invalid <what>: <message>".
[[noreturn]] void reject(std::string_view what, const std::string& message);

void check_utf8(std::string_view text, std::string_view field, std::string_view what);
void check_non_empty(std::string_view text, std::string_view field, std::string_view what);
// Each id is non-empty UTF-8 and listed once.
void check_unique_ids(const std::vector<std::string>& ids, std::string_view field, std::string_view what);

// A new body: {"type": type}.
json new_body(std::string_view type);

// Computes the id and canonical text of `body` and makes the shared record body. Fails when a
// field nests deeper than check_depth() allows, which parse() would refuse.
template <typename Data>
RecordBodyPtr<Data> seal(Data data, const json& body, std::string content_digest = {});

// Reads a canonical text of record kind `type`: JSON with exactly "body" and "id" and a body of
// the right type. The caller rebuilds the record from the body and compares its recomputed id
// with `id` (check_stated).
struct Opened {
  json body;
  std::string id;
};
Opened open(std::string_view text, std::string_view type, std::string_view what);

// Fails unless `stated` (from a parsed text) equals `recomputed`.
void check_stated(std::string_view stated, std::string_view recomputed, std::string_view field,
                  std::string_view what);

// Reads the members of a body, refusing missing members, members of the wrong JSON kind and
// members it was not asked for.
class BodyReader {
 public:
  // `typed`: the object carries a "type" member, which counts as read.
  BodyReader(const json& body, std::string_view what, bool typed = true)
      : body_(body), what_(what), read_(typed ? 1 : 0) {}

  std::string text(const char* key);
  std::optional<std::string> optional_text(const char* key);
  std::uint64_t u64(const char* key);
  std::int32_t i32(const char* key);
  bool boolean(const char* key);
  std::vector<std::string> texts(const char* key);
  const json& value(const char* key);
  const json* optional_value(const char* key);
  // A member name of an enumeration whose to_string() names its members.
  template <typename Enum>
  Enum enumeration(const char* key);
  // Fails when the body holds members that were not read.
  void finish() const;
  const std::string& what() const noexcept { return what_; }

 private:
  const json& member(const char* key);
  const json& body_;
  std::string what_;
  std::size_t read_;
};

std::string write_body(const json& body);
// Fails when any field of `body` nests deeper than check_depth() allows.
void check_body_depth(const json& body);

// A chat message as canonical texts and digests write it: every field, keys sorted. The tool
// calls' signatures are left out unless `with_signatures` (a reply kept to be served again).
json message_to_json(const ChatMessage& message, bool with_signatures = false);
// Reads what message_to_json writes; `what` names the record in errors.
ChatMessage message_from_json(const json& value, std::string_view what, bool with_signatures = false);

// A record kind's fields are listed once, as a function object called as fields(data, member)
// that calls member("name", data.name) for each member of the body. The same list writes the
// body (and so the canonical text) and reads it back, so a new field is added in one place.
// Each member's kind decides how it is written and read: an empty optional is left out, an
// enumeration is its to_string() name.
template <typename Data, typename Fields>
json body_of(std::string_view type, const Data& data, const Fields& fields);
template <typename Data, typename Fields>
Data read_fields(BodyReader& reader, const Fields& fields);

// Reads a record kind's canonical text: opens it, reads the fields through the list, rebuilds
// the record with `make(data)` (which validates) and checks its recomputed id against the stated
// one. Throws ContextRecordError.
template <typename Data, typename Fields, typename Make>
auto parse_record(std::string_view text, std::string_view type, std::string_view what, const Fields& fields,
                  Make make);

template <typename Data>
RecordBodyPtr<Data> seal(Data data, const json& body, std::string content_digest) {
  check_body_depth(body);
  auto sealed = std::make_shared<RecordBody<Data>>();
  const std::string body_text = write_body(body);
  sealed->id = content_address(body_text);
  sealed->text.reserve(body_text.size() + 90);
  sealed->text.append("{\"body\":").append(body_text).append(",\"id\":\"").append(sealed->id).append("\"}");
  sealed->content_digest = std::move(content_digest);
  sealed->data = std::move(data);
  return sealed;
}

namespace fields_detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
void write(json& body, const char* key, const T& value) {
  if constexpr (is_optional<T>::value) {
    if (value) write(body, key, *value);
  } else if constexpr (std::is_enum_v<T>) {
    body[key] = std::string(to_string(value));
  } else if constexpr (std::is_same_v<T, ChatMessage>) {
    body[key] = message_to_json(value);
  } else {
    body[key] = value;
  }
}

template <typename T>
void read(BodyReader& reader, const char* key, T& out, std::string_view what) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = reader.text(key);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    out = reader.optional_text(key);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    out = reader.u64(key);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    out = reader.i32(key);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = reader.boolean(key);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out = reader.texts(key);
  } else if constexpr (std::is_same_v<T, json>) {
    out = reader.value(key);
  } else if constexpr (std::is_same_v<T, std::optional<json>>) {
    if (const json* value = reader.optional_value(key)) out = *value;
  } else if constexpr (std::is_enum_v<T>) {
    out = reader.enumeration<T>(key);
  } else {
    static_assert(std::is_same_v<T, ChatMessage>, "a record member of a kind the codec cannot read");
    out = message_from_json(reader.value(key), what);
  }
}

}  // namespace fields_detail

template <typename Data, typename Fields>
json body_of(std::string_view type, const Data& data, const Fields& fields) {
  json body = new_body(type);
  fields(data, [&](const char* key, const auto& value) { fields_detail::write(body, key, value); });
  return body;
}

template <typename Data, typename Fields>
Data read_fields(BodyReader& reader, const Fields& fields) {
  Data data;
  fields(data, [&](const char* key, auto& value) { fields_detail::read(reader, key, value, reader.what()); });
  return data;
}

template <typename Data, typename Fields, typename Make>
auto parse_record(std::string_view text, std::string_view type, std::string_view what, const Fields& fields,
                  Make make) {
  const Opened opened = open(text, type, what);
  BodyReader reader(opened.body, what);
  Data data = read_fields<Data>(reader, fields);
  reader.finish();
  auto record = make(std::move(data));
  check_stated(opened.id, record.id(), "id", what);
  return record;
}

template <typename Enum>
Enum BodyReader::enumeration(const char* key) {
  const json& value = member(key);
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    for (unsigned n = 0; n < 256; ++n) {
      const auto candidate = static_cast<Enum>(n);
      const std::string_view candidate_name = to_string(candidate);
      if (candidate_name == "?") break;
      if (candidate_name == name) return candidate;
    }
  }
  reject(what_, std::string("member \"") + key + "\" names no member of its enumeration");
}

}  // namespace vantorel::record_codec
