#include "vantorel/model/provider.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "vantorel/core/cancel_token.hpp"
#include "vantorel/model/tool.hpp"

using namespace vantorel;

namespace {

ChatCompletion answer(std::string content) {
  ChatCompletion completion;
  completion.message.role = "assistant";
  completion.message.content = std::move(content);
  return completion;
}

// Implements only the blocking form, as Python providers do.
struct SyncOnly : Provider {
  ChatCompletion complete(const CompletionParams& params) override { return answer("sync:" + params.model); }
  std::string get_name() const override { return "sync"; }
};

// Implements only the asynchronous forms, as HTTP providers do.
struct AsyncOnly : Provider {
  asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params) override {
    co_return answer("async:" + params.model);
  }
  asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams&,
                                                        const ChunkCallback& on_chunk) override {
    on_chunk("a");
    on_chunk("b");
    co_return answer("ab");
  }
  std::string get_name() const override { return "async"; }
};

struct Neither : Provider {
  std::string get_name() const override { return "neither"; }
};

template <typename T>
T await_on_fresh_context(asio::awaitable<T> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace

TEST(Provider, BaseBodiesBridgeSyncAndAsyncBothWays) {
  SyncOnly sync;
  AsyncOnly async;
  CompletionParams params;
  params.model = "m";
  EXPECT_EQ(await_on_fresh_context(sync.complete_async(params)).message.content, "sync:m");
  EXPECT_EQ(async.complete(params).message.content, "async:m");

  std::vector<std::string> chunks;
  auto collect = [&](const std::string& text) { chunks.push_back(text); };
  EXPECT_EQ(async.complete_stream(params, collect).message.content, "ab");
  EXPECT_EQ(chunks, (std::vector<std::string>{"a", "b"}));

  chunks.clear();
  EXPECT_EQ(sync.complete_stream(params, collect).message.content, "sync:m");
  EXPECT_EQ(chunks, std::vector<std::string>{"sync:m"});
  chunks.clear();
  EXPECT_EQ(await_on_fresh_context(sync.invoke(params, collect)).message.content, "sync:m");
  EXPECT_EQ(chunks, std::vector<std::string>{"sync:m"});
  EXPECT_EQ(await_on_fresh_context(sync.invoke(params, {})).message.content, "sync:m");
}

TEST(Provider, NothingImplementedFailsInsteadOfRecursing) {
  Neither neither;
  CompletionParams params;
  EXPECT_THROW(neither.complete(params), std::logic_error);
  EXPECT_THROW(await_on_fresh_context(neither.complete_async(params)), std::logic_error);
  EXPECT_THROW(neither.complete_stream(params, [](const std::string&) {}), std::logic_error);
}

TEST(Provider, RateLimitErrorCarriesItsDelay) {
  try {
    throw RateLimitError("slow down", 5);
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "slow down");
    EXPECT_EQ(dynamic_cast<const RateLimitError&>(error).retry_after_seconds(), 5);
  }
  EXPECT_EQ(RateLimitError("x").retry_after_seconds(), -1);
}

TEST(Provider, CompletionParamsCopySharesTokenAndMoveEmptiesSource) {
  CompletionParams params;
  params.model = "m";
  ChatMessage hi;
  hi.role = "user";
  hi.content = "hi";
  params.messages.push_back(hi);
  params.cancel_token = std::make_shared<graph::CancelToken>();
  params.extra = json{{"seed", 1}};
  CompletionParams copy = params;
  EXPECT_EQ(copy.cancel_token, params.cancel_token);
  EXPECT_EQ(copy.extra, params.extra);
  CompletionParams moved = std::move(params);
  EXPECT_TRUE(params.messages.empty());
  EXPECT_FALSE(params.cancel_token);
  EXPECT_EQ(moved.cancel_token, copy.cancel_token);
  EXPECT_EQ(moved.messages[0].content, "hi");
}

TEST(Tool, DefaultAsyncExecuteRunsTheBlockingForm) {
  struct Echo : Tool {
    ChatTool get_definition() const override { return {"echo", "", json::object()}; }
    std::string execute(const json& args) override { return args.dump(); }
    std::string get_name() const override { return "echo"; }
  } echo;
  const json args{{"x", 1}};
  EXPECT_EQ(await_on_fresh_context(echo.execute_async(args)), R"({"x":1})");
}
