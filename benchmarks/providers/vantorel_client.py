"""The engine's OpenAIProvider against the same server."""

import vantorel_engine._vantorel as vt

from inputs import REQUEST


class Client:
    def __init__(self, port: int):
        self.provider = vt.OpenAIProvider(api_key="bench", base_url=f"http://127.0.0.1:{port}",
                                          allow_insecure_loopback=True)
        self.params = vt.CompletionParams(
            model=REQUEST["model"],
            messages=[vt.ChatMessage(role=m["role"], content=m["content"]) for m in REQUEST["messages"]])

    def complete(self) -> str:
        return self.provider.complete(self.params).message.content

    def stream(self, on_chunk) -> str:
        return self.provider.complete_stream(self.params, on_chunk).message.content
