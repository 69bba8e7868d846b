"""Tests of the reference agent application in reference/: the markup extractor, the
stripper, the text parser, the recovery of leaked tool calls and the main loop."""

import ast
import copy
import importlib
import io
import json
import py_compile
import string
import sys
import tokenize
from pathlib import Path
from types import SimpleNamespace

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from support import REAL_CMD, REAL_LEAK

REFERENCE = Path(__file__).resolve().parents[1] / "reference"
AGENT_SOURCE = REFERENCE / "agents" / "main_agent.py"

# The samples the regression module runs, character for character.
TEXT2 = "好的，我来查看渲染函数：\n\n" + REAL_LEAK
TEXT3 = '<invoke name="write_file"><parameter name="path">/tmp/a.txt</parameter><parameter name="content">a &amp; b &lt;c&gt; &#39;q&#39;</parameter></invoke>'
TEXT4 = "<invoke name='command'><parameter name=timeout>30</parameter></invoke>"
TEXT5 = '<dots_function_call><invoke name="command"><parameter name="command">ls</parameter></invoke><invoke name="web-search"><parameter name="query">dots model</parameter></invoke></dots_function_call>'
TEXT6 = "这个格式是这样的：\n```xml\n" + REAL_LEAK + "\n```\n以上就是示例。"
TEXT7 = "先看文件：\n" + REAL_LEAK + '\ncall tool: command\nparameter: {"command": "ls"}'
TEXT8 = '让我检查一下：\n<dots_function_call>\n<invoke name="command">\n<parameter name="command">\ncd /ho'
OLD_FORMAT_1 = 'call tool: command\nparameter: {"command": "ls -la"}'
OLD_FORMAT_6 = '```tool\n{"name": "command", "arguments": {"command": "pwd"}}\n```'
LONG_PROSE = "这个问题是这样发生的：网关没有把模型的序列化转换成结构化调用。" * 6
NATIVE_ID = "call_native_1"

SOURCE_FRAGMENTS = [
    ("提取器方法存在", "_extract_invoke_markup_calls"),
    ("回收方法存在", "_recover_leaked_tool_call_markup"),
    ("解析器接入提取器", "_invoke_calls, content = self._extract_invoke_markup_calls(content)"),
    ("剥离器接入提取器", "_, content = self._extract_invoke_markup_calls(content)"),
    ("主循环调用点接入", "self._recover_leaked_tool_call_markup(response, task_id=task_id)"),
    ("思考流缓存清洗", "_cleaned_parts = self._strip_text_tool_calls(_joined_parts)"),
    ("围栏忽略逻辑", "_FENCE_SPAN_RE"),
    ("截断流兜底", '</invoke>" not in content[_m.start():].lower()'),
]

MIB = 1 << 20


def _ours(module_name):
    return module_name.split(".")[0] in ("agents", "core")


@pytest.fixture(scope="module")
def app():
    """The application, imported from reference/ and taken out of sys.modules again afterwards."""
    saved = {name: module for name, module in sys.modules.items() if _ours(name)}
    for name in saved:
        del sys.modules[name]
    sys.path.insert(0, str(REFERENCE))
    try:
        main_agent = importlib.import_module("agents.main_agent")
        llm = importlib.import_module("core.llm")
    finally:
        sys.path.remove(str(REFERENCE))
    agent = main_agent.MainAgent.__new__(main_agent.MainAgent)
    yield SimpleNamespace(
        MainAgent=main_agent.MainAgent,
        Response=llm.LLMResponse,
        extract=main_agent.MainAgent._extract_invoke_markup_calls,
        strip=agent._strip_text_tool_calls,
        parse=agent._parse_text_tool_calls,
        recover=agent._recover_leaked_tool_call_markup,
    )
    for name in [name for name in sys.modules if _ours(name)]:
        del sys.modules[name]
    sys.modules.update(saved)


def summary(calls):
    """(name, decoded arguments) of each record, in order."""
    return [(call["function"]["name"], json.loads(call["function"]["arguments"])) for call in calls]


def assert_well_formed(calls, string_values=True):
    assert isinstance(calls, list)
    for call in calls:
        assert list(call) == ["id", "type", "function"]
        assert call["type"] == "function"
        assert list(call["function"]) == ["name", "arguments"]
        assert isinstance(call["function"]["name"], str) and call["function"]["name"]
        arguments = json.loads(call["function"]["arguments"])
        assert isinstance(arguments, dict)
        if string_values:
            assert all(isinstance(k, str) and isinstance(v, str) for k, v in arguments.items())
    assert len({call["id"] for call in calls}) == len(calls)


# --- the samples of the regression module -------------------------------------------------


