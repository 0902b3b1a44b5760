/*
 * Builds the messages for one completion turn from a context epoch. It loads the epoch's raw
 * history window from the ContextStore, checks it against the epoch's digest, and splices it in
 * after the caller's leading instruction messages. The epoch's artifacts become system messages,
 * optional ones are dropped to fit a token budget, and the kept ones are placed around the latest
 * user message. It returns the rewritten request with a receipt holding digests, sequences, token
 * counts and the kept artifacts. Token counts are a cheap estimate, and request digests hash a
 * canonical JSON form.
 */
#include "vantorel/runtime_context/turn_assembler.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <set>

#include "record_codec.hpp"

namespace vantorel {

namespace codec = record_codec;

namespace {

constexpr std::string_view kWhat = "context for this turn";
constexpr std::uint64_t kReplyTokens = 3;
constexpr std::uint64_t kMessageTokens = 4;

// Rounds a quarter of the byte count up: 0 bytes gives 0, 1 to 4 bytes give 1, and 5 bytes give 2.
std::uint64_t text_tokens(const std::string& text) { return (text.size() + 3) / 4; }

// Adds a fixed overhead of 4 to every text field, tool call and image URL. For example, role
// "user" costs 1 and 10 bytes of content cost 3, so a message with no other fields costs 8.
std::uint64_t message_tokens(const ChatMessage& m) {
  std::uint64_t n = kMessageTokens + text_tokens(m.role) + text_tokens(m.content) +
                    text_tokens(m.reasoning_content) + text_tokens(m.tool_call_id) + text_tokens(m.tool_name);
  for (const ToolCall& call : m.tool_calls) n += text_tokens(call.id) + text_tokens(call.name) + text_tokens(call.arguments);
  for (const std::string& url : m.image_urls) n += text_tokens(url);
  return n;
}

// Each tool costs its name, its description and its serialized parameters, with no fixed overhead
// per tool.
std::uint64_t tool_tokens(const std::vector<ChatTool>& tools) {
  std::uint64_t n = 0;
  for (const ChatTool& tool : tools) {
    n += text_tokens(tool.name) + text_tokens(tool.description) + text_tokens(dump_json(tool.parameters));
  }
  return n;
}

// Instruction messages at the very front of the caller's list stay ahead of the history window.
bool is_instruction(const ChatMessage& m) { return m.role == "system" || m.role == "developer"; }

ChatMessage artifact_message(const ContextArtifact& artifact) {
  ChatMessage message;
  message.role = "system";
  const json content = artifact.content();
  // A string artifact is used as it is; any other JSON is written in canonical form, so equal
  // content gives equal text and equal digests.
  message.content = content.is_string() ? content.get<std::string>() : canonical_json(content);
  message.ephemeral = true;
  return message;
}

// One epoch artifact under assembly. epoch_index keeps its position for breaking ties, tokens
// holds its message's cost, and kept is cleared when the budget drops it.
struct Candidate {
  ContextArtifact artifact;
  std::size_t epoch_index;
  bool mandatory;
  std::uint64_t tokens;
  ChatMessage message;
  bool kept = true;
};

// The linear search drops repeats and keeps the first occurrence in its place.
void push_unique(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

// A max_input_tokens of 0 turns off both budget checks in assemble.
RuntimeTurnAssembler::RuntimeTurnAssembler(ContextStore& store,
                                           std::vector<std::string> static_required_skill_artifact_ids,
                                           std::uint64_t max_input_tokens)
    : store_(store), max_input_tokens_(max_input_tokens) {
  requirements_.required_skill_artifact_ids = std::move(static_required_skill_artifact_ids);
}

RuntimeTurnAssembler::RuntimeTurnAssembler(ContextStore& store, std::uint64_t max_input_tokens,
                                           RuntimeContextRequirements requirements)
    : store_(store), max_input_tokens_(max_input_tokens), requirements_(std::move(requirements)) {}

std::uint64_t RuntimeTurnAssembler::estimate_input_tokens(const CompletionParams& params) {
  // Starts from the 3 tokens reserved for the reply, then adds the tools and every message.
  std::uint64_t n = kReplyTokens + tool_tokens(params.tools);
  for (const ChatMessage& m : params.messages) n += message_tokens(m);
  return n;
}

// Hashes the canonical JSON array of the messages in order, so editing or reordering any message
// changes the digest.
std::string message_list_digest(const std::vector<ChatMessage>& messages) {
  json list = json::array();
  for (const ChatMessage& m : messages) list.push_back(codec::message_to_json(m));
  return codec::content_address(canonical_json(list));
}

namespace {

// The message list enters only through its digest. Tools enter with their three fields, and
// temperature is widened to double. A request with no canonical JSON text is reported through
// codec::reject with the underlying error.
std::string request_digest(const CompletionParams& params, const std::string& messages_digest) {
  json tools = json::array();
  for (const ChatTool& tool : params.tools) {
    tools.push_back(json{{"description", tool.description}, {"name", tool.name}, {"parameters", tool.parameters}});
  }
  json request = json::object();
  request["extra"] = params.extra;
  request["max_tokens"] = params.max_tokens;
  request["messages_digest"] = messages_digest;
  request["model"] = params.model;
  request["temperature"] = static_cast<double>(params.temperature);
  request["tools"] = std::move(tools);
  try {
    return codec::content_address(canonical_json(request));
  } catch (const std::exception& e) {
    codec::reject("completion request", std::string("it has no canonical JSON text: ") + e.what());
  }
}

}  // namespace

// Applied to the params that assemble returns, this equals the receipt's
// normalized_request_digest, because both hash the same final message list.
std::string normalized_request_digest(const CompletionParams& params) {
  return request_digest(params, message_list_digest(params.messages));
}

std::pair<CompletionRequest, ContextAssemblyReceipt> RuntimeTurnAssembler::assemble(
    std::string owner_id, const ContextEpoch& epoch, CompletionRequest request) const {
  // The feed is checked before any store access.
  const ContextStoreFeed feed{std::move(owner_id), epoch.feed_id()};
  context_store_rules::check_feed(feed);

  // 1. The raw window, checked against the epoch.
  std::vector<RuntimeHistoryRecord> window;
  if (epoch.has_window()) {
    const ContextHistoryRange range =
        store_.snapshot_history(feed, epoch.raw_from_sequence(), epoch.raw_through_sequence());
    // The store's digest of the range must equal the one the epoch recorded, so history that
    // changed within that range since the epoch was made is rejected, not used.
    if (range.digest != epoch.raw_window_digest()) {
      codec::reject(kWhat, "the epoch's raw_window_digest " + epoch.raw_window_digest() +
                               " does not match records " + std::to_string(epoch.raw_from_sequence()) +
                               " to " + std::to_string(epoch.raw_through_sequence()) + " of feed \"" +
                               feed.feed_id + "\" (" + range.digest +
                               "); the epoch was made for other history");
    }
    window = parse_hydrated_history(store_.hydrate_history(range));
  }

  // 2. Messages around the window.
  std::vector<ChatMessage>& caller = request.params.messages;
  std::vector<ChatMessage> messages;
  messages.reserve(caller.size() + window.size() + epoch.artifact_ids().size());
  // lead counts the caller's leading system and developer messages. For example, [system, user,
  // assistant] gives lead 1, and the result is system, then the window, then user and assistant.
  std::size_t lead = 0;
  while (lead < caller.size() && is_instruction(caller[lead])) ++lead;
  // The caller's entries are moved from here; the whole list is replaced by the merged one before
  // it is read again.
  for (std::size_t i = 0; i < lead; ++i) messages.push_back(std::move(caller[i]));
  for (const RuntimeHistoryRecord& record : window) messages.push_back(record.message());
  for (std::size_t i = lead; i < caller.size(); ++i) messages.push_back(std::move(caller[i]));

  // 3 and 4. The epoch's artifacts and what is required of them.
  std::vector<std::string> skills = requirements_.required_skill_artifact_ids;
  // The set joins explicitly required ids and skill ids and removes duplicates. Any of them
  // missing from the epoch rejects the turn before any artifact is loaded.
  std::set<std::string> required(requirements_.required_artifact_ids.begin(),
                                 requirements_.required_artifact_ids.end());
  required.insert(skills.begin(), skills.end());
  for (const std::string& id : required) {
    if (std::find(epoch.artifact_ids().begin(), epoch.artifact_ids().end(), id) == epoch.artifact_ids().end()) {
      codec::reject(kWhat, "required artifact " + id + " is not among the epoch's artifacts");
    }
  }
  std::vector<Candidate> candidates;
  candidates.reserve(epoch.artifact_ids().size());
  for (std::size_t i = 0; i < epoch.artifact_ids().size(); ++i) {
    const std::string& id = epoch.artifact_ids()[i];
    // Artifacts are looked up under the feed's owner, so an id stored only for another owner is
    // rejected.
    std::optional<ContextArtifact> artifact = store_.get_artifact(feed.owner_id, id);
    if (!artifact) {
      codec::reject(kWhat, "artifact " + id + " of the epoch is not stored for owner \"" + feed.owner_id + "\"");
    }
    const bool skill = std::find(skills.begin(), skills.end(), id) != skills.end();
    if (skill && artifact->kind() != ContextArtifactKind::RequiredSkill) {
      codec::reject(kWhat, "required skill artifact " + id + " is a " + std::string(to_string(artifact->kind())) +
                               " artifact, not a RequiredSkill");
    }
    ChatMessage message = artifact_message(*artifact);
    const std::uint64_t tokens = message_tokens(message);
    // Mandatory artifacts are never dropped for the budget; this covers those that mark themselves
    // required and those named by the requirements.
    const bool mandatory = artifact->required() || required.count(id) != 0;
    candidates.push_back(Candidate{std::move(*artifact), i, mandatory, tokens, std::move(message)});
  }

  // 5. Budget: the estimate is a sum over messages, so dropping an artifact subtracts its part.
  request.params.messages = std::move(messages);
  // base covers the instructions, the window, the caller's messages and the tools. Artifact
  // messages are not in the list yet, so each candidate's tokens are added separately.
  const std::uint64_t base = estimate_input_tokens(request.params);
  std::uint64_t mandatory_tokens = base;
  std::uint64_t total = base;
  for (const Candidate& c : candidates) {
    total += c.tokens;
    if (c.mandatory) mandatory_tokens += c.tokens;
  }
  // Mandatory context alone over the budget throws ContextBudgetBlocked. For example, a budget of
  // 100, a base of 90 and a required artifact of 20 give 110 and throw, even if optional artifacts
  // could be dropped.
  if (max_input_tokens_ != 0 && mandatory_tokens > max_input_tokens_) {
    throw ContextBudgetBlocked(
        "vantorel: context budget blocked the turn: its mandatory context needs " +
        std::to_string(mandatory_tokens) + " input tokens, more than the budget of " +
        std::to_string(max_input_tokens_) + " (window " + std::to_string(epoch.raw_from_sequence()) + " to " +
        std::to_string(epoch.raw_through_sequence()) + " of feed \"" + feed.feed_id +
        "\"); raise max_input_tokens or assemble from an epoch with a shorter window");
  }
  if (max_input_tokens_ != 0 && total > max_input_tokens_) {
    std::vector<Candidate*> optional;
    for (Candidate& c : candidates) {
      if (!c.mandatory) optional.push_back(&c);
    }
    // Lowest priority is dropped first; among equal priorities, the one later in the epoch goes
    // first. With a budget of 100, a total of 130 and optional artifacts of 20 (priority 1) and 15
    // (priority 2), the 20 goes (110), then the 15 (95), and dropping stops.
    std::stable_sort(optional.begin(), optional.end(), [](const Candidate* a, const Candidate* b) {
      if (a->artifact.priority() != b->artifact.priority()) return a->artifact.priority() < b->artifact.priority();
      return a->epoch_index > b->epoch_index;
    });
    for (Candidate* c : optional) {
      if (total <= max_input_tokens_) break;
      c->kept = false;
      total -= c->tokens;
    }
  }

  // Placement around the latest user message.
  std::vector<const Candidate*> before;
  std::vector<const Candidate*> after;
  // Any placement other than AfterLatestUser goes before the latest user message.
  for (const Candidate& c : candidates) {
    if (!c.kept) continue;
    (c.artifact.placement() == ContextPlacement::AfterLatestUser ? after : before).push_back(&c);
  }
  // Within each group, higher priority comes first and ties keep epoch order, the reverse of the
  // drop order.
  auto by_priority = [](const Candidate* a, const Candidate* b) {
    if (a->artifact.priority() != b->artifact.priority()) return a->artifact.priority() > b->artifact.priority();
    return a->epoch_index < b->epoch_index;
  };
  std::stable_sort(before.begin(), before.end(), by_priority);
  std::stable_sort(after.begin(), after.end(), by_priority);
  std::vector<ChatMessage>& assembled = request.params.messages;
  // If there is no user message, user stays at size(), and every kept artifact, before-group
  // first, is appended after all the messages.
  std::size_t user = assembled.size();
  for (std::size_t i = assembled.size(); i-- > 0;) {
    if (assembled[i].role == "user") {
      user = i;
      break;
    }
  }
  std::vector<ChatMessage> placed;
  placed.reserve(assembled.size() + before.size() + after.size());
  for (std::size_t i = 0; i < user; ++i) placed.push_back(std::move(assembled[i]));
  // Messages are copied, since candidates are reached through const pointers.
  for (const Candidate* c : before) placed.push_back(c->message);
  if (user < assembled.size()) placed.push_back(std::move(assembled[user]));
  for (const Candidate* c : after) placed.push_back(c->message);
  for (std::size_t i = user + 1; i < assembled.size(); ++i) placed.push_back(std::move(assembled[i]));
  assembled = std::move(placed);

  // The receipt.
  ContextAssemblyReceiptData data;
  std::vector<ContextArtifact> used;
  for (const Candidate& c : candidates) {
    if (!c.kept) continue;
    // The receipt lists kept artifacts in epoch order, not in their placed order.
    data.artifact_ids.push_back(c.artifact.id());
    used.push_back(c.artifact);
  }
  // Every skill id was put in required and so was mandatory and kept; push_unique drops repeats in
  // the configured list.
  for (const std::string& id : skills) push_unique(data.required_skill_artifact_ids, id);
  data.context_epoch_id = epoch.id();
  data.message_window_digest = message_list_digest(assembled);
  data.normalized_request_digest = request_digest(request.params, data.message_window_digest);
  data.raw_from_sequence = epoch.raw_from_sequence();
  data.raw_through_sequence = epoch.raw_through_sequence();
  // The estimate recorded is the total after any drops, not before.
  data.estimated_input_tokens = total;
  data.mandatory_input_tokens = mandatory_tokens;
  ContextAssemblyReceipt receipt = ContextAssemblyReceipt::create(std::move(data), epoch, used);
  return {std::move(request), std::move(receipt)};
}

}  // namespace vantorel
