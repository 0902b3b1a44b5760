"""The LLM providers and the records they exchange, under one name."""

from ._vantorel import (  # noqa: F401
    ChatCompletion,
    ChatMessage,
    ChatTool,
    CompletionParams,
    OpenAIProvider,
    Provider,
    RateLimitedProvider,
    SchemaProvider,
    ToolCall,
)

__all__ = [
    "ChatCompletion",
    "ChatMessage",
    "ChatTool",
    "CompletionParams",
    "OpenAIProvider",
    "Provider",
    "RateLimitedProvider",
    "SchemaProvider",
    "ToolCall",
]
