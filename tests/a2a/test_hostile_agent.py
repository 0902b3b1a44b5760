"""The A2A client against an agent whose answers are odd or hostile: each ends its call with the
agent's own words or a clear error, and the next call on the same client gets its own answer."""

import http.server
import json
import threading

import pytest

from second_answer_peer import SecondAnswerPeer, response
from vantorel_engine._vantorel import a2a


def task_for(request_id):
    return {"jsonrpc": "2.0", "id": request_id,
            "result": {"kind": "task", "id": "t", "contextId": "c", "status": {"state": "completed"}}}


@pytest.fixture
def agent():
    """A loopback agent that answers the next request with the next scripted answer (a function
    of the request's id giving a JSON value or raw bytes), and every later one with a task."""
    answers = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            answer = answers.pop(0)(request["id"]) if answers else task_for(request["id"])
            body = answer if isinstance(answer, bytes) else json.dumps(answer).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:
                pass  # the client stopped reading, as it should past its limit

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}", answers
    finally:
        server.shutdown()
        server.server_close()


def error(value, request_id=None):
    return lambda own: {"jsonrpc": "2.0", "id": own if request_id is None else request_id, "error": value}


# The agent's answer to the first call -> what that call must raise.
ANSWERS = {
    "error as a string": (error("boom"), r"message/send failed: boom$"),
    "error object without a code": (error({"message": "no code here"}), r"failed: no code here$"),
    "error object without a message": (error({"detail": "x"}), r'failed: \{"detail":"x"\}$'),
    "error with its code": (error({"code": -32001, "message": "Task not found"}),
                            r"failed: Task not found \(code -32001\)$"),
    "error with a null id (request unreadable)": (
        lambda own: {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}},
        r"failed: Parse error \(code -32700\)$"),
    "result for another request": (lambda own: task_for(own + 1000),
                                   r"answers request id \d+, not this request's id \d+;"),
    "result with its id as text": (lambda own: task_for(str(own)),
                                   r"answers request id \"(\d+)\", not this request's id \1;"),
    "result without an id": (lambda own: {k: v for k, v in task_for(own).items() if k != "id"},
                             r"answers request id \(none\)"),
    "error for another request": (error({"code": 1, "message": "not yours"}, request_id=7),
                                  r"answers request id 7, not this request's id \d+"),
    "answer past the size limit": (lambda own: b'{"pad":"' + b"a" * (33 << 20) + b'"}',
                                   r"exceeds the A2A client's fixed response limit \(33554432 bytes\)"),
}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("case", ANSWERS, ids=list(ANSWERS))
def test_answers(agent, case):
    url, answers = agent
    answer, expected = ANSWERS[case]
    answers.append(answer)
    client = a2a.A2AClient(url)
    with pytest.raises(RuntimeError, match=expected) as raised:
        client.send_message("hi")
    assert "unknown error" not in str(raised.value)
    assert "max_stream_response_bytes" not in str(raised.value)
    task = client.send_message("again")
    assert (task.id, task.state) == ("t", a2a.TaskState.Completed)


def own_or_stale(method, path, message, stale):
    """The agent's answer: its card for a GET, else a task for the request, which the leftover
    names by the id that follows the request's."""
    if message is None:
        return response({"name": "Stale Agent" if stale else "Own Agent", "skills": []})
    answer = task_for(message["id"] + 1 if stale else message["id"])
    if stale:
        answer["result"]["id"] = "stale"
    return response(answer)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("call", ["send_message", "fetch_agent_card"])
def test_a_second_answer_on_an_idle_connection_answers_no_later_call(call):
    peer = SecondAnswerPeer(lambda *request: own_or_stale(*request, stale=False),
                            lambda *request: own_or_stale(*request, stale=True))
    try:
        client = a2a.A2AClient(peer.url)
        for n in range(3):
            if call == "send_message":
                assert client.send_message(f"hi {n}").id == "t"
            else:
                assert client.fetch_agent_card(force=True).name == "Own Agent"
            assert peer.leftovers_written.acquire(timeout=10)  # before the next call goes
    finally:
        peer.close()
