/*
 * Registers the hook enumerations with Python, each one a py::enum_ whose members keep their C++
 * names. None of them calls export_values, so a member is reached only through its enum, for
 * example HookPhase.RunFailed and not a bare RunFailed on the module. All of them are registered
 * by one call to register_hook_enums, and the hooks bindings' types use them as field and argument
 * types.
 */
#include "hooks/hooks.hpp"
#include "vantorel/hooks/hook_definition.hpp"

namespace vantorel::pybind {

void register_hook_enums(py::module_& m) {
  py::enum_<HookPhase>(m, "HookPhase")
      .value("MessageAdmitted", HookPhase::MessageAdmitted)
      .value("BeforeProviderRequest", HookPhase::BeforeProviderRequest)
      .value("AfterProviderResponse", HookPhase::AfterProviderResponse)
      .value("BeforeToolExecution", HookPhase::BeforeToolExecution)
      .value("AfterToolExecution", HookPhase::AfterToolExecution)
      .value("CheckpointPublished", HookPhase::CheckpointPublished)
      .value("BeforeTerminalPublication", HookPhase::BeforeTerminalPublication)
      .value("RunFailed", HookPhase::RunFailed)
      .value("RunCancelled", HookPhase::RunCancelled);
  py::enum_<HookDelivery>(m, "HookDelivery")
      .value("BlockingMandatory", HookDelivery::BlockingMandatory)
      .value("DurableObservational", HookDelivery::DurableObservational);
  py::enum_<HookFailureMode>(m, "HookFailureMode")
      .value("FailClosed", HookFailureMode::FailClosed)
      .value("Continue", HookFailureMode::Continue);
  py::enum_<HookIdempotency>(m, "HookIdempotency")
      .value("Idempotent", HookIdempotency::Idempotent)
      .value("NonIdempotent", HookIdempotency::NonIdempotent);
  // True is a Python keyword, so this member cannot be written as HookPredicateKind.True. It is
  // reached with getattr(HookPredicateKind, "True") or HookPredicateKind.__members__["True"].
  py::enum_<HookPredicateKind>(m, "HookPredicateKind")
      .value("True", HookPredicateKind::True)
      .value("All", HookPredicateKind::All)
      .value("Any", HookPredicateKind::Any)
      .value("Not", HookPredicateKind::Not)
      .value("Equals", HookPredicateKind::Equals)
      .value("Exists", HookPredicateKind::Exists);
  py::enum_<RuntimeEventField>(m, "RuntimeEventField")
      .value("Type", RuntimeEventField::Type)
      .value("OwnerScope", RuntimeEventField::OwnerScope)
      .value("RunId", RuntimeEventField::RunId)
      .value("DataPointer", RuntimeEventField::DataPointer);
  py::enum_<HookInputMapperKind>(m, "HookInputMapperKind")
      .value("JsonPointer", HookInputMapperKind::JsonPointer)
      .value("Template", HookInputMapperKind::Template)
      .value("HostMapper", HookInputMapperKind::HostMapper);
  py::enum_<ToolEffectClass>(m, "ToolEffectClass")
      .value("Unknown", ToolEffectClass::Unknown)
      .value("ReadOnly", ToolEffectClass::ReadOnly)
      .value("ExternalRead", ToolEffectClass::ExternalRead)
      .value("WorkspaceWrite", ToolEffectClass::WorkspaceWrite)
      .value("ExternalWrite", ToolEffectClass::ExternalWrite);
}

}  // namespace vantorel::pybind
