#include "sqlite_checkpoint_record.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "vantorel/checkpoint/checkpoint_codec.hpp"
#include "vantorel/core/sha256.hpp"

namespace vantorel::graph::sqlite_record {

namespace {

// The record's format mark, its first element; a later layout writes another. Records of
// format 3 have a checksum beside them, and name each blob by its digest mark too. Format 4 is
// format 3 for a checkpoint a run saved, whose unchanged versions are unchanged values.
constexpr int kFormat = 3;
constexpr int kFormatOfRun = 4;
constexpr int kFormatBeforeSums = 2;

// Positions in the record array.
enum Field : std::size_t {
  kFormatField,
  kParent,
  kStep,
  kTimestamp,
  kPhase,
  kCurrentNode,
  kNextNodes,
  kBarriers,
  kMetadata,
  kSchemaVersion,
  kVersions,  // null: the versions sit in the channel entries; else [channel_versions]
  kChannels,  // [[name, version, value] or [name, version, null, blob id, digest mark]...]
  kWhole,     // present only when the values are kept whole
};
constexpr std::array<const char*, kWhole + 1> kFieldNames = {
    "format",       "parent_id", "step",           "timestamp",        "interrupt_phase",
    "current_node", "next_nodes", "barrier_state", "metadata",         "schema_version",
    "channel_versions", "channels", "channel_values"};

template <class T>
T field(const json& record, Field index, std::string_view where) {
  const json& item = record[index];
  try {
    return item.template get<T>();
  } catch (const json::exception&) {
    throw checkpoint_codec::corrupt_error(where, std::string("field \"") + kFieldNames[index] +
                                                     "\" holds " + item.type_name() +
                                                     ", not a value of the kind it should hold");
  }
}

// Whether the versions name exactly the channels, in order: then each entry carries its own.
bool versions_line_up(const json& versions, const std::vector<ChannelOut>& channels) {
  if (!versions.is_object() || versions.size() != channels.size()) return false;
  std::size_t i = 0;
  for (const auto& [name, version] : versions.items()) {
    if (name != channels[i++].name) return false;
  }
  return true;
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string encode(const Checkpoint& checkpoint, const std::vector<ChannelOut>& channels,
                   bool whole) {
  std::string out;
  out.reserve(256);
  out += '[';
  append_integer(out, checkpoint_codec::versions_follow_values(checkpoint) ? kFormatOfRun : kFormat);
  out += ',';
  append_json_string(out, checkpoint.parent_id);
  out += ',';
  append_integer(out, checkpoint.step);
  out += ',';
  append_integer(out, checkpoint.timestamp);
  out += ',';
  append_integer(out, static_cast<std::int32_t>(checkpoint.interrupt_phase));
  out += ',';
  append_json_string(out, checkpoint.current_node);
  out += ",[";
  for (std::size_t i = 0; i < checkpoint.next_nodes.size(); ++i) {
    if (i != 0) out += ",";
    append_json_string(out, checkpoint.next_nodes[i]);
  }
  out += "],{";
  bool first = true;
  for (const auto& [name, arrived] : checkpoint.barrier_state) {
    if (!first) out += ",";
    first = false;
    append_json_string(out, name);
    out += ":[";
    bool first_arrived = true;
    for (const std::string& node : arrived) {
      if (!first_arrived) out += ",";
      first_arrived = false;
      append_json_string(out, node);
    }
    out += "]";
  }
  out += "},";
  append_stored_json(out, checkpoint.metadata);
  out += ',';
  append_integer(out, checkpoint.schema_version);
  out += ',';
  const bool lined_up = !whole && versions_line_up(checkpoint.channel_versions, channels);
  if (lined_up) {
    out += "null";
  } else {
    out += "[";
    append_stored_json(out, checkpoint.channel_versions);
    out += "]";
  }
  out += ",[";
  auto version = lined_up ? checkpoint.channel_versions.begin() : json::const_iterator();
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (i != 0) out += ",";
    out += "[";
    append_json_string(out, channels[i].name);
    out += ",";
    if (lined_up) {
      append_stored_json(out, *version++);
    } else {
      out += "null";
    }
    if (channels[i].blob != 0) {
      out += ",null,";
      append_integer(out, channels[i].blob);
      out += ",\"" + channels[i].mark + "\"]";
    } else {
      out += "," + channels[i].value_text + "]";
    }
  }
  out += "]";
  if (whole) {
    out += ",";
    append_stored_json(out, checkpoint.channel_values);
  }
  out += "]";
  return out;
}

Decoded decode(std::string_view text, std::string_view where) {
  json record = checkpoint_codec::decode_value(text, where);
  if (!record.is_array() || (record.size() != kWhole && record.size() != kWhole + 1) ||
      (record[kFormatField] != kFormat && record[kFormatField] != kFormatOfRun &&
       record[kFormatField] != kFormatBeforeSums)) {
    throw checkpoint_codec::corrupt_error(where, "the record is not a checkpoint of this store's layout");
  }
  // A blob entry holds the blob's id, and from format 3 on its digest mark after it.
  const std::size_t blob_entry = record[kFormatField] == kFormatBeforeSums ? 4 : 5;
  Decoded out;
  out.saved_by_run = record[kFormatField] == kFormatOfRun;
  Checkpoint& c = out.checkpoint;
  c.parent_id = field<std::string>(record, kParent, where);
  c.step = field<std::int64_t>(record, kStep, where);
  c.timestamp = field<std::int64_t>(record, kTimestamp, where);
  c.interrupt_phase = static_cast<CheckpointPhase>(field<std::int32_t>(record, kPhase, where));
  c.current_node = field<std::string>(record, kCurrentNode, where);
  c.next_nodes = field<std::vector<std::string>>(record, kNextNodes, where);
  c.barrier_state = field<std::map<std::string, std::set<std::string>>>(record, kBarriers, where);
  c.metadata = std::move(record[kMetadata]);
  c.schema_version = field<std::uint32_t>(record, kSchemaVersion, where);
  json& versions = record[kVersions];
  const bool lined_up = versions.is_null();
  if (!lined_up && !(versions.is_array() && versions.size() == 1)) {
    throw checkpoint_codec::corrupt_error(where, "field \"channel_versions\" is malformed");
  }
  json& channels = record[kChannels];
  if (!channels.is_array()) {
    throw checkpoint_codec::corrupt_error(where, "field \"channels\" is not a list");
  }
  out.whole = record.size() == kWhole + 1;
  c.channel_versions = lined_up ? json::object() : std::move(versions[0]);
  out.channels.reserve(channels.size());
  for (json& entry : channels) {
    if (!entry.is_array() || (entry.size() != 3 && entry.size() != blob_entry) || !entry[0].is_string()) {
      throw checkpoint_codec::corrupt_error(where, "a channel entry is malformed");
    }
    ChannelIn channel;
    channel.name = entry[0].get<std::string>();
    if (lined_up) {
      if (!entry[1].is_null()) channel.version = dump_json(entry[1]);
      append_new_member(c.channel_versions, channel.name, std::move(entry[1]));
    }
    if (entry.size() == blob_entry) {
      if (!entry[3].is_number_integer() || entry[3].get<std::int64_t>() <= 0 ||
          (blob_entry == 5 && !entry[4].is_string())) {
        throw checkpoint_codec::corrupt_error(
            where, "the entry of channel " + channel.name + " names no stored value");
      }
      channel.blob = entry[3].get<std::int64_t>();
      if (blob_entry == 5) channel.mark = entry[4].get<std::string>();
    } else {
      channel.value = std::move(entry[2]);
    }
    out.channels.push_back(std::move(channel));
  }
  if (!lined_up) {
    for (ChannelIn& channel : out.channels) channel.version = checkpoint_codec::version_text(c, channel.name);
  }
  if (out.whole) c.channel_values = std::move(record[kWhole]);
  return out;
}

std::string value_text(const json& value) {
  std::string out;
  append_stored_json(out, value);
  return out;
}

bool surely_inline(const json& value) {
  // A string's text can take six bytes per character (\u escapes) plus its quotes.
  return value.is_number() || value.is_boolean() || value.is_null() ||
         (value.is_string() && value.get_ref<const std::string&>().size() * 6 + 2 <= kInlineLimit);
}

IdKey id_key(std::string_view id) {
  IdKey key{std::string(id), false};
  if (id.size() != 36) return key;
  std::string bytes;
  bytes.reserve(16);
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return key;
      ++i;
      continue;
    }
    const int high = hex_digit(id[i]);
    const int low = hex_digit(id[i + 1]);
    if (high < 0 || low < 0) return key;
    bytes.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return {std::move(bytes), true};
}

std::string id_text(std::string_view bytes, bool binary) {
  if (!binary) return std::string(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    const auto byte = static_cast<unsigned char>(bytes[i]);
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0F]);
  }
  return text;
}

