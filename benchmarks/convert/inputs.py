"""A realistic nested state: a chat transcript of 1,000 messages and a dict of 10,000 keys."""


def transcript(n: int = 1000) -> list:
    messages = []
    for i in range(n):
        message = {
            "role": ("user", "assistant", "tool")[i % 3],
            "content": f"Message {i}: the quick brown fox jumps over the lazy dog. " * 3,
            "name": None,
            "metadata": {"turn": i, "tokens": 42 + i % 17, "score": i / 7.0, "flagged": i % 11 == 0},
        }
        if i % 3 == 1:
            message["tool_calls"] = [
                {"id": f"call_{i}", "name": "search", "arguments": {"query": f"q{i}", "limit": 5}}
            ]
        messages.append(message)
    return messages


def wide_dict(n: int = 10_000) -> dict:
    return {f"key_{i}": {"value": i, "label": f"item {i}", "ratio": i * 0.5} for i in range(n)}


def state() -> dict:
    return {"messages": transcript(), "index": wide_dict()}