def test_every_sample_meets_its_check(app, tmp_path):
    MainAgent, LLMResponse = app.MainAgent, app.Response
    agent = MainAgent.__new__(MainAgent)
    source = AGENT_SOURCE.read_text(encoding="utf-8")
    pkg = json.loads((REFERENCE / "package.json").read_text(encoding="utf-8"))
    results = {}

    def check(label, condition):
        results[label] = bool(condition)

    for label, fragment in SOURCE_FRAGMENTS:
        check(label, fragment in source)
    check("版本", tuple(int(part) for part in pkg.get("version").split(".")) >= (1, 53, 4))

    calls, cleaned = MainAgent._extract_invoke_markup_calls(REAL_LEAK)
    check("真实样本解析出 1 个调用", len(calls) == 1)
    check("工具名 command", calls and calls[0]["function"]["name"] == "command")
    check(
        "参数完整还原",
        calls and json.loads(calls[0]["function"]["arguments"]).get("command") == REAL_CMD,
    )
    check("清理后无标记残留", cleaned.strip() == "")
    calls2, cleaned2 = MainAgent._extract_invoke_markup_calls(TEXT2)
    check("前言+标记解析", len(calls2) == 1)
    check("前言保留", cleaned2.strip() == "好的，我来查看渲染函数：")
    calls3, _ = MainAgent._extract_invoke_markup_calls(TEXT3)
    args3 = json.loads(calls3[0]["function"]["arguments"]) if calls3 else {}
    check(
        "多参数字典", args3.get("path") == "/tmp/a.txt" and args3.get("content") == "a & b <c> 'q'"
    )
    calls4, _ = MainAgent._extract_invoke_markup_calls(TEXT4)
    args4 = json.loads(calls4[0]["function"]["arguments"]) if calls4 else {}
    check(
        "单引号+无引号属性",
        calls4 and calls4[0]["function"]["name"] == "command" and args4 == {"timeout": "30"},
    )

    calls5, cleaned5 = MainAgent._extract_invoke_markup_calls(TEXT5)
    check(
        "双 invoke 解析",
        len(calls5) == 2
        and calls5[0]["function"]["name"] == "command"
        and calls5[1]["function"]["name"] == "web-search",
    )
    check("双 invoke 清理干净", cleaned5.strip() == "")
    check("id 不冲突", calls5[0]["id"] != calls5[1]["id"])
    calls6, cleaned6 = MainAgent._extract_invoke_markup_calls(TEXT6)
    check("围栏内不解析", calls6 == [])
    check("围栏内不剥离", "<invoke" in cleaned6)
    s7 = agent._strip_text_tool_calls(TEXT7)
    check(
        "混合剥离", "<invoke" not in s7 and "dots_function_call" not in s7 and "call tool" not in s7
    )
    check("正文保留", "先看文件：" in s7)
    s8 = agent._strip_text_tool_calls(TEXT8)
    check("截断流尾部丢弃", "<invoke" not in s8 and "cd /ho" not in s8 and "让我检查一下：" in s8)

    resp_b = LLMResponse(
        success=True, content="", reasoning=REAL_LEAK, tool_calls=[], finish_reason="stop"
    )
    agent._recover_leaked_tool_call_markup(resp_b, task_id="t-b")
    check(
        "B: 还原为可执行 tool_calls",
        len(resp_b.tool_calls) == 1 and resp_b.tool_calls[0]["function"]["name"] == "command",
    )
    check(
        "B: 参数正确",
        json.loads(resp_b.tool_calls[0]["function"]["arguments"])["command"] == REAL_CMD,
    )
    check(
        "B: reasoning 已剥离",
        "<invoke" not in (resp_b.reasoning or "") and (resp_b.reasoning or "").strip() == "",
    )
    resp_a = LLMResponse(
        success=True, content=REAL_LEAK, reasoning="", tool_calls=[], finish_reason="stop"
    )
    agent._recover_leaked_tool_call_markup(resp_a, task_id="t-a")
    check("A: 还原执行", len(resp_a.tool_calls) == 1)
    check("A: content 清空", resp_a.content.strip() == "")

    native = {
        "id": NATIVE_ID,
        "type": "function",
        "function": {"name": "command", "arguments": "{}"},
    }
    resp_c = LLMResponse(
        success=True,
        content="看看导航模板。",
        reasoning="思考：" + REAL_LEAK,
        tool_calls=[native],
        finish_reason="tool_calls",
    )
    agent._recover_leaked_tool_call_markup(resp_c, task_id="t-c")
    check("C: 合并后 1 个调用", len(resp_c.tool_calls) == 1)
    check("C: 保留原生 id", resp_c.tool_calls[0].get("id") == NATIVE_ID)
    check(
        "C: 参数恢复",
        json.loads(resp_c.tool_calls[0]["function"]["arguments"])["command"] == REAL_CMD,
    )
    check("C: reasoning 已剥离", "<invoke" not in (resp_c.reasoning or ""))
    resp_d = LLMResponse(success=True, content=REAL_LEAK, reasoning=REAL_LEAK, tool_calls=[])
    agent._recover_leaked_tool_call_markup(resp_d, task_id="t-d")
    check("D: 双通道去重", len(resp_d.tool_calls) == 1)

    resp_e = LLMResponse(
        success=True, content=LONG_PROSE + "\n" + REAL_LEAK, reasoning="", tool_calls=[]
    )
    agent._recover_leaked_tool_call_markup(resp_e, task_id="t-e")
    check("E: 引用不执行", resp_e.tool_calls == [])
    check("E: 引用仍剥离", "<invoke" not in resp_e.content)
    check("E: 正文保留", "这个问题是这样发生的" in resp_e.content)
    resp_f = LLMResponse(success=True, content="正常回复", reasoning="正常思考", tool_calls=[])
    agent._recover_leaked_tool_call_markup(resp_f, task_id="t-f")
    check(
        "F: 无标记不干扰",
        resp_f.content == "正常回复" and resp_f.tool_calls == [] and resp_f.reasoning == "正常思考",
    )

    for label, text in [
        ("旧格式1 仍解析", OLD_FORMAT_1),
        ("旧格式6 仍解析", OLD_FORMAT_6),
        ("新格式经 _parse_text_tool_calls 可达", "查看：\n" + REAL_LEAK),
    ]:
        parsed = agent._parse_text_tool_calls(text)
        check(label, len(parsed) == 1 and parsed[0]["function"]["name"] == "command")
    py_compile.compile(str(AGENT_SOURCE), cfile=str(tmp_path / "main_agent.pyc"), doraise=True)

    assert [label for label, passed in results.items() if not passed] == []


def _code_only(source):
    """The source with comments and docstrings blanked out."""
    lines = source.splitlines(keepends=True)
    for token in tokenize.generate_tokens(io.StringIO(source).readline):
        if token.type == tokenize.COMMENT:
            row, col = token.start
            lines[row - 1] = lines[row - 1][:col] + "\n"
    for node in ast.walk(ast.parse(source)):
        if (
            isinstance(node, ast.Expr)
            and isinstance(node.value, ast.Constant)
            and isinstance(node.value.value, str)
        ):
            for row in range(node.lineno - 1, node.end_lineno):
                lines[row] = "\n"
    return "".join(lines)


@pytest.mark.parametrize("fragment", [fragment for _label, fragment in SOURCE_FRAGMENTS])
def test_source_fragment_is_code(fragment):
    assert fragment in _code_only(AGENT_SOURCE.read_text(encoding="utf-8"))


