// HookDefinitionData (mutable, filled by Python) and HookDefinition (validated by the engine).
// Nested records are handed out as views into their owner; assigning them copies.

#include <pybind11/stl.h>

#include <string>
#include <string_view>

#include "hooks/hooks.hpp"
#include "vantorel/hooks/hook_definition.hpp"

namespace vantorel::pybind {

namespace {

// Copying first matters because the assigned predicate may be a view into data.predicate itself.
// Without the copy, replacing the children could destroy parts of the source before its fields are
// read. The children go through replace_predicate_children with the owning Python object, and only
// then are the scalar fields moved over.
void assign_predicate(py::handle self, HookDefinitionData& data, const HookPredicate& predicate) {
  // Copy first: the assigned predicate may be a view into the one it replaces.
  HookPredicate copy = predicate;
  replace_predicate_children(self, data.predicate, std::move(copy.children));
  data.predicate.kind = copy.kind;
  data.predicate.field = copy.field;
  data.predicate.pointer = std::move(copy.pointer);
  data.predicate.value = std::move(copy.value);
}

// The predicate and input_mapper getters return references with reference_internal. The objects
// they hand out are views into this HookDefinitionData and keep it alive; assigning to either
// property copies the given record in.
void register_data(py::module_& m) {
  py::class_<HookDefinitionData>(m, "HookDefinitionData")
      .def(py::init<>())
      .def_readwrite("definition_id", &HookDefinitionData::definition_id)
      .def_readwrite("priority", &HookDefinitionData::priority)
      .def_readwrite("phase", &HookDefinitionData::phase)
      .def_readwrite("delivery", &HookDefinitionData::delivery)
      .def_readwrite("failure_mode", &HookDefinitionData::failure_mode)
      .def_readwrite("idempotency", &HookDefinitionData::idempotency)
      .def_readwrite("effect", &HookDefinitionData::effect)
      .def_readwrite("target_id", &HookDefinitionData::target_id)
      .def_readwrite("required_capabilities", &HookDefinitionData::required_capabilities)
      .def_property(
          "predicate",
          [](HookDefinitionData& self) -> HookPredicate& { return self.predicate; },
          [](py::handle self, const HookPredicate& predicate) {
            // The setter takes the Python handle rather than the C++ object so that
            // assign_predicate can pass the owner on to replace_predicate_children.
            assign_predicate(self, self.cast<HookDefinitionData&>(), predicate);
          },
          py::return_value_policy::reference_internal)
      .def_property(
          "input_mapper",
          [](HookDefinitionData& self) -> HookInputMapper& { return self.input_mapper; },
          [](HookDefinitionData& self, const HookInputMapper& mapper) { self.input_mapper = mapper; },
          py::return_value_policy::reference_internal);
}

void register_definition(py::module_& m) {
  // create and parse are static factories bound unchanged. The data property hands out
  // mutable_data(self) by reference, so a write through that view changes this HookDefinition in
  // place.
  py::class_<HookDefinition>(m, "HookDefinition")
      .def_static("create", [](const HookDefinitionData& data) { return HookDefinition::create(data); })
      .def_static("parse",
                  [](const std::string& text) { return HookDefinition::parse(std::string_view(text)); })
      .def_property_readonly("id", [](const HookDefinition& self) { return self.id(); })
      .def_property_readonly(
          "data", [](HookDefinition& self) -> HookDefinitionData& { return mutable_data(self); },
          py::return_value_policy::reference_internal)
      .def("serialize_canonical", &HookDefinition::serialize_canonical);
}

}  // namespace

// The data type is registered first, because HookDefinition.create takes a HookDefinitionData and
// its data property returns one.
void register_hook_definitions(py::module_& m) {
  register_data(m);
  register_definition(m);
}

}  // namespace vantorel::pybind
