#pragma once
// Ids of JSON-RPC requests (A2A, MCP). Each is drawn at random, so that an answer left over on a
// kept connection, or one a peer made up, names a request waiting now only by a 1 in 2^52
// chance, never because ids count up from 1 and the next one is known. Below 2^53, each stays
// exact as a JSON number in every peer's language. Thread-safe, and a fork child draws its own.

#include <cstdint>

namespace vantorel::llm {

std::int64_t json_rpc_id();

}  // namespace vantorel::llm