def test_manifest_names_the_fixed_version():
    assert (
        json.loads((REFERENCE / "package.json").read_text(encoding="utf-8"))["version"] == "1.53.4"
    )


def test_response_is_built_from_keywords_and_stays_writable(app):
    response = app.Response(success=True, content="c", reasoning="r", tool_calls=[])
    assert response.finish_reason == "stop"
    response.tool_calls.append({"id": "x"})
    response.content, response.reasoning, response.finish_reason = "", None, "tool_calls"
    assert (response.content, response.reasoning, response.finish_reason) == (
        "",
        None,
        "tool_calls",
    )
    assert app.Response(success=True, content="", reasoning="", tool_calls=[]).tool_calls == []
    with pytest.raises(TypeError):
        app.Response(True, "c", "r", [])


# --- extraction -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected_calls, expected_cleaned",
    [
        pytest.param(
            '<invoke name="ls"></invoke>', [("ls", {})], "", id="no-wrapper-no-parameters"
        ),
        pytest.param(
            '<invoke name="ls"></invoke>\n\nAfter.\n', [("ls", {})], "After.\n", id="leading-markup"
        ),
        pytest.param(
            'Let me look:\n<dots_function_call>\n<invoke name="read">\n<parameter name="path">\n/etc/hosts\n'
            "</parameter>\n</invoke>\n</dots_function_call>\nThen I report.",
            [("read", {"path": "/etc/hosts"})],
            "Let me look:\nThen I report.",
            id="prose-around-wrapper",
        ),
        pytest.param(
            "<invoke name=ls><parameter name='a'>1</parameter><parameter name=\"b\">2</parameter></invoke>",
            [("ls", {"a": "1", "b": "2"})],
            "",
            id="bare-single-double-quotes",
        ),
        pytest.param(
            '<invoke name="w"><parameter name="t">&amp;lt; &lt; &#60; &#x3C; &quot;&apos; &#128512;</parameter></invoke>',
            [("w", {"t": "&lt; < < < \"' \U0001f600"})],
            "",
            id="entities-decoded-once",
        ),
        pytest.param(
            '<invoke name="a&amp;b"><parameter name="&#112;">v</parameter></invoke>',
            [("a&b", {"p": "v"})],
            "",
            id="entities-in-attributes",
        ),
        pytest.param(
            '<invoke name="w"><parameter name="t">&nbsp; &#xD800; &#0; &#99999999; &AMP; &amp</parameter></invoke>',
            [("w", {"t": "&nbsp; &#xD800; &#0; &#99999999; &AMP; &amp"})],
            "",
            id="non-entities-kept",
        ),
        pytest.param(
            '<invoke name="c"><parameter name="cmd">cat <in >out && echo "</param" \'x\'</parameter></invoke>',
            [("c", {"cmd": "cat <in >out && echo \"</param\" 'x'"})],
            "",
            id="raw-value-up-to-closing-tag",
        ),
        pytest.param(
            '<invoke name="c"><parameter name="v">\n\n  x  \n\n</parameter></invoke>',
            [("c", {"v": "\n  x  \n"})],
            "",
            id="one-line-break-trimmed-each-end",
        ),
        pytest.param(
            '<invoke name="c"><parameter name="a">1</parameter><parameter name="b">2</parameter></invoke>\n'
            '<invoke name="c"><parameter name="b">2</parameter><parameter name="a">1</parameter></invoke>',
            [("c", {"a": "1", "b": "2"})],
            "",
            id="same-call-twice-kept-once",
        ),
        pytest.param(
            'See:\n```\n<invoke name="x"></invoke>\n```\nand ```<invoke name="y"></invoke>```',
            [],
            'See:\n```\n<invoke name="x"></invoke>\n```\nand ```<invoke name="y"></invoke>```',
            id="fenced-markup-untouched",
        ),
        pytest.param(
            '```\ncode\n```\n<invoke name="x"></invoke>',
            [("x", {})],
            "```\ncode\n```",
            id="markup-after-fence",
        ),
        pytest.param(
            '```\n<invoke name="x"></invoke>',
            [],
            '```\n<invoke name="x"></invoke>',
            id="open-fence-quotes-rest",
        ),
        pytest.param(
            'a <```\n<invoke name="x"></invoke>\n```',
            [],
            'a <```\n<invoke name="x"></invoke>\n```',
            id="angle-bracket-before-fence",
        ),
        pytest.param(
            '<invoke name="x"><parameter name="code">```\n<invoke name="y"></invoke>\n```</parameter></invoke>',
            [("x", {"code": '```\n<invoke name="y"></invoke>\n```'})],
            "",
            id="fence-inside-value",
        ),
        pytest.param(
            '<DOTS_FUNCTION_CALL><INVOKE NAME="x"><PARAMETER NAME="p">v</PARAMETER></INVOKE></DOTS_FUNCTION_CALL>',
            [("x", {"p": "v"})],
            "",
            id="tags-in-upper-case",
        ),
        pytest.param(
            '<invoke><parameter name="p">v</parameter></invoke>ok',
            [],
            "ok",
            id="nameless-element-removed",
        ),
        pytest.param(
            'Checking:\n<invoke name="x"><parameter name="p">va',
            [],
            'Checking:\n<invoke name="x"><parameter name="p">va',
            id="cut-element-left-for-caller",
        ),
        pytest.param(
            'a <invoke name="x> b <invoke name="y"></invoke>',
            [("y", {})],
            'a <invoke name="x> b',
            id="broken-opening-tag-is-text",
        ),
        pytest.param(
            '<invoke name="x"><parameter>v</parameter> junk <parameter name="p">w</parameter></invoke>',
            [("x", {"p": "w"})],
            "",
            id="nameless-parameter-and-stray-text-ignored",
        ),
    ],
)
def test_extraction(app, text, expected_calls, expected_cleaned):
    calls, cleaned = app.extract(text)
    assert_well_formed(calls)
    assert summary(calls) == expected_calls
    assert cleaned == expected_cleaned


