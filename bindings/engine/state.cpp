/*
 * Implements GraphEngine's state methods for Python. Each function checks and converts its Python
 * arguments while the GIL is held. It then runs the engine call through call_interruptibly and
 * converts any result back to Python objects. update_state accepts either a dict, passed on as one
 * JSON object, or a list or tuple whose items are read by attribute into ChannelWrite records. All
 * of these items are converted before the engine runs.
 */
#include "engine/state.hpp"

#include <stdexcept>
#include <vector>

#include "convert/json.hpp"
#include "engine/interruptible_wait.hpp"

namespace vantorel::pybind {

namespace {

std::string class_name(py::handle obj) {
  return py::str(obj.attr("__class__").attr("__name__"));
}

// The interpreter's has-attribute test: a lookup that raises counts as "no".
bool has_attribute(py::handle obj, const char* name) {
  return PyObject_HasAttrString(obj.ptr(), name) == 1;
}

std::vector<graph::ChannelWrite> writes_from_sequence(py::handle sequence) {
  std::vector<graph::ChannelWrite> writes;
  writes.reserve(py::len(sequence));
  for (py::handle item : sequence) {
    if (!has_attribute(item, "channel") || !has_attribute(item, "value")) {
      throw py::type_error(
          "update_state: list items must be ChannelWrite (or expose .channel / .value "
          "attributes); got " + class_name(item));
    }
    // REDUCE is the mode used when an item has no mode attribute.
    graph::ChannelWrite write{std::string(), json(), graph::ChannelWrite::Mode::REDUCE};
    write.channel = py::cast<std::string>(item.attr("channel"));
    write.value = python_to_json(item.attr("value"));
    if (has_attribute(item, "mode")) {
      // The mode attribute must convert to ChannelWrite.Mode, so a plain string or int fails the
      // cast.
      write.mode = py::cast<graph::ChannelWrite::Mode>(item.attr("mode"));
    }
    writes.push_back(std::move(write));
  }
  return writes;
}

}  // namespace

py::object engine_get_state(const graph::GraphEngine& engine, const std::string& thread_id) {
  std::optional<json> state = call_interruptibly([&] { return engine.get_state(thread_id); });
  if (!state) return py::none();
  return json_to_python(*state);
}

py::list engine_get_state_history(const graph::GraphEngine& engine, const std::string& thread_id,
                                  int limit) {
  // A negative limit is rejected here, before any engine work is started.
  if (limit < 0) throw py::value_error("get_state_history: limit must be non-negative");
  std::vector<graph::Checkpoint> history =
      call_interruptibly([&] { return engine.get_state_history(thread_id, limit); });
  // The list is sized up front and then filled by index, one cast checkpoint at a time.
  py::list out(history.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    out[i] = py::cast(std::move(history[i]));
  }
  return out;
}

void engine_update_state(graph::GraphEngine& engine, const std::string& thread_id,
                         py::handle channel_writes, const std::string& as_node) {
  // A dict, including a dict subclass, is tested first. Only lists and tuples are accepted as
  // sequences, so generators and other iterables fall through to the TypeError.
  if (PyDict_Check(channel_writes.ptr())) {
    json writes = python_to_json(channel_writes);
    call_interruptibly([&] { engine.update_state(thread_id, writes, as_node); });
    return;
  }
  if (PyList_Check(channel_writes.ptr()) || PyTuple_Check(channel_writes.ptr())) {
    std::vector<graph::ChannelWrite> writes = writes_from_sequence(channel_writes);
    call_interruptibly([&] { engine.update_state_writes(thread_id, std::move(writes), as_node); });
    return;
  }
  throw py::type_error(
      "update_state: channel_writes must be a dict {channel_name: value} or a list of "
      "ChannelWrite; got " + class_name(channel_writes));
}

std::string engine_fork(graph::GraphEngine& engine, const std::string& source_thread_id,
                        const std::string& new_thread_id, const std::string& checkpoint_id) {
  return call_interruptibly([&] { return engine.fork(source_thread_id, new_thread_id, checkpoint_id); });
}

}  // namespace vantorel::pybind
