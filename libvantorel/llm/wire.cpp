/*
 * Describes the services the engine can talk to and maps each wire format to its builders and
 * parsers. A ServiceSchema comes either from builtins() by name or from a JSON file read by
 * load_schema. parse_schema checks that file member by member: it starts from a built-in named by
 * "extends" or from a bare "format", and lays the document's other members over it. It rejects
 * unknown members, a missing path and header text that could break the request. join_url builds a
 * request URL from a schema's base and path, and build_request, parse_response and
 * make_stream_decoder dispatch on WireFormat to the per-format code in detail.
 */
#include <fstream>
#include <set>
#include <sstream>

#include "wire_common.hpp"

namespace vantorel::llm {

StreamDecoder::~StreamDecoder() = default;

namespace {

ServiceSchema make_builtin(std::string name, WireFormat format, std::string base_url, std::string path,
                           std::string auth_header, std::string auth_prefix) {
  ServiceSchema s;
  s.name = std::move(name);
  s.format = format;
  s.base_url = std::move(base_url);
  s.path = std::move(path);
  s.auth_header = std::move(auth_header);
  s.auth_prefix = std::move(auth_prefix);
  return s;
}

const std::vector<ServiceSchema>& builtins() {
  // A function-local static is built once, thread-safely, on the first call and never changed, so
  // pointers from builtin_schema stay valid until the process ends.
  static const std::vector<ServiceSchema> schemas = [] {
    std::vector<ServiceSchema> all;
    all.push_back(make_builtin("openai", WireFormat::kOpenAIChat, "https://api.openai.com",
                               "/v1/chat/completions", "Authorization", "Bearer "));
    auto responses = make_builtin("openai-responses", WireFormat::kOpenAIResponses,
                                  "https://api.openai.com", "/v1/responses", "Authorization", "Bearer ");
    responses.websocket_message_type = "response.create";
    all.push_back(std::move(responses));
    auto claude = make_builtin("claude", WireFormat::kClaude, "https://api.anthropic.com",
                               "/v1/messages", "x-api-key", "");
    claude.headers.emplace_back("anthropic-version", "2023-06-01");
    all.push_back(std::move(claude));
    auto gemini = make_builtin("gemini", WireFormat::kGemini, "https://generativelanguage.googleapis.com",
                               "/v1beta/models/{model}:generateContent", "x-goog-api-key", "");
    // Streaming uses its own path; the {model} placeholder is kept here as text.
    gemini.stream_path = "/v1beta/models/{model}:streamGenerateContent?alt=sse";
    all.push_back(std::move(gemini));
    return all;
  }();
  return schemas;
}

WireFormat format_named(const std::string& name) {
  // The same four names as the built-ins; any other spelling, including a different case, is
  // refused.
  if (name == "openai") return WireFormat::kOpenAIChat;
  if (name == "openai-responses") return WireFormat::kOpenAIResponses;
  if (name == "claude") return WireFormat::kClaude;
  if (name == "gemini") return WireFormat::kGemini;
  throw std::invalid_argument("schema: unknown format '" + name +
                              "'; use \"openai\", \"openai-responses\", \"claude\" or \"gemini\"");
}

// Header names and values go into the request as they stand; a line break would add headers.
void check_header_text(const std::string& text, const char* what) {
  // CR, LF and NUL are refused alike.
  if (text.find_first_of("\r\n") != std::string::npos || text.find('\0') != std::string::npos) {
    throw std::invalid_argument(std::string("schema: ") + what + " must not contain line breaks");
  }
}

std::string string_field(const json& doc, const char* key) {
  // Callers test contains() first, so the key is present and only its type can be wrong.
  const json& value = doc.at(key);
  if (!value.is_string()) throw std::invalid_argument(std::string("schema: \"") + key + "\" must be a string");
  return value.get<std::string>();
}

}  // namespace

const ServiceSchema* builtin_schema(std::string_view name) {
  for (const auto& schema : builtins()) {
    if (schema.name == name) return &schema;
  }
  return nullptr;
}

ServiceSchema parse_schema(const json& doc) {
  if (!doc.is_object()) throw std::invalid_argument("schema: the document must be a JSON object");
  static const std::set<std::string> known = {
      "name", "extends", "format", "base_url", "path", "stream_path", "auth_header", "auth_prefix",
      "headers", "websocket_path", "websocket_message_type"};
  for (const auto& [key, value] : doc.items()) {
    // Every key is checked before any is read, so a misspelt member fails instead of being
    // silently ignored.
    if (!known.count(key)) throw std::invalid_argument("schema: unknown member \"" + key + "\"");
  }
  ServiceSchema schema;
  // "extends" supplies the base; a "format" given as well overrides it below.
  // {"extends":"openai","format":"claude"} keeps openai's URL and auth but uses the claude format.
  if (doc.contains("extends")) {
    const std::string base = string_field(doc, "extends");
    const ServiceSchema* found = builtin_schema(base);
    if (!found) throw std::invalid_argument("schema: \"extends\" names no built-in schema: '" + base + "'");
    schema = *found;
  } else if (doc.contains("format")) {
    schema.format = format_named(string_field(doc, "format"));
  } else {
    throw std::invalid_argument("schema: give \"format\" or \"extends\"");
  }
  // When only "format" was given, this reads it a second time, to the same value.
  if (doc.contains("format")) schema.format = format_named(string_field(doc, "format"));
  if (doc.contains("name")) schema.name = string_field(doc, "name");
  if (doc.contains("base_url")) schema.base_url = string_field(doc, "base_url");
  if (doc.contains("path")) schema.path = string_field(doc, "path");
  if (doc.contains("stream_path")) schema.stream_path = string_field(doc, "stream_path");
  if (doc.contains("auth_header")) schema.auth_header = string_field(doc, "auth_header");
  if (doc.contains("auth_prefix")) schema.auth_prefix = string_field(doc, "auth_prefix");
  if (doc.contains("websocket_path")) schema.websocket_path = string_field(doc, "websocket_path");
  if (doc.contains("websocket_message_type")) {
    schema.websocket_message_type = string_field(doc, "websocket_message_type");
  }
  if (doc.contains("headers")) {
    const json& headers = doc.at("headers");
    if (!headers.is_object()) throw std::invalid_argument("schema: \"headers\" must be an object of strings");
    for (const auto& [name, value] : headers.items()) {
      if (!value.is_string()) throw std::invalid_argument("schema: header \"" + name + "\" must be a string");
      // Document headers are appended after inherited ones, so a header sharing an inherited name
      // is added alongside it, not in its place.
      schema.headers.emplace_back(name, value.get<std::string>());
    }
  }
  // Checked after the merge, so a schema extending a built-in inherits its path, while a bare
  // format must give one.
  if (schema.path.empty()) throw std::invalid_argument("schema: \"path\" is required");
  check_header_text(schema.auth_header, "\"auth_header\"");
  check_header_text(schema.auth_prefix, "\"auth_prefix\"");
  for (const auto& [name, value] : schema.headers) {
    check_header_text(name, "a header name");
    check_header_text(value, "a header value");
    if (name.empty() || name.find(':') != std::string::npos) {
      throw std::invalid_argument("schema: header name '" + name + "' is not a valid HTTP header name");
    }
  }
  return schema;
}

ServiceSchema load_schema(const std::string& name_or_path) {
  // A built-in name wins over a file of the same name.
  if (const ServiceSchema* found = builtin_schema(name_or_path)) return *found;
  std::ifstream file(name_or_path, std::ios::binary);
  if (!file) {
    throw std::invalid_argument("schema '" + name_or_path +
                                "' is neither a built-in schema (\"openai\", \"openai-responses\", "
                                "\"claude\", \"gemini\") nor a readable schema file");
  }
  std::ostringstream text;
  text << file.rdbuf();
  json doc = try_parse_json(text.str());
  if (doc.is_discarded()) throw std::invalid_argument("schema file '" + name_or_path + "' is not valid JSON");
  try {
    ServiceSchema schema = parse_schema(doc);
    // A file without "name" is known by the path it was loaded from.
    if (schema.name.empty()) schema.name = name_or_path;
    return schema;
  } catch (const std::invalid_argument& e) {
    // Each parse error is prefixed with the file, so the message names the schema that failed.
    throw std::invalid_argument("schema file '" + name_or_path + "': " + e.what());
  }
}

std::string join_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  if (path.empty()) return std::string(base_url);
  std::string p = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  // A version segment given twice ("https://host/v1" + "/v1/chat/completions") is kept once.
  const size_t next = p.find('/', 1);
  if (next != std::string::npos) {
    std::string_view first = std::string_view(p).substr(0, next);
    // The segment must start with 'v' and a digit, so "/v1beta" counts too.
    if (first.size() >= 3 && first[1] == 'v' && std::isdigit(static_cast<unsigned char>(first[2])) &&
        base_url.size() >= first.size() && base_url.substr(base_url.size() - first.size()) == first) {
      p.erase(0, next);
    }
  }
  return std::string(base_url) + p;
}

