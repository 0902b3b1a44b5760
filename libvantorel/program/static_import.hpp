#pragma once
// Programs run as scripts, where a static `import` declaration is a syntax error that QuickJS
// reports at the token after `import` ("Unexpected identifier 'x'"), saying nothing of modules.
// Internal to the program library.

#include <string_view>

namespace vantorel::program::detail {

// Whether a syntax error at `position` ("line:column", from 1, as the sandbox reports it) in
// `text` falls on the token right after an `import` keyword: a static import, not `import(...)`
// or `import.meta`, which QuickJS takes further before it fails.
bool is_static_import_error(std::string_view text, std::string_view position);

}  // namespace vantorel::program::detail
