import json
import os
import threading

import pytest

from vantorel_engine._vantorel import a2a


def test_agent_card_is_fetched_and_cached(agent_url):
    client = a2a.A2AClient(agent_url)
    card = client.fetch_agent_card()
    assert (card.name, card.version, card.protocol_version) == ("Tiny Agent", "1.2.3", "0.3.0")
    assert card.preferred_transport == "JSONRPC"
    assert card.default_input_modes == ["text/plain"]
    assert card.skills == ["Echo", "Ask"]
    assert repr(card) == f"<a2a.AgentCard name=Tiny Agent url={agent_url}/ skills=[2]>"
    assert client.fetch_agent_card(force=True).name == "Tiny Agent"


def test_send_get_and_continue(agent_url):
    client = a2a.A2AClient(agent_url)
    task = client.send_message("hello")
    assert task.state == a2a.TaskState.Completed
    assert task.id and task.context_id
    sent = task.history[0]
    assert sent.role == a2a.Role.User and sent.parts[0].text == "hello"

    snapshot = client.get_task(task.id, history_length=1)
    assert snapshot.id == task.id and snapshot.state == a2a.TaskState.Completed

    # a bare message reply becomes a completed task holding both turns
    reply = client.send_message("reply now", context_id=task.context_id)
    assert reply.state == a2a.TaskState.Completed
    assert reply.context_id == task.context_id
    assert [m.role for m in reply.history] == [a2a.Role.User, a2a.Role.Agent]
    assert reply.history[1].parts[0].text == "echo: reply now"


def test_cancel_a_paused_task(agent_url):
    client = a2a.A2AClient(agent_url)
    task = client.send_message("ask me")
    assert task.state == a2a.TaskState.InputRequired
    canceled = client.cancel_task(task_id=task.id)
    assert canceled.state == a2a.TaskState.Canceled
    assert repr(canceled) == f"<a2a.Task id={task.id} state=canceled>"
    with pytest.raises(RuntimeError, match="not cancelable|cannot be canceled|-32002"):
        client.cancel_task(task.id)


def test_agent_errors_become_runtime_errors(agent_url):
    client = a2a.A2AClient(agent_url)
    with pytest.raises(RuntimeError, match="Task not found"):
        client.get_task("no-such-task")
    # a base URL that serves no JSON-RPC endpoint
    with pytest.raises(RuntimeError, match="HTTP status 404"):
        a2a.A2AClient(agent_url + "/nowhere").get_task("x")
    with pytest.raises(RuntimeError, match="HTTP status 404"):
        a2a.A2AClient(agent_url + "/nowhere").fetch_agent_card()
    # plain HTTP is for loopback only
    with pytest.raises(RuntimeError):
        a2a.A2AClient("http://example.com").fetch_agent_card()


@pytest.mark.parametrize("bad", [2147483648, 1.0, "2"])
def test_history_length_conversion_is_refused(bad):
    client = a2a.A2AClient("http://127.0.0.1:9")
    with pytest.raises(TypeError):
        client.get_task("t", history_length=bad)


def test_timeout_and_base_url():
    client = a2a.A2AClient(base_url="http://127.0.0.1:9/")
    for seconds in (5, 2.9, 0.5, -1.7, 0):
        assert client.set_timeout(seconds) is None
    with pytest.raises(ValueError):
        client.set_timeout(float("nan"))
    with pytest.raises(ValueError):
        client.set_timeout(2.0**31)
    first, second = client.base_url, client.base_url
    assert first == second == "http://127.0.0.1:9/" and first is not second
    with pytest.raises(AttributeError):
        client.base_url = "x"


@pytest.mark.timeout(60)
def test_other_threads_run_while_a_request_waits(agent_url):
    client = a2a.A2AClient(agent_url)
    started, ticks = threading.Event(), []
    stop = threading.Event()

    def ticker():
        started.set()
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.01)

    t = threading.Thread(target=ticker)
    t.start()
    started.wait()
    before = len(ticks)
    try:
        task = client.send_message("slow please")
    finally:
        stop.set()
        t.join()
    assert task.state == a2a.TaskState.Completed
    assert len(ticks) > before + 1


@pytest.fixture
def scripted_agent():
    """A loopback HTTP server that answers every request with the next scripted body, `"id":ID`
    in it naming the request's own id."""
    import http.server

    bodies = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def _answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            request = self.rfile.read(length)
            own = json.loads(request)["id"] if request else 0
            body = bodies.pop(0).replace('"id":ID', '"id":%d' % own).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_POST = _answer

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}", bodies
    finally:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize(
    "body, match",
    [
        ("not json", "not JSON"),
        ("[1]", "not an object"),
        ('{"jsonrpc":"2.0","id":ID}', "no result"),
        ('{"jsonrpc":"2.0","id":ID,"error":"boom"}', "failed: boom$"),
        ('{"jsonrpc":"2.0","id":ID,"result":{"id":"t","status":{"state":3}}}', "state"),
        ('{"jsonrpc":"2.0","id":ID,"result":{"kind":"message","role":"agent"}}', "messageId"),
    ],
)
def test_malformed_answers_are_errors(scripted_agent, body, match):
    url, bodies = scripted_agent
    bodies.append(body)
    with pytest.raises(RuntimeError, match=match):
        a2a.A2AClient(url).send_message("hi")


def test_unknown_state_and_malformed_card(scripted_agent):
    url, bodies = scripted_agent
    bodies.append('{"jsonrpc":"2.0","id":ID,"result":{"id":"t","status":{"state":"paused"}}}')
    assert a2a.A2AClient(url).get_task("t").state == a2a.TaskState.Unknown
    bodies.append('{"name":"n","skills":"all"}')
    with pytest.raises(RuntimeError, match="skills"):
        a2a.A2AClient(url).fetch_agent_card()


def test_answers_nested_too_deep_are_refused(scripted_agent):
    url, bodies = scripted_agent
    deep = "[" * 70000 + "]" * 70000
    bodies.append('{"name":"n","skills":[],"x":%s}' % deep)
    with pytest.raises(RuntimeError, match="more than 1000 levels deep"):
        a2a.A2AClient(url).fetch_agent_card()
    bodies.append('{"jsonrpc":"2.0","id":ID,"result":%s}' % deep)
    with pytest.raises(RuntimeError, match="more than 1000 levels deep"):
        a2a.A2AClient(url).send_message("hi")


@pytest.mark.timeout(60)
def test_one_client_shared_by_threads(agent_url):
    client = a2a.A2AClient(agent_url)
    results, errors = [], []

    def work(i):
        try:
            client.set_timeout(10 + i)
            card = client.fetch_agent_card(force=i % 2 == 0)
            task = client.send_message(f"hello {i}")
            results.append((card.name, task.state, client.get_task(task.id).history[0].parts[0].text))
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert sorted(r[2] for r in results) == [f"hello {i}" for i in range(6)]
    assert all(r[:2] == ("Tiny Agent", a2a.TaskState.Completed) for r in results)


def _open_sockets():
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            pass  # closed as it was listed
    return count


def test_a_burst_of_calls_leaves_a_bounded_number_of_connections_open(agent_url):
    client = a2a.A2AClient(agent_url)
    before = _open_sockets()
    errors = []

    def call():
        try:
            client.send_message("slow burst")
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    # Each call holds its connection for a second, so the burst opens about as many as there are.
    threads = [threading.Thread(target=call) for _ in range(200)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    # 32 kept for the next calls, and the odd one whose close was still under way.
    assert _open_sockets() - before <= 40
