#pragma once
// The JavaScript half of the authoring vocabulary, evaluated in every sandbox before the
// program. Internal to the program library.

#include <string_view>

namespace vantorel::program::detail {

// File name the prelude is evaluated under; its frames are skipped when locating a program's
// call sites.
inline constexpr const char* kPreludeFileName = "<vantorel-prelude>";

// A function expression taking the program's source id. Called once, it installs the
// vocabulary as frozen globals and returns the collector: a function returning, as JSON text,
// {"graphs": [...], "entries": [...]} of what the program's top level built. Graphs carry their
// topology "definition", the executable "refs" they name with their JSON paths, and the
// program "sites" ("line:column") that built each part. The program cannot reach the
// collector or the prelude's state.
std::string_view authoring_prelude();

}  // namespace vantorel::program::detail
