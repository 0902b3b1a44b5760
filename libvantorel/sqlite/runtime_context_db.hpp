#pragma once
// Opening the runtime-context databases: the shared steps of the SQLite context and dispatch
// receipt stores. Internal to the SQLite library.

#include <functional>
#include <memory>
#include <string>

#include "sqlite_db.hpp"

namespace vantorel::sqlite {

extern const ErrorKinds kContextErrors;
extern const ErrorKinds kDispatchErrors;

// Brings a file of an earlier layout version (given) to the current one, inside the opening
// transaction: it creates what the later version adds and fills it from the rows there are.
using LayoutUpgrade = std::function<void(Database& db, int from_version)>;

// Opens `path` for `layout`: creates the file owner-only when missing, refuses (before writing
// anything) a file that is not SQLite or holds tables of another program, then switches to
// durable shared use and creates, upgrades (from version 1 on, when `upgrade` is given) or
// checks the layout. A file that has the layout's schema record but lacks one of its tables is
// refused: creating the table afresh would answer as if its rows had never been written.
std::unique_ptr<Database> open_runtime_database(const std::string& path, const Layout& layout,
                                                const ErrorKinds& errors, const LayoutUpgrade& upgrade = {});

// Sets the layout's schema_version in its meta table.
void set_layout_version(Database& db, const Layout& layout);

}  // namespace vantorel::sqlite
