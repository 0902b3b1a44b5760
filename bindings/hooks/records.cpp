// HookPredicate and HookInputMapper: mutable records, no validation here (the engine judges a
// whole definition when it is created). Children are read as views into the parent.

#include <pybind11/stl.h>

#include <memory>
#include <vector>

#include "convert/json.hpp"
#include "hooks/hooks.hpp"
#include "vantorel/hooks/hook_definition.hpp"

namespace vantorel::pybind {

namespace {

// The object a view was read from: a view's first keep-alive patient. Owners have none, or only
// retired storage.
py::handle view_parent(py::handle view) {
  // Looks the view up in pybind11's keep-alive table under its lock. A view made with
  // reference_internal lists the object it was read from as its first patient. A capsule first
  // means the object holds only retired storage, so it counts as a root.
  return py::detail::with_internals([&](py::detail::internals& internals) -> py::handle {
    auto it = internals.patients.find(view.ptr());
    if (it == internals.patients.end() || it->second.empty()) return py::handle();
    PyObject* first = it->second.front();
    return PyCapsule_CheckExact(first) ? py::handle() : py::handle(first);
  });
}

// Each child goes out as a view into predicate.children tied to self, so writes through it change
// the parent. The views stay valid only while that vector lives, which is why replacement retires
// the old vector instead of freeing it.
py::typing::List<HookPredicate> children_views(py::handle self, HookPredicate& predicate) {
  py::typing::List<HookPredicate> out(predicate.children.size());
  for (std::size_t i = 0; i < predicate.children.size(); ++i) {
    out[i] = py::cast(&predicate.children[i], py::return_value_policy::reference_internal, self);
  }
  return out;
}

}  // namespace

void replace_predicate_children(py::handle self, HookPredicate& predicate,
                                std::vector<HookPredicate> children) {
  // The old children move to heap storage rather than being destroyed, since earlier child views
  // may still point into them.
  auto retired = std::make_unique<std::vector<HookPredicate>>(std::move(predicate.children));
  predicate.children = std::move(children);
  // With no old children, nothing can point into them, and the unique_ptr frees the empty vector.
  if (retired->empty()) return;
  // The capsule's destructor deletes the vector. release() runs only after the capsule is built,
  // so a throw while building still lets the unique_ptr free it.
  py::capsule box(retired.get(), [](void* p) { delete static_cast<std::vector<HookPredicate>*>(p); });
  retired.release();
  retire_storage(self, std::move(box));
}

void retire_storage(py::handle self, py::object storage) {
  py::handle root = self;
  // Climbs from self through each view's parent to the topmost object, e.g. grandchild view to
  // child view to the owning predicate. Views keep their parents alive, so storage tied to the
  // root lives as long as any view in the chain.
  for (py::handle parent = view_parent(root); parent; parent = view_parent(root)) root = parent;
  py::detail::keep_alive_impl(root, storage);
}

void register_hook_records(py::module_& m) {
  py::class_<HookPredicate>(m, "HookPredicate")
      .def(py::init<>())
      .def_readwrite("kind", &HookPredicate::kind)
      .def_readwrite("field", &HookPredicate::field)
      .def_readwrite("pointer", &HookPredicate::pointer)
      .def_property(
          "value", [](const HookPredicate& self) { return json_to_python(self.value); },
          [](HookPredicate& self, const py::object& value) { self.value = python_to_json(value); })
      .def_property(
          "children",
          [](py::handle self) { return children_views(self, self.cast<HookPredicate&>()); },
          [](py::handle self, std::vector<HookPredicate> children) {
            // The new list is converted to a vector before this runs, so an element that fails to
            // convert raises before the old children are touched.
            replace_predicate_children(self, self.cast<HookPredicate&>(), std::move(children));
          });

  py::class_<HookInputMapper>(m, "HookInputMapper")
      .def(py::init<>())
      .def_readwrite("kind", &HookInputMapper::kind)
      .def_readwrite("json_pointer", &HookInputMapper::json_pointer)
      .def_property(
          "value_template",
          [](const HookInputMapper& self) { return json_to_python(self.value_template); },
          [](HookInputMapper& self, const py::object& value) {
            self.value_template = python_to_json(value);
          })
      .def_readwrite("host_mapper_id", &HookInputMapper::host_mapper_id);
}

}  // namespace vantorel::pybind
