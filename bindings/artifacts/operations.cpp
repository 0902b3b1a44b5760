// ArtifactOperation and ArtifactProvider (name and the blocking execute bridge).

#include <memory>
#include <utility>
#include <vector>

#include "artifacts/artifacts.hpp"
#include "convert/json.hpp"
#include "engine/engine_gil.hpp"
#include "convert/stable_views.hpp"
#include "vantorel/artifacts/artifacts.hpp"

namespace vantorel::pybind {

namespace {

using vantorel::Artifact;
using vantorel::ArtifactOperation;
using vantorel::ArtifactProvider;
using vantorel::ArtifactRequest;

// Docstring for ArtifactProvider; Python code gets providers only from C++ code, because no
// constructor is bound.
constexpr const char* kProviderDoc =
    "The engine's natively asynchronous generated-artifact provider interface. Concrete provider "
    "adapters own the transport; this binding exposes their synchronous bridge when another "
    "component of the product supplies one.";

}  // namespace

// Status is read as a live enum_view tied to the operation object and written through a pointer.
// Writing None therefore fails through deref with a message naming the expected type.
void register_artifact_operations(py::module_& m) {
  py::class_<ArtifactOperation>(m, "ArtifactOperation",
                                "Latest or terminal result of a generated-artifact operation.")
      .def(py::init<>())
      .def_readwrite("id", &ArtifactOperation::id)
      .def_property(
          "status", [](py::object self) { return enum_view(self, self.cast<ArtifactOperation&>().status); },
          [](ArtifactOperation& op, const vantorel::ArtifactOperationStatus* status) {
            // deref raises py::cast_error (a RuntimeError) for None.
            op.status = deref(status, "ArtifactOperationStatus");
          })
      .def_property(
          "artifacts",
          [](py::object self) {
            // The reference stays valid while `self`, the Python object holding the operation, is
            // alive.
            auto& op = self.cast<ArtifactOperation&>();
            // This is a new list on every read: appending to it does not change op.artifacts, so
            // assign a whole list instead.
            py::list views;
            for (std::size_t i = 0; i < op.artifacts.size(); ++i)
              views.append(element_view(self, op.artifacts, i));
            return views;
          },
          [](ArtifactOperation& op, const std::vector<Artifact>& value) {
            // The artifacts converted from the Python list replace the stored vector through
            // assign_storage.
            assign_storage(op.artifacts, value);
          })
      .def_property(
          "output", [](const ArtifactOperation& op) { return json_to_python(op.output); },
          [](ArtifactOperation& op, const py::object& value) { op.output = python_to_json(value); })
      .def_readwrite("error_code", &ArtifactOperation::error_code)
      .def_readwrite("error_message", &ArtifactOperation::error_message)
      .def("terminal", &ArtifactOperation::terminal)
      .def("succeeded", &ArtifactOperation::succeeded)
      .def("failed", &ArtifactOperation::failed);

  py::class_<ArtifactProvider, std::shared_ptr<ArtifactProvider>>(m, "ArtifactProvider", kProviderDoc)
      .def("get_name", [](const ArtifactProvider& provider) { return provider.get_name(); })
      .def(
          "execute",
          [](ArtifactProvider& provider, const ArtifactRequest* request) {
            // The request is copied while the GIL is still held, because the Python-owned request
            // must not be read after the GIL is released. execute takes its request by value.
            ArtifactRequest copy = deref(request, "ArtifactRequest");  // shares the cancel token with the caller's request
            // The GIL is released for the whole blocking execute. ReleasedGil is destroyed when
            // the lambda returns, before pybind11 converts the result, so that conversion runs
            // with the GIL held.
            ReleasedGil release;
            return provider.execute(std::move(copy), {});
          },
          py::arg("request"));
}

}  // namespace vantorel::pybind
