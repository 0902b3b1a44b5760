"""The engine's HTTP clients in this build beside another build of the engine, in one run: the
own client's 1,000 sequential calls over a kept connection (blocking, and on the event loop),
and one call on a new connection to localhost, whose name c-ares looks up; libcurl's 1,000 calls
to localhost by name over a kept connection (blocking, and on the event loop), and calls of new
providers, each with a connection of its own. Each round runs the workloads in a
fresh interpreter of each build, alternating, so both see the same load on a shared machine;
the medians over the rounds and the ratio of this build to the other are printed.

    python benchmarks/providers/compare_builds.py OTHER

OTHER as for benchmarks/programs/compare_builds.py: the other build's staged module.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from common import compare_builds  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 7

WORKER = r"""
import json, os, sys, threading
sys.path[:0] = [sys.argv[1], os.path.dirname(sys.argv[1])]
from common import best_times
import inputs
import vantorel_engine._vantorel as vt

def provider(host, port, libcurl=False):
    return vt.SchemaProvider("openai", api_key="bench", base_url_override=f"http://{host}:{port}",
                             allow_insecure_loopback=True, prefer_libcurl=libcurl)

params = vt.CompletionParams(model="bench", messages=[vt.ChatMessage(role="user", content="Say something.")])

with inputs.Server() as server:
    kept = provider("127.0.0.1", server.port)

    def event_loop():
        # From the main thread a call runs on the provider's event loop.
        for _ in range(inputs.CALLS):
            kept.complete(params)

    def blocking():
        # From another thread it blocks that thread.
        worker = threading.Thread(target=event_loop)
        worker.start()
        worker.join()

    def new_connections():
        # A new provider keeps no connection: each call looks the name up and connects.
        for _ in range(100):
            provider("localhost", server.port).complete(params)

    by_name = provider("localhost", server.port, libcurl=True)

    def libcurl_kept():
        # Each call's host name is found (or found again) before libcurl takes a kept connection.
        for _ in range(inputs.CALLS):
            by_name.complete(params)

    def libcurl_blocking():
        worker = threading.Thread(target=libcurl_kept)
        worker.start()
        worker.join()

    def libcurl_new_connections():
        for _ in range(100):
            provider("localhost", server.port, libcurl=True).complete(params)

    times = best_times({"1,000 calls, kept connection": blocking,
                        "1,000 calls, kept, event loop": event_loop,
                        "100 calls, new connection by name": new_connections,
                        "libcurl: 1,000 calls by name, kept": libcurl_blocking,
                        "libcurl: 1,000 by name, event loop": libcurl_kept,
                        "libcurl: 100 calls, new provider": libcurl_new_connections}, 3)
print(json.dumps(times))
"""


if __name__ == "__main__":
    compare_builds(WORKER, HERE, ROUNDS, __doc__)
