"""Hook enumerations, predicates, input mappers and definitions as Python sees them."""

import pytest

import vantorel_engine as v
from vantorel_engine import _vantorel

from hook_helpers import definition


ENUMS = {
    "HookPhase": ["MessageAdmitted", "BeforeProviderRequest", "AfterProviderResponse",
                  "BeforeToolExecution", "AfterToolExecution", "CheckpointPublished",
                  "BeforeTerminalPublication", "RunFailed", "RunCancelled"],
    "HookDelivery": ["BlockingMandatory", "DurableObservational"],
    "HookFailureMode": ["FailClosed", "Continue"],
    "HookIdempotency": ["Idempotent", "NonIdempotent"],
    "HookPredicateKind": ["True", "All", "Any", "Not", "Equals", "Exists"],
    "RuntimeEventField": ["Type", "OwnerScope", "RunId", "DataPointer"],
    "HookInputMapperKind": ["JsonPointer", "Template", "HostMapper"],
    "ToolEffectClass": ["Unknown", "ReadOnly", "ExternalRead", "WorkspaceWrite", "ExternalWrite"],
}


@pytest.mark.parametrize("name", ENUMS)
def test_enumerations_number_their_members_in_order(name):
    cls = getattr(_vantorel, name)
    assert list(cls.__members__) == ENUMS[name]
    for number, member in enumerate(ENUMS[name]):
        assert cls(number).name == member and int(getattr(cls, member)) == number
        assert not hasattr(_vantorel, member) or member in ENUMS  # members stay on their class
    assert cls(len(ENUMS[name])).name == "???"
    for bad in (-1, 256, 1.0, "0"):
        with pytest.raises(TypeError):
            cls(bad)


def test_enumerations_compare_only_within_their_class():
    assert v.HookPhase.RunFailed != 7 and v.HookPhase(7) == v.HookPhase.RunFailed
    assert v.HookDelivery.BlockingMandatory != v.HookFailureMode.FailClosed
    assert getattr(v.HookPredicateKind, "True").name == "True"
    assert v.HookPredicateKind.__members__["True"] == v.HookPredicateKind(0)
    with pytest.raises(TypeError):
        v.ToolEffectClass.ReadOnly < v.ToolEffectClass.ExternalWrite
    assert not hasattr(_vantorel, "RunFailed") and not hasattr(_vantorel, "Unknown")


def test_record_defaults():
    p, m, d = v.HookPredicate(), v.HookInputMapper(), v.HookDefinitionData()
    assert (p.kind, p.field, p.pointer, p.value, p.children) == (
        v.HookPredicateKind(0), v.RuntimeEventField.Type, "", None, [])
    assert (m.kind, m.json_pointer, m.host_mapper_id) == (v.HookInputMapperKind.JsonPointer, "", "")
    assert (d.definition_id, d.target_id, d.priority, d.required_capabilities) == ("", "", 0, set())
    assert (d.phase, d.delivery, d.failure_mode, d.idempotency, d.effect) == (
        v.HookPhase.MessageAdmitted, v.HookDelivery.BlockingMandatory,
        v.HookFailureMode.FailClosed, v.HookIdempotency.Idempotent, v.ToolEffectClass.ReadOnly)


def test_json_fields_are_copied_on_every_read():
    p = v.HookPredicate()
    p.value = {"items": [1]}
    p.value["items"].append(2)
    assert p.value == {"items": [1]}


def test_children_are_views_and_assignment_copies():
    root, child = v.HookPredicate(), v.HookPredicate()
    root.children = [child]
    child.kind = v.HookPredicateKind.Exists  # the assigned object is not the stored child
    assert root.children[0].kind == v.HookPredicateKind(0)
    view = root.children[0]
    view.kind = v.HookPredicateKind.Any
    view.children = [v.HookPredicate()]  # a third level, built through a view
    assert root.children[0].kind == v.HookPredicateKind.Any
    assert len(root.children[0].children) == 1

    items = root.children
    items.append(v.HookPredicate())
    assert len(root.children) == 1
    root.children = items
    assert len(root.children) == 2

    root.children = (p for p in [v.HookPredicate()])  # a generator is accepted
    assert len(root.children) == 1
    for bad in ("ab", [v.HookPredicate(), None], iter([v.HookPredicate()])):
        with pytest.raises(TypeError):
            root.children = bad
    assert len(root.children) == 1


def test_self_assignment_copies_the_record_as_it_was():
    p = v.HookPredicate()
    p.children = [v.HookPredicate()]
    p.children = [p]
    assert len(p.children) == 1 and len(p.children[0].children) == 1


def test_views_read_before_a_replacement_stay_readable():
    root = v.HookPredicate()
    root.children = [v.HookPredicate()]
    old = root.children[0]
    old.pointer = "/kept"
    root.children = []
    assert old.pointer == "/kept"  # retired storage, never freed storage
    data = v.HookDefinitionData()
    data.predicate.children = [v.HookPredicate()]
    grandchild = data.predicate.children[0]
    data.predicate = v.HookPredicate()
    assert grandchild.kind == v.HookPredicateKind(0)


def test_kind_takes_only_its_enumeration():
    p = v.HookPredicate()
    with pytest.raises(TypeError):
        p.kind = 4
    p.kind = v.HookPredicateKind(4)
    assert p.kind == v.HookPredicateKind.Equals


