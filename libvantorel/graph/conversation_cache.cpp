/*
 * Caches the parsed messages of one JSON conversation array, known by its address, and parses only
 * the items added since the last call. messages() returns a copy without the lead system message;
 * lend() moves the vector out to a ConversationLoan, whose destructor hands it back through
 * give_back(). While a loan is out, or the array is another object or has shrunk, both calls parse
 * the whole array afresh. follow() re-points the cache after the array moves.
 */
#include "vantorel/graph/conversation_cache.hpp"

#include <algorithm>

#include "vantorel/graph/messages.hpp"

namespace vantorel::graph {

namespace {

ChatMessage system_message(const std::string& text) {
  ChatMessage message;
  message.role = "system";
  message.content = text;
  return message;
}

// Whether a conversation whose first message is `first` (null: none) gets `lead` put in front.
bool needs_lead(const std::string& lead, const ChatMessage* first) {
  return !lead.empty() && (first == nullptr || first->role != "system");
}

}  // namespace

// The moved-from loan is left without a cache, so only this loan gives the messages back.
ConversationLoan::ConversationLoan(ConversationLoan&& other) noexcept
    : cache_(std::move(other.cache_)),
      messages_(std::move(other.messages_)),
      skipped_(other.skipped_) {}

ConversationLoan::~ConversationLoan() {
  if (cache_) cache_->give_back(std::move(messages_));
}

void ConversationCache::catch_up(const json& value) {
  // Room for every new item at once (a first read of a long conversation moves no message), and
  // still geometric growth for the one or two items a turn adds.
  if (items_seen_ < value.size()) {
    const std::size_t wanted = messages_.size() + (value.size() - items_seen_);
    // Example: capacity 10 holding 10 messages and one new item asks for 11, so 20 is reserved.
    if (wanted > messages_.capacity()) messages_.reserve(std::max(wanted, 2 * messages_.capacity()));
  }
  for (; items_seen_ < value.size(); ++items_seen_) {
    if (auto message = message_from_json(value[items_seen_])) {
      messages_.push_back(std::move(*message));
    } else {
      // Items that message_from_json rejects are counted but still advance items_seen_, so they
      // are not read again.
      ++skipped_;
    }
  }
}

std::vector<ChatMessage> ConversationCache::messages(const json& value) {
  if (!value.is_array()) return {};
  std::lock_guard lock(mutex_);
  if (lent_ || source_ != &value || items_seen_ > value.size()) return messages_from_json(value);
  catch_up(value);
  return {messages_.begin() + (lead_ ? 1 : 0), messages_.end()};
}

ConversationLoan ConversationCache::lend(const json& value, const std::string& lead) {
  ConversationLoan loan;
  std::unique_lock lock(mutex_);
  if (lent_ || source_ != &value || items_seen_ > value.size() || !value.is_array()) {
    lock.unlock();
    loan.messages_ = messages_from_json(value);
    if (value.is_array()) loan.skipped_ = value.size() - loan.messages_.size();
    if (needs_lead(lead, loan.messages_.empty() ? nullptr : &loan.messages_.front())) {
      loan.messages_.insert(loan.messages_.begin(), system_message(lead));
    }
    return loan;
  }
  catch_up(value);
  const std::size_t first = lead_ ? 1 : 0;
  const bool wanted = needs_lead(lead, messages_.size() > first ? &messages_[first] : nullptr);
  // A lead that is no longer wanted, or has other text, is removed first, so messages_[0] is a
  // lead only while lead_ holds its text and the next block can insert a fresh one.
  if (lead_ && (!wanted || *lead_ != lead)) {
    messages_.erase(messages_.begin());
    lead_.reset();
  }
  if (wanted && !lead_) {
    messages_.insert(messages_.begin(), system_message(lead));
    lead_ = lead;
  }
  lent_ = true;
  loan.skipped_ = skipped_;
  loan.cache_ = shared_from_this();
  loan.messages_ = std::move(messages_);
  messages_.clear();
  return loan;
}

void ConversationCache::give_back(std::vector<ChatMessage> messages) {
  std::lock_guard lock(mutex_);
  lent_ = false;
  messages_ = std::move(messages);
  if (messages_.empty()) {
    // The borrower kept the messages: start again from the first item.
    items_seen_ = 0;
    skipped_ = 0;
    lead_.reset();
  }
}

bool ConversationCache::follow(const json* from, const json* to) {
  std::lock_guard lock(mutex_);
  if (source_ != from) return false;
  source_ = to;
  return true;
}

}  // namespace vantorel::graph