# --- malformed markup -----------------------------------------------------------------------
# Models leave tags out, quote oddly and get cut off. Each row: the text, the calls it gives,
# the extractor's cleaned text, and what the stripper and recovery leave of it. Rows marked
# "no call" are shapes that cannot be read for certain: the call is dropped, never guessed.

WEATHER = (
    '<invoke name="get_current_weather"><parameter name="city">Dallas\n'
    '<parameter name="state">TX</parameter><parameter name="unit">fahrenheit</parameter></invoke>'
)


@pytest.mark.parametrize(
    "text, expected_calls, expected_cleaned, expected_stripped",
    [
        # A parameter without its closing tag ends where the next tag begins; the blanks
        # that indent that tag and one line break before it are layout.
        pytest.param(
            WEATHER,
            [("get_current_weather", {"city": "Dallas", "state": "TX", "unit": "fahrenheit"})],
            "",
            "",
            id="parameter-unclosed-before-next-parameter",
        ),
        pytest.param(
            '<invoke name="a"><parameter name="p">1\n</invoke>',
            [("a", {"p": "1"})],
            "",
            "",
            id="parameter-unclosed-before-element-end",
        ),
        pytest.param(
            '<invoke name="a">\n  <parameter name="p">1\n  <parameter name="q">\n2\n  </invoke>',
            [("a", {"p": "1", "q": "2"})],
            "",
            "",
            id="parameters-unclosed-indented",
        ),
        pytest.param(
            '<invoke name="a"><parameter name="p">```\nx <parameter name="q">\n</parameter></invoke>',
            [("a", {"p": '```\nx <parameter name="q">'})],
            "",
            "",
            id="fence-left-open-in-value-ends-at-closing-tag",
        ),
        # no call: an element without its closing tag ends where another element or a
        # wrapper tag begins and is removed, but it may have lost arguments; the elements
        # after it stand
        pytest.param(
            '<invoke name="a"><parameter name="p">1</parameter>\n'
            '<invoke name="b"><parameter name="p">2</parameter></invoke>',
            [("b", {"p": "2"})],
            "",
            "",
            id="element-unclosed-before-next-element-no-call",
        ),
        pytest.param(
            '<dots_function_call><invoke name="get_weather"><parameter name="city">Rome'
            "</parameter></dots_function_call> after",
            [],
            "after",
            "after",
            id="element-unclosed-before-wrapper-end-no-call",
        ),
        pytest.param(
            '<invoke name="a"><parameter name="p">1\n<invoke name="b"><parameter name="q">2\n</invoke>',
            [("b", {"q": "2"})],
            "",
            "",
            id="parameter-and-element-unclosed-no-call",
        ),
        pytest.param(
            '<invoke name="a"><parameter name="p">1\n<invoke name="b',
            [],
            '<invoke name="b',
            "",
            id="element-ended-by-next-one-cut-off-no-call",
        ),
        # no call: the text ends inside the element, which may have been meant to go on
        pytest.param(
            'Done:\n<invoke name="a"><parameter name="p">1</parameter>\nand more',
            [],
            'Done:\n<invoke name="a"><parameter name="p">1</parameter>\nand more',
            "Done:",
            id="element-never-ends-no-call",
        ),
        # An opening tag without its ">" ends where the next tag begins; so do closing tags.
        pytest.param(
            '<dots_function_call\n<invoke name="a"\n<parameter name="p">1</parameter></invoke>\n'
            "</dots_function_call>",
            [("a", {"p": "1"})],
            "",
            "",
            id="wrapper-and-element-tags-without-end",
        ),
        pytest.param(
            "<invoke name=a<parameter name='p'>1</parameter\n</invoke\n<invoke name=b></invoke>",
            [("a", {"p": "1"}), ("b", {})],
            "",
            "",
            id="bare-name-and-closing-tags-without-end",
        ),
        pytest.param(
            'Done:\n<invoke name="a"><parameter name="p">1</parameter\t></invoke >\nafter',
            [("a", {"p": "1"})],
            "Done:\nafter",
            "Done:\nafter",
            id="closing-tags-with-blanks",
        ),
        pytest.param(
            '<invoke name="a"><parameter name="p"</parameter><parameter name=\'q\' \n'
            '<parameter name="r">3</parameter></invoke>',
            [("a", {"p": "", "q": "", "r": "3"})],
            "",
            "",
            id="parameter-tags-without-end-hold-nothing",
        ),
        # no call: where the tag stops and the value starts is not known
        pytest.param(
            '<invoke name="a"><parameter name="p"1</parameter></invoke>\nok',
            [],
            "ok",
            "ok",
            id="parameter-tag-without-end-before-text-no-call",
        ),
        # no call: the bare value may have run into the text ("city" + "Dallas"?)
        pytest.param(
            '<invoke name="a"><parameter name=cityDallas</parameter></invoke>\nok',
            [],
            "ok",
            "ok",
            id="bare-value-into-next-tag-no-call",
        ),
        # Double, single or no quotes; a quoted value may hold the other quote and ">".
        pytest.param(
            '<invoke name="it\'s"><parameter name=\'say "hi"\'>1</parameter>'
            '<parameter name="a>b">2</parameter><parameter name=c/d>3</parameter></invoke>',
            [("it's", {'say "hi"': "1", "a>b": "2", "c/d": "3"})],
            "",
            "",
            id="quotes-holding-quotes",
        ),
        # no call: with the quote left open the element's own tag is unreadable, so it is
        # not taken for markup at all and stays as written
        pytest.param(
            '<invoke name="a><parameter name="p">1</parameter></invoke>',
            [],
            '<invoke name="a><parameter name="p">1</parameter></invoke>',
            '<invoke name="a><parameter name="p">1</parameter></invoke>',
            id="element-quote-left-open-kept-as-text",
        ),
        # no call: a parameter tag with a quote left open has no known name or value
        pytest.param(
            "<invoke name='a'><parameter name='p>1</parameter>"
            '<parameter name="q">2</parameter></invoke>\nok',
            [],
            "ok",
            "ok",
            id="parameter-quote-left-open-no-call",
        ),
        # Blanks and line breaks around names, values and tags.
        pytest.param(
            '<dots_function_call >\n  <invoke\n    name = "get_weather" >\n'
            "    <parameter\tname = 'city' >Dallas</parameter >\n  </invoke\n>\n"
            "</dots_function_call >",
            [("get_weather", {"city": "Dallas"})],
            "",
            "",
            id="blanks-inside-tags",
        ),
        pytest.param(
            '<invoke name=" a\n"><parameter name="\tp ">\n  two  words \n</parameter></invoke>',
            [("a", {"p": "  two  words "})],
            "",
            "",
            id="names-trimmed-closed-value-raw",
        ),
        # Empty values, self-closing tags included.
        pytest.param(
            '<invoke name="a"><parameter name="p"></parameter><parameter name="q">\n</parameter>'
            '<parameter name="r"/><parameter name=s /><parameter name="t">'
            '<parameter name="u">x</parameter></invoke><invoke name="b"/>',
            [("a", {"p": "", "q": "", "r": "", "s": "", "t": "", "u": "x"}), ("b", {})],
            "",
            "",
            id="empty-values",
        ),
        # A parameter without a name is passed over; the rest of the call stands.
        pytest.param(
            '<invoke name="a"><parameter name="">1</parameter><parameter name=" ">2</parameter>'
            '<parameter>3\n<parameter name="q">4</parameter></invoke>',
            [("a", {"q": "4"})],
            "",
            "",
            id="parameters-without-name",
        ),
        # The wrapper opened twice, before the elements or between them.
        pytest.param(
            '<dots_function_call>\n<dots_function_call>\n<invoke name="a"></invoke>\n'
            "</dots_function_call>\n</dots_function_call>",
            [("a", {})],
            "",
            "",
            id="wrapper-opened-twice",
        ),
        pytest.param(
            '<dots_function_call><invoke name="a"><parameter name="p">1</parameter>'
            '<dots_function_call><invoke name="b"></invoke></dots_function_call>',
            [("b", {})],
            "",
            "",
            id="wrapper-reopened-inside-element-no-call",
        ),
        # no call: markup cut off by the end of the text; the extractor leaves it, the
        # stripper and recovery drop it and keep the prose before it
        pytest.param(
            'Note:\n<invoke name="a"><parameter name="p">lo',
            [],
            'Note:\n<invoke name="a"><parameter name="p">lo',
            "Note:",
            id="cut-in-value",
        ),
        pytest.param(
            'Note:\n<invoke name="a"><parameter name="p">1</parameter></inv',
            [],
            'Note:\n<invoke name="a"><parameter name="p">1</parameter></inv',
            "Note:",
            id="cut-in-closing-tag",
        ),
        pytest.param(
            'Note:\n<invoke name="a"><parameter name="p',
            [],
            'Note:\n<invoke name="a"><parameter name="p',
            "Note:",
            id="cut-in-parameter-tag",
        ),
        pytest.param("Note:\n<invo", [], "Note:\n<invo", "Note:", id="cut-in-element-name"),
        pytest.param(
            '<invoke name="a"><parameter name="p">1\n<invoke',
            [],
            '<invoke name="a"><parameter name="p">1\n<invoke',
            "",
            id="cut-where-the-value-may-go-on",
        ),
        pytest.param(
            "Note:\n<dots_function_call \n",
            [],
            "Note:\n<dots_function_call \n",
            "Note:",
            id="cut-in-wrapper-tag",
        ),
        pytest.param(
            'Note:\n<dots_function_call><invoke name="a"></invoke>\n</dots_func',
            [("a", {})],
            "Note:\n</dots_func",
            "Note:",
            id="cut-in-wrapper-end-after-complete-element",
        ),
    ],
)
def test_malformed_markup(app, text, expected_calls, expected_cleaned, expected_stripped):
    calls, cleaned = app.extract(text)
    assert_well_formed(calls)
    assert summary(calls) == expected_calls
    assert cleaned == expected_cleaned
    assert app.strip(text) == expected_stripped
    assert summary(app.parse(text)) == expected_calls
    response = app.Response(success=True, content="", reasoning=text, tool_calls=[])
    app.recover(response, task_id="t")
    assert summary(response.tool_calls) == expected_calls
    assert response.reasoning == expected_stripped


