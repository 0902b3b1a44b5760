/*
 * Holds the small JSON helpers that each wire format's request builder, response parser and stream
 * decoder calls. They turn a float into the short decimal it prints as and parse events, reporting
 * bad JSON as ResponseError. They read members leniently as text or counts, map each service's
 * stop reasons onto one shared set, and add the caller's extra fields once a format has built its
 * request body.
 */
#include <charconv>
#include <cstdlib>

#include "wire_common.hpp"

namespace vantorel::llm::detail {

json temperature_value(float temperature) {
  char buffer[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same float, so
  // 0.7f becomes "0.7". strtod then reads that as the double 0.7, not the float's exact value
  // 0.699999988079071.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, temperature);
  if (ec != std::errc()) return static_cast<double>(temperature);
  *end = '\0';
  return std::strtod(buffer, nullptr);
}

json parse_event_json(std::string_view data) {
  try {
    return parse_json(data);
  } catch (const JsonDepthError& e) {
    throw ResponseError("an event in the response " + e.detail());
  } catch (const json::exception&) {
    // Only the first 120 bytes go into the message, with "..." marking the cut, so a large
    // malformed event cannot flood the error text.
    std::string head(data.substr(0, 120));
    throw ResponseError("invalid JSON in response: " + head + (data.size() > 120 ? "..." : ""));
  }
}

const json& require_object(const json& value, const char* what) {
  if (!value.is_object()) throw ResponseError(std::string(what) + " is not a JSON object");
  return value;
}

std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Numbers, booleans, arrays and objects come back as compact JSON text, e.g. 42 as "42".
  return it->dump();
}

std::int32_t count_member(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  // An absent or non-numeric member counts as 0, and the usage readers take 0 to mean not given.
  if (it == object.end() || !it->is_number()) return 0;
  return it->get<std::int32_t>();
}

// Maps each format's reasons onto stop, tool_calls, length or content_filter, e.g. "MAX_TOKENS"
// becomes "length". An unlisted reason passes through unchanged, and an empty one becomes
// "unknown".
std::string normalise_stop(const std::string& reason) {
  if (reason == "stop" || reason == "end_turn" || reason == "STOP" || reason == "stop_sequence" ||
      reason == "completed")
    return "stop";
  if (reason == "tool_calls" || reason == "tool_use" || reason == "function_call") return "tool_calls";
  if (reason == "length" || reason == "max_tokens" || reason == "MAX_TOKENS" ||
      reason == "max_output_tokens")
    return "length";
  if (reason == "content_filter" || reason == "SAFETY" || reason == "RECITATION" ||
      reason == "refusal")
    return "content_filter";
  return reason.empty() ? "unknown" : reason;
}

json arguments_object(const std::string& arguments) {
  if (arguments.empty()) return json::object();
  json value = try_parse_json(arguments);
  if (value.is_object()) return value;
  return json{{"_raw_arguments", arguments}};
}

void raise_if_error(const json& event) {
  if (!event.is_object()) return;
  auto it = event.find("error");
  if (it != event.end() && !it->is_null()) {
    // An error object supplies its message member, and a string error is itself the message. If
    // either is empty, the error value's JSON text is used instead.
    std::string message = it->is_object() ? text_member(*it, "message") : text_member(event, "error");
    if (message.empty()) message = it->dump();
    throw ResponseError("service reported an error: " + message);
  }
  // Some events report failure only through a type of "error", so the whole event becomes the
  // message.
  if (text_member(event, "type") == "error") {
    throw ResponseError("service reported an error: " + event.dump());
  }
}

void finish_body(json& body, const CompletionParams& params, const RequestOptions& options) {
  // Extra fields are written last, so a key in params.extra replaces anything the format built,
  // e.g. extra {"temperature":1} overrides the computed temperature.
  if (!options.provider_routing.is_null()) body["provider"] = options.provider_routing;
  if (params.extra.is_object()) {
    for (const auto& [key, value] : params.extra.items()) body[key] = value;
  }
}

bool split_data_url(const std::string& url, DataUrl& out) {
  if (url.rfind("data:", 0) != 0) return false;
  const size_t comma = url.find(',');
  const size_t marker = url.find(";base64");
  // The ";base64" marker must come before the first comma, so a data URL without base64 encoding
  // is refused.
  if (comma == std::string::npos || marker == std::string::npos || marker > comma) return false;
  // The MIME type lies between "data:" (5 characters) and ";base64", e.g. "image/png" from
  // "data:image/png;base64,AAAA".
  out.mime_type = url.substr(5, marker - 5);
  out.data = url.substr(comma + 1);
  return true;
}

}  // namespace vantorel::llm::detail
