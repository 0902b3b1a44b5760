"""What a Python provider does to the parameters it receives stays in its own copy: it never
reaches the graph's state, the caller's parameters or what the provider sees on its next call,
however the copy is changed and whether the provider keeps it or lets it go. Also checked with
calls of one provider overlapping on several threads."""

import random
import threading

import pytest

from vantorel_engine import _vantorel as vt

complete = vt.Provider.complete


def snapshot(messages):
    return [(m.role, m.content, [(c.id, c.name, c.arguments) for c in m.tool_calls],
             m.tool_call_id, m.tool_name, list(m.image_urls)) for m in messages]


def expected_form(message):
    calls = [(c["id"], c["name"], c["arguments"]) for c in message.get("tool_calls", [])]
    return (message["role"], message["content"], calls, message.get("tool_call_id", ""), "", [])


def spoil_in_place(params):
    params.messages[0].content = "spoiled"
    params.messages[1].tool_calls[0].arguments = "spoiled"
    params.messages[-1].role = "spoiled"


SPOILERS = {
    "nothing": lambda p, kept: None,
    "append": lambda p, kept: p.messages.append(vt.ChatMessage(role="user", content="spoiled")),
    "insert at the front": lambda p, kept: p.messages.insert(0, vt.ChatMessage(role="user")),
    "pop": lambda p, kept: p.messages.pop(),
    "clear": lambda p, kept: p.messages.clear(),
    "delete a slice": lambda p, kept: p.messages.__delitem__(slice(None, None, 2)),
    "replace an item": lambda p, kept: p.messages.__setitem__(1, vt.ChatMessage(role="user", content="spoiled")),
    "assign the list": lambda p, kept: setattr(p, "messages", [vt.ChatMessage(role="user")]),
    "change items in place": lambda p, kept: spoil_in_place(p),
    "change a tool call list": lambda p, kept: p.messages[1].tool_calls.append(vt.ToolCall(id="spoiled")),
    "assign tool calls": lambda p, kept: setattr(p.messages[1], "tool_calls", []),
    "assign image urls": lambda p, kept: setattr(p.messages[0], "image_urls", ["spoiled"]),
    # Kept beyond the call and changed during the next one.
    "keep the params": lambda p, kept: (kept and spoil_in_place(kept[-1]), kept.append(p)),
    "keep the list": lambda p, kept: (kept and kept[-1].clear(), kept.append(p.messages)),
    "keep an item": lambda p, kept: (kept and setattr(kept[-1], "content", "spoiled"),
                                     kept.append(p.messages[0])),
    "keep a tool call": lambda p, kept: (kept and setattr(kept[-1], "arguments", "spoiled"),
                                         kept.append(p.messages[1].tool_calls[0])),
}

HISTORY = [
    {"role": "user", "content": "look it up"},
    {"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "name": "lookup", "arguments": "{}"}]},
    {"role": "tool", "content": "found", "tool_call_id": "c1"},
]


class Spoiling(vt.Provider):
    def __init__(self, spoil):
        super().__init__()
        self.spoil = spoil
        self.seen = []
        self.kept = []

    def complete(self, params):
        self.seen.append(snapshot(params.messages))
        answer = vt.ChatCompletion()
        answer.message = vt.ChatMessage(role="assistant", content=f"reply {len(self.seen)}")
        self.spoil(params, self.kept)
        return answer

    def get_name(self):
        return "spoiling"


@pytest.mark.parametrize("spoil", SPOILERS.values(), ids=SPOILERS.keys())
def test_changes_to_the_params_copy_reach_neither_state_nor_the_next_call(spoil):
    provider = Spoiling(spoil)
    names = [f"m{i}" for i in range(4)]
    path = ["__start__", *names, "__end__"]
    engine = vt.GraphEngine.compile({
        "channels": {"messages": {"reducer": "append"}},
        "nodes": {name: {"type": "llm_call"} for name in names},
        "edges": [{"from": a, "to": b} for a, b in zip(path, path[1:])],
    }, vt.NodeContext(provider=provider, model="m"))
    output = engine.run(vt.RunConfig(thread_id="t", input={"messages": HISTORY})).output
    replies = [{"role": "assistant", "content": f"reply {i}"} for i in range(1, 5)]
    conversation = [expected_form(m) for m in HISTORY + replies]
    assert provider.seen == [conversation[:len(HISTORY) + i] for i in range(4)]
    assert output["messages"] == HISTORY + replies


@pytest.mark.parametrize("spoil", SPOILERS.values(), ids=SPOILERS.keys())
def test_changes_to_the_params_copy_never_reach_the_callers_params(spoil):
    provider = Spoiling(spoil)
    params = vt.CompletionParams(model="m", messages=[
        vt.ChatMessage(role="user", content="look it up"),
        vt.ChatMessage(role="assistant", tool_calls=[vt.ToolCall(id="c1", name="lookup", arguments="{}")]),
        vt.ChatMessage(role="tool", content="found", tool_call_id="c1"),
    ])
    before = snapshot(params.messages)
    for _ in range(3):
        complete(provider, params)
        assert snapshot(params.messages) == before
    assert provider.seen == [before] * 3


@pytest.mark.timeout(60, method="thread")
def test_overlapping_calls_of_one_provider_each_see_their_own_conversation():
    """Four threads grow conversations of their own through one provider, whose calls give up the
    GIL halfway and sometimes change their copy, so that calls overlap and what one call leaves
    behind meets the next call of another conversation."""
    wrong = []

    class Checking(vt.Provider):
        def complete(self, params):
            seen = snapshot(params.messages)
            owner = params.model
            for _ in range(random.randrange(3)):
                threading.Event().wait(0.0005)
            if random.random() < 0.3:
                params.messages[random.randrange(len(params.messages))].content = "spoiled"
            if any(content != f"{owner} {i}" for i, (_, content, *_rest) in enumerate(seen)):
                wrong.append((owner, seen))
            answer = vt.ChatCompletion()
            answer.message = vt.ChatMessage(role="assistant", content=f"{owner} {len(seen)}")
            return answer

        def get_name(self):
            return "checking"

    provider = Checking()
    barrier = threading.Barrier(4)

    def converse(owner):
        params = vt.CompletionParams(model=owner, messages=[vt.ChatMessage(role="user", content=f"{owner} 0")])
        barrier.wait()
        for _ in range(60):
            reply = complete(provider, params)
            params.messages.append(reply.message)

    threads = [threading.Thread(target=converse, args=(f"t{k}",)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []
