#pragma once
// The JavaScript half of the authoring vocabulary, evaluated in every sandbox before the
// program. Internal to the program library.

#include <string_view>

namespace vantorel::program::detail {

// File name the prelude is evaluated under; its frames are skipped when locating a program's
// call sites.
inline constexpr const char* kPreludeFileName = "<vantorel-prelude>";

// A function expression taking the program's source id and the host's command function
// (host(command, argsJson) -> resultJson; undefined while compiling). Called once, it installs
// the vocabulary as frozen globals and returns {collect, invoke}:
// - collect() returns, as JSON text, {"graphs": [...], "entries": [...]}: what the program
//   built. Graphs carry their topology "definition", the executable "refs" they name with their
//   JSON paths, and the program "sites" ("line:column") that built each part;
// - invoke(inputJson) calls the program's main(input, run) and returns its output as JSON text.
// The program cannot reach either function or the prelude's state.
std::string_view authoring_prelude();

}  // namespace vantorel::program::detail
