"""Baseline: the same requests from Python's http.client, with a kept-alive connection."""

import http.client
import json

from inputs import REQUEST


class Client:
    def __init__(self, port: int):
        self.conn = http.client.HTTPConnection("127.0.0.1", port)
        self.headers = {"Content-Type": "application/json", "Authorization": "Bearer bench"}

    def complete(self) -> str:
        self.conn.request("POST", "/v1/chat/completions", json.dumps(REQUEST), self.headers)
        body = json.loads(self.conn.getresponse().read())
        return body["choices"][0]["message"]["content"]

    def stream(self, on_chunk) -> str:
        self.conn.request("POST", "/v1/chat/completions?stream", json.dumps(dict(REQUEST, stream=True)),
                          self.headers)
        response = self.conn.getresponse()
        parts = []
        for line in response:
            if not line.startswith(b"data: "):
                continue
            data = line[6:].strip()
            if data == b"[DONE]":
                break
            delta = json.loads(data)["choices"][0]["delta"].get("content")
            if delta:
                parts.append(delta)
                on_chunk(delta)
        response.read()
        return "".join(parts)
