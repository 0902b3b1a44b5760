#pragma once
// Sealing a graph built while a program runs (a dynamic compile), with the same checks as the
// compiler. Internal to the program library.

#include <string>

#include "vantorel/core/json.hpp"
#include "vantorel/program/bundle.hpp"
#include "vantorel/program/registry_snapshot.hpp"

namespace vantorel::program::detail {

// `graph_record` is one graph as the authoring prelude records it. Throws ProgramCompileError
// with the diagnostics when the graph names executables the registry does not hold or breaks
// the topology format.
SealedCoreDefinition seal_dynamic_graph(const RegistrySnapshot& registry,
                                        const std::string& source_id, const json& graph_record);

}  // namespace vantorel::program::detail
