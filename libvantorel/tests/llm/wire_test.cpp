#include "vantorel/llm/wire.hpp"

#include <gtest/gtest.h>

#include "vantorel/llm/providers.hpp"

using namespace vantorel;
using namespace vantorel::llm;

namespace {

ChatMessage message(std::string role, std::string content) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

CompletionParams conversation() {
  CompletionParams p;
  p.messages.push_back(message("system", "be brief"));
  p.messages.push_back(message("user", "weather?"));
  ChatMessage call = message("assistant", "");
  call.tool_calls.push_back({"call_1", "weather", R"({"city":"Oslo"})", ""});
  p.messages.push_back(call);
  ChatMessage result = message("tool", "sunny");
  result.tool_call_id = "call_1";
  result.tool_name = "weather";
  p.messages.push_back(result);
  p.tools.push_back({"weather", "look up weather", json{{"type", "object"}}});
  p.max_tokens = 50;
  return p;
}

ChatCompletion decode(WireFormat format, const std::vector<std::pair<std::string, std::string>>& events,
                      std::string* streamed) {
  auto decoder = make_stream_decoder(format);
  ChunkCallback sink = [streamed](const std::string& t) { *streamed += t; };
  for (const auto& [name, data] : events) {
    if (decoder->on_event(name, data, sink)) break;
  }
  return decoder->finish();
}

}  // namespace

TEST(Wire, JoinUrlKeepsOneVersionSegment) {
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"https://api.x.com", "/v1/chat/completions"}, "https://api.x.com/v1/chat/completions"},
      {{"https://api.x.com/", "/v1/chat/completions"}, "https://api.x.com/v1/chat/completions"},
      {{"https://api.x.com/v1", "/v1/chat/completions"}, "https://api.x.com/v1/chat/completions"},
      {{"https://api.groq.com/openai/v1/", "/v1/chat/completions"}, "https://api.groq.com/openai/v1/chat/completions"},
      {{"http://127.0.0.1:8000/proxy", "/v1/messages"}, "http://127.0.0.1:8000/proxy/v1/messages"},
      {{"https://h", "/v1beta/models/m:generateContent"}, "https://h/v1beta/models/m:generateContent"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(join_url(in.first, in.second), out) << in.first;
}

TEST(Wire, RequestsCarryTheConversationInEachFormat) {
  const CompletionParams p = conversation();
  RequestOptions o;
  o.model = "m1";
  o.stream = true;

  json chat = build_request(WireFormat::kOpenAIChat, p, o);
  EXPECT_FALSE(chat.contains("temperature"));  // nobody chose one
  CompletionParams chosen = p;
  chosen.temperature = 0.7f;
  EXPECT_EQ(build_request(WireFormat::kOpenAIChat, chosen, o)["temperature"].dump(), "0.7");
  EXPECT_EQ(chat["messages"][2]["tool_calls"][0]["function"]["arguments"], R"({"city":"Oslo"})");
  EXPECT_EQ(chat["messages"][3]["tool_call_id"], "call_1");
  EXPECT_EQ(chat["tools"][0]["function"]["parameters"]["type"], "object");
  EXPECT_TRUE(chat["stream_options"]["include_usage"].get<bool>());

  json claude = build_request(WireFormat::kClaude, p, o);
  EXPECT_EQ(claude["system"], "be brief");
  ASSERT_EQ(claude["messages"].size(), 3u);
  EXPECT_EQ(claude["messages"][1]["content"][0]["input"]["city"], "Oslo");
  EXPECT_EQ(claude["messages"][2]["role"], "user");
  EXPECT_EQ(claude["messages"][2]["content"][0]["tool_use_id"], "call_1");
  EXPECT_EQ(claude["tools"][0]["input_schema"]["type"], "object");
  EXPECT_EQ(claude["max_tokens"], 50);

  json gemini = build_request(WireFormat::kGemini, p, o);
  EXPECT_EQ(gemini["systemInstruction"]["parts"][0]["text"], "be brief");
  EXPECT_EQ(gemini["contents"][1]["role"], "model");
  EXPECT_EQ(gemini["contents"][1]["parts"][0]["functionCall"]["args"]["city"], "Oslo");
  EXPECT_EQ(gemini["contents"][2]["parts"][0]["functionResponse"]["response"]["result"], "sunny");
  EXPECT_EQ(gemini["generationConfig"]["maxOutputTokens"], 50);

  json responses = build_request(WireFormat::kOpenAIResponses, p, o);
  EXPECT_EQ(responses["instructions"], "be brief");
  EXPECT_EQ(responses["input"][1]["type"], "function_call");
  EXPECT_EQ(responses["input"][2]["type"], "function_call_output");
  EXPECT_EQ(responses["max_output_tokens"], 50);
}

