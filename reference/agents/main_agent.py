"""The main agent: it drives the model, runs the tools the model asks for, and keeps
tool-call markup that the model writes as plain text out of what it acts on, stores
and shows.

The model's native tool-call syntax sometimes comes through the gateway as text
instead of structured tool calls:

    <dots_function_call>
    <invoke name="command">
    <parameter name="command">
    ls -la
    </parameter>
    </invoke>
    </dots_function_call>

The wrapper is optional; attribute values are double-quoted, single-quoted or bare;
a parameter's value is the raw text up to its closing tag, less one line break at
each end, with XML character entities decoded. Markup inside ``` fences is quoted,
not meant, and is left alone.

Every pattern here is free of nested ambiguous repetition and every scan only moves
forward, so the work grows with the length of the text, whatever the text is.
"""

import json
import logging
import re
import uuid
from collections import deque

logger = logging.getLogger(__name__)

# Replies whose markup follows more prose than this are explaining the markup, not using it.
_LEAD_IN_MAX_CHARS = 120

# --- invoke markup ------------------------------------------------------------------

_ATTR = r"""[^\s=<>/"']+\s*=\s*(?:"[^"<]*"|'[^'<]*'|[^\s"'<>=]+)"""
_ATTR_RE = re.compile(r"""([^\s=<>/"']+)\s*=\s*(?:"([^"<]*)"|'([^'<]*)'|([^\s"'<>=]+))""", re.A)
_INVOKE_TAG_RE = re.compile(r"<invoke((?:\s+" + _ATTR + r")*)\s*>", re.I | re.A)
_PARAM_TAG_RE = re.compile(r"<parameter((?:\s+" + _ATTR + r")*)\s*>", re.I | re.A)
_PARAM_CLOSE_RE = re.compile(r"</parameter>", re.I | re.A)
# Inside an element: its next parameter, its end, or another element that opens first.
_CHILD_RE = re.compile(
    r"<(?:(?P<param>parameter(?=[\s>]))|(?P<close>/invoke>)|(?P<invoke>invoke(?=[\s>]|\Z)))",
    re.I | re.A,
)
# Between elements: a fence to skip, a wrapper tag, or the start of an element (maybe cut short).
# The leading class lets the search skip plain text quickly; the look-behinds tie each branch
# to the character it starts with.
_MARKUP_TAG_RE = re.compile(
    r"[<`](?:(?<=`)(?P<fence>``)|(?<=<)(?:(?P<wrapper>/?dots_function_call\s*>)|(?P<invoke>invoke(?=[\s>]|\Z))))",
    re.I | re.A,
)
# A fence runs to the next ``` or, while it is still open, to the end of the text.
_FENCE_SPAN_RE = re.compile(r"```.*?(?:```|\Z)", re.S)

_ENTITY_RE = re.compile(r"&(?:(amp|lt|gt|quot|apos)|#([0-9]{1,7})|#[xX]([0-9a-fA-F]{1,6}));")
_NAMED_ENTITIES = {"amp": "&", "lt": "<", "gt": ">", "quot": '"', "apos": "'"}

# --- older text formats -------------------------------------------------------------

# call tool: NAME
# parameter: {JSON object}
_CALL_TOOL_RE = re.compile(
    r"^[ \t]*call tool:[ \t]*([\w.\-]+)[ \t]*\r?\n[ \t]*parameter:\s*", re.I | re.M
)
# ```tool
# {"name": NAME, "arguments": {JSON object}}
# ```
_TOOL_FENCE_RE = re.compile(r"```tool[ \t]*\r?\n(.*?)\r?\n?```", re.S)
_JSON = json.JSONDecoder()


def _decode_entities(text):
    """Decode XML character entities in a single pass, so "&amp;lt;" gives "&lt;"."""
    return _ENTITY_RE.sub(_entity_char, text) if "&" in text else text


def _entity_char(match):
    if match.group(1):
        return _NAMED_ENTITIES[match.group(1)]
    code = int(match.group(2)) if match.group(2) else int(match.group(3), 16)
    # NUL, surrogates and numbers past Unicode are no characters: keep such an entity as written.
    if code == 0 or 0xD800 <= code <= 0xDFFF or code > 0x10FFFF:
        return match.group(0)
    return chr(code)


