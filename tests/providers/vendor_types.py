"""Request bodies checked against the vendors' own SDK types, and answers built from them.

The OpenAI and Anthropic SDKs describe request bodies as TypedDicts, which pydantic validates
but, by default, lets unknown members through; every TypedDict reachable from a request type is
told to forbid them here, so a member the format does not define fails the check. The Google SDK's
types are pydantic models that forbid unknown members already.
"""

from __future__ import annotations

import functools
import json

from pydantic import ConfigDict, TypeAdapter
from typing_extensions import get_args, get_type_hints, is_typeddict


def _forbid_unknown_members(root, seen: set) -> None:
    if id(root) in seen:
        return
    seen.add(id(root))
    if is_typeddict(root):
        root.__pydantic_config__ = ConfigDict(extra="forbid", arbitrary_types_allowed=True)
        for hint in get_type_hints(root, include_extras=True).values():
            _forbid_unknown_members(hint, seen)
    for arg in get_args(root):
        _forbid_unknown_members(arg, seen)


@functools.lru_cache(maxsize=None)
def _adapter(request_type) -> TypeAdapter:
    _forbid_unknown_members(request_type, set())
    return TypeAdapter(request_type)


def _consume(value):
    """The SDKs type lists as Iterable, which pydantic checks lazily: walk them to check them."""
    if isinstance(value, dict):
        return {k: _consume(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_consume(v) for v in value]
    if hasattr(value, "__next__"):
        return [_consume(v) for v in value]
    return value


def check_request(schema: str, body: dict) -> None:
    """Raises pydantic.ValidationError unless `body` is a valid request of the format."""
    if schema == "gemini":
        _check_gemini(body)
        return
    if schema == "openai":
        from openai.types.chat.completion_create_params import (
            CompletionCreateParamsNonStreaming as Request,
            CompletionCreateParamsStreaming as StreamRequest)
    elif schema == "openai-responses":
        from openai.types.responses.response_create_params import (
            ResponseCreateParamsNonStreaming as Request,
            ResponseCreateParamsStreaming as StreamRequest)
    elif schema == "claude":
        from anthropic.types.message_create_params import (
            MessageCreateParamsNonStreaming as Request,
            MessageCreateParamsStreaming as StreamRequest)
    else:
        raise ValueError(schema)
    _consume(_adapter(StreamRequest if body.get("stream") else Request).validate_python(body))


def _check_gemini(body: dict) -> None:
    # The REST body of generateContent: the SDK's Content, Tool and GenerationConfig models under
    # their wire (camelCase) names; bytes such as thoughtSignature travel as base64.
    from google.genai import types

    members = {"contents": types.Content, "systemInstruction": types.Content,
               "tools": types.Tool, "generationConfig": types.GenerationConfig}
    unknown = set(body) - set(members)
    if unknown:
        raise ValueError(f"members the format does not define: {sorted(unknown)}")
    for name, model in members.items():
        if name not in body:
            continue
        values = body[name] if isinstance(body[name], list) else [body[name]]
        for value in values:
            model.model_validate_json(json.dumps(value))


def gemini_json(response) -> dict:
    """A google-genai response object as the service sends it."""
    return json.loads(response.model_dump_json(by_alias=True, exclude_none=True))


def sdk_json(response) -> dict:
    """An OpenAI or Anthropic response object as the service sends it."""
    return json.loads(response.model_dump_json(exclude_none=True))
