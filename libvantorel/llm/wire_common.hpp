#pragma once
// Helpers shared by the wire formats, and each format's entry points.

#include <memory>
#include <string>
#include <string_view>

#include "vantorel/llm/wire.hpp"

namespace vantorel::llm::detail {

// The float as the short decimal a user wrote (0.7, not 0.699999988079071).
json temperature_value(float temperature);

// Throws ResponseError when `data` is not JSON.
json parse_event_json(std::string_view data);

// Throws ResponseError unless `value` is an object.
const json& require_object(const json& value, const char* what);

// The member as text: strings as they are, null or absent as "", anything else as its JSON text.
std::string text_member(const json& object, const char* key);

std::int32_t count_member(const json& object, const char* key);

std::string normalise_stop(const std::string& reason);

// A tool call's argument text as the JSON object that formats with structured arguments need.
// Empty text is {}; text that is not a JSON object is kept under "_raw_arguments".
json arguments_object(const std::string& arguments);

// Throws ResponseError with the service's own error message when `event` carries one.
void raise_if_error(const json& event);

// Adds the provider-routing value and the caller's extra request fields to `body`.
void finish_body(json& body, const CompletionParams& params, const RequestOptions& options);

struct DataUrl {
  std::string mime_type;
  std::string data;  // base64
};
// Splits "data:<mime>;base64,<data>"; false for any other URL.
bool split_data_url(const std::string& url, DataUrl& out);

json build_openai_chat(const CompletionParams& params, const RequestOptions& options);
ChatCompletion parse_openai_chat(const json& body);
std::unique_ptr<StreamDecoder> openai_chat_decoder();

json build_openai_responses(const CompletionParams& params, const RequestOptions& options);
ChatCompletion parse_openai_responses(const json& body);
std::unique_ptr<StreamDecoder> openai_responses_decoder();

json build_claude(const CompletionParams& params, const RequestOptions& options);
ChatCompletion parse_claude(const json& body);
std::unique_ptr<StreamDecoder> claude_decoder();

json build_gemini(const CompletionParams& params, const RequestOptions& options);
ChatCompletion parse_gemini(const json& body);
std::unique_ptr<StreamDecoder> gemini_decoder();

}  // namespace vantorel::llm::detail
