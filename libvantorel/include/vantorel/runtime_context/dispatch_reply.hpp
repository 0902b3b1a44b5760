#pragma once
// The reply of a dispatch as its journal keeps it, so that a dispatch that succeeded is answered
// again, in any process, without a second call to the provider.
//
// The text is canonical JSON {"body": <body>, "id": <id>} like the records': the body holds
// every member of the completion (the message with its tool calls' signatures, the stop reason
// and the usage) and the id is the content address of the body, so a text that was changed
// after it was written is refused. The response digest is what the dispatch's outcome receipt
// states for the reply (the message and the stop reason); a kept reply must match it.

#include <string>
#include <string_view>

#include "vantorel/model/llm_types.hpp"

namespace vantorel {

std::string dispatch_reply_text(const ChatCompletion& reply);
// Throws ContextRecordError for a text that is not a kept reply or whose id does not match.
ChatCompletion parse_dispatch_reply(std::string_view text);
std::string dispatch_response_digest(const ChatCompletion& reply);

}  // namespace vantorel
