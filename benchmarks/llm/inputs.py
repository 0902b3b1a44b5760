"""Shared inputs: a transcript of chat messages and a provider written in Python."""

from vantorel_engine import _vantorel as vt


def transcript(n):
    return [vt.ChatMessage(role="user" if i % 2 == 0 else "assistant", content=f"message {i} " * 8)
            for i in range(n)]


def params(n):
    return vt.CompletionParams(model="bench", messages=transcript(n))


class EchoProvider(vt.Provider):
    """Answers with the number of messages it was given."""

    def complete(self, params):
        completion = vt.ChatCompletion()
        completion.message.content = str(len(params.messages))
        return completion

    def get_name(self):
        return "echo"