def test_definition_data_fields():
    d = v.HookDefinitionData()
    d.priority = 2**32 - 1
    for bad in (2**32, -1, 1.5):
        with pytest.raises(TypeError):
            d.priority = bad
    assert d.priority == 2**32 - 1
    d.required_capabilities = {"a": 1, "b": 2}.keys()
    assert d.required_capabilities == {"a", "b"}
    d.required_capabilities.add("c")
    assert d.required_capabilities == {"a", "b"}
    d.definition_id = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        d.definition_id

    view = d.predicate
    assert view is d.predicate
    view.pointer = "/x"
    assert d.predicate.pointer == "/x"
    assigned = v.HookPredicate()
    d.predicate = assigned
    assigned.pointer = "/later"
    assert d.predicate.pointer == ""


def test_definition_data_view_outlives_the_definition():
    data = definition("t", v.HookPhase.RunFailed).data
    assert data.target_id == "t" and data.predicate.kind == v.HookPredicateKind(0)
    with pytest.raises(TypeError, match="No constructor defined"):
        v.HookDefinition()


def _full_definition():
    d = v.HookDefinitionData()
    d.definition_id, d.target_id, d.priority = "audit", "auditor", 7
    d.phase, d.effect = v.HookPhase.AfterToolExecution, v.ToolEffectClass.ExternalWrite
    d.failure_mode, d.idempotency = v.HookFailureMode.Continue, v.HookIdempotency.NonIdempotent
    d.required_capabilities = {"net", "disk"}
    leaf = v.HookPredicate()
    leaf.kind, leaf.field, leaf.pointer, leaf.value = (
        v.HookPredicateKind.Equals, v.RuntimeEventField.DataPointer, "/tool", "add")
    negated = v.HookPredicate()
    negated.kind, negated.children = v.HookPredicateKind.Not, [v.HookPredicate()]
    d.predicate.kind = v.HookPredicateKind.Any
    d.predicate.children = [leaf, negated]
    d.input_mapper.kind = v.HookInputMapperKind.Template
    d.input_mapper.value_template = {"tool": "{{data/tool}}", "n": [1.5, None, True]}
    return d


def test_canonical_text_round_trips_and_is_stable():
    created = v.HookDefinition.create(_full_definition())
    text = created.serialize_canonical()
    parsed = v.HookDefinition.parse(text)
    assert parsed.serialize_canonical() == text
    assert parsed.id == "audit" and parsed.data.required_capabilities == {"disk", "net"}
    assert parsed.data.predicate.children[0].value == "add"
    assert v.HookDefinition.parse(text.encode()).serialize_canonical() == text
    assert v.HookDefinition.parse(bytearray(text.encode())).serialize_canonical() == text
    with pytest.raises(TypeError):
        v.HookDefinition.parse(42)


def _broken(change):
    d = _full_definition()
    change(d)
    return d


def _set(attr, value):
    return lambda d: setattr(d, attr, value)


def _leaf_children(d):
    d.predicate.children[0].children = [v.HookPredicate()]


def _bad_pointer(d):
    d.predicate.children[0].pointer = "no-slash"


def _not_without_child(d):
    d.predicate.children[1].children = []


def _host_mapper_without_id(d):
    d.input_mapper.kind = v.HookInputMapperKind.HostMapper


@pytest.mark.parametrize("change, message", [
    (_set("definition_id", ""), "definition_id"),
    (_set("target_id", ""), "target_id"),
    (_set("phase", v.HookPhase(9)), "phase"),
    (_set("definition_id", b"\xff"), "UTF-8"),
    (_leaf_children, "takes no children"),
    (_bad_pointer, "JSON pointer"),
    (_not_without_child, "exactly one child"),
    (_host_mapper_without_id, "host_mapper_id"),
])
def test_create_rejects_invalid_definitions_and_leaves_the_record(change, message):
    d = _broken(change)
    before = d.target_id.encode() if isinstance(d.target_id, str) else None
    with pytest.raises(ValueError, match=message):
        v.HookDefinition.create(d)
    assert d.target_id.encode() == before


@pytest.mark.parametrize("text, message", [
    ("not json", "not JSON"),
    ("{}", None),
    ('{"format":"other"}', None),
    # Text nested this deep once overflowed the stack.
    ('{"predicate":' + "[" * 70000 + "]" * 70000 + "}", "more than 1000 levels deep"),
    (b'{"format":"\xff"}', "not JSON"),
])
def test_parse_rejects_texts_that_are_not_definitions(text, message):
    with pytest.raises(ValueError, match=message):
        v.HookDefinition.parse(text)


_TRUE = '{"children":[],"field":"Type","kind":"True","pointer":"","value":null}'


def _nested_text(levels):
    """A definition whose predicate is `levels` Not predicates around a True leaf."""
    d = v.HookDefinitionData()
    d.definition_id, d.target_id = "deep", "t"
    text = v.HookDefinition.create(d).serialize_canonical()
    nested = ('{"children":[' * levels + _TRUE +
              '],"field":"Type","kind":"Not","pointer":"","value":null}' * levels)
    return text.replace('"predicate":' + _TRUE, '"predicate":' + nested)


@pytest.mark.timeout(60)
def test_parse_refuses_deep_predicates_before_building_them():
    assert v.HookDefinition.parse(_nested_text(64)).data.predicate.kind == v.HookPredicateKind.Not
    for levels in (65, 10_000, 200_000):
        with pytest.raises(ValueError, match="predicate nests deeper than 64 levels"):
            v.HookDefinition.parse(_nested_text(levels))


def test_parse_rejects_unknown_members_and_bad_names():
    text = v.HookDefinition.create(_full_definition()).serialize_canonical()
    with pytest.raises(ValueError, match="unknown member"):
        v.HookDefinition.parse(text[:-1] + ',"extra":1}')
    with pytest.raises(ValueError, match="not a member name"):
        v.HookDefinition.parse(text.replace('"AfterToolExecution"', '"Sometime"'))
