"""Baseline variants: plain Python calls and lists, no engine in between."""


def call_provider(provider, params):
    return provider.complete(params)


def build_and_read(messages):
    out = []
    for message in messages:
        out.append(message)
    return sum(len(out[i].content) for i in range(len(out)))
