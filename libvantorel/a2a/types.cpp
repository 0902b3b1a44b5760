/*
 * Converts A2A protocol values (parts, messages, tasks and agent cards) between the library's
 * structs and JSON. Parsing goes through the getters in the anonymous namespace, which treat an
 * absent or null member as missing and throw A2AProtocolError tagged with the section being read
 * when a member is missing or has the wrong type. Serializing writes the fixed fields and adds
 * optional ones only when they are set, non-empty or non-null. Parts are the shared leaf:
 * messages, artifacts and task history all pass through parts_from/parts_to. Task states map to
 * their wire names by index into one table, with "unknown" as the fallback in both directions.
 */
#include "vantorel/a2a/types.hpp"

#include <array>
#include <utility>

namespace vantorel::a2a {

namespace {

// Both conversions cast between an index here and TaskState, so the order must follow the enum's
// numeric values; the last entry also serves as the fallback name.
constexpr std::array<std::string_view, 9> kStateNames = {
    "submitted", "working",  "input-required", "completed", "canceled",
    "failed",    "rejected", "auth-required",  "unknown"};

[[noreturn]] void bad(std::string_view where, std::string_view what) {
  // Parse errors read "malformed A2A <where>: <what>", for example "malformed A2A part: missing
  // \"kind\"".
  throw A2AProtocolError("malformed A2A " + std::string(where) + ": " + std::string(what));
}

const json& require_object(const json& value, std::string_view where) {
  // Callers use this only as a guard; the returned reference lets it be chained.
  if (!value.is_object()) bad(where, "expected a JSON object");
  return value;
}

// Member `key` of `obj`, or nullptr when absent or null.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  // Because null counts as absent, a required field set to null fails with "missing" rather than
  // "must be a string".
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// When the key is absent, required fields throw and optional ones return an empty string. A caller
// therefore cannot tell absent from "", and get_optional_string covers that case.
std::string get_string(const json& obj, const char* key, std::string_view where, bool required) {
  const json* v = member(obj, key);
  if (!v) {
    if (required) bad(where, std::string("missing \"") + key + "\"");
    return {};
  }
  if (!v->is_string()) bad(where, std::string("\"") + key + "\" must be a string");
  return v->get<std::string>();
}

std::optional<std::string> get_optional_string(const json& obj, const char* key,
                                               std::string_view where) {
  // Presence is checked first so that an absent key gives nullopt, while a present non-string
  // still throws inside get_string.
  if (!member(obj, key)) return std::nullopt;
  return get_string(obj, key, where, false);
}

// Absent gives an empty vector. One non-string element rejects the whole list: ["a", 1] throws
// "must hold strings".
std::vector<std::string> get_strings(const json& obj, const char* key, std::string_view where) {
  std::vector<std::string> out;
  const json* v = member(obj, key);
  if (!v) return out;
  if (!v->is_array()) bad(where, std::string("\"") + key + "\" must be a list");
  for (const auto& item : *v) {
    if (!item.is_string()) bad(where, std::string("\"") + key + "\" must hold strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool get_bool(const json& obj, const char* key, std::string_view where) {
  const json* v = member(obj, key);
  // An absent or null flag reads as false.
  if (!v) return false;
  if (!v->is_boolean()) bad(where, std::string("\"") + key + "\" must be a boolean");
  return v->get<bool>();
}

// Returns nullptr when the key is absent, so the callers' if-initializers skip their loops. A
// present non-array throws instead of being ignored.
const json* get_array(const json& obj, const char* key, std::string_view where) {
  const json* v = member(obj, key);
  if (v && !v->is_array()) bad(where, std::string("\"") + key + "\" must be a list");
  return v;
}

// No type check is made here; callers store the value as it is, and an absent key becomes a null
// json.
json get_any(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v ? *v : json();
}

void put_optional(json& out, const char* key, const std::optional<std::string>& value) {
  // An unset value leaves the key out entirely rather than writing null.
  if (value) out[key] = *value;
}

std::vector<Part> parts_from(const json& obj, std::string_view where) {
  std::vector<Part> parts;
  if (const json* arr = get_array(obj, "parts", where))
    for (const auto& p : *arr) parts.push_back(part_from_json(p));
  return parts;
}

json parts_to(const std::vector<Part>& parts) {
  // Always returns an array, even when empty, so every serialized message and artifact carries
  // "parts".
  json arr = json::array();
  for (const auto& p : parts) arr.push_back(to_json(p));
  return arr;
}

}  // namespace

std::string task_state_to_string(TaskState state) {
  auto index = static_cast<std::size_t>(state);
  // An enum value past the table prints as "unknown" rather than reading out of bounds.
  return std::string(index < kStateNames.size() ? kStateNames[index] : kStateNames.back());
}

// The match is exact and case-sensitive. Unrecognised names become Unknown instead of throwing, so
// an unfamiliar state does not fail the whole task parse.
TaskState task_state_from_string(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i)
    if (kStateNames[i] == name) return static_cast<TaskState>(i);
  return TaskState::Unknown;
}

Part Part::text_part(std::string text) {
  Part part;
  part.kind = "text";
  part.text = std::move(text);
  return part;
}

// Only the payload that matches kind is written: a "text" part with data set loses the data. A
// null file or data is written as {}. Any other kind carries just "kind" and, if set, "metadata".
json to_json(const Part& part) {
  json out = json::object();
  out["kind"] = part.kind;
  if (part.kind == "text") out["text"] = part.text;
  if (part.kind == "file") out["file"] = part.file.is_null() ? json::object() : part.file;
  if (part.kind == "data") out["data"] = part.data.is_null() ? json::object() : part.data;
  if (!part.metadata.is_null()) out["metadata"] = part.metadata;
  return out;
}

json to_json(const Message& message) {
  json out = json::object();
  out["kind"] = message.kind;
  out["messageId"] = message.message_id;
  // Any role other than Agent is written as "user".
  out["role"] = message.role == Role::Agent ? "agent" : "user";
  out["parts"] = parts_to(message.parts);
  put_optional(out, "taskId", message.task_id);
  put_optional(out, "contextId", message.context_id);
  if (!message.reference_task_ids.empty()) out["referenceTaskIds"] = message.reference_task_ids;
  if (!message.extensions.empty()) out["extensions"] = message.extensions;
  if (!message.metadata.is_null()) out["metadata"] = message.metadata;
  return out;
}

// "status" and its "state" are always written; "artifacts" and "history" appear only when
// non-empty.
json to_json(const Task& task) {
  json out = json::object();
  out["kind"] = task.kind;
  out["id"] = task.id;
  out["contextId"] = task.context_id;
  json status = json::object();
  status["state"] = task_state_to_string(task.status.state);
  if (task.status.message) status["message"] = to_json(*task.status.message);
  put_optional(status, "timestamp", task.status.timestamp);
  out["status"] = std::move(status);
  if (!task.artifacts.empty()) {
    json arr = json::array();
    for (const auto& a : task.artifacts) {
      json item = json::object();
      item["artifactId"] = a.artifact_id;
      put_optional(item, "name", a.name);
      put_optional(item, "description", a.description);
      item["parts"] = parts_to(a.parts);
      if (!a.metadata.is_null()) item["metadata"] = a.metadata;
      arr.push_back(std::move(item));
    }
    out["artifacts"] = std::move(arr);
  }
  if (!task.history.empty()) {
    json arr = json::array();
    for (const auto& m : task.history) arr.push_back(to_json(m));
    out["history"] = std::move(arr);
  }
  if (!task.metadata.is_null()) out["metadata"] = task.metadata;
  return out;
}

Part part_from_json(const json& value) {
  constexpr std::string_view where = "part";
  require_object(value, where);
  Part part;
  // "kind" is required but not checked against known kinds. "text" is read whatever the kind is,
  // and an absent one gives an empty string.
  part.kind = get_string(value, "kind", where, true);
  part.text = get_string(value, "text", where, false);
  part.file = get_any(value, "file");
  part.data = get_any(value, "data");
  part.metadata = get_any(value, "metadata");
  return part;
}

Message message_from_json(const json& value) {
  constexpr std::string_view where = "message";
  require_object(value, where);
  Message message;
  message.message_id = get_string(value, "messageId", where, true);
  std::string role = get_string(value, "role", where, true);
  // Only the exact strings "agent" and "user" are accepted; any other role, such as "system",
  // throws.
  if (role == "agent") {
    message.role = Role::Agent;
  } else if (role == "user") {
    message.role = Role::User;
  } else {
    bad(where, "unknown role \"" + role + "\"");
  }
  message.parts = parts_from(value, where);
  message.task_id = get_optional_string(value, "taskId", where);
  message.context_id = get_optional_string(value, "contextId", where);
  message.reference_task_ids = get_strings(value, "referenceTaskIds", where);
  message.extensions = get_strings(value, "extensions", where);
  message.metadata = get_any(value, "metadata");
  return message;
}

Task task_from_json(const json& value) {
  constexpr std::string_view where = "task";
  require_object(value, where);
  Task task;
  task.id = get_string(value, "id", where, true);
  // Only "id" and "status" are required; a missing contextId becomes an empty string.
  task.context_id = get_string(value, "contextId", where, false);
  const json* status = member(value, "status");
  if (!status) bad(where, "missing \"status\"");
  require_object(*status, "task status");
  // An unknown state name parses as TaskState::Unknown rather than failing.
  task.status.state = task_state_from_string(get_string(*status, "state", "task status", true));
  if (const json* m = member(*status, "message")) task.status.message = message_from_json(*m);
  task.status.timestamp = get_optional_string(*status, "timestamp", "task status");
  // Each artifact must be an object, but artifactId is optional and defaults to an empty string.
  if (const json* arr = get_array(value, "artifacts", where)) {
    for (const auto& item : *arr) {
      require_object(item, "artifact");
      Artifact a;
      a.artifact_id = get_string(item, "artifactId", "artifact", false);
      a.parts = parts_from(item, "artifact");
      a.name = get_optional_string(item, "name", "artifact");
      a.description = get_optional_string(item, "description", "artifact");
      a.metadata = get_any(item, "metadata");
      task.artifacts.push_back(std::move(a));
    }
  }
  if (const json* arr = get_array(value, "history", where))
    for (const auto& m : *arr) task.history.push_back(message_from_json(m));
  task.metadata = get_any(value, "metadata");
  return task;
}

// Only "name" is required. When preferredTransport, capabilities or skills are absent, the
// matching fields keep the values the card was built with. Inside a present capabilities object, a
// missing flag reads as false.
AgentCard agent_card_from_json(const json& value) {
  constexpr std::string_view where = "agent card";
  require_object(value, where);
  AgentCard card;
  card.name = get_string(value, "name", where, true);
  card.description = get_string(value, "description", where, false);
  card.url = get_string(value, "url", where, false);
  card.version = get_string(value, "version", where, false);
  card.protocol_version = get_string(value, "protocolVersion", where, false);
  if (member(value, "preferredTransport"))
    card.preferred_transport = get_string(value, "preferredTransport", where, false);
  card.default_input_modes = get_strings(value, "defaultInputModes", where);
  card.default_output_modes = get_strings(value, "defaultOutputModes", where);
  if (const json* caps = member(value, "capabilities")) {
    require_object(*caps, "agent capabilities");
    card.streaming = get_bool(*caps, "streaming", "agent capabilities");
    card.push_notifications = get_bool(*caps, "pushNotifications", "agent capabilities");
  }
  if (const json* skills = get_array(value, "skills", where)) {
    for (const auto& skill : *skills) {
      require_object(skill, "agent skill");
      std::string name = get_string(skill, "name", "agent skill", false);
      // The skill's name is preferred and its id is the fallback. {"id":"search"} gives "search",
      // {"name":"","id":"x"} gives "x", and a skill with neither adds an empty string.
      card.skills.push_back(name.empty() ? get_string(skill, "id", "agent skill", false) : name);
    }
  }
  // The whole input is kept, so fields not parsed here stay reachable.
  card.raw = value;
  return card;
}

}  // namespace vantorel::a2a
