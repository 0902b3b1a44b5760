#pragma once
// Opening the runtime-context databases: the shared steps of the SQLite context and dispatch
// receipt stores. Internal to the SQLite library.

#include <memory>
#include <string>

#include "sqlite_db.hpp"

namespace vantorel::sqlite {

extern const ErrorKinds kContextErrors;
extern const ErrorKinds kDispatchErrors;

// Opens `path` for `layout`: creates the file owner-only when missing, refuses (before writing
// anything) a file that is not SQLite or holds tables of another program, then switches to
// durable shared use and creates or checks the layout.
std::unique_ptr<Database> open_runtime_database(const std::string& path, const Layout& layout,
                                                const ErrorKinds& errors);

}  // namespace vantorel::sqlite
