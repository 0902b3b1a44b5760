// The registry snapshot and the builder that names registered node types, reducers and
// conditions for programs.

#include <memory>
#include <vector>

#include <pybind11/stl.h>

#include "convert/json.hpp"
#include "program/program.hpp"
#include "vantorel/graph/registry.hpp"
#include "vantorel/program/registry_snapshot.hpp"

namespace vantorel::pybind {

namespace {

using program::ExecutableKind;
using program::ExecutableManifest;
using program::ExecutionGuarantee;
using program::RegistrySnapshot;
using program::RegistrySnapshotBuilder;

constexpr const char* kProvenance = "python-registered-executable";

// Owns the engine builder until build() seals it (a null builder).
class ProgramRegistryBuilderBinding {
 public:
  // Starts open with an empty engine builder. Every add_* method and build go through open(),
  // which throws once build has taken the builder.
  ProgramRegistryBuilderBinding() : builder_(std::make_unique<RegistrySnapshotBuilder>()) {}

  // Only types already in the NodeFactory singleton can be named. Their registration number,
  // config schema and node effects are read from the factory at this call.
  ProgramRegistryBuilderBinding& add_node(std::string type_name, std::string semantic_version,
                                          std::string implementation_digest,
                                          std::vector<std::string> required_capabilities,
                                          std::vector<std::string> declared_effects,
                                          ExecutionGuarantee execution_guarantee) {
    RegistrySnapshotBuilder& builder = open();
    auto& factory = graph::NodeFactory::instance();
    if (!factory.has_type(type_name)) {
      throw std::invalid_argument("vantorel: node type '" + type_name +
                                  "' is not registered; register it with "
                                  "NodeFactory.register_type() before naming it for programs");
    }
    std::uint64_t registration = factory.registration(type_name);
    // A missing schema becomes an empty json value, which fails is_object and is replaced by
    // {"type":"object"}. Non-object effects become an empty object.
    json schema = factory.config_schema(type_name).value_or(json());
    json effects = factory.node_effects(type_name);
    if (!schema.is_object()) schema = json{{"type", "object"}};
    if (!effects.is_object()) effects = json::object();
    // The adapter captures its own copy of the type name and asks the singleton factory each time
    // it creates a node. It must therefore be built before type_name is moved into the manifest
    // below.
    graph::NodeFactory::Factory adapter = [type_name](const std::string& node_name,
                                                      const json& config,
                                                      const graph::NodeContext& context) {
      return graph::NodeFactory::instance().create(type_name, node_name, config, context);
    };
    ExecutableManifest manifest = make_manifest(ExecutableKind::Node, std::move(type_name),
                                                std::move(semantic_version),
                                                std::move(implementation_digest));
    manifest.required_capabilities = std::move(required_capabilities);
    manifest.declared_effects = std::move(declared_effects);
    manifest.execution_guarantee = execution_guarantee;
    // No child identities are given; the registration number travels with the manifest.
    builder.add_node(std::move(manifest), std::move(adapter), std::move(schema),
                     std::move(effects), program::ChildIdentities(), registration);
    return *this;
  }

  // Unlike add_node, this makes no presence check. The registration number and reducer are passed
  // on exactly as the ReducerRegistry returns them.
  ProgramRegistryBuilderBinding& add_reducer(std::string name, std::string semantic_version,
                                             std::string implementation_digest) {
    RegistrySnapshotBuilder& builder = open();
    auto& reducers = graph::ReducerRegistry::instance();
    std::uint64_t registration = reducers.registration(name);
    auto reducer = reducers.get(name);
    builder.add_reducer(make_manifest(ExecutableKind::Reducer, std::move(name),
                                      std::move(semantic_version),
                                      std::move(implementation_digest)),
                        std::move(reducer), registration);
    return *this;
  }

  // Works like add_reducer, and also passes on the condition's spec from the ConditionRegistry.
  ProgramRegistryBuilderBinding& add_condition(std::string name, std::string semantic_version,
                                               std::string implementation_digest) {
    RegistrySnapshotBuilder& builder = open();
    auto& conditions = graph::ConditionRegistry::instance();
    std::uint64_t registration = conditions.registration(name);
    auto condition = conditions.get(name);
    auto spec = conditions.condition_spec(name);
    builder.add_condition(make_manifest(ExecutableKind::Condition, std::move(name),
                                        std::move(semantic_version),
                                        std::move(implementation_digest)),
                          std::move(condition), std::move(spec), registration);
    return *this;
  }

  // Sealed from the moment build() begins, whatever happens next: a refused build loses its
  // entries, and every later call says the builder is sealed.
  RegistrySnapshot build() {
    // Called first, so building an already sealed builder throws the same logic_error as the add
    // methods.
    open();
    // The builder is moved out and the pointer reset before the build that may fail. A throw from
    // build therefore still leaves this binding sealed.
    RegistrySnapshotBuilder builder = std::move(*builder_);
    builder_.reset();
    return std::move(builder).build();
  }

 private:
  // A null builder_ means sealed, and nothing makes it open again.
  RegistrySnapshotBuilder& open() {
    if (!builder_) throw std::logic_error("ProgramRegistryBuilder is already sealed");
    return *builder_;
  }

  // Every manifest from this binding carries the same provenance. Capabilities, effects and
  // guarantee keep their defaults unless add_node sets them.
  static ExecutableManifest make_manifest(ExecutableKind kind, std::string name,
                                          std::string version, std::string digest) {
    ExecutableManifest manifest;
    manifest.kind = kind;
    manifest.name = std::move(name);
    manifest.semantic_version = std::move(version);
    manifest.implementation_digest = std::move(digest);
    manifest.provenance = kProvenance;
    return manifest;
  }

  std::unique_ptr<RegistrySnapshotBuilder> builder_;
};

}  // namespace

// The snapshot is read-only from Python, and manifest is converted from JSON on each read.
void register_program_registry(py::module_& m) {
  py::class_<RegistrySnapshot>(m, "ProgramRegistrySnapshot")
      .def_property_readonly("fingerprint", &RegistrySnapshot::fingerprint)
      .def_property_readonly("manifest",
                             [](const RegistrySnapshot& s) { return json_to_python(s.manifest()); })
      .def("serialize_canonical", &RegistrySnapshot::serialize_canonical);

  // reference_internal makes each add_* method return the same Python builder and keep it alive
  // while the result lives, so calls can be chained. New nodes default to Strict.
  py::class_<ProgramRegistryBuilderBinding>(m, "ProgramRegistryBuilder")
      .def(py::init<>())
      .def("add_registered_node", &ProgramRegistryBuilderBinding::add_node,
           py::arg("type_name"), py::arg("semantic_version"), py::arg("implementation_digest"),
           py::arg("required_capabilities") = std::vector<std::string>(),
           py::arg("declared_effects") = std::vector<std::string>(),
           py::arg("execution_guarantee") = ExecutionGuarantee::Strict,
           py::return_value_policy::reference_internal)
      .def("add_registered_reducer", &ProgramRegistryBuilderBinding::add_reducer, py::arg("name"),
           py::arg("semantic_version"), py::arg("implementation_digest"),
           py::return_value_policy::reference_internal)
      .def("add_registered_condition", &ProgramRegistryBuilderBinding::add_condition,
           py::arg("name"), py::arg("semantic_version"), py::arg("implementation_digest"),
           py::return_value_policy::reference_internal)
      .def("build", &ProgramRegistryBuilderBinding::build);
}

}  // namespace vantorel::pybind
