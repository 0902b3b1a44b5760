#include "runtime_context_db.hpp"

#include <algorithm>

#include "vantorel/runtime_context/errors.hpp"

namespace vantorel::sqlite {

namespace {

// Waiting this long for another process's write lock before giving up with an error.
constexpr int kBusyTimeoutMs = 10000;

[[noreturn]] void throw_corrupt(const std::string& message) { throw ContextStoreCorruptError(message); }
[[noreturn]] void throw_io(const std::string& message) { throw ContextStoreError(message); }

void check_tables_complete(Database& db, const Layout& layout) {
  auto found = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN (" +
                          layout.table_names + ")");
  found.step();
  const auto listed = std::count(layout.table_names.begin(), layout.table_names.end(), ',') + 1;
  if (found.integer(0) != listed) {
    db.errors().corrupt("vantorel: " + std::string(db.errors().noun) + " " + db.label() + " has the " +
                        layout.format + " schema record but lacks some of its tables; it was left untouched. "
                        "Restore the file from a backup");
  }
}

}  // namespace

const ErrorKinds kContextErrors{"context database", &throw_corrupt, &throw_io};
const ErrorKinds kDispatchErrors{"dispatch receipt database", &throw_corrupt, &throw_io};

std::unique_ptr<Database> open_runtime_database(const std::string& path, const Layout& layout,
                                                const ErrorKinds& errors, const LayoutUpgrade& upgrade) {
  auto db = std::make_unique<Database>(path, "'" + path + "'", errors, true);
  db->exec(("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs)).c_str());
  if (has_foreign_tables(*db)) {
    errors.corrupt("vantorel: " + std::string(errors.noun) + " '" + path +
                   "' holds tables of another program; it was left untouched. Use a file of its own");
  }
  configure_durable(*db, kBusyTimeoutMs);
  open_layout(*db, layout, [&](bool have_meta, bool have_tables, const std::map<std::string, std::string>& meta) {
    if (have_meta && upgrade) {
      auto format = meta.find("schema_format");
      auto version = meta.find("schema_version");
      if (format != meta.end() && format->second == layout.format && version != meta.end()) {
        for (int earlier = 1; earlier < layout.version; ++earlier) {
          if (version->second != std::to_string(earlier)) continue;
          upgrade(*db, earlier);
          set_layout_version(*db, layout);
          check_tables_complete(*db, layout);
          return false;
        }
      }
    }
    const bool create = check_layout(*db, layout, have_meta, have_tables, meta, "Use another database file");
    if (!create) check_tables_complete(*db, layout);
    return create;
  });
  return db;
}

void set_layout_version(Database& db, const Layout& layout) {
  // The table name comes from the layout, never from outside input.
  db.prepare("UPDATE " + layout.meta_table + " SET value = ? WHERE key = 'schema_version'")
      .bind(1, std::to_string(layout.version))
      .run();
}

}  // namespace vantorel::sqlite
