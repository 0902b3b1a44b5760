"""Program values: enumerations, run budgets, sources and the authoring manifest."""

import pytest

import vantorel_engine._vantorel as vt

FIELDS_64 = ["wall_time_ms", "model_tokens", "monetary_microunits", "max_program_operations",
             "max_core_steps", "max_dynamic_compiles", "max_total_children"]
FIELDS_32 = ["max_concurrency", "max_child_depth"]


def test_budget_fields_and_their_ranges():
    budget = vt.ProgramRunBudget()
    assert [getattr(budget, f) for f in FIELDS_64 + FIELDS_32] == [0] * 9
    for field in FIELDS_32:
        setattr(budget, field, 2**32 - 1)
        with pytest.raises(TypeError):
            setattr(budget, field, 2**32)
        assert getattr(budget, field) == 2**32 - 1
    budget.wall_time_ms = 2**64 - 1
    for bad in (-1, 1.0, 2**64):
        with pytest.raises(TypeError):
            budget.wall_time_ms = bad
    assert budget.wall_time_ms == 2**64 - 1


def test_enumerations_are_strict():
    assert vt.ProgramSourceKind.JavaScript.value == 2
    assert int(vt.ProgramTerminalStatus.CheckpointIncompatible) == 7
    assert vt.ExecutionGuarantee(0) == vt.ExecutionGuarantee.Strict
    assert vt.ExecutionGuarantee.Strict != 0
    for name in ("JavaScript", "Strict", "Completed"):
        assert not hasattr(vt, name)


@pytest.mark.parametrize("cls", ["ProgramUsage", "ProgramSource", "ProgramBundle",
                                 "ProgramVersion", "ProgramResult", "ProgramRegistrySnapshot"])
def test_value_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined"):
        getattr(vt, cls)()


def test_source_round_trips_and_takes_text_in_every_form():
    source = vt.ProgramSource.from_javascript(source_id="main.js", source_text="program(() => 1);")
    assert source.kind == vt.ProgramSourceKind.JavaScript
    assert source.source_hash.startswith("sha256:") and len(source.source_hash) == 71
    text = source.serialize_canonical()
    for form in (text, text.encode(), bytearray(text.encode())):
        assert vt.ProgramSource.parse(form).source_hash == source.source_hash
    with pytest.raises(TypeError):
        vt.ProgramSource.parse(text=text)
    first, second = source.document, source.document
    assert first == second and first is not second
    first["text"] = "changed"
    assert source.document["text"] == "program(() => 1);"


@pytest.mark.parametrize("mangle", [
    lambda t: t[:-1],
    lambda t: t + " ",
    lambda t: t.replace("program(", "PROGRAM("),
    lambda t: "{}",
])
def test_source_parse_refuses_changed_text(mangle):
    text = vt.ProgramSource.from_javascript("main.js", "program(() => 1);").serialize_canonical()
    with pytest.raises(ValueError):
        vt.ProgramSource.parse(mangle(text))


def test_source_refuses_bad_text():
    with pytest.raises(TypeError):
        vt.ProgramSource.from_javascript("main.js", "\ud800")
    with pytest.raises(ValueError):
        vt.ProgramSource.from_javascript("", "program(() => 1);")


def test_manifest_describes_the_vocabulary():
    manifest = vt.javascript_authoring_capability_manifest()
    assert manifest is not vt.javascript_authoring_capability_manifest()
    names = {item["name"] for item in manifest["graph_builder"] + manifest["run_commands"]}
    assert {"graph", "GraphBuilder.node", "GraphBuilder.conditionalEdge", "GraphBuilder.seal",
            "run.graph", "run.parallel", "run.interrupt", "run.child"} <= names
    assert manifest["sandbox"]["module_loader"] is False
    with pytest.raises(TypeError):
        vt.javascript_authoring_capability_manifest(1)
