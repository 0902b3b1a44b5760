"""A loopback OpenAI-compatible chat-completions server in its own process: answers every request
after a fixed latency and counts the requests in flight. GET /stats returns the most that were in
flight at once since the last GET /stats, and resets it.

Run as ``python server.py LATENCY_SECONDS``; prints the port it listens on."""

import asyncio
import json
import sys

LATENCY = float(sys.argv[1]) if len(sys.argv) > 1 else 0.1
state = {"in_flight": 0, "peak": 0, "requests": 0}


def completion(content: str) -> bytes:
    return json.dumps({
        "id": "chatcmpl-1", "object": "chat.completion", "created": 0, "model": "m",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "re: " + content},
                     "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
    }).encode()


async def client(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            request_line = head.split(b"\r\n", 1)[0]
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            body = await reader.readexactly(length) if length else b""
            if request_line.startswith(b"GET /stats"):
                reply = json.dumps(state).encode()
                state["peak"] = state["in_flight"]
                state["requests"] = 0
            else:
                state["requests"] += 1
                state["in_flight"] += 1
                state["peak"] = max(state["peak"], state["in_flight"])
                try:
                    await asyncio.sleep(LATENCY)
                finally:
                    state["in_flight"] -= 1
                reply = completion(json.loads(body)["messages"][-1]["content"])
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(reply), reply))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(client, "127.0.0.1", 0, backlog=4096)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536) if hard != resource.RLIM_INFINITY else 65536, hard))
    asyncio.run(main())
