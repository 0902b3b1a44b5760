/*
 * Derives a JSON-RPC request id from a fresh random value, shifted right by 12 bits and offset by
 * one.
 */
#include "vantorel/llm/json_rpc_id.hpp"

#include "vantorel/core/fresh_random.hpp"

namespace vantorel::llm {

std::int64_t json_rpc_id() { return static_cast<std::int64_t>(1 + (fresh_random() >> 12)); }

}  // namespace vantorel::llm
