"""500 runs, each making one model call through a Python provider whose client blocks (Python's
http.client against a loopback server that answers after 100 ms, in a process of its own):
gathered run_async calls against the same runs driven from 500 threads, side by side."""

import asyncio
import os
import subprocess
import sys
import textwrap
import threading

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import vantorel_engine as v  # noqa: E402
from common import best_of, print_build_info, report  # noqa: E402

RUNS = 500
LATENCY_S = 0.1

SERVER = textwrap.dedent(
    """
    import json, sys, time
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        def log_message(self, *args): pass
        def do_POST(self):
            question = self.rfile.read(int(self.headers["Content-Length"])).decode()
            time.sleep(float(sys.argv[1]))
            body = json.dumps({"answer": "re: " + question}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        request_queue_size = 2048

    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_port, flush=True)
    server.serve_forever()
    """
)


class BlockingClientProvider(v.Provider):
    """Answers with what the server said, through a blocking client; counts calls in flight."""

    def __init__(self, port):
        super().__init__()
        self.port = port
        self.lock = threading.Lock()
        self.in_flight = self.peak = 0

    def complete(self, params):
        import http.client
        import json

        with self.lock:
            self.in_flight += 1
            self.peak = max(self.peak, self.in_flight)
        try:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            connection.request("POST", "/", body=params.messages[-1].content.encode())
            answer = json.loads(connection.getresponse().read())["answer"]
            connection.close()
        finally:
            with self.lock:
                self.in_flight -= 1
        completion = v.ChatCompletion()
        completion.message = v.ChatMessage(role="assistant", content=answer)
        return completion

    def get_name(self):
        return "blocking-client"


def build_engine(provider):
    return v.GraphEngine.compile(
        {"channels": {"messages": {"reducer": "append"}},
         "nodes": {"m": {"type": "llm_call"}},
         "edges": [{"from": "__start__", "to": "m"}, {"from": "m", "to": "__end__"}]},
        v.NodeContext(provider=provider, model="m"))


def config(n):
    return v.RunConfig(thread_id=f"t{n}", input={"messages": [{"role": "user", "content": f"q{n}"}]})


def under_run_async(engine):
    async def gathered():
        return await asyncio.gather(*(engine.run_async(config(n)) for n in range(RUNS)))

    return [r.output["messages"][-1]["content"] for r in asyncio.run(gathered())]


def from_threads(engine):
    answers = [None] * RUNS

    def one(n):
        answers[n] = engine.run(config(n)).output["messages"][-1]["content"]

    threads = [threading.Thread(target=one, args=(n,)) for n in range(RUNS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return answers


def main() -> None:
    print_build_info()
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(LATENCY_S)],
                              stdout=subprocess.PIPE, text=True)
    try:
        provider = BlockingClientProvider(int(server.stdout.readline()))
        engine = build_engine(provider)
        expected = [f"re: q{n}" for n in range(RUNS)]
        variants = {f"{RUNS} threads calling run": from_threads,
                    f"{RUNS} run_async gathered": under_run_async}
        results, peaks = {}, {}
        for name, variant in variants.items():
            assert variant(engine) == expected
            provider.peak = 0
            results[name] = best_of(lambda: variant(engine), repeat=3)
            peaks[name] = provider.peak
        report(f"{RUNS} runs, one call each through a blocking Python client, server answers "
               f"after {LATENCY_S * 1e3:.0f} ms", results, baseline=f"{RUNS} threads calling run")
        for name, peak in peaks.items():
            print(f"  {name:<34} at most {peak} calls in flight")
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