def test_extracted_calls_have_distinct_ids_and_record_shape(app):
    text = "".join(
        f'<invoke name="command"><parameter name="command">echo {n}</parameter></invoke>'
        for n in range(5)
    )
    calls, _ = app.extract(text)
    assert summary(calls) == [("command", {"command": f"echo {n}"}) for n in range(5)]
    assert_well_formed(calls)


# --- stripping and parsing ----------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        pytest.param(
            TEXT7 + '\n```tool\n{"name": "a", "arguments": {}}\n```\n完毕',
            "先看文件：\n完毕",
            id="new-and-old-formats",
        ),
        pytest.param(TEXT8, "让我检查一下：", id="cut-inside-value"),
        pytest.param('Done.\n<invoke name="x"', "Done.", id="cut-inside-opening-tag"),
        pytest.param("Done.\n<invoke", "Done.", id="cut-after-tag-name"),
        pytest.param(
            'A\n<invoke name="x"></invoke>\nB\n<invoke name="y"><parameter name="p">v</parameter>',
            "A\nB",
            id="complete-then-cut",
        ),
        pytest.param(
            "  plain text, a < b, x & y\n", "  plain text, a < b, x & y\n", id="no-markup-unchanged"
        ),
        pytest.param(TEXT6, TEXT6, id="fenced-markup-kept"),
        pytest.param(
            'a <invoke name="x> b </invoke>',
            'a <invoke name="x> b </invoke>',
            id="closed-later-not-cut",
        ),
        pytest.param(
            'a <invoke name="x> b </INVOKE >',
            'a <invoke name="x> b </INVOKE >',
            id="closed-later-with-blanks-not-cut",
        ),
        pytest.param(
            'a <invoke name="x> b </invoke\n<b>',
            'a <invoke name="x> b </invoke\n<b>',
            id="closed-later-without-end-not-cut",
        ),
        pytest.param(
            "call tool: x\nparameter: {oops}",
            "call tool: x\nparameter: {oops}",
            id="broken-old-format-kept",
        ),
        pytest.param("", "", id="empty"),
        pytest.param(None, "", id="none"),
    ],
)
def test_stripping(app, text, expected):
    assert app.strip(text) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        pytest.param(OLD_FORMAT_1, [("command", {"command": "ls -la"})], id="old-format-1"),
        pytest.param(OLD_FORMAT_6, [("command", {"command": "pwd"})], id="old-format-6"),
        pytest.param(
            '```tool\n{"name": "x", "arguments": "{\\"a\\": 1}"}\n```',
            [("x", {"a": 1})],
            id="old-format-6-arguments-as-text",
        ),
        pytest.param("查看：\n" + REAL_LEAK, [("command", {"command": REAL_CMD})], id="new-format"),
        pytest.param(
            '<invoke name="command"><parameter name="command">ls</parameter></invoke>\n'
            'call tool: command\nparameter: {"command": "ls"}',
            [("command", {"command": "ls"})],
            id="same-call-in-both-formats-once",
        ),
        pytest.param(
            '<invoke name="a"></invoke>\ncall tool: b\nparameter: {"x": {"y": [1, 2]}}\n'
            "call tool: c\nparameter: {}",
            [("a", {}), ("b", {"x": {"y": [1, 2]}}), ("c", {})],
            id="formats-in-order",
        ),
        pytest.param(
            'call tool: a\nparameter: {bad\ncall tool: b\nparameter: {"x": 1}',
            [("b", {"x": 1})],
            id="after-broken-json",
        ),
        pytest.param(
            "call tool: a\nparameter: {\n  call tool: b\nparameter: {}",
            [("b", {})],
            id="indented-line-inside-broken-json",
        ),
        pytest.param(
            'call tool: a\nparameter: [1]\n```tool\n[1]\n```\n```tool\n{"name": ""}\n```',
            [],
            id="not-objects",
        ),
        pytest.param(TEXT6, [], id="fenced-markup-not-parsed"),
    ],
)
def test_parsing(app, text, expected):
    calls = app.parse(text)
    assert_well_formed(calls, string_values=False)
    assert summary(calls) == expected


