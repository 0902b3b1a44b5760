"""A Python provider called through the engine, and the list types, against plain Python."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import direct  # noqa: E402
import engine  # noqa: E402
import inputs  # noqa: E402
from common import best_of, print_build_info, report  # noqa: E402


def main() -> None:
    print_build_info()
    provider = inputs.EchoProvider()
    for size in (10, 1000):
        params = inputs.params(size)
        assert engine.call_provider(provider, params).message.content == direct.call_provider(provider, params).message.content
        report(f"1,000 provider calls, {size} messages each", {
            "provider.complete(params)": best_of(lambda: [direct.call_provider(provider, params) for _ in range(1000)], repeat=5),
            "through the engine adaptor": best_of(lambda: [engine.call_provider(provider, params) for _ in range(1000)], repeat=5),
        }, baseline="provider.complete(params)")

    messages = inputs.transcript(1000)
    assert engine.build_and_read(messages) == direct.build_and_read(messages)
    report("append and read back 1,000 messages", {
        "Python list": best_of(lambda: direct.build_and_read(messages)),
        "ChatMessageList": best_of(lambda: engine.build_and_read(messages)),
    }, baseline="Python list")


if __name__ == "__main__":
    main()
