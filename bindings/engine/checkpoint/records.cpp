// Checkpoint records cross the boundary by copy: a Python object owns its record outright, and
// every JSON, list and map field converts afresh on each read.

#include <pybind11/stl.h>

#include "convert/json.hpp"
#include "engine/engine.hpp"
#include "vantorel/checkpoint/checkpoint.hpp"

namespace vantorel::pybind {

namespace {

using graph::Checkpoint;
using graph::CheckpointPhase;
using graph::PendingWrite;

// A read-write JSON attribute stored as an engine value.
template <class Record>
void def_json_field(py::class_<Record>& cls, const char* name, json Record::*field) {
  cls.def_property(
      name, [field](const Record& self) { return json_to_python(self.*field); },
      [field](Record& self, py::handle value) { self.*field = python_to_json(value); });
}

void register_phase(py::module_& m) {
  py::enum_<CheckpointPhase>(m, "CheckpointPhase")
      .value("Before", CheckpointPhase::Before)
      .value("After", CheckpointPhase::After)
      .value("Completed", CheckpointPhase::Completed)
      .value("NodeInterrupt", CheckpointPhase::NodeInterrupt)
      .value("Updated", CheckpointPhase::Updated);
}

void register_checkpoint(py::module_& m) {
  py::class_<Checkpoint> cls(m, "Checkpoint");
  cls.def(py::init<>());
  cls.def_readwrite("id", &Checkpoint::id);
  cls.def_readwrite("thread_id", &Checkpoint::thread_id);
  def_json_field(cls, "channel_values", &Checkpoint::channel_values);
  def_json_field(cls, "channel_versions", &Checkpoint::channel_versions);
  cls.def_readwrite("parent_id", &Checkpoint::parent_id);
  cls.def_readwrite("current_node", &Checkpoint::current_node);
  // Properties, not def_readwrite: a read must give a new list/dict, never a live view.
  cls.def_property(
      "next_nodes", [](const Checkpoint& self) { return self.next_nodes; },
      [](Checkpoint& self, std::vector<std::string> value) { self.next_nodes = std::move(value); });
  cls.def_readwrite("interrupt_phase", &Checkpoint::interrupt_phase);
  cls.def_property(
      "barrier_state", [](const Checkpoint& self) { return self.barrier_state; },
      [](Checkpoint& self, std::map<std::string, std::set<std::string>> value) {
        self.barrier_state = std::move(value);
      });
  def_json_field(cls, "metadata", &Checkpoint::metadata);
  cls.def_readwrite("step", &Checkpoint::step);
  cls.def_readwrite("timestamp", &Checkpoint::timestamp);
  cls.def_readwrite("schema_version", &Checkpoint::schema_version);
  cls.def_static("generate_id", &Checkpoint::generate_id);
}

void register_pending_write(py::module_& m) {
  py::class_<PendingWrite> cls(m, "PendingWrite");
  cls.def(py::init<>());
  cls.def_readwrite("task_id", &PendingWrite::task_id);
  cls.def_readwrite("task_path", &PendingWrite::task_path);
  cls.def_readwrite("node_name", &PendingWrite::node_name);
  def_json_field(cls, "writes", &PendingWrite::writes);
  def_json_field(cls, "command", &PendingWrite::command);
  def_json_field(cls, "sends", &PendingWrite::sends);
  cls.def_readwrite("step", &PendingWrite::step);
  cls.def_readwrite("timestamp", &PendingWrite::timestamp);
}

}  // namespace

void init_checkpoint_records(py::module_& m) {
  register_phase(m);
  register_checkpoint(m);
  register_pending_write(m);
}

}  // namespace vantorel::pybind
