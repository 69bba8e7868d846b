"""What the agent gets back from one call of the language model."""

from dataclasses import dataclass, field


@dataclass(kw_only=True)
class LLMResponse:
    """One model answer.

    ``tool_calls`` holds records of the form
    ``{"id": ..., "type": "function", "function": {"name": ..., "arguments": "<JSON object>"}}``.
    The agent repairs a response in place (see ``MainAgent._recover_leaked_tool_call_markup``),
    so every field stays writable.
    """

    success: bool
    content: str = ""
    reasoning: str | None = ""
    tool_calls: list = field(default_factory=list)
    finish_reason: str = "stop"
