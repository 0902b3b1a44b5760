// TaskState, Role, Part, Message, Task and AgentCard.

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "a2a/a2a.hpp"
#include "convert/stable_views.hpp"
#include "vantorel/a2a/types.hpp"

namespace vantorel::pybind {

namespace {

namespace a2a = vantorel::a2a;

// This limit counts bytes, not characters, of a text Part shown by its repr.
constexpr std::size_t kReprTextBytes = 40;

// The repr is "<a2a.Part kind=K>" for every kind, and a quoted text field is added only when kind
// is "text".
std::string part_repr(const a2a::Part& part) {
  std::string out = "<a2a.Part kind=" + part.kind;
  if (part.kind == "text") {
    std::string shown = part.text;
    // With 50 bytes of text the cut starts at index 40, which exists because the size exceeds 40.
    // If that byte is a UTF-8 continuation byte (10xxxxxx), the cut moves back to the character's
    // lead byte, so the whole character is left out.
    if (shown.size() > kReprTextBytes) {
      std::size_t cut = kReprTextBytes;
      // Back up over continuation bytes so the cut never splits a character.
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
      // The result keeps at most 40 bytes of text followed by the three-byte ellipsis.
      shown = shown.substr(0, cut) + "\u2026";
    }
    out += " text=\"" + shown + "\"";
  }
  return out + ">";
}

// An unset optional reads as "", so Python cannot tell unset apart from set to an empty string.
std::string optional_text(const std::optional<std::string>& value) { return value.value_or(""); }

// Assigning "" clears the optional, which matches optional_text's reading of unset as empty.
void set_optional_text(std::optional<std::string>& member, const std::string& value) {
  if (value.empty()) {
    member.reset();
  } else {
    member = value;
  }
}

// Each entry comes from element_view with the owning Python object and the element's index. The
// list length is fixed when the property is read, so elements added to vec later need a fresh
// read.
template <typename T>
py::list element_views(py::object self, std::vector<T>& vec) {
  py::list views;
  for (std::size_t i = 0; i < vec.size(); ++i) views.append(element_view(self, vec, i));
  return views;
}

}  // namespace

// The enumerations are registered before Message and Task, whose fields use them.
void register_a2a_values(py::module_& m) {
  py::enum_<a2a::TaskState>(m, "TaskState",
                            "Lifecycle state of a Task. Spec § 6.3 (kebab-case strings on the wire).")
      .value("Submitted", a2a::TaskState::Submitted)
      .value("Working", a2a::TaskState::Working)
      .value("InputRequired", a2a::TaskState::InputRequired)
      .value("Completed", a2a::TaskState::Completed)
      .value("Canceled", a2a::TaskState::Canceled)
      .value("Failed", a2a::TaskState::Failed)
      .value("Rejected", a2a::TaskState::Rejected)
      .value("AuthRequired", a2a::TaskState::AuthRequired)
      .value("Unknown", a2a::TaskState::Unknown);

  py::enum_<a2a::Role>(m, "Role", "Sender of a Message: user (the calling agent) or agent (this agent).")
      .value("User", a2a::Role::User)
      .value("Agent", a2a::Role::Agent);

  py::class_<a2a::Part>(m, "Part",
                        "One content fragment of a Message or Artifact. `kind` is 'text', 'file', or 'data'.")
      .def(py::init<>())
      .def_static(
          "text_part", [](const std::string& text) { return a2a::Part::text_part(text); },
          py::arg("text"), "Build a TextPart with the given content.")
      .def_readwrite("kind", &a2a::Part::kind)
      .def_readwrite("text", &a2a::Part::text)
      .def("__repr__", &part_repr);

  // `parts` returns a new Python list on every read, so msg.parts.append(p) changes only that list
  // and not the message; assign a whole list to change it. The task_id and context_id properties
  // use the empty-string convention of optional_text and set_optional_text.
  py::class_<a2a::Message>(m, "Message",
                           "A single user-or-agent turn. `parts` is a list of Part fragments.")
      .def(py::init<>())
      .def_readwrite("message_id", &a2a::Message::message_id)
      .def_readwrite("role", &a2a::Message::role)
      .def_property(
          "parts", [](py::object self) { return element_views(self, self.cast<a2a::Message&>().parts); },
          [](a2a::Message& msg, const std::vector<a2a::Part>& parts) { assign_storage(msg.parts, parts); })
      .def_property(
          "task_id", [](const a2a::Message& msg) { return optional_text(msg.task_id); },
          [](a2a::Message& msg, const std::string& v) { set_optional_text(msg.task_id, v); })
      .def_property(
          "context_id", [](const a2a::Message& msg) { return optional_text(msg.context_id); },
          [](a2a::Message& msg, const std::string& v) { set_optional_text(msg.context_id, v); });

  // Of the task's status, only its state is reachable from Python, through the read-only `state`
  // property. `history` behaves like Message.parts: it is replaced only by assignment.
  py::class_<a2a::Task>(m, "Task",
                        "A unit of work tracked by the agent. `status.state` is the most useful field; "
                        "`history` lists every Message exchanged so far.")
      .def(py::init<>())
      .def_readwrite("id", &a2a::Task::id)
      .def_readwrite("context_id", &a2a::Task::context_id)
      .def_property_readonly(
          "state", [](const a2a::Task& task) { return task.status.state; },
          "Convenience: the TaskState (same as `task.status.state`).")
      .def_property(
          "history", [](py::object self) { return element_views(self, self.cast<a2a::Task&>().history); },
          [](a2a::Task& task, const std::vector<a2a::Message>& history) {
            // The Python list is converted into a std::vector of Message copies by pybind11's STL
            // caster, and those copies replace the stored history.
            assign_storage(task.history, history);
          })
      .def("__repr__", [](const a2a::Task& task) {
        // task_state_to_string supplies the state's text for the repr.
        return "<a2a.Task id=" + task.id + " state=" + a2a::task_state_to_string(task.status.state) +
               ">";
      });

  // Every field is read-only from Python. The mode lists and skills are returned by value from
  // lambdas, so each read gives a new Python copy, and editing it leaves the card unchanged.
  py::class_<a2a::AgentCard>(m, "AgentCard",
                             "Discovery payload returned from /.well-known/agent-card.json. Names the "
                             "agent, its endpoint, capabilities, and skills.")
      .def(py::init<>())
      .def_readonly("name", &a2a::AgentCard::name)
      .def_readonly("description", &a2a::AgentCard::description)
      .def_readonly("url", &a2a::AgentCard::url)
      .def_readonly("version", &a2a::AgentCard::version)
      .def_readonly("protocol_version", &a2a::AgentCard::protocol_version)
      .def_readonly("preferred_transport", &a2a::AgentCard::preferred_transport)
      .def_property_readonly("default_input_modes",
                             [](const a2a::AgentCard& c) { return c.default_input_modes; })
      .def_property_readonly("default_output_modes",
                             [](const a2a::AgentCard& c) { return c.default_output_modes; })
      .def_readonly("streaming", &a2a::AgentCard::streaming)
      .def_readonly("push_notifications", &a2a::AgentCard::push_notifications)
      .def_property_readonly("skills", [](const a2a::AgentCard& c) { return c.skills; })
      .def("__repr__", [](const a2a::AgentCard& c) {
        // Skills appear only as a count, such as "skills=[3]".
        return "<a2a.AgentCard name=" + c.name + " url=" + c.url +
               " skills=[" + std::to_string(c.skills.size()) + "]>";
      });
}

}  // namespace vantorel::pybind
