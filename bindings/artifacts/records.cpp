// The artifact enumerations and the records Artifact, ArtifactEvent, ArtifactPollPolicy and
// ArtifactRequest.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "artifacts/artifacts.hpp"
#include "convert/json.hpp"
#include "vantorel/artifacts/artifacts.hpp"
#include "vantorel/core/cancel_token.hpp"

namespace vantorel::pybind {

namespace {

using vantorel::Artifact;
using vantorel::ArtifactEvent;
using vantorel::ArtifactPollPolicy;
using vantorel::ArtifactRequest;

// Before the artifact stored at `stored` is destroyed: a live Python view of it is moved onto a
// copy of its own, which it keeps alive, so it never reads the destroyed record.
void detach_view(Artifact* stored) {
  // These lines find the Python instance, if any, that pybind11 has registered for this exact
  // Artifact address.
  const auto* type = py::detail::get_type_info(typeid(Artifact));
  py::handle view = py::detail::get_object_handle(stored, type);
  // When no Python object wraps the stored artifact, there is nothing to move.
  if (!view) return;
  auto* inst = reinterpret_cast<py::detail::instance*>(view.ptr());
  // The value_and_holder slot is where the instance keeps its C++ pointer, which is redirected
  // below.
  auto v_h = inst->get_value_and_holder(type);
  // The copy is taken before the pointer is redirected, so the view keeps the field values it
  // showed.
  auto copy = std::make_unique<Artifact>(*stored);
  // The old address is deregistered before the new one is registered. Otherwise pybind11's
  // instance map would still map the destroyed address to this view, and a later object at that
  // address could resolve to it.
  py::detail::deregister_instance(inst, v_h.value_ptr(), type);
  v_h.value_ptr() = copy.get();
  py::detail::register_instance(inst, copy.get(), type);
  // The capsule owns the copy and deletes it when the capsule is freed. keep_alive_impl ties the
  // capsule to the view, so the copy lives exactly as long as the view.
  py::capsule owner(copy.release(), [](void* p) { std::unique_ptr<Artifact>(static_cast<Artifact*>(p)); });
  py::detail::keep_alive_impl(view, owner);
}

// Artifact fields are plain read-write members except metadata, which is converted to and from
// JSON on each access.
void register_artifact(py::module_& m) {
  py::class_<Artifact>(m, "Artifact", "Durable reference to generated content. Bytes remain at `uri`.")
      .def(py::init<>())
      .def(py::init([](std::string identity, std::string uri, std::string media_type,
                       std::uint64_t size_bytes, const py::object& metadata) {
             // The keyword constructor builds the record field by field. The default metadata is
             // an empty dict, converted by python_to_json into the stored JSON.
             Artifact artifact;
             artifact.identity = std::move(identity);
             artifact.uri = std::move(uri);
             artifact.media_type = std::move(media_type);
             artifact.size_bytes = size_bytes;
             artifact.metadata = python_to_json(metadata);
             return artifact;
           }),
           py::arg("identity") = "", py::arg("uri") = "", py::arg("media_type") = "",
           py::arg("size_bytes") = 0, py::arg("metadata") = py::dict())
      .def_readwrite("identity", &Artifact::identity)
      .def_readwrite("uri", &Artifact::uri)
      .def_readwrite("media_type", &Artifact::media_type)
      .def_readwrite("size_bytes", &Artifact::size_bytes)
      .def_property(
          "metadata", [](const Artifact& a) { return json_to_python(a.metadata); },
          [](Artifact& a, const py::object& value) { a.metadata = python_to_json(value); });
}

// `kind` follows the same live-enum and None-refusing pattern as ArtifactOperation.status.
// `artifact` is a view into the event's own optional storage.
void register_event(py::module_& m) {
  py::class_<ArtifactEvent>(m, "ArtifactEvent", "One ordered streaming artifact event.")
      .def(py::init<>())
      .def_property(
          "kind", [](py::object self) { return enum_view(self, self.cast<ArtifactEvent&>().kind); },
          [](ArtifactEvent& e, const vantorel::ArtifactEventKind* kind) { e.kind = deref(kind, "ArtifactEventKind"); })
      .def_readwrite("operation_id", &ArtifactEvent::operation_id)
      .def_readwrite("sequence", &ArtifactEvent::sequence)
      .def_property(
          "artifact",
          [](py::object self) -> py::object {
            auto& event = self.cast<ArtifactEvent&>();
            // An event without an artifact reads as None.
            if (!event.artifact) return py::none();
            // An existing Python view of this exact stored artifact is reused, so e.artifact is
            // e.artifact holds. detach_view then has a single registered view to move.
            if (py::handle existing = py::detail::get_object_handle(&*event.artifact,
                                                                    py::detail::get_type_info(typeid(Artifact))))
              return py::reinterpret_borrow<py::object>(existing);
            // The reference policy gives Python no ownership. keep_alive_impl keeps the event
            // object alive as long as this view, because the view points into the event's storage.
            py::object view = py::cast(&*event.artifact, py::return_value_policy::reference);
            py::detail::keep_alive_impl(view, self);
            return view;
          },
          [](ArtifactEvent& event, const Artifact* value) {
            // Before the stored artifact is destroyed, any held view is moved onto its own copy,
            // so it keeps the old values instead of reading freed storage.
            if (value == nullptr) {
              if (event.artifact) detach_view(&*event.artifact);
              event.artifact.reset();
            } else if (event.artifact) {
              // The value is copied first, then moved into the existing storage, so the address
              // stays the same and an existing view shows the new values. The copy also makes
              // e.artifact = e.artifact harmless when value is the stored object itself.
              Artifact copy = *value;
              *event.artifact = std::move(copy);
            } else {
              // When no artifact is stored, the optional is filled from a copy of value.
              event.artifact = *value;
            }
          })
      .def_property(
          "data", [](const ArtifactEvent& e) { return json_to_python(e.data); },
          [](ArtifactEvent& e, const py::object& value) { e.data = python_to_json(value); });
}

// The constructor defaults are 60 attempts and an interval of 1000 ms.
void register_poll_policy(py::module_& m) {
  py::class_<ArtifactPollPolicy>(m, "ArtifactPollPolicy",
                                 "Bounded polling policy for one long-running artifact request.")
      .def(py::init<>())
      .def(py::init([](std::uint32_t max_attempts, std::int64_t interval_ms) {
             // ArtifactPollPolicy(5, 250) gives max_attempts 5 and an interval of 250 ms.
             // interval_ms is not range-checked here.
             return ArtifactPollPolicy{.max_attempts = max_attempts, .interval = std::chrono::milliseconds(interval_ms)};
           }),
           py::arg("max_attempts") = 60, py::arg("interval_ms") = 1000)
      .def_readwrite("max_attempts", &ArtifactPollPolicy::max_attempts)
      .def_property(
          "interval_ms",
          [](const ArtifactPollPolicy& p) { return static_cast<std::int64_t>(p.interval.count()); },
          [](ArtifactPollPolicy& p, std::int64_t ms) { p.interval = std::chrono::milliseconds(ms); });
}

void register_request(py::module_& m) {
  // `poll` is returned by reference tied to the request, so r.poll.max_attempts = 3 changes the
  // request itself. `input` is converted afresh on every read, so editing the returned dict
  // changes nothing until it is assigned back.
  py::class_<ArtifactRequest>(
      m, "ArtifactRequest",
      "Owned request envelope for a one-shot, streaming, or long-running artifact operation.")
      .def(py::init<>())
      .def(py::init([](std::string operation, const py::object& input,
                       const vantorel::ArtifactExecutionMode* mode, std::string idempotency_key,
                       const ArtifactPollPolicy* poll) {
             ArtifactRequest request;
             request.operation = std::move(operation);
             // python_to_json converts the input; its default is an empty dict.
             request.input = python_to_json(input);
             // mode and poll arrive as pointers, so passing None raises a cast error naming the
             // expected type rather than an overload mismatch.
             request.mode = deref(mode, "ArtifactExecutionMode");
             request.idempotency_key = std::move(idempotency_key);
             request.poll = deref(poll, "ArtifactPollPolicy");
             return request;
           }),
           py::arg("operation") = "", py::arg("input") = py::dict(),
           py::arg("mode") = vantorel::ArtifactExecutionMode::OneShot, py::arg("idempotency_key") = "",
           py::arg("poll") = ArtifactPollPolicy())
      .def_readwrite("operation", &ArtifactRequest::operation)
      .def_property(
          "input", [](const ArtifactRequest& r) { return json_to_python(r.input); },
          [](ArtifactRequest& r, const py::object& value) { r.input = python_to_json(value); })
      .def_readwrite("idempotency_key", &ArtifactRequest::idempotency_key)
      .def_property(
          "mode", [](py::object self) { return enum_view(self, self.cast<ArtifactRequest&>().mode); },
          [](ArtifactRequest& r, const vantorel::ArtifactExecutionMode* mode) {
            // Assigning None raises through deref, and the stored mode is left unchanged.
            r.mode = deref(mode, "ArtifactExecutionMode");
          })
      .def_property(
          "poll", [](ArtifactRequest& r) -> ArtifactPollPolicy& { return r.poll; },
          [](ArtifactRequest& r, const ArtifactPollPolicy* poll) { r.poll = deref(poll, "ArtifactPollPolicy"); },
          py::return_value_policy::reference_internal)
      .def_readwrite("cancel_token", &ArtifactRequest::cancel_token);
}

}  // namespace

// These must run before register_request, because pybind11 converts its default argument
// ArtifactExecutionMode::OneShot when .def runs.
void register_artifact_enums(py::module_& m) {
  py::enum_<vantorel::ArtifactExecutionMode>(m, "ArtifactExecutionMode",
                                             "How a generated-artifact provider delivers its result.")
      .value("OneShot", vantorel::ArtifactExecutionMode::OneShot)
      .value("Stream", vantorel::ArtifactExecutionMode::Stream)
      .value("LongRunning", vantorel::ArtifactExecutionMode::LongRunning);
  py::enum_<vantorel::ArtifactOperationStatus>(
      m, "ArtifactOperationStatus", "Provider-neutral lifecycle state of a generated-artifact operation.")
      .value("Queued", vantorel::ArtifactOperationStatus::Queued)
      .value("Running", vantorel::ArtifactOperationStatus::Running)
      .value("Succeeded", vantorel::ArtifactOperationStatus::Succeeded)
      .value("Failed", vantorel::ArtifactOperationStatus::Failed)
      .value("Cancelled", vantorel::ArtifactOperationStatus::Cancelled)
      .value("TimedOut", vantorel::ArtifactOperationStatus::TimedOut);
  py::enum_<vantorel::ArtifactEventKind>(m, "ArtifactEventKind",
                                         "Incremental event kind emitted by a streaming artifact provider.")
      .value("Progress", vantorel::ArtifactEventKind::Progress)
      .value("Artifact", vantorel::ArtifactEventKind::Artifact)
      .value("State", vantorel::ArtifactEventKind::State);
}

// register_poll_policy must come before register_request, whose default argument
// ArtifactPollPolicy() can be converted only once that class is registered.
void register_artifact_records(py::module_& m) {
  register_artifact(m);
  register_event(m);
  register_poll_policy(m);
  register_request(m);
}

}  // namespace vantorel::pybind
