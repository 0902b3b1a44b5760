#pragma once
// The ids a checkpoint store keys by (thread ids and checkpoint ids) name a history or a
// checkpoint by all of their text. PostgreSQL text cannot hold a NUL character, and a store that
// cut an id there would read one id as another, so every built-in store refuses such an id
// before it reads or stores anything: a program moves between the stores unchanged.

#include <string>
#include <string_view>

#include "vantorel/checkpoint/checkpoint.hpp"

namespace vantorel::graph {

// `id` as messages show it: control characters (a NUL would cut the message) as \xNN.
std::string printable_id(std::string_view id);

// Throws std::invalid_argument naming `what` ("thread id", "checkpoint id") when `id` holds a NUL.
void check_stored_id(std::string_view id, std::string_view what);
// check_stored_id for the checkpoint's id, its thread's and its parent's.
void check_stored_ids(const Checkpoint& checkpoint);

}  // namespace vantorel::graph
