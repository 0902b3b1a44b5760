/*
 * Encodes checkpoints and pending writes as stored JSON text and decodes them back, and supplies
 * the SQL schema and the schema-version check for stores built on it. A checkpoint's channel
 * values either ride inline in its record or are split into per-channel rows. for_each_channel_row
 * gives each channel a version and a SHA-256 digest, reusing the parent's digest and dropping the
 * blob when the value is unchanged; this matches the digest-keyed blobs table in schema_sql.
 * Decoding fills absent fields with defaults, but unparseable text or a present field of the wrong
 * type raises a corruption error built by corrupt_error.
 */
#include "vantorel/checkpoint/checkpoint_codec.hpp"

#include "vantorel/core/sha256.hpp"

namespace vantorel::graph::checkpoint_codec {

namespace {

[[noreturn]] void corrupt(std::string_view where, const std::string& detail) {
  // Marked noreturn so that callers in value-returning functions need no return after calling it.
  throw corrupt_error(where, detail);
}

// Each parse failure becomes a corruption error tagged with where. parse_error is caught ahead of
// the catch-all json::exception so that its byte offset can be reported, for example "at byte 17
// of 40".
json parse_stored(std::string_view text, std::string_view where) {
  try {
    return parse_stored_json(text);
  } catch (const JsonDepthError& error) {
    corrupt(where, "the stored text " + error.detail());
  } catch (const json::parse_error& error) {
    corrupt(where, "the stored text is not valid JSON (at byte " + std::to_string(error.byte) +
                       " of " + std::to_string(text.size()) + ")");
  } catch (const json::exception&) {
    corrupt(where, "the stored text is not valid JSON");
  }
}

// An absent key gives a value-initialised T (empty string, 0 or an empty container), so records
// lacking a field still decode. A present value of the wrong type is corruption: "step": "3" read
// as int64 reports field "step" holds string.
template <class T>
T field(const json& object, const char* key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end()) return T{};
  try {
    return it->template get<T>();
  } catch (const json::exception&) {
    corrupt(where, std::string("field \"") + key + "\" holds " + it->type_name() +
                       ", not a value of the kind it should hold");
  }
}

}  // namespace

bool record_keeps_values(const Checkpoint& checkpoint) {
  // Values are kept inside the record only when there are no shared values and channel_values is
  // not an object; an object of values is written as channel rows instead.
  return checkpoint.shared_channel_values.empty() && !checkpoint.channel_values.is_object();
}

bool versions_follow_values(const Checkpoint& checkpoint) {
  // Only with shared values does an equal version count as proof of an unchanged value, letting
  // for_each_channel_row reuse the parent's digest without encoding.
  return !checkpoint.shared_channel_values.empty();
}

void for_each_value(const Checkpoint& checkpoint,
                    const std::function<void(const std::string&, const json&)>& visit) {
  // Shared values take precedence over channel_values; a null pointer entry is visited as JSON
  // null.
  if (!checkpoint.shared_channel_values.empty()) {
    for (const auto& [channel, value] : checkpoint.shared_channel_values) {
      visit(channel, value ? *value : json());
    }
    return;
  }
  // A non-object channel_values yields no visits; encode_record stores it inline instead.
  if (!checkpoint.channel_values.is_object()) return;
  for (const auto& [channel, value] : checkpoint.channel_values.items()) visit(channel, value);
}