json build_request(WireFormat format, const CompletionParams& params, const RequestOptions& options) {
  switch (format) {
    case WireFormat::kOpenAIChat: return detail::build_openai_chat(params, options);
    case WireFormat::kOpenAIResponses: return detail::build_openai_responses(params, options);
    case WireFormat::kClaude: return detail::build_claude(params, options);
    case WireFormat::kGemini: return detail::build_gemini(params, options);
  }
  // Reached only for a value outside the enum's named members, as the switch has no default.
  throw std::logic_error("unknown wire format");
}

ChatCompletion parse_response(WireFormat format, const json& body) {
  switch (format) {
    case WireFormat::kOpenAIChat: return detail::parse_openai_chat(body);
    case WireFormat::kOpenAIResponses: return detail::parse_openai_responses(body);
    case WireFormat::kClaude: return detail::parse_claude(body);
    case WireFormat::kGemini: return detail::parse_gemini(body);
  }
  throw std::logic_error("unknown wire format");
}

std::unique_ptr<StreamDecoder> make_stream_decoder(WireFormat format) {
  switch (format) {
    case WireFormat::kOpenAIChat: return detail::openai_chat_decoder();
    case WireFormat::kOpenAIResponses: return detail::openai_responses_decoder();
    case WireFormat::kClaude: return detail::claude_decoder();
    case WireFormat::kGemini: return detail::gemini_decoder();
  }
  throw std::logic_error("unknown wire format");
}

}  // namespace vantorel::llm