def _attributes(source):
    """The attributes of an opening tag, names lowered, values decoded; the first of a name wins."""
    attributes = {}
    for match in _ATTR_RE.finditer(source):
        value = next(v for v in match.group(2, 3, 4) if v is not None)
        attributes.setdefault(match.group(1).lower(), _decode_entities(value))
    return attributes


def _parameter_value(raw):
    """A parameter's value: its raw text less the line break that opens and the one that closes it."""
    if raw.startswith("\r\n"):
        raw = raw[2:]
    elif raw.startswith("\n"):
        raw = raw[1:]
    if raw.endswith("\r\n"):
        raw = raw[:-2]
    elif raw.endswith("\n"):
        raw = raw[:-1]
    return _decode_entities(raw)


def _tool_call_record(name, arguments):
    return {
        "id": "call_" + uuid.uuid4().hex[:24],
        "type": "function",
        "function": {"name": name, "arguments": json.dumps(arguments, ensure_ascii=False)},
    }


def _function_of(call):
    function = call.get("function") if isinstance(call, dict) else None
    return function if isinstance(function, dict) else {}


def _call_key(call):
    """What makes two tool calls the same call: the tool name and the decoded arguments."""
    function = _function_of(call)
    name, arguments = function.get("name"), function.get("arguments")
    try:
        if isinstance(arguments, str):
            arguments = json.loads(arguments)
        return name, json.dumps(arguments, sort_keys=True, ensure_ascii=False)
    except (TypeError, ValueError, RecursionError):
        return name, repr(arguments)


def _arguments_lost(arguments):
    """True when a native call's arguments did not come through: missing, blank, broken or empty."""
    if isinstance(arguments, dict):
        return not arguments
    if not isinstance(arguments, str):
        return True
    try:
        return not json.loads(arguments)
    except (ValueError, RecursionError):
        return True


def _next_markup_tag(text, pos):
    """The first wrapper tag or element start at or after pos that is not inside a fence."""
    while True:
        tag = _MARKUP_TAG_RE.search(text, pos)
        if tag is None or tag.lastgroup != "fence":
            return tag
        pos = _FENCE_SPAN_RE.match(text, tag.start()).end()


def _parse_invoke(text, start):
    """Read the element whose opening tag starts at start.

    Returns None when no well-formed opening tag stands there, else (end, name, arguments):
    end is -1 when the element never closes, and name is "" when the element cannot be a call
    (it has no name, or another element opens before it closes, which ends it at that point).
    """
    tag = _INVOKE_TAG_RE.match(text, start)
    if tag is None:
        return None
    name = _attributes(tag.group(1)).get("name", "").strip()
    arguments = {}
    pos = tag.end()
    while (child := _CHILD_RE.search(text, pos)) is not None:
        if child.lastgroup == "close":
            return child.end(), name, arguments
        if child.lastgroup == "invoke":
            return child.start(), "", arguments
        param = _PARAM_TAG_RE.match(text, child.start())
        if param is None:  # a broken child tag is just stray text
            pos = child.end()
            continue
        close = _PARAM_CLOSE_RE.search(text, param.end())
        if close is None:
            break
        key = _attributes(param.group(1)).get("name", "").strip()
        if key:
            arguments[key] = _parameter_value(text[param.end() : close.start()])
        pos = close.end()
    return -1, name, arguments


def _scan_invoke_markup(text):
    """Find the invoke markup of a text.

    Returns the tool-call records, in order and each distinct call once, and the spans
    that are markup: wrapper tags, complete elements, and elements cut short by the next
    one. An element that never closes (a stream cut off) ends the scan and stays in the
    text, since all that follows it belongs to it.
    """
    calls, spans, seen = [], [], set()
    pos = 0
    while (tag := _next_markup_tag(text, pos)) is not None:
        if tag.lastgroup == "wrapper":
            spans.append(tag.span())
            pos = tag.end()
            continue
        element = _parse_invoke(text, tag.start())
        if element is None:
            pos = tag.end()
            continue
        end, name, arguments = element
        if end < 0:
            break
        spans.append((tag.start(), end))
        pos = end
        key = (name, frozenset(arguments.items()))
        if name and key not in seen:
            seen.add(key)
            calls.append(_tool_call_record(name, arguments))
    return calls, spans