std::string blob_digest(std::string_view text) {
  const auto hash = detail::sha256({text});
  return std::string(reinterpret_cast<const char*>(hash.data()), 16);
}

std::string digest_mark(std::string_view digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string mark;
  mark.reserve(16);
  for (std::size_t i = 0; i < 8 && i < digest.size(); ++i) {
    const auto byte = static_cast<unsigned char>(digest[i]);
    mark.push_back(kHex[byte >> 4]);
    mark.push_back(kHex[byte & 0x0F]);
  }
  return mark;
}

namespace {

// A 64-bit checksum of texts in order, each preceded by its length. Every 8-byte word enters
// through a step that is a bijection both of the running state and of the word, so a change to
// any one byte always changes the sum; the rotation carries a change across all bits before the
// next word, and the final mix spreads it over the whole sum. Long texts run four such states
// side by side, each word to one of them, and fold them in at the end. Damage, not an
// adversary, is what it finds: at a fraction of the cost of SHA-256.
class Checksum {
 public:
  Checksum& add(std::string_view text) {
    mix(state_, text.size());
    const char* data = text.data();
    std::size_t left = text.size();
    if (left >= 32) {
      std::uint64_t lanes[4] = {state_, state_ ^ 1, state_ ^ 2, state_ ^ 3};
      for (; left >= 32; data += 32, left -= 32) {
        for (int lane = 0; lane < 4; ++lane) mix(lanes[lane], word(data + 8 * lane));
      }
      for (std::uint64_t lane : lanes) mix(state_, lane);
    }
    for (; left >= 8; data += 8, left -= 8) mix(state_, word(data));
    std::uint64_t tail = 0;
    for (std::size_t i = 0; i < left; ++i) tail |= std::uint64_t{static_cast<unsigned char>(data[i])} << (8 * i);
    if (left != 0) mix(state_, tail);
    return *this;
  }
  Checksum& add(std::int64_t value) {
    mix(state_, static_cast<std::uint64_t>(value));
    return *this;
  }
  std::string bytes() const {
    std::uint64_t h = state_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    std::string out(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>(h >> (8 * i));
    return out;
  }

 private:
  // Eight bytes as a little-endian number, whatever the machine's order.
  static std::uint64_t word(const char* data) {
    std::uint64_t w;
    std::memcpy(&w, data, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
  }
  static void mix(std::uint64_t& state, std::uint64_t w) {
    const std::uint64_t x = state ^ w;
    state = ((x << 31) | (x >> 33)) * 0x9e3779b97f4a7c15ULL;
  }
  std::uint64_t state_ = 0x27d4eb2f165667c5ULL;
};

}  // namespace

std::string row_sum(std::int64_t seq, std::string_view thread_id, std::string_view id,
                    std::string_view record) {
  return Checksum().add("checkpoint").add(seq).add(thread_id).add(id).add(record).bytes();
}

bool needs_sum(std::string_view record) {
  return record.size() > 2 && record[0] == '[' && (record[1] == '0' + kFormat || record[1] == '0' + kFormatOfRun) &&
         record[2] == ',';
}

std::string blob_sum(std::string_view digest, std::string_view data) {
  return Checksum().add("blob").add(digest).add(data).bytes();
}

std::string write_sum(std::string_view thread_id, std::string_view checkpoint_id,
                      std::string_view record) {
  return Checksum().add("write").add(thread_id).add(checkpoint_id).add(record).bytes();
}

std::string member_sum(std::string_view thread_id, std::string_view checkpoint_id, std::int64_t ord,
                       std::string_view record) {
  return Checksum().add("write in set").add(thread_id).add(checkpoint_id).add(ord).add(record).bytes();
}

std::string write_set_sum(std::string_view thread_id, std::string_view checkpoint_id, std::int64_t count) {
  return Checksum().add("write set").add(thread_id).add(checkpoint_id).add(count).bytes();
}

}  // namespace vantorel::graph::sqlite_record