# --- recovery -------------------------------------------------------------------------------


def native(name, arguments, call_id=NATIVE_ID):
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": arguments}}


LS = '<invoke name="command"><parameter name="command">ls</parameter></invoke>'
PWD = '<invoke name="command"><parameter name="command">pwd</parameter></invoke>'


@pytest.mark.parametrize(
    "fields, expected_calls, expected_ids, expected_content, expected_reasoning",
    [
        pytest.param(
            {"content": REAL_LEAK, "reasoning": ""},
            [("command", {"command": REAL_CMD})],
            [None],
            "",
            "",
            id="A-markup-is-content",
        ),
        pytest.param(
            {"content": "", "reasoning": REAL_LEAK},
            [("command", {"command": REAL_CMD})],
            [None],
            "",
            "",
            id="B-markup-in-reasoning",
        ),
        pytest.param(
            {
                "content": "看看导航模板。",
                "reasoning": "思考：" + REAL_LEAK,
                "tool_calls": [native("command", "{}")],
            },
            [("command", {"command": REAL_CMD})],
            [NATIVE_ID],
            "看看导航模板。",
            "思考：",
            id="C-lost-arguments-merged",
        ),
        pytest.param(
            {"content": REAL_LEAK, "reasoning": REAL_LEAK},
            [("command", {"command": REAL_CMD})],
            [None],
            "",
            "",
            id="D-both-channels-once",
        ),
        pytest.param(
            {"content": LONG_PROSE + "\n" + REAL_LEAK, "reasoning": ""},
            [],
            [],
            LONG_PROSE,
            "",
            id="E-quoted-after-prose",
        ),
        pytest.param(
            {"content": TEXT2, "reasoning": None},
            [("command", {"command": REAL_CMD})],
            [None],
            "好的，我来查看渲染函数：",
            None,
            id="short-lead-in-runs",
        ),
        pytest.param(
            {
                "content": LS,
                "reasoning": "",
                "tool_calls": [native("command", '{"command": "ls"}')],
            },
            [("command", {"command": "ls"})],
            [NATIVE_ID],
            "",
            "",
            id="native-already-carries-it",
        ),
        pytest.param(
            {"content": "", "reasoning": LS, "tool_calls": [native("search", "{}")]},
            [("search", {}), ("command", {"command": "ls"})],
            [NATIVE_ID, None],
            "",
            "",
            id="other-tool-added-beside-native",
        ),
        pytest.param(
            {
                "content": "",
                "reasoning": LS + PWD,
                "tool_calls": [
                    native("command", "{}", "n1"),
                    native("command", '{"command"', "n2"),
                ],
            },
            [("command", {"command": "ls"}), ("command", {"command": "pwd"})],
            ["n1", "n2"],
            "",
            "",
            id="lost-arguments-filled-in-order",
        ),
        pytest.param(
            {
                "content": 'Running:\n<invoke name="command"><parameter name="command">l',
                "reasoning": "",
            },
            [],
            [],
            "Running:",
            "",
            id="cut-stream-only-stripped",
        ),
        pytest.param(
            {"content": TEXT6, "reasoning": "正常思考"},
            [],
            [],
            TEXT6,
            "正常思考",
            id="fenced-untouched",
        ),
    ],
)
def test_recovery(app, fields, expected_calls, expected_ids, expected_content, expected_reasoning):
    response = app.Response(success=True, **{"tool_calls": [], **fields})
    assert app.recover(response, task_id="t") is None
    assert summary(response.tool_calls) == expected_calls
    ids = [call.get("id") for call in response.tool_calls]
    assert len(set(ids)) == len(ids)
    for call_id, expected_id in zip(ids, expected_ids):
        assert call_id == expected_id or (expected_id is None and call_id.startswith("call_"))
    assert response.content == expected_content
    assert response.reasoning == expected_reasoning