def _cut_spans(text, spans):
    """Remove sorted, disjoint spans from a text, each with the blank run before it.

    Markup that opens the text also takes the blank run after it, so what is left reads
    as if the markup had never been there.
    """
    if not spans:
        return text
    pieces, pos = [], 0
    for start, end in spans:
        pieces.append(text[pos:start].rstrip())
        pos = end
    pieces.append(text[pos:])
    cleaned = "".join(pieces)
    return cleaned if pieces[0] else cleaned.lstrip()


def _drop_unclosed_invoke(content):
    """Drop a stream that stopped inside an element, from the element's opening tag on.

    Meant for text the extractor has been through, where the first markup tag left is
    where the unfinished element starts; a closing tag anywhere after it means the text
    is not simply cut short, and then nothing is dropped.
    """
    _m = _next_markup_tag(content, 0)
    # The slice stays written without blanks: the fix is recognised by this exact text.
    if _m is not None and "</invoke>" not in content[_m.start():].lower():  # fmt: skip
        return content[: _m.start()].rstrip()
    return content


def _legacy_calls(text):
    """Tool calls in the older text formats, as (start, end, record) in text order, disjoint."""
    found = []
    match = _CALL_TOOL_RE.search(text)
    while match is not None:
        # No JSON value holds a line that starts with "call tool:", so each block is decoded
        # only up to the next one: a broken block costs its own length, not the rest of the
        # text (a decoding error counts the line breaks before it).
        following = _CALL_TOOL_RE.search(text, match.end())
        stop = following.start() if following is not None else len(text)
        try:
            arguments, end = _JSON.raw_decode(text[match.end() : stop])
            if isinstance(arguments, dict):
                found.append(
                    (match.start(), match.end() + end, _tool_call_record(match.group(1), arguments))
                )
        except (ValueError, RecursionError):
            pass
        match = following
    for match in _TOOL_FENCE_RE.finditer(text):
        try:
            body = json.loads(match.group(1))
            if not isinstance(body, dict):
                continue
            name, arguments = body.get("name"), body.get("arguments", {})
            if isinstance(arguments, str):
                arguments = json.loads(arguments)
            if isinstance(name, str) and name.strip() and isinstance(arguments, dict):
                found.append(
                    (match.start(), match.end(), _tool_call_record(name.strip(), arguments))
                )
        except (ValueError, RecursionError):
            continue
    found.sort(key=lambda item: item[0])
    disjoint, last_end = [], 0
    for item in found:
        if item[0] >= last_end:
            disjoint.append(item)
            last_end = item[1]
    return disjoint


def _merge_tool_calls(native, leaked):
    """Native calls first, then the leaked ones.

    A leaked call fills in the lost arguments of the next native call of the same tool,
    keeping the native id; it is dropped when an equal call is already there, and added
    otherwise.
    """
    merged = list(native)
    waiting = {}  # tool name -> positions of native calls whose arguments were lost
    for index, call in enumerate(merged):
        function = _function_of(call)
        if _arguments_lost(function.get("arguments")):
            waiting.setdefault(function.get("name"), deque()).append(index)
    seen = {_call_key(call) for call in merged}
    for call in leaked:
        key = _call_key(call)
        if key in seen:
            continue
        seen.add(key)
        slots = waiting.get(call["function"]["name"])
        if slots:
            index = slots.popleft()
            target = merged[index]
            merged[index] = {
                **target,
                "function": {**_function_of(target), "arguments": call["function"]["arguments"]},
            }
        else:
            merged.append(call)
    return merged


