// The local program host (an owner scope's compiler, catalog and runtime over in-memory
// stores) and the handles of started runs.

#include <algorithm>
#include <memory>
#include <optional>

#include "convert/json.hpp"
#include "engine/engine_gil.hpp"
#include "program/program.hpp"
#include "program/waiting.hpp"
#include "vantorel/checkpoint/in_memory_checkpoint_store.hpp"
#include "vantorel/program/admission.hpp"
#include "vantorel/program/catalog.hpp"
#include "vantorel/program/compiler.hpp"
#include "vantorel/program/runtime.hpp"

namespace vantorel::pybind {

namespace {

using namespace vantorel::program;

constexpr const char* kDefaultBuildId = "vantorel-python-program/v1";

// The profile admits JavaScript sources only, takes Unmanaged as the lowest accepted guarantee and
// caps the program schema version at 4.
AdmissionProfile make_profile(const RegistrySnapshot& registry) {
  AdmissionProfileBuilder builder;
  builder.id("python-local-program-profile")
      .semantic_version("1.0.0")
      .registry(registry)
      .mode(static_cast<AdmissionMode>(0))
      .max_program_schema_version(4)
      .minimum_execution_guarantee(ExecutionGuarantee::Unmanaged)
      .allow_source_kind(SourceKind::JavaScript)
      .allow_effect_mode(static_cast<EffectMode>(0));
  // Each identity in the snapshot is allowed, so an empty registry yields a profile that allows no
  // executables.
  for (const auto& identity : registry.identities()) builder.allow_executable(identity);
  return std::move(builder).build();
}

// Copies the budget field by field. max_dynamic_compiles is narrowed to 32 bits with no check, so
// callers must test its range first, as make_policy does.
BudgetLimits ceiling_of(const RunBudget& budget) {
  BudgetLimits limits;
  limits.wall_time_ms = budget.wall_time_ms;
  limits.model_tokens = budget.model_tokens;
  limits.monetary_microunits = budget.monetary_microunits;
  limits.max_concurrency = budget.max_concurrency;
  limits.max_program_operations = budget.max_program_operations;
  limits.max_core_steps = budget.max_core_steps;
  limits.max_dynamic_compiles = static_cast<std::uint32_t>(budget.max_dynamic_compiles);
  limits.max_child_depth = budget.max_child_depth;
  limits.max_total_children = budget.max_total_children;
  return limits;
}

// The policy takes the owner scope, the profile and the budget as its ceiling. It allows exactly
// the union of the capabilities and effects declared by the registry's manifests.
PolicySnapshot make_policy(const RegistrySnapshot& registry, const std::string& owner_scope,
                           const AdmissionProfile& profile, const RunBudget& budget) {
  PolicySnapshotBuilder builder;
  builder.id("python-local-program-policy")
      .semantic_version("1.0.0")
      .owner_scope(owner_scope)
      .admission_profile(profile);
  // This check must come before ceiling_of, because narrowing would otherwise turn 4294967296 into
  // 0.
  if (budget.max_dynamic_compiles > 4294967295ull) {
    throw std::invalid_argument("max_dynamic_compiles exceeds uint32 range");
  }
  builder.budget_ceiling(ceiling_of(budget))
      .minimum_execution_guarantee(ExecutionGuarantee::Unmanaged);
  std::vector<std::string> capabilities, effects;
  for (const auto& identity : registry.identities()) {
    // Identities for which find returns no manifest are skipped.
    if (auto manifest = registry.find(identity.kind, identity.name)) {
      capabilities.insert(capabilities.end(), manifest->required_capabilities.begin(),
                          manifest->required_capabilities.end());
      effects.insert(effects.end(), manifest->declared_effects.begin(),
                     manifest->declared_effects.end());
    }
  }
  // Sorting and then erasing unique's tail removes duplicates. For example, nodes requiring
  // {"net","fs"} and {"fs"} lead to allow_capability("fs") and allow_capability("net") being
  // called once each.
  for (auto* list : {&capabilities, &effects}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  for (const auto& capability : capabilities) builder.allow_capability(capability);
  for (const auto& effect : effects) builder.allow_effect(effect);
  return std::move(builder).build();
}

// Only the build id and engine digest are set; every other field keeps its default value.
ProgramCompilerConfig host_compiler_config(const std::string& build_id) {
  ProgramCompilerConfig config;
  config.compiler_build_id = build_id;
  config.engine_digest = engine_digest();
  return config;
}

// Holds one owner scope's pipeline. compile makes a bundle, and admit records it in the catalog as
// a version under the host's profile and policy. run, start and resume then drive that version
// through the runtime over in-memory stores.
class LocalProgramHost {
 public:
  // Members initialise in declaration order. profile_, policy_, compiler_ and catalog_ read
  // registry_, owner_scope_ and compiler_build_id_, so those three must stay declared first. The
  // catalog shares the program store and registry, and the runtime shares the catalog, checkpoints
  // and transitions.
  LocalProgramHost(RegistrySnapshot registry, std::string owner_scope, const RunBudget& ceiling,
                   std::string compiler_build_id, std::uint64_t scheduler_threads)
      : registry_(std::move(registry)),
        owner_scope_(std::move(owner_scope)),
        compiler_build_id_(std::move(compiler_build_id)),
        profile_(make_profile(registry_)),
        policy_(make_policy(registry_, owner_scope_, profile_, ceiling)),
        compiler_(std::make_shared<ProgramCompiler>(registry_,
                                                    host_compiler_config(compiler_build_id_))),
        program_store_(std::make_shared<InMemoryProgramStore>()),
        catalog_(std::make_shared<ProgramCatalog>(CatalogConfig{
            .store = program_store_,
            .registry = registry_,
            .engine_cache = std::make_shared<EngineGenerationCache>(),
            .compiler_build_id = compiler_build_id_,
            .on_admitted = {},
            .generation = 1,
            .reserved = {},
            .label = ""})),
        checkpoints_(std::make_shared<graph::InMemoryCheckpointStore>()),
        transitions_(std::make_shared<InMemoryProgramTransitionStore>()),
        runtime_(std::make_unique<ProgramRuntime>(RuntimeConfig{.catalog = catalog_,
                                                                 .checkpoints = checkpoints_,
                                                                 .reserved = {},
                                                                 .transitions = transitions_,
                                                                 .scheduler_threads = scheduler_threads,
                                                                 .reserved_2 = {},
                                                                 .reserved_3 = {},
                                                                 .on_result = {},
                                                                 .on_operation = {},
                                                                 .on_suspend = {},
                                                                 .on_start = {}})) {}

  const std::string& owner_scope() const { return owner_scope_; }

  // The program's top level runs while compiling: it goes without the GIL, on copies made
  // under it.
  ProgramBundle compile(ProgramSource source, RunBudget budget) const {
    return compile_watching_signals(*compiler_, source, budget);
  }

  ProgramVersion admit(const ProgramBundle& bundle) const {
    // Every admission uses the host's fixed scope, profile and policy, with no waivers.
    return catalog_->admit(bundle, ProgramAdmission{.owner_scope = owner_scope_, .profile = profile_, .policy = policy_, .waivers = {}});
  }

  // The budget arrives as a copy made under the GIL: another Python thread may be writing the
  // caller's record while this one runs without it. On the main thread the run goes on a thread
  // of its own, so that this one can run the signal handlers meanwhile: Ctrl-C cancels the run
  // and is raised once it has ended.
  ProgramResult run(const ProgramVersion& version, py::object input, RunBudget budget,
                    std::string trace_id) {
    // Converting the Python input needs the GIL, so it happens before the GIL is released.
    json converted = python_to_json(input);
    ProgramInvocation invocation{std::move(converted), budget, std::move(trace_id), {}, "", "", {}};
    if (waits_watch_signals()) {
      // The start runs without the GIL, and the handle is emplaced inside that scope. It is only
      // used after the scope ends and the GIL is held again, which is when wait_for_run is called.
      std::optional<ProgramHandle> handle;
      {
        ReleasedGil released;
        handle.emplace(runtime_->start(owner_scope_, version, std::move(invocation)));
      }
      return wait_for_run(*handle, OnSignal::CancelTheRun);
    }
    ReleasedGil released;
    // Off the watching path, the whole run blocks here with the GIL released.
    return runtime_->run(owner_scope_, version, std::move(invocation));
  }

  ProgramHandle start(const ProgramVersion& version, py::object input, RunBudget budget,
                      std::string trace_id) {
    // Nothing waits here, unlike run: the handle goes back to Python for wait, try_result or
    // cancel.
    json converted = python_to_json(input);
    ReleasedGil released;
    ProgramInvocation invocation{std::move(converted), budget, std::move(trace_id), {}, "", "", {}};
    return runtime_->start(owner_scope_, version, std::move(invocation));
  }

  ProgramHandle resume(const std::string& run_id, py::object value, std::string pending_id,
                       std::string trace_id) {
    // The resume value is converted under the GIL. The binding's empty pending_id default is
    // passed on unchanged.
    json converted = python_to_json(value);
    ReleasedGil released;
    ProgramResume record{std::move(converted), std::move(trace_id), {}, std::move(pending_id)};
    return runtime_->resume(owner_scope_, run_id, std::move(record));
  }

 private:
  RegistrySnapshot registry_;
  std::string owner_scope_;
  std::string compiler_build_id_;
  AdmissionProfile profile_;
  PolicySnapshot policy_;
  std::shared_ptr<ProgramCompiler> compiler_;
  std::shared_ptr<InMemoryProgramStore> program_store_;
  std::shared_ptr<ProgramCatalog> catalog_;
  std::shared_ptr<graph::InMemoryCheckpointStore> checkpoints_;
  std::shared_ptr<InMemoryProgramTransitionStore> transitions_;
  // Declared last, so it is destroyed first, before the other members.
  std::unique_ptr<ProgramRuntime> runtime_;
};

void register_handle(py::module_& m) {
  // try_result and cancel are bound directly; only wait goes through wait_for_run's signal
  // handling.
  py::class_<ProgramHandle>(m, "ProgramHandle")
      .def_property_readonly("run_id", &ProgramHandle::run_id)
      .def_property_readonly("program_version_id", &ProgramHandle::program_version_id)
      .def_property_readonly("attempt", &ProgramHandle::attempt)
      .def("cancel", &ProgramHandle::cancel)
      // Ctrl-C ends the wait and leaves the run going: cancel() stops it.
      .def("wait",
           [](ProgramHandle& handle) { return wait_for_run(handle, OnSignal::LeaveTheRun); })
      .def("try_result", &ProgramHandle::try_result);
}

void register_host(py::module_& m) {
  // budget_ceiling is read once, at construction, into the policy. Changing that Python object
  // afterwards does not change the host's ceiling.
  py::class_<LocalProgramHost>(m, "LocalProgramHost",
                               "Owner-scoped in-memory Program compiler, Catalog, and durable "
                               "runtime. It uses the same C++ ProgramRuntime as native callers.")
      .def(py::init<RegistrySnapshot, std::string, const RunBudget&, std::string, std::uint64_t>(),
           py::arg("registry"), py::arg("owner_scope"), py::arg("budget_ceiling"),
           py::arg("compiler_build_id") = kDefaultBuildId, py::arg("scheduler_threads") = 1)
      .def_property_readonly("owner_scope", &LocalProgramHost::owner_scope)
      .def("compile", &LocalProgramHost::compile)
      .def("admit", &LocalProgramHost::admit)
      .def("compile_admit",
           [](const LocalProgramHost& host, const ProgramSource& source, const RunBudget& budget) {
             // Chains compile and admit in one call, so a compile error raises before anything is
             // admitted.
             return host.admit(host.compile(source, budget));
           })
      .def("run", &LocalProgramHost::run, py::arg("version"), py::arg("input"),
           py::arg("budget"), py::arg("trace_id") = "python-program")
      .def("start", &LocalProgramHost::start, py::arg("version"), py::arg("input"),
           py::arg("budget"), py::arg("trace_id") = "python-program")
      .def("resume", &LocalProgramHost::resume, py::arg("run_id"), py::arg("value"),
           py::arg("pending_id") = "", py::arg("trace_id") = "python-program-resume");
}

}  // namespace

// At interpreter exit no program run may go on: it would reach Python and the engine while
// they are torn down.
void stop_program_runs_at_exit() { stop_all_program_runs(std::chrono::seconds(10)); }

void register_program_host(py::module_& m) {
  register_handle(m);
  register_host(m);
  add_exit_step(&stop_program_runs_at_exit);
}

}  // namespace vantorel::pybind
