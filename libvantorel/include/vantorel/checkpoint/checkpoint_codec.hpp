#pragma once
// The row format shared by the durable checkpoint stores. A checkpoint is kept as one record text
// (every field except the channel values) plus one row per channel naming a content-addressed
// blob, so a value that several checkpoints share is stored once.

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "vantorel/checkpoint/checkpoint.hpp"

namespace vantorel::graph {

// Stored data that cannot be read back: a row that is not valid JSON, a missing blob, a foreign
// or newer schema. Kept apart from I/O failures so callers can tell "repair" from "retry".
class CheckpointCorruptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The database could not be reached or refused the operation (busy, disk full, connection lost).
class CheckpointIoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace checkpoint_codec {

// Version of the table layout that the PostgreSQL store writes under the `vantorel_` prefix (the
// SQLite store has moved on to its own; see SqliteCheckpointStore).
inline constexpr int kSchemaVersion = 1;
// Marker stored beside the version so a database of another program is never taken for ours.
inline constexpr std::string_view kSchemaFormat = "vantorel-checkpoints";

// The layout's tables, as an SQL list of quoted names (for `name IN (...)`).
inline constexpr std::string_view kTableNames =
    "'vantorel_checkpoint_meta', 'vantorel_checkpoints', 'vantorel_checkpoint_blobs', "
    "'vantorel_checkpoint_channels', 'vantorel_checkpoint_writes'";
// The statements that create the layout's tables and indexes where missing, in one database's
// dialect: `serial_key` types an ever-increasing integer primary key, and `keyed_options` ends
// the tables whose primary key is their only access path.
std::string schema_sql(std::string_view serial_key, std::string_view keyed_options);

// Every field of `checkpoint` except the channel values, which stay in the record only when they
// are not a channel map (a hand-built record).
std::string encode_record(const Checkpoint& checkpoint);
// The inverse of encode_record; channel_values is an empty object unless the record kept them.
// Throws CheckpointCorruptError naming `where` when the text is not a record.
Checkpoint decode_record(std::string_view text, std::string_view where);
// True when the record keeps the channel values itself (no channel rows).
bool record_keeps_values(const Checkpoint& checkpoint);
// Calls `visit(channel, value)` for each channel value in order: the engine's shared values when
// it handed those over, else the members of channel_values.
void for_each_value(const Checkpoint& checkpoint,
                    const std::function<void(const std::string&, const json&)>& visit);

// True for a checkpoint a run made (it hands its values over shared): a run changes a channel's
// version with every write, so there an unchanged version is an unchanged value. A checkpoint
// saved by hand may keep a version over a new value.
bool versions_follow_values(const Checkpoint& checkpoint);

// The stored text of one channel value and its content address (SHA-256, lowercase hex).
std::string encode_value(const json& value);
std::string digest(std::string_view text);
json decode_value(std::string_view text, std::string_view where);
// The version text of `channel`, or empty when the checkpoint carries none.
std::string version_text(const Checkpoint& checkpoint, const std::string& channel);

// Checks the schema record a database holds: `meta` is its key/value table when `have_meta`, and
// `have_tables` says whether any other checkpoint table exists. Throws CheckpointCorruptError
// naming `subject` and ending with `remedy` for a schema of another program or version. Returns
// whether the schema still has to be created.
// `version` is the layout version the caller reads.
bool check_schema(bool have_meta, bool have_tables, const std::map<std::string, std::string>& meta,
                  std::string_view subject, std::string_view remedy, int version = kSchemaVersion);

// A stored channel: its version text and the digest of the blob holding its value.
struct ChannelLink {
  std::string version;
  std::string digest;
};

// Visits the channel rows to store for `checkpoint`, in order: the channel, its link, and the
// blob text when the value has to be stored (none when `parent`, the parent checkpoint's links
// by channel, names the same digest, or the same version where versions follow values: its blob
// already holds the value).
void for_each_channel_row(
    const Checkpoint& checkpoint, const std::map<std::string, ChannelLink>& parent,
    const std::function<void(const std::string& channel, const ChannelLink& link,
                             std::optional<std::string>& blob)>& visit);

// Stored data that cannot be read back, with what is wrong with it kept apart from the words
// around it, so that a store can refuse it in its own words.
class StoredDataCorruptError : public CheckpointCorruptError {
 public:
  StoredDataCorruptError(const std::string& message, std::string detail)
      : CheckpointCorruptError(message), detail_(std::move(detail)) {}
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// The error for stored data that cannot be read back: `detail` says what is wrong with it.
StoredDataCorruptError corrupt_error(std::string_view where, const std::string& detail);

// The error for a channel row whose blob is gone.
CheckpointCorruptError missing_value_error(std::string_view where, std::string_view channel);

std::string encode_write(const PendingWrite& write);
PendingWrite decode_write(std::string_view text, std::string_view where);

}  // namespace checkpoint_codec
}  // namespace vantorel::graph
