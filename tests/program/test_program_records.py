"""Bundles, versions and results as Python views, and their canonical texts."""

import pytest

import vantorel_engine._vantorel as vt


@pytest.fixture
def bundle(registry, agent_source):
    return vt.ProgramCompiler(registry).compile(agent_source)


def test_bundle_text_round_trips(bundle):
    text = bundle.serialize_canonical()
    again = vt.ProgramBundle.parse(text)
    assert again.id == bundle.id and again.serialize_canonical() == text
    assert vt.ProgramBundle.parse(text.encode()).id == bundle.id
    with pytest.raises(TypeError):
        vt.ProgramBundle.parse(text=text)


@pytest.mark.parametrize("mangle", [
    lambda t: t[: len(t) // 2],
    lambda t: t.replace('"program_echo"', '"program_evil"', 1),
    lambda t: t.replace('"strict"', '"unmanaged"', 1).replace('"recorded"', '"strict"', 1),
    lambda t: t.replace("sha256:", "sha256:0", 1),
])
def test_bundle_parse_refuses_changed_text(bundle, mangle):
    with pytest.raises(ValueError):
        vt.ProgramBundle.parse(mangle(bundle.serialize_canonical()))


def test_version_and_result_texts_are_checked(bundle):
    for cls in (vt.ProgramVersion, vt.ProgramResult):
        with pytest.raises(ValueError):
            cls.parse(bundle.serialize_canonical())  # a bundle is not a version or a result
        with pytest.raises(ValueError):
            cls.parse("{")
        with pytest.raises(TypeError):
            cls.parse(text="{}")