// The two arguments are spliced unescaped into the DDL: serial_key after each seq column name, and
// keyed_options after the blobs and channels tables. IF NOT EXISTS lets the script run again on an
// existing database. Blobs are keyed by digest, so identical encoded values share one row.
std::string schema_sql(std::string_view serial_key, std::string_view keyed_options) {
  const std::string serial(serial_key);
  const std::string keyed(keyed_options);
  return R"sql(
CREATE TABLE IF NOT EXISTS vantorel_checkpoint_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS vantorel_checkpoints (
  seq )sql" + serial + R"sql(,
  id TEXT NOT NULL UNIQUE,
  thread_id TEXT NOT NULL,
  record TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS vantorel_checkpoints_thread ON vantorel_checkpoints (thread_id, seq);
CREATE TABLE IF NOT EXISTS vantorel_checkpoint_blobs (
  digest TEXT PRIMARY KEY,
  data TEXT NOT NULL))sql" + keyed + R"sql(;
CREATE TABLE IF NOT EXISTS vantorel_checkpoint_channels (
  checkpoint_id TEXT NOT NULL,
  ord INTEGER NOT NULL,
  channel TEXT NOT NULL,
  version TEXT NOT NULL,
  digest TEXT NOT NULL,
  PRIMARY KEY (checkpoint_id, ord)))sql" + keyed + R"sql(;
CREATE INDEX IF NOT EXISTS vantorel_checkpoint_channels_digest
  ON vantorel_checkpoint_channels (digest);
CREATE TABLE IF NOT EXISTS vantorel_checkpoint_writes (
  seq )sql" + serial + R"sql(,
  thread_id TEXT NOT NULL,
  checkpoint_id TEXT NOT NULL,
  record TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS vantorel_checkpoint_writes_checkpoint
  ON vantorel_checkpoint_writes (thread_id, checkpoint_id, seq);
)sql";
}

std::string encode_record(const Checkpoint& checkpoint) {
  json record = json::object();
  record["id"] = checkpoint.id;
  record["thread_id"] = checkpoint.thread_id;
  record["parent_id"] = checkpoint.parent_id;
  record["current_node"] = checkpoint.current_node;
  record["next_nodes"] = checkpoint.next_nodes;
  // Stored as its integer value, so records keep their meaning only while the enum's numbering
  // stays fixed.
  record["interrupt_phase"] = static_cast<std::int32_t>(checkpoint.interrupt_phase);
  json barriers = json::object();
  for (const auto& [name, arrived] : checkpoint.barrier_state) {
    append_new_member(barriers, name, json(arrived));
  }
  record["barrier_state"] = std::move(barriers);
  record["channel_versions"] = checkpoint.channel_versions;
  record["metadata"] = checkpoint.metadata;
  record["step"] = checkpoint.step;
  record["timestamp"] = checkpoint.timestamp;
  record["schema_version"] = checkpoint.schema_version;
  // When this is false, the values are not in the record and must be written as channel rows.
  if (record_keeps_values(checkpoint)) record["channel_values"] = checkpoint.channel_values;
  return dump_stored_json(record);
}

// A missing channel_values becomes an empty object, which is what a record whose values went to
// channel rows decodes to. A present one is taken as it is.
Checkpoint decode_record(std::string_view text, std::string_view where) {
  const json record = parse_stored(text, where);
  if (!record.is_object()) {
    corrupt(where, "the record is not a JSON object");
  }
  Checkpoint checkpoint;
  checkpoint.id = field<std::string>(record, "id", where);
  checkpoint.thread_id = field<std::string>(record, "thread_id", where);
  checkpoint.parent_id = field<std::string>(record, "parent_id", where);
  checkpoint.current_node = field<std::string>(record, "current_node", where);
  checkpoint.next_nodes = field<std::vector<std::string>>(record, "next_nodes", where);
  checkpoint.interrupt_phase =
      static_cast<CheckpointPhase>(field<std::int32_t>(record, "interrupt_phase", where));
  checkpoint.barrier_state =
      field<std::map<std::string, std::set<std::string>>>(record, "barrier_state", where);
  // channel_versions and metadata are copied as any JSON, with no type check.
  if (auto it = record.find("channel_versions"); it != record.end()) {
    checkpoint.channel_versions = *it;
  }
  if (auto it = record.find("metadata"); it != record.end()) checkpoint.metadata = *it;
  checkpoint.step = field<std::int64_t>(record, "step", where);
  checkpoint.timestamp = field<std::int64_t>(record, "timestamp", where);
  checkpoint.schema_version = field<std::uint32_t>(record, "schema_version", where);
  if (auto it = record.find("channel_values"); it != record.end()) {
    checkpoint.channel_values = *it;
  } else {
    checkpoint.channel_values = json::object();
  }
  return checkpoint;
}

std::string encode_value(const json& value) { return dump_stored_json(value); }

json decode_value(std::string_view text, std::string_view where) {
  return parse_stored(text, where);
}

// The digest is the hex SHA-256 of the encoded text, so equal encodings map to the same blob key.
std::string digest(std::string_view text) { return detail::sha256_hex(text); }

// Returns an empty string when the versions are not an object, or when the channel has no version
// or a null one; otherwise returns the version rendered by dump_json. An empty result disables
// digest reuse in for_each_channel_row.
std::string version_text(const Checkpoint& checkpoint, const std::string& channel) {
  if (!checkpoint.channel_versions.is_object()) return {};
  auto it = checkpoint.channel_versions.find(channel);
  if (it == checkpoint.channel_versions.end() || it->is_null()) return {};
  return dump_json(*it);
}

// The full message carries where and a recovery hint, and the bare detail is passed alongside it.
StoredDataCorruptError corrupt_error(std::string_view where, const std::string& detail) {
  return StoredDataCorruptError("vantorel: stored checkpoint data is corrupt (" + std::string(where) + "): " +
                                    detail +
                                    "; restore the database from a backup, or delete the thread to "
                                    "start it afresh",
                                detail);
}

// Returns true only for a fresh store with neither a meta record nor tables, signalling that the
// schema should be created. Returns false when an existing schema matches. Throws for tables
// without meta, a foreign format or a version mismatch. A missing meta key reads as "", which
// fails the comparisons. With "2" stored and version 3, the error reads "has checkpoint schema
// version 2, but this build reads version 3".
bool check_schema(bool have_meta, bool have_tables, const std::map<std::string, std::string>& meta,
                  std::string_view subject, std::string_view remedy, int version) {
  const std::string prefix = "vantorel: " + std::string(subject);
  if (!have_meta) {
    if (have_tables) {
      throw CheckpointCorruptError(prefix +
                                   " holds checkpoint tables without a schema record; they were "
                                   "not written by this checkpoint store. " +
                                   std::string(remedy));
    }
    return true;
  }
  auto value = [&](const char* key) {
    auto it = meta.find(key);
    return it == meta.end() ? std::string() : it->second;
  };
  if (value("schema_format") != kSchemaFormat) {
    throw CheckpointCorruptError(prefix +
                                 " is not a vantorel checkpoint database (foreign schema "
                                 "record). " +
                                 std::string(remedy));
  }
  if (value("schema_version") != std::to_string(version)) {
    throw CheckpointCorruptError(prefix + " has checkpoint schema version " +
                                 value("schema_version") + ", but this build reads version " +
                                 std::to_string(version) +
                                 "; open it with a matching vantorel version");
  }
  return false;
}

// For each channel, decides the digest the row points at and whether a blob must be written. A
// parent {version "4", digest d} and a child at version "4" give digest d with no encoding and no
// blob. At version "5" with the same encoded value, the hash is still d, so the blob is dropped. A
// changed value gets a new digest and keeps its blob. visit receives the blob by reference.
void for_each_channel_row(
    const Checkpoint& checkpoint, const std::map<std::string, ChannelLink>& parent,
    const std::function<void(const std::string& channel, const ChannelLink& link,
                             std::optional<std::string>& blob)>& visit) {
  const bool by_version = versions_follow_values(checkpoint);
  for_each_value(checkpoint, [&](const std::string& channel, const json& value) {
    ChannelLink link{version_text(checkpoint, channel), {}};
    std::optional<std::string> blob;
    auto it = parent.find(channel);
    if (by_version && !link.version.empty() && it != parent.end() &&
        it->second.version == link.version) {
      link.digest = it->second.digest;
    } else {
      blob = encode_value(value);
      link.digest = digest(*blob);
      if (it != parent.end() && it->second.digest == link.digest) blob.reset();
    }
    visit(channel, link, blob);
  });
}

// Raised when a channel's value is missing, naming the channel and where it was read.
CheckpointCorruptError missing_value_error(std::string_view where, std::string_view channel) {
  return CheckpointCorruptError("vantorel: stored checkpoint data is corrupt (" +
                                std::string(where) + "): the value of channel " +
                                std::string(channel) + " is missing");
}

std::string encode_write(const PendingWrite& write) {
  json record = json::object();
  record["task_id"] = write.task_id;
  record["task_path"] = write.task_path;
  record["node_name"] = write.node_name;
  record["writes"] = write.writes;
  record["command"] = write.command;
  // Writes, command and sends are stored as they are, with no restructuring.
  record["sends"] = write.sends;
  record["step"] = write.step;
  record["timestamp"] = write.timestamp;
  return dump_stored_json(record);
}

PendingWrite decode_write(std::string_view text, std::string_view where) {
  const json record = parse_stored(text, where);
  // Uses its own "pending write" wording rather than corrupt_error's checkpoint message, but the
  // same error type.
  if (!record.is_object()) {
    throw StoredDataCorruptError(
        "vantorel: stored pending write is corrupt (" + std::string(where) + "): the record is not a JSON object",
        "the record is not a JSON object");
  }
  PendingWrite write;
  write.task_id = field<std::string>(record, "task_id", where);
  write.task_path = field<std::string>(record, "task_path", where);
  write.node_name = field<std::string>(record, "node_name", where);
  // These three are copied as any JSON without a type check; an absent one keeps PendingWrite's
  // default.
  if (auto it = record.find("writes"); it != record.end()) write.writes = *it;
  if (auto it = record.find("command"); it != record.end()) write.command = *it;
  if (auto it = record.find("sends"); it != record.end()) write.sends = *it;
  write.step = field<std::int64_t>(record, "step", where);
  write.timestamp = field<std::int64_t>(record, "timestamp", where);
  return write;
}

}  // namespace vantorel::graph::checkpoint_codec
