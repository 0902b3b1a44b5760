"""1,000 non-streaming completions and one stream of 100,000 tokens from a loopback server, made
by the engine's OpenAIProvider, by its "openai" SchemaProvider (the engine's own HTTP client) and
by Python's http.client side by side, each over one kept-alive connection; once with answers
framed by a Content-Length, once with chunked answers."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import inputs  # noqa: E402
import stdlib_client  # noqa: E402
import vantorel_client  # noqa: E402
from common import best_of, print_build_info, report  # noqa: E402


def main() -> None:
    print_build_info()
    for chunked in (False, True):
        run(chunked)


def run(chunked: bool) -> None:
    framing = "chunked answers" if chunked else "answers with a Content-Length"
    with inputs.Server(chunked=chunked) as server:
        clients = {"http.client + json": stdlib_client.Client(server.port),
                   "OpenAIProvider": vantorel_client.Client(server.port),
                   "SchemaProvider (own client)": vantorel_client.Client(server.port, own_client=True)}
        answers = {name: c.complete() for name, c in clients.items()}
        assert len(set(answers.values())) == 1, answers

        def calls(client):
            return lambda: [client.complete() for _ in range(inputs.CALLS)]

        report(f"{inputs.CALLS:,} non-streaming completions, {framing}",
               {name: best_of(calls(c), repeat=5) for name, c in clients.items()},
               baseline="http.client + json")

        def stream(client):
            chunks = []
            text = client.stream(chunks.append)
            assert len(chunks) == inputs.STREAM_TOKENS, len(chunks)
            return text

        texts = {name: stream(c) for name, c in clients.items()}
        assert len(set(texts.values())) == 1
        report(f"one stream of {inputs.STREAM_TOKENS:,} tokens (each handed to a Python callback), {framing}",
               {name: best_of(lambda c=c: stream(c), repeat=5) for name, c in clients.items()},
               baseline="http.client + json")


if __name__ == "__main__":
    main()
