"""A hand-written MCP stdio server that writes exact bytes, for the client's hostile-peer tests.

`python raw_stdio_server.py [--pids FILE] [--log FILE] [--helper] [--ignore-eof] [--ignore-term]`
answers the handshake and tools/list (one tool, `hang`); a tools/call of `ok` answers "ok", `exit`
ends the process with the given status, `hang` is never answered, `send` writes the line that LINES names for the request's
id instead of an answer, and `pings` sends pings without reading the replies, then answers. --log appends each message received to FILE, one per line, and {"end_of_input": true} at end of input. --pids writes
"server-pid helper-pid" to FILE once started; --helper starts `sleep` in the server's process
group, holding its stdout; --regroup starts it in a process group of its own, and --daemon as a
daemon (double fork and setsid) that holds none of the server's descriptors."""

import json
import os
import signal
import subprocess
import sys

out = sys.stdout.buffer


def _answer(request_id, text):
    return json.dumps({"jsonrpc": "2.0", "id": request_id, "result": {
        "content": [{"type": "text", "text": text}], "isError": False}}).encode() + b"\n"


def _head(request_id):
    return b'{"jsonrpc":"2.0","id":' + json.dumps(request_id).encode() + b',"result":'


# Each gives the bytes sent in place of the answer to request `i`.
LINES = {
    "invalid_utf8": lambda i: _head(i) + b'{"content":[{"type":"text","text":"\xff\xfe"}]}}\n',
    "deep": lambda i: _head(i) + b"[" * 100000 + b"]" * 100000 + b"}\n",
    "long_number": lambda i: _head(i) + b'{"n":' + b"9" * 10000 + b"}}\n",
    "truncated": lambda i: _head(i)[:-3] + b"\n",
    "long_line": lambda i: b'{"x":"' + b"a" * (40 << 20) + b'"}\n',
    # Lines that are no answer of ours, then the answer.
    "noise": lambda i: (b"starting up\n\n[1,2]\n" + b'{"jsonrpc":"2.0","id":"nobody","result":{}}\n'
                        + _answer(i, "after noise")),
    # Some runtimes start what they print with a byte order mark.
    "bom": lambda i: b"\xef\xbb\xbf" + _answer(i, "after a byte order mark"),
    # Within the line bound: read whole.
    "big_answer": lambda i: _answer(i, "b" * (20 << 20)),
}


def _send_endless(megabytes):
    block = b"x" * (1 << 20)
    for _ in range(megabytes):
        out.write(block)
    out.write(b"\n")


def _pings(megabytes):
    """Pings with long ids, written without reading a reply, `megabytes` of them in all."""
    pad = "p" * 4096
    written = 0
    for n in range(1 << 40):
        if written >= megabytes << 20:
            return
        line = json.dumps({"jsonrpc": "2.0", "id": f"{n}-{pad}", "method": "ping"}).encode() + b"\n"
        out.write(line)
        written += len(line)


def _daemon():
    """The pid of a double-forked, setsid `sleep`, which its parents no longer wait for."""
    read, write = os.pipe()
    if os.fork() == 0:
        os.setsid()
        pid = os.fork()
        if pid == 0:
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1):
                os.dup2(null, fd)
            os.execvp("sleep", ["sleep", "300"])
        os.write(write, str(pid).encode())
        os._exit(0)
    os.close(write)
    pid = int(os.read(read, 32))
    os.wait()
    return pid


def _helper(args):
    if "--daemon" in args:
        return _daemon()
    if "--regroup" in args:
        return subprocess.Popen(["sleep", "300"], preexec_fn=os.setpgrp).pid
    if "--helper" in args:
        return subprocess.Popen(["sleep", "300"]).pid
    return 0


def main():
    args = sys.argv[1:]
    if "--ignore-term" in args:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    helper = _helper(args)
    if "--pids" in args:
        path = args[args.index("--pids") + 1]
        with open(path + ".tmp", "w") as f:
            f.write(f"{os.getpid()} {helper}")
        os.rename(path + ".tmp", path)
    log = args[args.index("--log") + 1] if "--log" in args else None
    for line in sys.stdin.buffer:
        message = json.loads(line)
        method, request_id = message.get("method"), message.get("id")
        if log:
            with open(log, "ab") as f:
                f.write(line)
        if method == "initialize":
            out.write(json.dumps({"jsonrpc": "2.0", "id": request_id, "result": {
                "protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                "serverInfo": {"name": "raw", "version": "1"}}}).encode() + b"\n")
        elif method == "tools/list":
            out.write(json.dumps({"jsonrpc": "2.0", "id": request_id, "result": {
                "tools": [{"name": "hang", "inputSchema": {"type": "object"}}]}}).encode() + b"\n")
        elif method == "tools/call":
            name, arguments = message["params"]["name"], message["params"]["arguments"]
            if name == "hang":
                pass
            elif name == "exit":
                out.flush()
                os._exit(arguments["status"])
            elif name == "send":
                out.write(LINES[arguments["line"]](request_id))
            elif name == "endless":
                _send_endless(arguments["megabytes"])
            elif name == "pings":
                _pings(arguments["megabytes"])
                out.write(_answer(request_id, "pinged"))
            else:
                out.write(_answer(request_id, "ok"))
        out.flush()
    if log:
        with open(log, "ab") as f:
            f.write(b'{"end_of_input": true}\n')
    if "--ignore-eof" in args:
        while True:
            signal.pause()


if __name__ == "__main__":
    main()
