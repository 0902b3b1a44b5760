"""A loopback chat-completions server for many concurrent calls: answers after a latency, counts
the requests in flight, and can hold every answer until a number of requests are in flight at
once. Runs its own asyncio loop on a thread, so it can keep thousands of connections open.

The last message's content decides the answer: ``hang...`` is never answered (the server waits
for the client to go away and records that it went); anything else gets ``re: <content>``, as
one JSON body, or as a stream of two deltas when the request asks for a stream.
"""

from __future__ import annotations

import asyncio
import json
import threading
from collections import Counter


class LatencyServer:
    def __init__(self, latency: float = 0.05, hold_until: int = 0, hold_limit: float = 60.0):
        self.latency = latency
        self.hold_until = hold_until  # answers wait until this many requests arrived (0: never wait)
        self.hold_limit = hold_limit
        self.seen = Counter()  # content -> requests received
        self.hung_up = set()  # ``hang`` contents whose client closed the connection
        self.in_flight = 0
        self.peak = 0
        self.connections = 0
        self.arrived = 0
        self.all_arrived = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        self._ready.wait(10)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def close(self):
        async def stop():
            self._server.close()
            for task in list(self._tasks):
                task.cancel()
            await asyncio.gather(*self._tasks, return_exceptions=True)
            await self._server.wait_closed()

        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()

    def _serve(self):
        asyncio.set_event_loop(self._loop)
        self._tasks = set()
        self._arrived_async = asyncio.Event()
        self._server = self._loop.run_until_complete(
            asyncio.start_server(self._client, "127.0.0.1", 0, backlog=4096))
        self.port = self._server.sockets[0].getsockname()[1]
        self._ready.set()
        self._loop.run_forever()

    async def _client(self, reader, writer):
        task = asyncio.current_task()
        self._tasks.add(task)
        self.connections += 1
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                body = json.loads(await reader.readexactly(length))
                content = body["messages"][-1]["content"]
                self.seen[content] += 1
                self.arrived += 1
                self.in_flight += 1
                self.peak = max(self.peak, self.in_flight)
                if self.hold_until and self.arrived >= self.hold_until:
                    self._arrived_async.set()
                    self.all_arrived.set()
                try:
                    if content.startswith("hang"):
                        if not await reader.read(1):
                            self.hung_up.add(content)
                        return
                    if self.hold_until:
                        try:
                            await asyncio.wait_for(self._arrived_async.wait(), self.hold_limit)
                        except asyncio.TimeoutError:
                            pass
                    await asyncio.sleep(self.latency)
                finally:
                    self.in_flight -= 1
                if body.get("stream"):
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n")
                    for delta in ({"content": "re: "}, {"content": content}):
                        event = b"data: %s\n\n" % json.dumps({"choices": [{"delta": delta}]}).encode()
                        writer.write(b"%x\r\n%s\r\n" % (len(event), event))
                        await writer.drain()
                    end = (b"data: %s\n\ndata: [DONE]\n\n"
                           % json.dumps({"choices": [{"delta": {}, "finish_reason": "stop"}]}).encode())
                    writer.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(end), end))
                    await writer.drain()
                    continue
                reply = json.dumps({
                    "choices": [{"message": {"role": "assistant", "content": "re: " + content},
                                 "finish_reason": "stop"}],
                    "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
                }).encode()
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n%s" % (len(reply), reply))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()
            self._tasks.discard(task)
