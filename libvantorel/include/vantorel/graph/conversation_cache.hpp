#pragma once
// Chat messages parsed from a channel's value and kept beside it, so that reading a conversation
// that only grows by appends parses only the messages appended since the previous read.
//
// A cache belongs to the states that hold one channel value (GraphState shares it between copies
// as it shares the value) and describes exactly one value, its source. The source changes only
// by appends in place, so the messages parsed from its first items stay right; when the append
// reducer copies the source into a longer value, the cache moves on to the copy. Readers of any
// other value parse it from scratch.
//
// Thread-safety: every operation is safe to call from several threads at once; the source must
// not be appended to while another thread reads through the cache.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantorel/core/json.hpp"
#include "vantorel/model/llm_types.hpp"

namespace vantorel::graph {

class ConversationCache;

// A conversation lent out of a cache for one model call: its messages may be moved into a
// request and must be moved back into messages() before the loan ends, so that lending costs
// nothing whatever the conversation's length. A loan that ends with messages() emptied leaves the
// cache to parse the conversation again. Not copyable; movable.
class ConversationLoan {
 public:
  ConversationLoan() = default;
  ConversationLoan(ConversationLoan&& other) noexcept;
  ConversationLoan& operator=(ConversationLoan&&) = delete;
  ConversationLoan(const ConversationLoan&) = delete;
  ~ConversationLoan();

  std::vector<ChatMessage>& messages() noexcept { return messages_; }
  const std::vector<ChatMessage>& messages() const noexcept { return messages_; }
  // How many items of the lent value are not messages (messages() leaves them out).
  std::size_t skipped() const noexcept { return skipped_; }

 private:
  friend class ConversationCache;

  std::shared_ptr<ConversationCache> cache_;  // null: parsed for this loan alone
  std::vector<ChatMessage> messages_;
  std::size_t skipped_ = 0;
};

class ConversationCache : public std::enable_shared_from_this<ConversationCache> {
 public:
  explicit ConversationCache(const json* source) : source_(source) {}
  ConversationCache(const ConversationCache&) = delete;
  ConversationCache& operator=(const ConversationCache&) = delete;

  // The message objects of `value` in order (messages_from_json), parsing only what the cache has
  // not seen when `value` is its source.
  std::vector<ChatMessage> messages(const json& value);

  // The same messages lent out, preceded by a system message holding `lead` when `lead` is not
  // empty and the conversation does not begin with a system message. A second loan while the
  // first is out parses `value` for itself.
  ConversationLoan lend(const json& value, const std::string& lead);

  // Makes `to` the source when `from` is, for an append that copied `from` into `to`; false when
  // the cache describes another value.
  bool follow(const json* from, const json* to);

 private:
  friend class ConversationLoan;

  // Parses the items of `value` the cache has not seen; the lock is held.
  void catch_up(const json& value);
  void give_back(std::vector<ChatMessage> messages);

  std::mutex mutex_;
  const json* source_;
  std::size_t items_seen_ = 0;  // items of source_ parsed, skipped non-messages included
  std::size_t skipped_ = 0;     // of those, the items that are not messages
  std::vector<ChatMessage> messages_;
  std::optional<std::string> lead_;  // messages_ begins with a system message holding it
  bool lent_ = false;
};

}  // namespace vantorel::graph
