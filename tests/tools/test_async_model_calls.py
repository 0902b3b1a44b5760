"""Asynchronous runs whose llm_call node talks to a loopback chat-completions server."""

import asyncio
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import vantorel_engine as v

pytestmark = pytest.mark.timeout(60)


class _Answer(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        reply = json.dumps({
            "choices": [{"message": {"role": "assistant",
                                     "content": "re: " + body["messages"][-1]["content"]},
                         "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
        }).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


@pytest.fixture
def chat_server():
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Answer)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02},
                              daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.mark.asyncio
async def test_concurrent_async_runs_call_the_model(chat_server):
    model = v.OpenAIProvider(api_key="k", base_url=chat_server, allow_insecure_loopback=True)
    engine = v.GraphEngine.compile({
        "channels": {"messages": {"reducer": "append"}},
        "nodes": {"llm": {"type": "llm_call"}},
        "edges": [{"from": "__start__", "to": "llm"}, {"from": "llm", "to": "__end__"}],
    }, v.NodeContext(provider=model, model="m"))
    runs = [engine.run_async(v.RunConfig(thread_id=f"t{n}", input={
        "messages": [{"role": "user", "content": f"q{n}"}]})) for n in range(40)]
    results = await asyncio.gather(*runs)
    assert [r.output["messages"][-1]["content"] for r in results] == [
        f"re: q{n}" for n in range(40)]
