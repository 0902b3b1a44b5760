"""The program registry builder: what it records, what it refuses, and when it seals."""

import pytest

import vantorel_engine._vantorel as vt


def test_builder_chains_and_records_manifests(registry):
    builder = vt.ProgramRegistryBuilder()
    assert builder.add_registered_node("program_echo", "1.0.0", "sha256:e") is builder
    snapshot = (builder.add_registered_reducer("program_sum", "2.0.0", "sha256:s")
                .add_registered_condition("program_route", "1.0.0", "sha256:r").build())
    entries = {e["kind"]: e for e in snapshot.manifest["executables"]}
    node = entries["node"]
    assert node["provenance"] == "python-registered-executable"
    assert node["config_schema"] == {"type": "object"}  # no schema registered for the type
    assert node["effects"] == {}
    assert entries["reducer"]["required_capabilities"] == []
    assert entries["reducer"]["execution_guarantee"] == "strict"
    assert snapshot.fingerprint.startswith("sha256:")
    assert snapshot.manifest == snapshot.manifest and snapshot.manifest is not snapshot.manifest


def test_capabilities_pass_through_in_order():
    snapshot = vt.ProgramRegistryBuilder().add_registered_node(
        "program_echo", "1.0.0", "sha256:e", ("b", "a", "a"), ["x"]).build()
    node = snapshot.manifest["executables"][0]
    assert node["required_capabilities"] == ["b", "a", "a"]
    with pytest.raises(TypeError):
        vt.ProgramRegistryBuilder().add_registered_node("program_echo", "1", "d", "abc")


@pytest.mark.parametrize("add", [
    lambda b: b.add_registered_node("never_registered_type", "1.0.0", "d"),
    lambda b: b.add_registered_reducer("never_registered_reducer", "1.0.0", "d"),
    lambda b: b.add_registered_condition("never_registered_condition", "1.0.0", "d"),
    lambda b: b.add_registered_reducer("program_sum", "", "d"),
])
def test_unregistered_names_are_refused_up_front(add):
    builder = vt.ProgramRegistryBuilder()
    with pytest.raises(ValueError):
        add(builder)
    assert builder.add_registered_reducer("program_sum", "1.0.0", "d").build().manifest


def test_build_seals_the_builder_even_when_it_fails():
    failing = (vt.ProgramRegistryBuilder()
               .add_registered_reducer("program_sum", "1.0.0", "d1")
               .add_registered_reducer("program_sum", "1.0.0", "d2"))
    with pytest.raises(ValueError, match="twice"):
        failing.build()
    good = vt.ProgramRegistryBuilder().add_registered_reducer("program_sum", "1.0.0", "d")
    good.build()
    for builder in (failing, good):
        for call in (builder.build,
                     lambda: builder.add_registered_node("program_echo", "1", "d"),
                     lambda: builder.add_registered_reducer("program_sum", "1", "d"),
                     lambda: builder.add_registered_condition("program_route", "1", "d")):
            with pytest.raises(RuntimeError, match="^ProgramRegistryBuilder is already sealed$"):
                call()