def test_recovery_leaves_a_response_without_markup_alone(app):
    calls = [native("command", '{"command": "ls"}')]
    response = app.Response(
        success=True,
        content="正常回复 <b>",
        reasoning="正常思考",
        tool_calls=calls,
        finish_reason="tool_calls",
    )
    before = copy.deepcopy(vars(response))
    app.recover(response, task_id="t-f")
    assert vars(response) == before
    assert response.tool_calls is calls


def test_recovery_marks_restored_calls_for_execution(app):
    response = app.Response(
        success=True, content=REAL_LEAK, reasoning="", tool_calls=[], finish_reason="stop"
    )
    app.recover(response, task_id="t-a")
    assert response.finish_reason == "tool_calls"


# --- the main loop --------------------------------------------------------------------------


class FakeClient:
    """Plays back prepared turns: (reasoning chunks to stream, response to return)."""

    def __init__(self, turns):
        self.turns = list(turns)
        self.requests = []

    def chat(self, messages, tools=None, on_reasoning=None):
        self.requests.append(copy.deepcopy(messages))
        chunks, response = self.turns.pop(0)
        for chunk in chunks:
            on_reasoning(chunk)
        return response


def test_main_loop_runs_leaked_call_and_cleans_streamed_thinking(app):
    thinking = "先想一下。\n" + REAL_LEAK
    ran = []
    client = FakeClient(
        [
            (
                [thinking[:40], thinking[40:]],
                app.Response(success=True, content="", reasoning=thinking, tool_calls=[]),
            ),
            (["好了"], app.Response(success=True, content="完成", reasoning="好了", tool_calls=[])),
        ]
    )
    agent = app.MainAgent(client, {"command": lambda command: ran.append(command) or "output"})
    assert agent.run("看看渲染函数", task_id="t-1") == "完成"
    assert ran == [REAL_CMD]
    assert agent.thoughts == ["先想一下。", "好了"]
    assistant, tool_result = client.requests[1][1:3]
    assert summary(assistant["tool_calls"]) == [("command", {"command": REAL_CMD})]
    assert tool_result == {
        "role": "tool",
        "tool_call_id": assistant["tool_calls"][0]["id"],
        "content": "output",
    }
    assert "<invoke" not in json.dumps(agent.messages, ensure_ascii=False)


@pytest.mark.parametrize(
    "content, expected_runs, expected_tool_message",
    [
        pytest.param(OLD_FORMAT_1, ["ls -la"], "output", id="old-format-in-reply"),
        pytest.param(LONG_PROSE + "\n" + REAL_LEAK, [], None, id="quoted-markup-not-run"),
        pytest.param(
            '<invoke name="nope"></invoke>', [], "error: unknown tool 'nope'", id="unknown-tool"
        ),
    ],
)
def test_main_loop_text_calls(app, content, expected_runs, expected_tool_message):
    ran = []
    first = app.Response(success=True, content=content, reasoning="", tool_calls=[])
    client = FakeClient(
        [([], first), ([], app.Response(success=True, content="完成", reasoning="", tool_calls=[]))]
    )
    agent = app.MainAgent(client, {"command": lambda command: ran.append(command) or "output"})
    answer = agent.run("任务", task_id="t-2")
    assert ran == expected_runs
    tool_messages = [m["content"] for m in agent.messages if m["role"] == "tool"]
    if expected_tool_message is None:
        assert answer == LONG_PROSE and tool_messages == []
    else:
        assert answer == "完成" and tool_messages == [expected_tool_message]


def test_main_loop_gives_up(app):
    failing = FakeClient(
        [([], app.Response(success=False, content="quota", reasoning="", tool_calls=[]))]
    )
    with pytest.raises(RuntimeError, match="quota"):
        app.MainAgent(failing).run("任务")
    looping = FakeClient(
        [([], app.Response(success=True, content=LS, reasoning="", tool_calls=[]))] * 3
    )
    with pytest.raises(RuntimeError, match="3 turns"):
        app.MainAgent(looping, {"command": lambda command: "x"}, max_turns=3).run("任务")


# --- properties -----------------------------------------------------------------------------

NAMES = st.text(string.ascii_letters + string.digits + "_-.", min_size=1, max_size=10)
PROSE = st.text(st.characters(blacklist_characters="<`", blacklist_categories=("Cs",)), max_size=40)
TOKENS = st.sampled_from(
    [
        "<dots_function_call>",
        "</dots_function_call>",
        "<invoke",
        '<invoke name="a">',
        "<invoke name=b>",
        " name=",
        "'",
        '"',
        ">",
        "<parameter",
        "<parameter name=p>",
        "</parameter>",
        "</invoke>",
        "```",
        "```tool\n",
        "&amp;",
        "&#",
        "&#x1F600;",
        "\n",
        " ",
        "call tool: a\nparameter: ",
        "{",
        "}",
        "[",
        '"x"',
        ":",
        "<",
        "x",
    ]
)
SOUP = st.lists(TOKENS | st.text(max_size=4), max_size=40).map("".join)


def encode(value, numeric, padded):
    table = {
        "&": "&#38;" if numeric else "&amp;",
        "<": "&#60;" if numeric else "&lt;",
        ">": "&#x3E;" if numeric else "&gt;",
        "\r": "&#13;",
        "`": "&#96;",
    }
    body = "".join(table.get(ch, ch) for ch in value)
    if padded:
        return "\n" + body + "\n"
    if body.startswith("\n"):
        body = "&#10;" + body[1:]
    if body.endswith("\n"):
        body = body[:-1] + "&#10;"
    return body


