"""The engine's own HTTP client in this build beside another build of the engine, in one run:
1,000 sequential calls over a kept connection (blocking, and on the event loop), and one call on
a new connection to localhost, whose name c-ares looks up. Each round runs the workloads in a
fresh interpreter of each build, alternating, so both see the same load on a shared machine;
the medians over the rounds and the ratio of this build to the other are printed.

    python benchmarks/providers/compare_builds.py OTHER

OTHER is a folder holding the other build's staged module (as `cmake --install BUILD --prefix
OTHER`, with python/vantorel_engine and python/vantorel copied beside it); this build is the
one the running interpreter imports.
"""

import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 7

WORKER = r"""
import json, sys, threading, time
sys.path.insert(0, sys.argv[1])
import inputs
import vantorel_engine._vantorel as vt

def provider(host, port):
    return vt.SchemaProvider("openai", api_key="bench", base_url_override=f"http://{host}:{port}",
                             allow_insecure_loopback=True)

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

    workloads = {"1,000 calls, kept connection": blocking,
                 "1,000 calls, kept, event loop": event_loop,
                 "100 calls, new connection by name": new_connections}
    times = {}
    for name, fn in workloads.items():
        fn()
        best = float("inf")
        for _ in range(3):
            started = time.perf_counter()
            fn()
            best = min(best, time.perf_counter() - started)
        times[name] = best
print(json.dumps(times))
"""


def one_round(pythonpath):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    done = subprocess.run([sys.executable, "-c", WORKER, HERE], env=env, capture_output=True,
                          text=True, timeout=600, check=True)
    return json.loads(done.stdout.splitlines()[-1])


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    other = os.path.abspath(sys.argv[1])
    builds = {"this build": "", "other build": other}
    rounds = {build: [] for build in builds}
    for _ in range(ROUNDS):
        for build, path in builds.items():
            rounds[build].append(one_round(path))
    print(f"median of {ROUNDS} rounds, each build in a fresh interpreter per round")
    for name in rounds["this build"][0]:
        mine = statistics.median(r[name] for r in rounds["this build"])
        theirs = statistics.median(r[name] for r in rounds["other build"])
        print(f"  {name:<36} this {mine * 1e3:9.2f} ms   other {theirs * 1e3:9.2f} ms   "
              f"{mine / theirs:5.2f}x")


if __name__ == "__main__":
    main()
