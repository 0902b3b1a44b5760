#include "runtime_context_db.hpp"

#include <algorithm>

#include "vantorel/runtime_context/errors.hpp"

namespace vantorel::sqlite {

namespace {

// Waiting this long for another process's write lock before giving up with an error.
constexpr int kBusyTimeoutMs = 10000;

[[noreturn]] void throw_corrupt(const std::string& message) { throw ContextStoreCorruptError(message); }
[[noreturn]] void throw_io(const std::string& message) { throw ContextStoreError(message); }

// What the opening does with a file whose layout passed the checks.
struct Plan {
  enum class Step { create, open, upgrade } step;
  const EarlierLayout* from = nullptr;
};

class Opening {
 public:
  Opening(Database& db, const Layout& layout, const std::vector<EarlierLayout>& earlier)
      : db_(db), layout_(layout), earlier_(earlier) {
    auto add = [&](const std::vector<Table>& tables) {
      for (const Table& table : tables) {
        if (std::find(names_.begin(), names_.end(), table.name) == names_.end()) names_.push_back(table.name);
      }
    };
    add(layout_.tables);
    for (const EarlierLayout& e : earlier_) add(e.tables);
  }

  // Reads the file and decides; throws the store's errors for a file that must be left alone.
  Plan plan() const {
    const LayoutFound found = read_layout(db_, layout_.meta_table, names_);
    if (!found.has(layout_.meta_table)) {
      if (!found.tables.empty()) {
        refuse("holds " + layout_.format + " tables without a schema record; they were not written by this store",
               "Use another database file");
      }
      return {Plan::Step::create};
    }
    auto value = [&](const char* key) {
      auto it = found.meta.find(key);
      return it == found.meta.end() ? std::string() : it->second;
    };
    if (value("schema_format") != layout_.format) {
      refuse("is not a " + layout_.format + " database (foreign schema record)", "Use another database file");
    }
    const std::string version = value("schema_version");
    if (version == std::to_string(layout_.version)) {
      if (std::string difference = layout_difference(found, layout_.tables, names_); !difference.empty()) {
        damaged(difference);
      }
      return {Plan::Step::open};
    }
    for (const EarlierLayout& e : earlier_) {
      if (version != std::to_string(e.version)) continue;
      // An upgrade runs only on what that version wrote: a file whose version record was set
      // back, or that lost part of its tables, would be half-upgraded or fail midway.
      if (std::string difference = layout_difference(found, e.tables, names_); !difference.empty()) {
        damaged("its schema record says layout " + version + ", but " + difference);
      }
      return {Plan::Step::upgrade, &e};
    }
    refuse("has schema version " + version + ", but this build reads version " + std::to_string(layout_.version),
           "Open it with a matching vantorel version");
  }

  void check_current() const {
    const LayoutFound found = read_layout(db_, layout_.meta_table, names_);
    if (std::string difference = layout_difference(found, layout_.tables, names_); !difference.empty()) {
      damaged(difference);
    }
  }

  [[noreturn]] void refuse(const std::string& why, const std::string& remedy) const {
    db_.errors().corrupt(subject() + " " + why + "; it was left untouched. " + remedy);
  }

  [[noreturn]] void damaged(const std::string& difference) const { sqlite::damaged(db_, difference); }

 private:
  std::string subject() const { return "vantorel: " + std::string(db_.errors().noun) + " " + db_.label(); }

  Database& db_;
  const Layout& layout_;
  const std::vector<EarlierLayout>& earlier_;
  std::vector<std::string> names_;  // every table name of the layout or an earlier one
};

void set_layout_version(Database& db, const Layout& layout) {
  // The table name comes from the layout, never from outside input.
  db.prepare("UPDATE " + layout.meta_table + " SET value = ? WHERE key = 'schema_version'")
      .bind(1, std::to_string(layout.version))
      .run();
}

}  // namespace

const ErrorKinds kContextErrors{"context database", &throw_corrupt, &throw_io};
const ErrorKinds kDispatchErrors{"dispatch receipt database", &throw_corrupt, &throw_io};

std::unique_ptr<Database> open_runtime_database(const std::string& path, const Layout& layout,
                                                const ErrorKinds& errors, const std::vector<EarlierLayout>& earlier) {
  auto db = std::make_unique<Database>(path, "'" + path + "'", errors, true);
  db->set_busy_timeout(kBusyTimeoutMs);  // the connection's, not the file's
  const Opening opening(*db, layout, earlier);
  // Every refusal is decided on reads alone: switching to write-ahead logging rewrites the
  // file's header, and a refused file must be left as it was.
  {
    Transaction look(*db, false);
    if (has_foreign_tables(*db)) {
      opening.refuse("holds tables of another program", "Use a file of its own");
    }
    (void)opening.plan();
    look.commit();
  }
  configure_durable(*db, kBusyTimeoutMs);
  // Decided again under the write lock: another process may have created or upgraded the file
  // meanwhile.
  Transaction txn(*db, true);
  const Plan plan = opening.plan();
  if (plan.step == Plan::Step::upgrade) plan.from->upgrade(*db);
  db->exec(layout.create_sql.c_str());
  if (plan.step == Plan::Step::create) {
    const std::string insert = "INSERT INTO " + layout.meta_table + " (key, value) VALUES (?, ?)";
    db->prepare(insert).bind(1, "schema_format").bind(2, layout.format).run();
    db->prepare(insert).bind(1, "schema_version").bind(2, std::to_string(layout.version)).run();
  } else if (plan.step == Plan::Step::upgrade) {
    set_layout_version(*db, layout);
    opening.check_current();
  }
  txn.commit();
  return db;
}

}  // namespace vantorel::sqlite