@st.composite
def markups(draw):
    """Distinct calls and the markup that writes them, in any of the accepted spellings."""
    calls = draw(
        st.lists(
            st.tuples(NAMES, st.dictionaries(NAMES, st.text(max_size=30), max_size=3)),
            min_size=1,
            max_size=3,
            unique_by=lambda call: (call[0], frozenset(call[1].items())),
        )
    )
    quote = draw(st.sampled_from(['"{}"', "'{}'", "{}"]))
    numeric, padded, wrapped = draw(st.booleans()), draw(st.booleans()), draw(st.booleans())
    sep = draw(st.sampled_from(["", "\n", " \n"]))
    elements = []
    for name, params in calls:
        children = "".join(
            f"{sep}<parameter name={quote.format(key)}>{encode(value, numeric, padded)}</parameter>"
            for key, value in params.items()
        )
        elements.append(f"<invoke name={quote.format(name)}>{children}{sep}</invoke>")
    text = sep.join(elements)
    if wrapped:
        text = f"<dots_function_call>{sep}{text}{sep}</dots_function_call>"
    return calls, text


@settings(max_examples=100, deadline=None)
@given(st.one_of(st.text(), SOUP))
def test_text_operations_never_fail(app, text):
    calls, cleaned = app.extract(text)
    assert_well_formed(calls)
    assert isinstance(cleaned, str) and len(cleaned) <= len(text)
    assert_well_formed(app.parse(text), string_values=False)
    stripped = app.strip(text)
    assert isinstance(stripped, str) and len(stripped) <= len(text)
    response = app.Response(success=True, content=text, reasoning=text, tool_calls=[])
    app.recover(response, task_id="p")
    assert_well_formed(response.tool_calls)
    assert isinstance(response.content, str) and isinstance(response.reasoning, str)


PLAIN_SOUP = st.lists(
    TOKENS.filter(lambda t: "invoke" not in t and "dots" not in t) | st.text(max_size=4),
    max_size=40,
).map("".join)


@settings(max_examples=60, deadline=None)
@given(
    st.one_of(st.text(), PLAIN_SOUP).filter(
        lambda t: "<invoke" not in t.lower() and "dots_function" not in t.lower()
    )
)
def test_recovery_ignores_text_without_markup(app, text):
    response = app.Response(success=True, content=text, reasoning=text, tool_calls=[])
    app.recover(response, task_id="p")
    assert (response.content, response.reasoning, response.tool_calls) == (text, text, [])


@settings(max_examples=60, deadline=None)
@given(markups(), PROSE)
def test_markup_comes_back_exactly(app, markup, prose):
    calls, text = markup
    extracted, cleaned = app.extract(prose + "\n" + text)
    assert summary(extracted) == [(name, params) for name, params in calls]
    assert cleaned == prose.rstrip()
    assert summary(app.parse(text)) == summary(extracted)


@settings(max_examples=60, deadline=None)
@given(markups(), PROSE, PROSE, st.sampled_from(["", "xml", "text"]))
def test_fenced_markup_is_never_extracted(app, markup, before, after, language):
    text = f"{before}```{language}\n{markup[1]}\n```{after}"
    assert app.extract(text) == ([], text)
    assert app.strip(text) == text
    response = app.Response(success=True, content=text, reasoning=text, tool_calls=[])
    app.recover(response, task_id="p")
    assert (response.content, response.reasoning, response.tool_calls) == (text, text, [])


@settings(max_examples=25, deadline=None)
@given(markups(), PROSE, st.sampled_from(["", "\n", "\n\n"]))
def test_stream_cut_anywhere_keeps_prose_and_drops_markup(app, markup, prose, sep):
    text = markup[1]
    for cut in range(len(text) + 1):
        stripped = app.strip(prose + sep + text[:cut])
        assert "<invoke" not in stripped
        assert stripped.startswith(prose.rstrip())


# --- large and adversarial input ----------------------------------------------------------
# Each runs once on a few MiB; the scanners only move forward, so these stay quick.


def _extract_calls(app, text):
    return summary(app.extract(text)[0])


@pytest.mark.parametrize(
    "make, operation, expected",
    [
        pytest.param(
            lambda: "<invoke name=a>" * (MIB // 15), "strip", "", id="opening-tag-without-end"
        ),
        pytest.param(lambda: "<invoke " * (MIB // 8), "strip", "", id="broken-opening-tags"),
        pytest.param(lambda: '<invoke name="' + "a" * (2 * MIB), "strip", "", id="unclosed-quote"),
        pytest.param(
            lambda: ('<invoke name="' + "a" * 20) * (MIB // 34), "strip", "", id="unclosed-quotes"
        ),
        pytest.param(
            lambda: "<invoke name=a>" + "<parameter name=p>" * (2 * MIB // 18),
            "strip",
            "",
            id="parameters-without-end",
        ),
        pytest.param(
            lambda: '<invoke name="a">' * 100_000, "calls", [], id="elements-never-closed"
        ),
        pytest.param(
            lambda: "<invoke name=a>" * (MIB // 24) + "</invoke>" * (MIB // 24),
            "calls",
            [("a", {})],
            id="deep-nesting",
        ),
        pytest.param(lambda: "`" * MIB, "calls", [], id="backticks"),
        pytest.param(
            lambda: REAL_LEAK * (2 * MIB // len(REAL_LEAK)),
            "calls",
            [("command", {"command": REAL_CMD})],
            id="same-leak-repeated",
        ),
        pytest.param(
            lambda: "x" * (3 * MIB) + "\n" + LS,
            "calls",
            [("command", {"command": "ls"})],
            id="long-prose-then-markup",
        ),
        pytest.param(
            lambda: '<invoke name="a"><parameter name="p">' + "&#" * MIB + "</parameter></invoke>",
            "calls",
            [("a", {"p": "&#" * MIB})],
            id="entity-starts",
        ),
        pytest.param(
            lambda: "call tool: a\nparameter: " + "[" * (2 * MIB), "parse", [], id="deep-json-array"
        ),
        pytest.param(
            lambda: "call tool: a\nparameter: {" * (MIB // 25),
            "parse",
            [],
            id="broken-json-repeated",
        ),
        pytest.param(lambda: "```tool\n" * (MIB // 8), "parse", [], id="tool-fences"),
    ],
)
def test_large_adversarial_input(app, make, operation, expected):
    text = make()
    if operation == "strip":
        assert app.strip(text) == expected
    elif operation == "parse":
        assert app.parse(text) == expected
    else:
        assert _extract_calls(app, text) == expected
