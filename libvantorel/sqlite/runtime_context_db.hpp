#pragma once
// Opening the runtime-context databases: the shared steps of the SQLite context and dispatch
// receipt stores. Internal to the SQLite library.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sqlite_db.hpp"

namespace vantorel::sqlite {

extern const ErrorKinds kContextErrors;
extern const ErrorKinds kDispatchErrors;

// A layout version that files written by an earlier release hold: its tables, and the step that
// brings such a file to the current layout inside the opening transaction (it creates what the
// later version adds and fills it from the rows there are).
struct EarlierLayout {
  int version = 0;
  std::vector<Table> tables;
  std::function<void(Database& db)> upgrade;
};

// Opens `path` for `layout`: creates the file owner-only when missing, and refuses, before
// anything on the file is changed (write-ahead logging included), a file that is not SQLite,
// holds tables of another program, another format or version, or tables and columns other than
// its version's (damage, such as a lost column or a version record set back). Then switches to
// durable shared use and creates, upgrades (from a version in `earlier`) or opens the layout,
// in one write transaction.
std::unique_ptr<Database> open_runtime_database(const std::string& path, const Layout& layout,
                                                const ErrorKinds& errors,
                                                const std::vector<EarlierLayout>& earlier = {});

}  // namespace vantorel::sqlite
