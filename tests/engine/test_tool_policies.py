"""Tool execution policies as Python sees them: values, copies and the controller."""

import pytest

from vantorel_engine import (
    ToolConcurrency,
    ToolExecutionController,
    ToolExecutionPolicy,
    ToolExecutionPolicyRegistry,
)
import vantorel_engine._vantorel as native


def test_fresh_policy_has_the_engine_defaults():
    policy = ToolExecutionPolicy()
    assert policy.concurrency == ToolConcurrency.KeyedExclusive
    assert (policy.capacity, policy.max_pending, policy.resource_key_template) == (
        1,
        128,
        "tool:{tool}",
    )
    assert policy.validate() is None


@pytest.mark.parametrize(
    "name, value",
    [("capacity", -1), ("capacity", 2**32), ("max_pending", -1), ("concurrency", 2),
     ("resource_key_template", 5)],
)
def test_wrong_member_types_raise_type_error(name, value):
    with pytest.raises(TypeError):
        setattr(ToolExecutionPolicy(), name, value)


def test_members_accept_their_full_range():
    policy = ToolExecutionPolicy()
    policy.concurrency = ToolConcurrency.Exclusive
    policy.capacity = 2**32 - 1
    policy.max_pending = 0
    policy.resource_key_template = b"file:{args.path}"
    assert policy.concurrency == ToolConcurrency.Exclusive
    assert policy.capacity == 2**32 - 1
    assert policy.resource_key_template == "file:{args.path}"
    policy.resource_key_template = bytearray(b"k:{tool}")
    assert policy.resource_key_template == "k:{tool}"


def test_validate_names_the_problem():
    policy = ToolExecutionPolicy()
    policy.resource_key_template = "tool:{nope}"
    with pytest.raises(ValueError, match=r"unknown placeholder \{nope\}"):
        policy.validate()
    policy.resource_key_template = "tool:{tool}"
    policy.concurrency = ToolConcurrency.Capacity
    policy.capacity = 0
    with pytest.raises(ValueError, match="capacity of at least 1"):
        policy.validate()


def test_concurrency_enumeration():
    assert [int(getattr(ToolConcurrency, n)) for n in (
        "Reentrant", "KeyedExclusive", "Exclusive", "Capacity", "SingleFlight", "ExternalLimited"
    )] == [0, 1, 2, 3, 4, 5]
    assert ToolConcurrency.ExternalLimited.name == "ExternalLimited"
    assert not hasattr(native, "Reentrant")
    assert ToolConcurrency.Reentrant != 0


def test_registry_stores_and_returns_copies():
    registry = ToolExecutionPolicyRegistry()
    policy = ToolExecutionPolicy()
    policy.concurrency = ToolConcurrency.Reentrant
    assert registry.upsert("search", policy) is None

    policy.capacity = 9  # changing the caller's object afterwards changes nothing stored
    resolved = registry.resolve("search")
    assert resolved is not policy
    assert resolved.concurrency == ToolConcurrency.Reentrant and resolved.capacity == 1
    resolved.capacity = 7
    assert registry.resolve("search").capacity == 1

    assert registry.resolve("other").concurrency == ToolConcurrency.KeyedExclusive
    default = ToolExecutionPolicy()
    default.concurrency = ToolConcurrency.Capacity
    default.capacity = 4
    assert registry.set_default(default) is None
    assert registry.resolve("other").capacity == 4
    assert registry.erase("search") is None
    assert registry.resolve("search").concurrency == ToolConcurrency.Capacity
    registry.upsert(b"raw", ToolExecutionPolicy())
    assert registry.resolve("raw").concurrency == ToolConcurrency.KeyedExclusive
    with pytest.raises(TypeError):
        registry.upsert("x", "not a policy")


def test_controller_shares_its_registry():
    assert ToolExecutionController().policies is None
    assert ToolExecutionController(None).policies is None
    registry = ToolExecutionPolicyRegistry()
    controller = ToolExecutionController(registry)
    assert controller.policies is registry
    assert ToolExecutionController(policies=registry).policies is registry
    with pytest.raises(TypeError):
        ToolExecutionController("registry")
