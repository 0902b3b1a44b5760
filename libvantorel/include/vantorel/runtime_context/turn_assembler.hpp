#pragma once
// The turn assembler: builds the request a model turn actually sends from the caller's request,
// a context epoch and the context store holding the epoch's history and artifacts, within a
// budget of input tokens, and returns it with a ContextAssemblyReceipt of what went in.
//
// Assembly:
//  1. The epoch's raw window is read from the store (feed: the owner id and the epoch's
//     feed_id); its digest must be the epoch's raw_window_digest.
//  2. Messages: the caller's leading system and developer messages, then the window's messages
//     in feed order, then the caller's remaining messages.
//  3. Every artifact of the epoch becomes one system message (its content when that is a JSON
//     string, else the content's canonical JSON), marked ephemeral. Artifacts placed
//     BeforeLatestUser go right before the last user message, AfterLatestUser right after it
//     (at the end when there is no user message); within each group higher priority comes
//     first, then epoch order.
//  4. Required artifacts (marked required, named by the requirements, or required skills) must
//     be among the epoch's artifacts and in the store; a required skill must be a RequiredSkill.
//  5. Budget (0: none): while the estimate exceeds it, optional artifacts are left out, lowest
//     priority first (later in the epoch first among equals). If the mandatory part alone
//     exceeds it, ContextBudgetBlocked is thrown and nothing is returned.
//
// Token estimate: 3 tokens for the reply, plus per message 4 tokens and one token per started
// four bytes of UTF-8 in each of its texts (role, content, reasoning, tool call ids, names and
// arguments, tool call id, tool name, image URLs), plus per tool one token per started four
// bytes of its name, description and JSON schema text. It grows with every byte of text.
//
// Thread-safety: assemble() is const and may run on several threads at once. Ownership: the
// assembler refers to its store without owning it; the store must outlive the assembler.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vantorel/model/llm_types.hpp"
#include "vantorel/runtime_context/context_epoch.hpp"
#include "vantorel/runtime_context/context_store.hpp"
#include "vantorel/runtime_context/errors.hpp"

namespace vantorel {

struct CompletionRequest {
  CompletionParams params;
  bool stream = false;
  std::function<void(const std::string&)> on_chunk;
};

class RuntimeTurnAssembler {
 public:
  RuntimeTurnAssembler(ContextStore& store, std::vector<std::string> static_required_skill_artifact_ids,
                       std::uint64_t max_input_tokens);
  RuntimeTurnAssembler(ContextStore& store, std::uint64_t max_input_tokens,
                       RuntimeContextRequirements requirements);

  // Throws ContextRecordError for an epoch the store cannot back (window outside the feed or
  // with another digest, an artifact or required artifact missing), ContextBudgetBlocked when
  // the mandatory context exceeds the budget.
  std::pair<CompletionRequest, ContextAssemblyReceipt> assemble(std::string owner_id, const ContextEpoch& epoch,
                                                                CompletionRequest request) const;

  static std::uint64_t estimate_input_tokens(const CompletionParams& params);

 private:
  ContextStore& store_;
  std::uint64_t max_input_tokens_;
  RuntimeContextRequirements requirements_;
};

// Content addresses of what a turn sends: the message list, and the whole request (model,
// messages, tools, temperature, max_tokens and extra fields; not timeouts or cancellation).
std::string message_list_digest(const std::vector<ChatMessage>& messages);
std::string normalized_request_digest(const CompletionParams& params);

}  // namespace vantorel
