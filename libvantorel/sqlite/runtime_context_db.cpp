#include "runtime_context_db.hpp"

#include "vantorel/runtime_context/errors.hpp"

namespace vantorel::sqlite {

namespace {

// Waiting this long for another process's write lock before giving up with an error.
constexpr int kBusyTimeoutMs = 10000;

[[noreturn]] void throw_corrupt(const std::string& message) { throw ContextStoreCorruptError(message); }
[[noreturn]] void throw_io(const std::string& message) { throw ContextStoreError(message); }

}  // namespace

const ErrorKinds kContextErrors{"context database", &throw_corrupt, &throw_io};
const ErrorKinds kDispatchErrors{"dispatch receipt database", &throw_corrupt, &throw_io};

std::unique_ptr<Database> open_runtime_database(const std::string& path, const Layout& layout,
                                                const ErrorKinds& errors) {
  auto db = std::make_unique<Database>(path, "'" + path + "'", errors, true);
  db->exec(("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs)).c_str());
  if (has_foreign_tables(*db)) {
    errors.corrupt("vantorel: " + std::string(errors.noun) + " '" + path +
                   "' holds tables of another program; it was left untouched. Use a file of its own");
  }
  configure_durable(*db, kBusyTimeoutMs);
  open_layout(*db, layout, [&](bool have_meta, bool have_tables, const std::map<std::string, std::string>& meta) {
    return check_layout(*db, layout, have_meta, have_tables, meta, "Use another database file");
  });
  return db;
}

}  // namespace vantorel::sqlite