// Tool calls arrive in pieces, interleaved by index; they must come out whole and in order.
TEST(Wire, StreamedToolCallsAreAssembled) {
  std::string text;
  ChatCompletion chat = decode(WireFormat::kOpenAIChat,
                               {{"", R"({"choices":[{"delta":{"role":"assistant","content":"Hi"}}]})"},
                                {"", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{\"x\""}}]}}]})"},
                                {"", R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"g","arguments":"{}"}}]}}]})"},
                                {"", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]},"finish_reason":"tool_calls"}]})"},
                                {"", R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})"},
                                {"", "[DONE]"}},
                               &text);
  EXPECT_EQ(text, "Hi");
  ASSERT_EQ(chat.message.tool_calls.size(), 2u);
  EXPECT_EQ(chat.message.tool_calls[0].arguments, R"({"x":1})");
  EXPECT_EQ(chat.message.tool_calls[1].name, "g");
  EXPECT_EQ(chat.stop_reason, "tool_calls");
  EXPECT_EQ(chat.usage.total_tokens, 7);

  text.clear();
  ChatCompletion claude = decode(
      WireFormat::kClaude,
      {{"message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":5}}})"},
       {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})"},
       {"content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"f"}})"},
       {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})"},
       {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"2}"}})"},
       {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})"},
       {"message_stop", R"({"type":"message_stop"})"}},
      &text);
  EXPECT_EQ(text, "ok");
  ASSERT_EQ(claude.message.tool_calls.size(), 1u);
  EXPECT_EQ(claude.message.tool_calls[0].arguments, R"({"a":2})");
  EXPECT_EQ(claude.stop_reason, "tool_calls");
  EXPECT_EQ(claude.usage.total_tokens, 14);
}

TEST(Wire, TruncatedOrMalformedStreamsFail) {
  std::string text;
  EXPECT_THROW(decode(WireFormat::kOpenAIChat, {{"", R"({"choices":[{"delta":{"content":"x"}}]})"}}, &text),
               ResponseError);
  EXPECT_THROW(decode(WireFormat::kClaude, {{"", R"({"type":"message_start","message":{}})"}}, &text), ResponseError);
  EXPECT_THROW(decode(WireFormat::kGemini, {{"", R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})"}}, &text),
               ResponseError);
  EXPECT_THROW(decode(WireFormat::kOpenAIChat, {{"", "{not json"}}, &text), ResponseError);
  EXPECT_THROW(decode(WireFormat::kOpenAIChat, {{"", R"({"error":{"message":"overloaded"}})"}}, &text), ResponseError);
}

TEST(Wire, SchemaFilesAreValidated) {
  ServiceSchema s = parse_schema(json{{"extends", "claude"}, {"base_url", "https://proxy"}});
  EXPECT_EQ(s.format, WireFormat::kClaude);
  EXPECT_EQ(s.auth_header, "x-api-key");
  EXPECT_EQ(s.base_url, "https://proxy");
  EXPECT_THROW(parse_schema(json{{"format", "openai"}}), std::invalid_argument);  // no path
  EXPECT_THROW(parse_schema(json{{"format", "cobol"}, {"path", "/"}}), std::invalid_argument);
  EXPECT_THROW(parse_schema(json{{"extends", "openai"}, {"pathh", "/"}}), std::invalid_argument);
  EXPECT_THROW(parse_schema(json{{"extends", "openai"}, {"headers", {{"X", "a\r\nEvil: 1"}}}}),
               std::invalid_argument);
  EXPECT_THROW(load_schema("/nonexistent/schema.json"), std::invalid_argument);
}

TEST(RateLimited, WaitsAreCappedSinglyAndInTotal) {
  struct Case {
    RateLimitedProvider::Config config;
    std::int32_t retry_after, attempt, waited, expected;
  };
  const Case cases[] = {
      {{3, 30, 120, 0}, -1, 0, 0, 30},     // no Retry-After: the default
      {{3, 30, 120, 0}, 5, 0, 0, 5},       // Retry-After honoured
      {{3, 30, 120, 0}, 500, 0, 0, 120},   // single wait capped
      {{3, 30, 120, 0}, 5, 3, 0, -1},      // retries used up
      {{9, 30, 120, 50}, 30, 1, 30, 20},   // the last wait fills the total budget
      {{9, 30, 120, 50}, 30, 2, 50, -1},   // budget spent
      {{0, 30, 120, 0}, 1, 0, 0, -1},      // no retries at all
  };
  for (const auto& c : cases) {
    RateLimitedProvider p(std::make_shared<OpenAIProvider>(OpenAIProvider::Config{}), c.config);
    EXPECT_EQ(p.next_wait(RateLimitError("429", c.retry_after), c.attempt, c.waited), c.expected)
        << "retry_after=" << c.retry_after << " attempt=" << c.attempt;
  }
}

TEST(Http, UrlsAreCheckedBeforeAnyRequest) {
  EXPECT_NO_THROW(check_url("https://api.openai.com/v1", false));
  EXPECT_NO_THROW(check_url("http://127.0.0.1:8080/v1", true));
  EXPECT_NO_THROW(check_url("http://localhost/v1", true));
  EXPECT_NO_THROW(check_url("http://[::1]:9/v1", true));
  EXPECT_THROW(check_url("http://127.0.0.1:8080/v1", false), HttpError);
  EXPECT_THROW(check_url("http://example.com/v1", true), HttpError);
  EXPECT_THROW(check_url("http://127.0.0.1.example.com/v1", true), HttpError);
  EXPECT_THROW(check_url("file:///etc/passwd", true), HttpError);
  EXPECT_THROW(check_url("not a url", true), HttpError);
  EXPECT_EQ(redact_url("https://user:secret@h.com/p?key=abc"), "https://h.com/p");
}
