"""One call on a new connection, to the server by name (localhost, from the hosts file) and by
address (127.0.0.1, no lookup), side by side: by the engine's own client, whose lookups run on
its event loop (c-ares), and by Python's http.client, whose lookups are getaddrinfo's. What the
name costs each is its row against the same client's row by address."""

import http.client
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import inputs  # noqa: E402
import vantorel_engine._vantorel as vt  # noqa: E402
from common import best_of, print_build_info, report  # noqa: E402

HEADERS = {"Content-Type": "application/json", "Authorization": "Bearer bench"}


def stdlib_call(host, port):
    conn = http.client.HTTPConnection(host, port)  # connects through getaddrinfo
    conn.request("POST", "/v1/chat/completions", json.dumps(inputs.REQUEST), HEADERS)
    content = json.loads(conn.getresponse().read())["choices"][0]["message"]["content"]
    conn.close()
    return content


def own_call(host, port):
    # A new provider has no kept connection: every call looks the name up and connects.
    provider = vt.SchemaProvider("openai", api_key="bench", base_url_override=f"http://{host}:{port}",
                                 allow_insecure_loopback=True)
    params = vt.CompletionParams(model=inputs.REQUEST["model"],
                                 messages=[vt.ChatMessage(role="user", content="Say something.")])
    return provider.complete(params).message.content


def main() -> None:
    print_build_info()
    with inputs.Server() as server:
        variants = {"own client, 127.0.0.1": lambda: own_call("127.0.0.1", server.port),
                    "own client, localhost (c-ares)": lambda: own_call("localhost", server.port),
                    "http.client, 127.0.0.1": lambda: stdlib_call("127.0.0.1", server.port),
                    "http.client, localhost (getaddrinfo)": lambda: stdlib_call("localhost", server.port)}
        assert len({fn() for fn in variants.values()}) == 1
        report("one call on a new connection, by address and by name",
               {name: best_of(fn, repeat=300) for name, fn in variants.items()}, baseline="own client, 127.0.0.1")


if __name__ == "__main__":
    main()
