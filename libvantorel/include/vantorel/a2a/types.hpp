#pragma once
// Value types of the A2A protocol (wire version 0.3) and their JSON wire forms.
//
// Reading from the wire checks every field it uses: a missing required field or a value of the
// wrong type throws A2AProtocolError naming the field, never a bare JSON exception. Fields this
// system does not model travel in the `metadata`/`raw` members.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vantorel/core/json.hpp"

namespace vantorel::a2a {

// A remote agent answered with something that is not valid A2A.
class A2AProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TaskState : std::int32_t {
  Submitted = 0,
  Working = 1,
  InputRequired = 2,
  Completed = 3,
  Canceled = 4,
  Failed = 5,
  Rejected = 6,
  AuthRequired = 7,
  Unknown = 8,
};

enum class Role : std::int32_t { User = 0, Agent = 1 };

// Kebab-case wire names ("input-required"); a name not known here reads as Unknown.
std::string task_state_to_string(TaskState state);
TaskState task_state_from_string(std::string_view name);

struct Part {
  std::string kind;  // "text", "file" or "data"
  std::string text;
  json file;      // the file object of a file part
  json data;      // the payload of a data part
  json metadata;

  static Part text_part(std::string text);
};

struct Message {
  std::string message_id;
  Role role = Role::User;
  std::vector<Part> parts;
  std::optional<std::string> task_id;
  std::optional<std::string> context_id;
  std::vector<std::string> reference_task_ids;
  std::vector<std::string> extensions;
  json metadata;
  std::string kind = "message";
};

struct TaskStatus {
  TaskState state = TaskState::Submitted;
  std::optional<Message> message;
  std::optional<std::string> timestamp;
};

struct Artifact {
  std::string artifact_id;
  std::vector<Part> parts;
  std::optional<std::string> name;
  std::optional<std::string> description;
  json metadata;
};

struct Task {
  std::string id;
  std::string context_id;
  TaskStatus status;
  std::vector<Artifact> artifacts;
  std::vector<Message> history;
  json metadata;
  std::string kind = "task";
};

struct AgentCard {
  std::string name;
  std::string description;
  std::string url;
  std::string version;
  std::string protocol_version;
  std::string preferred_transport = "JSONRPC";
  std::vector<std::string> default_input_modes;
  std::vector<std::string> default_output_modes;
  bool streaming = false;
  bool push_notifications = false;
  std::vector<std::string> skills;  // skill names (ids for skills without one)
  json raw;                         // the card as the agent sent it
};

json to_json(const Part& part);
json to_json(const Message& message);
json to_json(const Task& task);

Part part_from_json(const json& value);
Message message_from_json(const json& value);
Task task_from_json(const json& value);
AgentCard agent_card_from_json(const json& value);

}  // namespace vantorel::a2a
