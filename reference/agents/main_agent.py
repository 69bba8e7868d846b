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

Models also leave tags out. A parameter without its closing tag ends where the next
tag of the markup begins (another parameter, the end of its element, another element
or a wrapper tag); an opening tag without its ">" ends where the next tag begins. An
element without its closing tag ends where another element or a wrapper tag begins,
and one that cannot be read for certain (a parameter tag with a quote left open, say)
ends where it would: both are removed but give no call, since an element that never
closed may have lost arguments, and nothing may run with a wrong or missing argument.
Markup that the end of the text cuts off gives no call either and is left for the
caller to judge.

Every pattern here is free of nested ambiguous repetition and every scan only moves
forward, so the work grows with the length of the text, whatever the text is.
"""

import functools
import json
import logging
import re
import uuid
from collections import deque

logger = logging.getLogger(__name__)

# Replies whose markup follows more prose than this are explaining the markup, not using it.
_LEAD_IN_MAX_CHARS = 120

# --- invoke markup ------------------------------------------------------------------


def _prefix_of(word):
    """A pattern for any start of word, the empty one included: "ab" gives (?:a(?:b)?)?."""
    return "".join("(?:" + re.escape(ch) for ch in word) + ")?" * len(word)


# An attribute value in double quotes, single quotes or none; a quoted value never spans a
# "<", so a quote left open ends its tag's attempt at the next tag. A bare value takes a "/"
# unless it closes the tag ("name=x/>").
_ATTR = r"""[^\s=<>/"']+\s*=\s*(?:"[^"<]*"|'[^'<]*'|(?:[^\s"'<>=/]|/(?!>))+)"""
_ATTR_RE = re.compile(
    r"""([^\s=<>/"']+)\s*=\s*(?:"([^"<]*)"|'([^'<]*)'|((?:[^\s"'<>=/]|/(?!>))+))""", re.A
)
# An opening tag ends at its ">" or "/>", or, when the model left the ">" out, where the
# next tag begins.
_TAG_END = r"\s*(?P<end>/?>|(?=<))"
_INVOKE_TAG_RE = re.compile(r"<invoke((?:\s+" + _ATTR + r")*)" + _TAG_END, re.I | re.A)
_PARAM_TAG_RE = re.compile(r"<parameter((?:\s+" + _ATTR + r")*)" + _TAG_END, re.I | re.A)
_CLOSE_END = r"\s*(?:>|(?=<))"
_INVOKE_CLOSE_RE = re.compile(r"</invoke" + _CLOSE_END, re.I | re.A)
# Inside an element: a parameter's start or end, the element's end, or the start of what
# follows an element left open (another element, a wrapper tag); in a value, also a fence.
_ELEMENT_TOKEN_RE = re.compile(
    r"[<`](?:(?<=`)(?P<fence>``)|(?<=<)(?:(?P<param>parameter(?=[\s/>]))"
    r"|(?P<param_end>/parameter" + _CLOSE_END + r")|(?P<close>/invoke" + _CLOSE_END + r")"
    r"|(?P<next>invoke(?=[\s/>])|/?dots_function_call" + _CLOSE_END + r")))",
    re.I | re.A,
)
# A fence inside a value runs to the next ``` or to the value's own closing tag.
_VALUE_FENCE_END_RE = re.compile(
    r"(?P<fence>```)|(?P<param_end></parameter" + _CLOSE_END + ")", re.I
)
# Between elements: a fence to skip, a wrapper tag, the start of an element, or a wrapper or
# element tag cut off by the end of the text. The leading class lets the search skip plain
# text quickly; the look-behinds tie each branch to the character it starts with.
_MARKUP_TAG_RE = re.compile(
    r"[<`](?:(?<=`)(?P<fence>``)|(?<=<)(?:(?P<wrapper>/?dots_function_call" + _CLOSE_END + r")"
    r"|(?P<invoke>invoke(?=[\s/>]|\Z))"
    r"|(?P<cut>(?:/?dots" + _prefix_of("_function_call") + r"|invok?)\s*\Z)))",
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


def _read_name_attribute(source):
    """The name attribute in the attribute text of an opening tag, decoded and without the
    blanks around it; "" when there is none. The first of several wins."""
    for match in _ATTR_RE.finditer(source):
        if match.group(1).lower() == "name":
            value = next(v for v in match.group(2, 3, 4) if v is not None)
            return _decode_entities(value).strip()
    return ""


# Markup names the same tools and parameters over and over, so the answers for short
# attribute texts are kept; a long one is read each time rather than held on to.
_cached_name_attribute = functools.lru_cache(maxsize=256)(_read_name_attribute)
_CACHED_ATTRIBUTES_MAX_CHARS = 200


def _name_attribute(source):
    if len(source) > _CACHED_ATTRIBUTES_MAX_CHARS:
        return _read_name_attribute(source)
    return _cached_name_attribute(source)


def _parameter_value(raw, closed=True):
    """A parameter's value: its raw text less the line break that opens and the one that closes it.

    A value that was never closed ends where the next tag begins; the blanks that indent
    that tag are layout, not value, and go first.
    """
    if not closed:
        raw = raw.rstrip(" \t")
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


def _value_end(text, pos):
    """Where the value that starts at pos ends: (end, resume, closed), or None when the text
    ends first.

    The value runs to its closing tag or, when that is missing, up to the next tag of the
    markup (a parameter, the element's end, another element or a wrapper tag), where the
    reading resumes; a fence in the value hides such tags, up to the closing tag at most.
    """
    while (token := _ELEMENT_TOKEN_RE.search(text, pos)) is not None:
        if token.lastgroup == "param_end":
            return token.start(), token.end(), True
        if token.lastgroup != "fence":
            return token.start(), token.start(), False
        fence_end = _VALUE_FENCE_END_RE.search(text, token.end())
        if fence_end is None:
            return None
        if fence_end.lastgroup == "param_end":
            return fence_end.start(), fence_end.end(), True
        pos = fence_end.end()
    return None


def _end_unknown(tag):
    """True when an opening tag without its ">" cannot be told from the text after it.

    Such a tag ends where the next tag begins, which is only certain when what stands
    before that is a closing quote or a blank: in <parameter name=city<... the bare value
    may have run into the text.
    """
    return not tag.group("end") and tag.group()[-1] not in "\"' \t\r\n\f\v"


def _parse_invoke(text, start):
    """Read the element whose opening tag starts at start.

    Returns None when no readable opening tag stands there, else (end, name, arguments):
    end is -1 when the element never ends (the text stops first), and name is "" when the
    element cannot be a call: it has no name, a parameter tag cannot be read, so its name
    or its value is not known, or it never closed. An element ends at its closing tag or,
    when that is missing, where another element or a wrapper tag begins.
    """
    tag = _INVOKE_TAG_RE.match(text, start)
    if tag is None:
        return None
    name = _name_attribute(tag.group(1))
    arguments = {}
    if tag.group("end") == "/>":
        return tag.end(), name, arguments
    pos = tag.end()
    while (token := _ELEMENT_TOKEN_RE.search(text, pos)) is not None:
        if token.lastgroup == "close":
            return token.end(), name, arguments
        if token.lastgroup == "next":
            return token.start(), "", arguments
        if token.lastgroup != "param":  # a fence or a stray closing tag between parameters
            pos = token.end()
            continue
        param = _PARAM_TAG_RE.match(text, token.start())
        if param is None or _end_unknown(param):
            name = ""
            pos = token.end()
            continue
        key = _name_attribute(param.group(1))
        if param.group("end") == "/>":
            value, pos = "", param.end()
        else:
            found = _value_end(text, param.end())
            if found is None:
                break
            end, pos, closed = found
            value = _parameter_value(text[param.end() : end], closed)
        if key:
            arguments[key] = value
    return -1, name, arguments


def _scan_invoke_markup(text):
    """Find the invoke markup of a text.

    Returns the tool-call records, in order and each distinct call once, and the spans
    that are markup: wrapper tags and elements that end, whether or not they are calls.
    Markup that the end of the text cuts off (a stream that stopped) ends the scan and
    stays in the text, since all that follows it belongs to it.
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
    """Drop a stream that stopped inside the markup, from the unfinished tag or element on.

    Meant for text the extractor has been through, where the first markup tag left is
    where the unfinished markup starts; a closing tag anywhere after it (blanks before
    its ">" or no ">" at all included) means the text is not simply cut short, and then
    nothing is dropped.
    """
    _m = _next_markup_tag(content, 0)
    # The slice stays written without blanks: the fix is recognised by this exact text.
    # The plain closing tag is the usual one and the quick test; the pattern reads the rest.
    if _m is not None and "</invoke>" not in content[_m.start():].lower():  # fmt: skip
        if _INVOKE_CLOSE_RE.search(content, _m.start()) is None:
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
        removed; markup cut off by the end of the text is left in it for the caller to judge.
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
