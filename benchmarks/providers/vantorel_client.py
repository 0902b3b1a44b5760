"""The engine's providers against the same server: OpenAIProvider (libcurl) and the "openai"
SchemaProvider (the engine's own HTTP client)."""

import vantorel_engine._vantorel as vt

from inputs import REQUEST


class Client:
    def __init__(self, port: int, own_client: bool = False, scheme: str = "http"):
        url = f"{scheme}://127.0.0.1:{port}"
        if own_client:
            self.provider = vt.SchemaProvider("openai", api_key="bench", base_url_override=url,
                                              allow_insecure_loopback=True)
        else:
            self.provider = vt.OpenAIProvider(api_key="bench", base_url=url, allow_insecure_loopback=True)
        self.params = vt.CompletionParams(
            model=REQUEST["model"],
            messages=[vt.ChatMessage(role=m["role"], content=m["content"]) for m in REQUEST["messages"]])

    def complete(self) -> str:
        return self.provider.complete(self.params).message.content

    def stream(self, on_chunk) -> str:
        return self.provider.complete_stream(self.params, on_chunk).message.content
