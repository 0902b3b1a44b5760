"""The same work through the engine: the provider reached through its adaptor (GIL released
around the call, params copied for the override), and a ChatMessageList built and read."""

from vantorel_engine import _vantorel as vt


def call_provider(provider, params):
    return vt.Provider.complete(provider, params)


def build_and_read(messages):
    out = vt.ChatMessageList()
    for message in messages:
        out.append(message)
    return sum(len(out[i].content) for i in range(len(out)))