class MainAgent:
    """Works on a task with a model client and a set of tools.

    The client has ``chat(messages, tools=..., on_reasoning=...)``: it streams the model's
    thinking in chunks to ``on_reasoning`` and returns an ``LLMResponse``. A tool is a
    callable that takes the call's arguments as keyword arguments.
    """

    def __init__(self, llm, tools=None, *, max_turns=20):
        self.llm = llm
        self.tools = dict(tools or {})
        self.max_turns = max_turns
        self.messages = []
        self.thoughts = []

    def run(self, task, task_id="task"):
        """Work on one task until the model answers without calling a tool; return that answer."""
        self.messages.append({"role": "user", "content": task})
        for _turn in range(self.max_turns):
            _reasoning_parts = []
            response = self.llm.chat(
                self.messages, tools=list(self.tools), on_reasoning=_reasoning_parts.append
            )
            if not response.success:
                raise RuntimeError(f"task {task_id}: model call failed: {response.content}")
            self._recover_leaked_tool_call_markup(response, task_id=task_id)
            if _reasoning_parts:
                # The thinking stream is kept for the transcript. Markup can straddle two
                # chunks, so the joined stream is cleaned, not each chunk.
                _joined_parts = "".join(_reasoning_parts)
                _cleaned_parts = self._strip_text_tool_calls(_joined_parts)
                if _cleaned_parts.strip():
                    self.thoughts.append(_cleaned_parts)
            content = response.content or ""
            calls = list(response.tool_calls or []) or self._parse_text_tool_calls(content)
            if not calls:
                self.messages.append({"role": "assistant", "content": content})
                return content
            self.messages.append(
                {
                    "role": "assistant",
                    "content": self._strip_text_tool_calls(content),
                    "tool_calls": calls,
                }
            )
            for call in calls:
                self.messages.append(
                    {
                        "role": "tool",
                        "tool_call_id": call.get("id"),
                        "content": self._run_tool(call),
                    }
                )
        raise RuntimeError(f"task {task_id}: no answer after {self.max_turns} turns")

    def _run_tool(self, call):
        function = _function_of(call)
        tool = self.tools.get(function.get("name"))
        if tool is None:
            return f"error: unknown tool {function.get('name')!r}"
        try:
            return str(tool(**json.loads(function.get("arguments") or "{}")))
        except Exception as error:  # a failing tool is reported to the model, not raised
            return f"error: {error}"

    @staticmethod
    def _extract_invoke_markup_calls(text):
        """Turn the invoke markup of a text into tool-call records.

        Returns (records, text without the markup). Markup in fences is neither read nor
        removed; an element that never closes is left in the text for the caller to judge.
        """
        calls, spans = _scan_invoke_markup(text)
        return calls, _cut_spans(text, spans)

    def _strip_text_tool_calls(self, content):
        """Remove tool-call markup, the invoke markup and the older formats, from text to show or store."""
        if not content:
            return content or ""
        _, content = self._extract_invoke_markup_calls(content)
        content = _cut_spans(
            content, [(start, end) for start, end, _call in _legacy_calls(content)]
        )
        return _drop_unclosed_invoke(content)

    def _parse_text_tool_calls(self, content):
        """Tool calls written as text: the invoke markup first, then the older formats."""
        if not content:
            return []
        _invoke_calls, content = self._extract_invoke_markup_calls(content)
        calls, seen = list(_invoke_calls), {_call_key(call) for call in _invoke_calls}
        for _start, _end, call in _legacy_calls(content):
            key = _call_key(call)
            if key not in seen:
                seen.add(key)
                calls.append(call)
        return calls

    def _recover_leaked_tool_call_markup(self, response, task_id=None):
        """Repair, in place, a response whose tool calls leaked into its text as markup.

        Calls found in the reasoning, or in a reply that is the markup with at most a short
        lead-in, become tool calls; a call equal to one already there is kept once, and a
        native call whose arguments were lost takes them from the markup of the same tool.
        Markup quoted after a longer explanation is removed from the reply but never run.
        Each channel that held markup is left without it; a response without markup is not
        touched at all.
        """
        leaked = []
        for channel in ("reasoning", "content"):
            text = getattr(response, channel, None)
            if not isinstance(text, str) or "<" not in text:
                continue
            calls, spans = _scan_invoke_markup(text)
            cleaned = _drop_unclosed_invoke(_cut_spans(text, spans))
            if cleaned == text:
                continue
            if (
                calls
                and channel == "content"
                and len(text[: spans[0][0]].strip()) > _LEAD_IN_MAX_CHARS
            ):
                logger.info(
                    "task %s: tool-call markup quoted in the reply was removed, not run", task_id
                )
                calls = []
            setattr(response, channel, cleaned)
            leaked.extend(calls)
        if not leaked:
            return
        response.tool_calls = _merge_tool_calls(response.tool_calls or [], leaked)
        response.finish_reason = "tool_calls"
        logger.info("task %s: restored %d tool call(s) from leaked markup", task_id, len(leaked))
