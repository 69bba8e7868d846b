"""The regression module run against broken agent applications.

Every case is the reference application with one small change: a file removed, replaced
or rewritten, or a method of `MainAgent` rebound by code appended to the agent source.
Each case states the whole output that the run must print, which checks fail and with
what detail, and how the run ends: with its exit status, or with the exception of the
statement that failed, the source line of the module's traceback entry and where below
it the exception came from.
"""

import json
import os
import re
import textwrap
from typing import NamedTuple

import pytest
from support import (
    INIT_ENTRY,
    QUALNAME,
    REAL_CMD,
    REAL_LEAK,
    REFERENCE,
    RULE,
    SCRIPT_FILE,
    SNIPPET_HELPERS,
    VARIANTS_314,
    last_json,
)

AGENT = "agents/main_agent.py"
AGENT_SOURCE = (REFERENCE / AGENT).read_text(encoding="utf-8")
MANIFEST = json.loads((REFERENCE / "package.json").read_text(encoding="utf-8"))

# The samples whose text shows up in failure details.
TEXT2 = "好的，我来查看渲染函数：\n\n" + REAL_LEAK
TEXT8 = '让我检查一下：\n<dots_function_call>\n<invoke name="command">\n<parameter name="command">\ncd /ho'

# ---------------------------------------------------------------------------------------
# The output of a run
#
# Every line that a complete run prints before its summary, with the label of the check
# that prints it (None for banners and the compile line) and the source lines of the
# statement that prints it, first and last.

VERSION = "P1.x package.json 版本 >= 1.53.4"
COMPILE_LINE = "  ok  py_compile main_agent.py"


def _banner(first, title):
    return [
        (None, first, first, RULE),
        (None, first + 1, first + 1, title),
        (None, first + 2, first + 2, RULE),
    ]


def _checks(*rows):
    out = []
    for label, *lines in rows:
        out.append((label, lines[0], lines[-1], "  ok  " + label))
    return out


RUN = [
    *_banner(70, "Part1 源码断言"),
    *_checks(
        ("提取器方法存在", 73),
        ("回收方法存在", 74),
        ("解析器接入提取器", 75),
        ("剥离器接入提取器", 76),
        ("主循环调用点接入", 77),
        ("思考流缓存清洗", 78),
        ("围栏忽略逻辑", 79),
        ("截断流兜底", 80),
        (VERSION, 87),
    ),
    *_banner(89, "Part2 行为级"),
    *_checks(
        ("真实样本解析出 1 个调用", 105),
        ("工具名 command", 106),
        ("参数完整还原", 107),
        ("清理后无标记残留", 108),
        ("前言+标记解析", 113),
        ("前言保留", 114),
        ("多参数字典", 123),
        ("单引号+无引号属性", 129),
        ("双 invoke 解析", 137, 138),
        ("双 invoke 清理干净", 139),
        ("id 不冲突", 140),
        ("围栏内不解析", 145),
        ("围栏内不剥离", 146),
        ("混合剥离", 151),
        ("正文保留", 152),
        ("截断流尾部丢弃", 157),
        ("B: 还原为可执行 tool_calls", 162),
        ("B: 参数正确", 163),
        ("B: reasoning 已剥离", 164),
        ("A: 还原执行", 169),
        ("A: content 清空", 170),
        ("C: 合并后 1 个调用", 178),
        ("C: 保留原生 id", 179),
        ("C: 参数恢复", 180),
        ("C: reasoning 已剥离", 181),
        ("D: 双通道去重", 186),
        ("E: 引用不执行", 192),
        ("E: 引用仍剥离", 193),
        ("E: 正文保留", 194),
        ("F: 无标记不干扰", 199),
    ),
    *_banner(201, "Part3 回归（旧 7 种文本格式 + 编译）"),
    *_checks(
        ("旧格式1 仍解析", 207),
        ("旧格式6 仍解析", 211),
        ("新格式经 _parse_text_tool_calls 可达", 215),
    ),
    (None, 218, 218, COMPILE_LINE),
]
RESULTS = 43  # the 42 checks and the compile step


def expected_output(fails, error_line=None):
    """The lines of a run in which the checks of `fails` (label -> detail) fail and, when
    `error_line` is given, the statement of that source line raises."""
    lines, printed = [], set()
    for label, _first, last, text in RUN:
        if error_line is not None and last >= error_line:
            break
        if label in fails:
            text = f"  FAIL {label} {fails[label]}"
        printed.add(label)
        lines.append(text)
    assert set(fails) <= printed, f"checks that cannot fail here: {set(fails) - printed}"
    if error_line is None:
        failed = len(fails)
        lines += [
            RULE,
            f"RESULT: PASS={RESULTS - failed} FAIL={failed}",
            "INVOKE_REGRESS: " + ("FAIL" if failed else "PASS"),
        ]
    return lines


# ---------------------------------------------------------------------------------------
# How a run ends with an exception


class Same(NamedTuple):
    """The message of the exception that `code` raises in the same interpreter, and the
    attributes that the traceback printing reads (support.SNIPPET_HELPERS)."""

    code: str


class Match(NamedTuple):
    """A message that matches `pattern` in full; "{root}" stands for the project root."""

    pattern: str


class Raises(NamedTuple):
    type: str
    message: object  # text ("{root}" stands for the project root), Same, Match or a tuple of them
    line: int  # source line of the module's traceback entry
    raised_in: str = None  # file of the first entry below the module's, None: no entry


def _same_codes(message):
    if isinstance(message, tuple) and not isinstance(message, (Same, Match)):
        return [code for part in message for code in _same_codes(part)]
    return [message.code] if isinstance(message, Same) else []


def _message_matches(expected, message, attributes, same, root):
    if isinstance(expected, Same):
        return [message, attributes] == same[expected.code][1:]
    if isinstance(expected, Match):
        return re.fullmatch(expected.pattern.replace("{root}", re.escape(root)), message)
    if isinstance(expected, tuple):
        return any(_message_matches(part, message, attributes, same, root) for part in expected)
    return message == expected.replace("{root}", root)


RUN_CATCHING = (
    SNIPPET_HELPERS
    + """
try:
    import {qualname}
except BaseException as e:
    ended = failure(e)
else:
    ended = None
same = {{}}
for code in {same!r}:
    try:
        exec(code, {{}})
    except BaseException as e:
        kind, text, _, attributes = failure(e)
        same[code] = [kind, text, attributes]
    else:
        same[code] = None
report({{"ended": ended, "same": same}})
"""
)


class Case(NamedTuple):
    id: str
    files: dict = None  # path -> text, bytes or None (removed)
    fails: dict = {}  # label -> detail of each failing check
    error: Raises = None
    setup: object = None  # a function of the project folder, run after `files`
    debug: bool = False  # run under the debug interpreter too


def table(*cases):
    params = []
    for case in cases:
        params.append(pytest.param("release", case, id=case.id))
        if case.debug:
            params.append(pytest.param("debug", case, id=case.id + "-debug"))
    return params


def check_run(case, tmp_path, make_project, run_module):
    project = make_project(tmp_path, case.files)
    if case.setup:
        case.setup(project)
    root = os.path.realpath(project)
    error = case.error
    if error is None:
        run = run_module(project)
        assert run.stdout == expected_output(case.fails), run.stderr
        assert run.returncode == (1 if case.fails else 0)
        assert run.stderr == ""
        return
    codes = _same_codes(error.message)
    run = run_module(project, RUN_CATCHING.format(qualname=QUALNAME, same=codes))
    found = last_json(run)
    assert run.stdout[:-1] == expected_output(case.fails, error.line), run.stderr
    ended = found["ended"]
    assert ended is not None, "the run did not end with an exception"
    kind, message, entries, attributes = ended
    for code, same in found["same"].items():
        assert same is not None and same[0] == error.type, f"{code!r} gave {same}"
    assert kind == error.type, message
    assert _message_matches(error.message, message, attributes, found["same"], root), [
        message,
        attributes,
    ]
    ours = [entry for entry in entries if entry[0] == SCRIPT_FILE]
    assert ours == [[SCRIPT_FILE, error.line, INIT_ENTRY]]
    below = entries[entries.index(ours[0]) + 1 :]
    if error.raised_in is None:
        assert below == []
    else:
        assert below and below[0][0].endswith(error.raised_in), below


# ---------------------------------------------------------------------------------------
# Changed applications


def agent_with(code):
    """The reference agent source with `code` appended after a few helpers for it."""
    return {AGENT: AGENT_SOURCE + PRELUDE + textwrap.dedent(code)}


PRELUDE = """

# --- changed for a test of the regression module ---------------------------------------
import copy as _copy


def _with_function(call, **entries):
    return dict(call, function=dict(call["function"], **entries))


def _with_arguments(call, arguments):
    return _with_function(call, arguments=json.dumps(arguments, ensure_ascii=False))


def _without(mapping, key):
    return {k: v for k, v in mapping.items() if k != key}


def _without_in_function(call, key):
    return dict(call, function=_without(call["function"], key))


def _args(call):
    return json.loads(call["function"]["arguments"])


class _RaisesOnCompare:
    __hash__ = None

    def __eq__(self, other):
        raise AssertionError("compared")


def _refused(what):
    raise LookupError(what)

"""


def extractor_gives(when, result):
    """The extractor gives `result` for the texts for which `when` holds; both are
    expressions in `text` and in `calls` and `cleaned`, what the real extractor gives."""
    return agent_with(f"""
        _real_extract = MainAgent._extract_invoke_markup_calls


        def _extract(text):
            calls, cleaned = _real_extract(text)
            if {when}:
                return {result}
            return calls, cleaned


        MainAgent._extract_invoke_markup_calls = staticmethod(_extract)
        """)


def stripper_gives(when, result):
    """The stripper gives `result` (an expression in `text` and `stripped`) when `when`."""
    return agent_with(f"""
        _real_strip = MainAgent._strip_text_tool_calls


        def _strip(self, text):
            stripped = _real_strip(self, text)
            if {when}:
                return {result}
            return stripped


        MainAgent._strip_text_tool_calls = _strip
        """)


def parser_gives(when, result):
    """The parser gives `result` (an expression in `text` and `calls`) when `when`."""
    return agent_with(f"""
        _real_parse = MainAgent._parse_text_tool_calls


        def _parse(self, text):
            calls = _real_parse(self, text)
            if {when}:
                return {result}
            return calls


        MainAgent._parse_text_tool_calls = _parse
        """)


REAL_RECOVERY = "_real_recover(self, response, task_id=task_id)"


def recovery(tasks, then="", instead=REAL_RECOVERY):
    """Recovery of the responses of `tasks` (task ids; None: all) runs `instead` of the
    real recovery and `then` after it; `_before` is a copy of the response as it came."""
    body = textwrap.dedent(instead).strip() + "\n" + textwrap.dedent(then).strip()
    chosen = "True" if tasks is None else f"task_id in {tasks!r}"
    return agent_with(
        "_real_recover = MainAgent._recover_leaked_tool_call_markup\n\n\n"
        "def _recover(self, response, task_id=None):\n"
        "    _before = _copy.copy(response)\n"
        f"    if {chosen}:\n" + textwrap.indent(body, " " * 8) + "\n"
        "    else:\n"
        "        _real_recover(self, response, task_id=task_id)\n\n\n"
        "MainAgent._recover_leaked_tool_call_markup = _recover\n"
    )


def agent_edited(*replacements, append=""):
    source = AGENT_SOURCE
    for old, new in replacements:
        assert old in source
        source = source.replace(old, new)
    return {AGENT: source + append}


def with_manifest(**changes):
    manifest = {key: value for key, value in MANIFEST.items() if key not in changes}
    manifest.update({key: value for key, value in changes.items() if value is not DROP})
    return {"package.json": json.dumps(manifest, ensure_ascii=False, indent=2) + "\n"}


DROP = object()

# Texts for which the wrappers above change the result, each met by one call only.
LEAK = 'text.startswith("<dots_function_call>") and "web-search" not in text'  # line 104
PREFACE = 'text.startswith("好的")'  # text2, line 112
ENTITIES = '"write_file" in text'  # text3, line 121
QUOTING = '"timeout" in text'  # text4, line 127
DOUBLE = '"web-search" in text'  # text5, line 136
FENCED = '"```xml" in text'  # text6, line 144
MIXED = 'text.startswith("先看文件")'  # text7, line 150
CUT = 'text.startswith("让我检查")'  # text8, line 156
OLD1 = 'text.startswith("call tool")'  # line 206
OLD6 = 'text.startswith("```tool")'  # line 210
NEW = 'text.startswith("查看")'  # line 214

NO_LEN = "object of type 'NoneType' has no len()"
NOT_IN_NONE = Same('"<invoke" in None')
NOT_JSON = "Expecting value: line 1 column 1 (char 0)"
JSON_OF_DICT = "the JSON object must be str, bytes or bytearray, not dict"
NO_ITEM = "list index out of range"
TOO_MANY = "too many values to unpack (expected 2)"
ONE_ONLY = "need more than 1 value to unpack"
NONE_AT_ALL = "need more than 0 values to unpack"
NOT_ITERABLE = (Same("iter(42)"), Same("a, b = 42"))
COMPILE_AGAIN = Same(
    "import os, py_compile\n"
    'py_compile.compile(os.path.join(os.getcwd(), "agents", "main_agent.py"),'
    " doraise=True)"
)

# Records that a broken application makes up.
FIXED = {
    "id": "call_fixed_1",
    "type": "function",
    "function": {"name": "command", "arguments": "{}"},
}
QUOTED = {
    "id": "call_quoted_1",
    "type": "function",
    "function": {
        "name": "command",
        "arguments": json.dumps({"command": REAL_CMD}, ensure_ascii=False),
    },
}


def _symlink(name, target):
    def setup(project):
        path = project / name
        path.unlink()
        path.symlink_to(target)

    return setup


def _directory(name):
    def setup(project):
        path = project / name
        if path.exists():
            path.unlink()
        path.mkdir(parents=True)

    return setup


# ---------------------------------------------------------------------------------------
# The two files read as text


def _invalid_utf8(text):
    data = text.encode("utf-8")
    return data[:2] + b"\xff" + data[2:]


READ_FAILURES = [
    Case(
        "agent-source-is-a-directory",
        setup=_directory(AGENT),
        debug=True,
        error=Raises(
            "IsADirectoryError",
            "[Errno 21] Is a directory: '{root}/agents/main_agent.py'",
            53,
            "/pathlib/__init__.py",
        ),
    ),
    Case(
        "agent-source-is-a-symlink-loop",
        setup=_symlink(AGENT, "main_agent.py"),
        error=Raises(
            "OSError",
            "[Errno 40] Too many levels of symbolic links: '{root}/agents/main_agent.py'",
            53,
            "/pathlib/__init__.py",
        ),
    ),
    Case(
        "agent-source-not-utf8",
        {AGENT: _invalid_utf8(AGENT_SOURCE)},
        debug=True,
        error=Raises(
            "UnicodeDecodeError",
            "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte",
            53,
            "/pathlib/__init__.py",
        ),
    ),
    Case(
        "manifest-missing",
        {"package.json": None},
        debug=True,
        error=Raises(
            "FileNotFoundError",
            "[Errno 2] No such file or directory: '{root}/package.json'",
            54,
            "/pathlib/__init__.py",
        ),
    ),
    Case(
        "manifest-is-a-dangling-symlink",
        setup=_symlink("package.json", "gone.json"),
        error=Raises(
            "FileNotFoundError",
            "[Errno 2] No such file or directory: '{root}/package.json'",
            54,
            "/pathlib/__init__.py",
        ),
    ),
    Case(
        "manifest-is-a-directory",
        setup=_directory("package.json"),
        error=Raises(
            "IsADirectoryError",
            "[Errno 21] Is a directory: '{root}/package.json'",
            54,
            "/pathlib/__init__.py",
        ),
    ),
    Case(
        "manifest-not-utf8",
        {"package.json": _invalid_utf8('{"version": "1.53.4"}')},
        error=Raises(
            "UnicodeDecodeError",
            "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte",
            54,
            "/pathlib/__init__.py",
        ),
    ),
    Case(
        "manifest-empty",
        {"package.json": ""},
        debug=True,
        error=Raises("JSONDecodeError", NOT_JSON, 54, "/json/__init__.py"),
    ),
    Case(
        "manifest-trailing-comma",
        {"package.json": '{"version": "1.53.4",}'},
        error=Raises(
            "JSONDecodeError",
            Same('import json; json.loads(\'{"version": "1.53.4",}\')'),
            54,
            "/json/__init__.py",
        ),
    ),
    # Read as UTF-8, not UTF-8 with a signature: the mark stays in the text.
    Case(
        "manifest-with-byte-order-mark",
        {"package.json": '\ufeff{"version": "1.53.4"}'},
        error=Raises(
            "JSONDecodeError", Same("import json; json.loads('\\ufeff{}')"), 54, "/json/__init__.py"
        ),
    ),
]


@pytest.mark.parametrize("variant, case", table(*READ_FAILURES))
def test_unreadable_files(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


# ---------------------------------------------------------------------------------------
# The manifest and its version


MANIFEST_CASES = [
    Case(
        "manifest-is-an-array",
        {"package.json": '["1.53.4"]'},
        debug=True,
        error=Raises("AttributeError", Same("[].get"), 87),
    ),
    Case(
        "manifest-is-a-string",
        {"package.json": '"1.53.4"'},
        error=Raises("AttributeError", Same("''.get"), 87),
    ),
    Case(
        "manifest-is-a-number",
        {"package.json": "1.53"},
        error=Raises("AttributeError", Same("(1.53).get"), 87),
    ),
]

# (version in the manifest, detail of the failing version check or None when it passes)
VERSIONS = [
    ("1.53.4", None),
    ("1.53.3", "got 1.53.3"),
    ("1.54", None),
    ("1.53", "got 1.53"),
    ("1.53.4.1", None),
    ("2.0.0", None),
    ("1.53.10", None),
    ("1.100.0", None),
    ("1.53.4-beta", "got 1.53.4-beta"),
    ("v1.53.4", "got v1.53.4"),
    ("1.53.", "got 1.53."),
    ("1. 53. 4", None),
    ("", "got "),
    (None, "got None"),
    (DROP, "got None"),
    (2, None),
    (1.53, "got 1.53"),
    ([1, 53, 4], "got [1, 53, 4]"),
]


def _version_id(version):
    if version is DROP:
        return "missing"
    if isinstance(version, str):
        return version or "empty"
    return "json-" + json.dumps(version).replace(" ", "")


MANIFEST_CASES += [
    Case(
        f"version-{_version_id(version)}",
        with_manifest(version=version),
        fails={} if detail is None else {VERSION: detail},
        debug=version in ("1.53.3", DROP),
    )
    for version, detail in VERSIONS
]


@pytest.mark.parametrize("variant, case", table(*MANIFEST_CASES))
def test_manifest(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


# ---------------------------------------------------------------------------------------
# The fragments of the fix in the agent source
#
# The method names stand inside the statement fragments, so a source without a name
# lacks those statements too. Such sources keep the methods under a name put together
# at run time, so only the source checks can tell.

EXTRACTOR_RENAMED = ("_extract_invoke_markup_calls", "_extract_markup")
EXTRACTOR_ALIAS = (
    '\nsetattr(MainAgent, "_extract_invoke" + "_markup_calls",'
    ' MainAgent.__dict__["_extract_markup"])\n'
)
RECOVERY_RENAMED = ("_recover_leaked_tool_call_markup", "_recover_markup")
RECOVERY_ALIAS = (
    '\nsetattr(MainAgent, "_recover_leaked" + "_tool_call_markup", MainAgent._recover_markup)\n'
)

FRAGMENT_CASES = [
    Case(
        "extractor-name-absent",
        agent_edited(EXTRACTOR_RENAMED, append=EXTRACTOR_ALIAS),
        fails={"提取器方法存在": "", "解析器接入提取器": "", "剥离器接入提取器": ""},
        debug=True,
    ),
    Case(
        "extractor-name-only-in-a-comment",
        agent_edited(
            EXTRACTOR_RENAMED, append=EXTRACTOR_ALIAS + "# was _extract_invoke_markup_calls\n"
        ),
        fails={"解析器接入提取器": "", "剥离器接入提取器": ""},
    ),
    Case(
        "recovery-name-absent",
        agent_edited(RECOVERY_RENAMED, append=RECOVERY_ALIAS),
        fails={"回收方法存在": "", "主循环调用点接入": ""},
    ),
    Case(
        "recovery-name-only-in-a-comment",
        agent_edited(
            RECOVERY_RENAMED, append=RECOVERY_ALIAS + "# was _recover_leaked_tool_call_markup\n"
        ),
        fails={"主循环调用点接入": ""},
    ),
    Case(
        "parser-hook-without-blanks",
        agent_edited(("_invoke_calls, content = self.", "_invoke_calls, content=self.")),
        fails={"解析器接入提取器": ""},
    ),
    Case(
        "stripper-hook-without-blank-after-comma",
        agent_edited(("_, content = self._extract", "_,content = self._extract")),
        fails={"剥离器接入提取器": ""},
    ),
    Case(
        "call-site-keyword-with-blanks",
        agent_edited(("(response, task_id=task_id)", "(response, task_id = task_id)")),
        fails={"主循环调用点接入": ""},
    ),
    Case(
        "thinking-cache-without-blanks",
        agent_edited(("_cleaned_parts = self.", "_cleaned_parts=self.")),
        fails={"思考流缓存清洗": ""},
    ),
    Case(
        "fence-pattern-renamed",
        agent_edited(("_FENCE_SPAN_RE", "_FENCE_RE")),
        fails={"围栏忽略逻辑": ""},
    ),
    Case(
        "fence-pattern-only-in-a-comment",
        agent_edited(("_FENCE_SPAN_RE", "_FENCE_RE"), append="# was _FENCE_SPAN_RE\n"),
    ),
    Case(
        "cut-stream-test-single-quoted",
        agent_edited(('"</invoke>" not in content[', "'</invoke>' not in content[")),
        fails={"截断流兜底": ""},
    ),
]


@pytest.mark.parametrize("variant, case", table(*FRAGMENT_CASES))
def test_source_fragments(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


# ---------------------------------------------------------------------------------------
# The shape of the extractor's result
#
# (source line of the unpacking, texts it gets)
UNPACKED_AT = {104: LEAK, 112: PREFACE, 121: ENTITIES, 127: QUOTING, 136: DOUBLE, 144: FENCED}
# (id, result, exception type, message). A surplus item is a new object, so that a
# reference too few or too many on it shows (on None or '', immortal, neither does); the
# generators make it as they yield it, so that the module holds its only reference.
BAD_SHAPES = {
    "three-tuple": ("(calls, cleaned, [text])", "ValueError", TOO_MANY),
    "three-list": ("[calls, cleaned, text + '.']", "ValueError", TOO_MANY),
    "one-item-list": ("[calls]", "ValueError", ONE_ONLY),
    "empty-tuple": ("()", "ValueError", NONE_AT_ALL),
    "generator-of-three": (
        "(item if item is not None else [text] for item in (calls, cleaned, None))",
        "ValueError",
        TOO_MANY,
    ),
    "generator-of-three-texts": (
        "(item if item is not None else text + '.' for item in (calls, cleaned, None))",
        "ValueError",
        TOO_MANY,
    ),
    "generator-of-one": ("(item for item in [calls])", "ValueError", ONE_ONLY),
    "empty-generator": ("(item for item in ())", "ValueError", NONE_AT_ALL),
    "not-iterable": ("42", "TypeError", NOT_ITERABLE),
    "none": ("None", "TypeError", (Same("iter(None)"), Same("a, b = None"))),
}


DEBUG_SHAPES = {
    "three-tuple",
    "one-item-list",
    "not-iterable",
    "generator-of-three",
    "generator-of-three-texts",
}


def _bad_shape(shape, line, debug=False):
    result, kind, message = BAD_SHAPES[shape]
    return Case(
        f"{shape}-at-{line}",
        extractor_gives(UNPACKED_AT[line], result),
        error=Raises(kind, message, line),
        debug=debug,
    )


SHAPE_CASES = [
    *(_bad_shape(shape, 104, debug=shape in DEBUG_SHAPES) for shape in BAD_SHAPES),
    _bad_shape("one-item-list", 112),
    _bad_shape("three-tuple", 121),
    _bad_shape("empty-tuple", 127),
    _bad_shape("generator-of-one", 136),
    _bad_shape("three-tuple", 144),
    Case("list-pairs-everywhere", extractor_gives("True", "[calls, cleaned]")),
    Case(
        "generator-pairs-everywhere",
        extractor_gives("True", "(item for item in (calls, cleaned))"),
        debug=True,
    ),
]


@pytest.mark.parametrize("variant, case", table(*SHAPE_CASES))
def test_extractor_result_shape(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


# ---------------------------------------------------------------------------------------
# Extraction: the recorded leak, the preface, entities and attribute quoting

NOTHING_FOUND = {
    "真实样本解析出 1 个调用": "got 0",
    "工具名 command": "",
    "参数完整还原": "",
    "清理后无标记残留": repr(REAL_LEAK[:80]),
    "前言+标记解析": "",
    "前言保留": repr(TEXT2[:60]),
    "多参数字典": "{}",
    "单引号+无引号属性": "{}",
    "双 invoke 解析": "[]",
    "双 invoke 清理干净": "",
}
UNDECODED = {"path": "/tmp/a.txt", "content": "a &amp; b &lt;c&gt; &#39;q&#39;"}

EXTRACTION_CASES = [
    Case(
        "finds-nothing",
        agent_with(
            "MainAgent._extract_invoke_markup_calls = staticmethod(lambda text: ([], text))\n"
        ),
        fails=NOTHING_FOUND,
        error=Raises("IndexError", NO_ITEM, 140),
        debug=True,
    ),
    Case(
        "leak-found-twice",
        extractor_gives(LEAK, "(calls + calls, cleaned)"),
        fails={"真实样本解析出 1 个调用": "got 2"},
    ),
    Case(
        "leak-arguments-without-command",
        extractor_gives(LEAK, '([_with_arguments(calls[0], {"cmd": "ls"})], cleaned)'),
        fails={"参数完整还原": ""},
    ),
    Case(
        "leak-command-keeps-line-breaks",
        extractor_gives(
            LEAK,
            '([_with_arguments(calls[0], {"command": "\\n" + _args(calls[0])["command"] + "\\n"})],'
            " cleaned)",
        ),
        fails={"参数完整还原": ""},
    ),
    Case(
        "leak-other-tool-name",
        extractor_gives(LEAK, '([_with_function(calls[0], name="cmd")], cleaned)'),
        fails={"工具名 command": ""},
    ),
    Case(
        "leak-left-in-text",
        extractor_gives(LEAK, "(calls, text)"),
        fails={"清理后无标记残留": repr(REAL_LEAK[:80])},
    ),
    Case("leak-leaves-blanks", extractor_gives(LEAK, '(calls, "\\n \\n\\t")')),
    Case(
        "preface-loses-a-character",
        extractor_gives(PREFACE, '(calls, "我来查看渲染函数：\\n\\n")'),
        fails={"前言保留": repr("我来查看渲染函数：\n\n")},
    ),
    Case(
        "preface-among-blanks",
        extractor_gives(PREFACE, '(calls, "\\n 好的，我来查看渲染函数：\\n\\n ")'),
    ),
    Case(
        "preface-call-not-found",
        extractor_gives(PREFACE, "([], cleaned)"),
        fails={"前言+标记解析": ""},
    ),
    Case(
        "entities-not-decoded",
        extractor_gives(ENTITIES, f"([_with_arguments(calls[0], {UNDECODED!r})], cleaned)"),
        fails={"多参数字典": str(UNDECODED)},
    ),
    Case(
        "second-parameter-lost",
        extractor_gives(ENTITIES, '([_with_arguments(calls[0], {"path": "/tmp/a.txt"})], cleaned)'),
        fails={"多参数字典": str({"path": "/tmp/a.txt"})},
    ),
    Case(
        "bare-value-as-number",
        extractor_gives(QUOTING, '([_with_arguments(calls[0], {"timeout": 30})], cleaned)'),
        fails={"单引号+无引号属性": "{'timeout': 30}"},
    ),
    Case(
        "single-quotes-kept-in-name",
        extractor_gives(QUOTING, "([_with_function(calls[0], name=\"'command'\")], cleaned)"),
        fails={"单引号+无引号属性": "{'timeout': '30'}"},
    ),
    Case(
        "quoting-not-understood",
        extractor_gives(QUOTING, "([], cleaned)"),
        fails={"单引号+无引号属性": "{}"},
    ),
    # Records and arguments that the checks cannot read.
    Case(
        "leak-calls-none",
        extractor_gives(LEAK, "(None, cleaned)"),
        error=Raises("TypeError", NO_LEN, 105),
    ),
    Case(
        "preface-calls-none",
        extractor_gives(PREFACE, "(None, cleaned)"),
        error=Raises("TypeError", NO_LEN, 113),
    ),
    Case(
        "leak-record-without-function",
        extractor_gives(LEAK, '([_without(calls[0], "function")], cleaned)'),
        error=Raises("KeyError", "'function'", 106),
        debug=True,
    ),
    Case(
        "leak-record-without-name",
        extractor_gives(LEAK, '([_without_in_function(calls[0], "name")], cleaned)'),
        error=Raises("KeyError", "'name'", 106),
    ),
    Case(
        "leak-record-without-arguments",
        extractor_gives(LEAK, '([_without_in_function(calls[0], "arguments")], cleaned)'),
        error=Raises("KeyError", "'arguments'", 107),
    ),
    Case(
        "leak-arguments-not-json",
        extractor_gives(LEAK, '([_with_function(calls[0], arguments="not json")], cleaned)'),
        error=Raises("JSONDecodeError", NOT_JSON, 107, "/json/__init__.py"),
        debug=True,
    ),
    Case(
        "leak-arguments-not-text",
        extractor_gives(LEAK, "([_with_function(calls[0], arguments=_args(calls[0]))], cleaned)"),
        error=Raises("TypeError", JSON_OF_DICT, 107, "/json/__init__.py"),
    ),
    Case(
        "leak-arguments-an-array",
        extractor_gives(LEAK, '([_with_function(calls[0], arguments="[]")], cleaned)'),
        error=Raises("AttributeError", Same("[].get"), 107),
    ),
    Case(
        "entities-record-without-arguments",
        extractor_gives(ENTITIES, '([_without_in_function(calls[0], "arguments")], cleaned)'),
        error=Raises("KeyError", "'arguments'", 122),
    ),
    Case(
        "entities-arguments-not-json",
        extractor_gives(ENTITIES, '([_with_function(calls[0], arguments="not json")], cleaned)'),
        error=Raises("JSONDecodeError", NOT_JSON, 122, "/json/__init__.py"),
    ),
    Case(
        "entities-arguments-an-array",
        extractor_gives(ENTITIES, '([_with_function(calls[0], arguments="[]")], cleaned)'),
        error=Raises("AttributeError", Same("[].get"), 123),
    ),
    Case(
        "quoting-record-without-function",
        extractor_gives(QUOTING, '([_without(calls[0], "function")], cleaned)'),
        error=Raises("KeyError", "'function'", 128),
    ),
    Case(
        "quoting-arguments-not-json",
        extractor_gives(QUOTING, '([_with_function(calls[0], arguments="not json")], cleaned)'),
        error=Raises("JSONDecodeError", NOT_JSON, 128, "/json/__init__.py"),
    ),
    Case(
        "quoting-record-without-name",
        extractor_gives(QUOTING, '([_without_in_function(calls[0], "name")], cleaned)'),
        error=Raises("KeyError", "'name'", 129),
    ),
]


@pytest.mark.parametrize("variant, case", table(*EXTRACTION_CASES))
def test_extraction(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


# ---------------------------------------------------------------------------------------
# Two invokes in one wrapper, a fenced quotation, mixed and cut-off stripping

MIXED_OLD_KEPT = '先看文件：\ncall tool: command\nparameter: {"command": "ls"}'

MARKUP_CASES = [
    Case(
        "double-invoke-first-only",
        extractor_gives(DOUBLE, "(calls[:1], cleaned)"),
        fails={"双 invoke 解析": "['command']"},
        error=Raises("IndexError", NO_ITEM, 140),
        debug=True,
    ),
    Case(
        "double-invoke-reversed",
        extractor_gives(DOUBLE, "(calls[::-1], cleaned)"),
        fails={"双 invoke 解析": "['web-search', 'command']"},
    ),
    Case(
        "double-invoke-equal-ids",
        extractor_gives(DOUBLE, '([dict(call, id="call_1") for call in calls], cleaned)'),
        fails={"id 不冲突": ""},
    ),
    Case(
        "double-invoke-wrapper-left",
        extractor_gives(DOUBLE, '(calls, cleaned + "</dots_function_call>")'),
        fails={"双 invoke 清理干净": ""},
    ),
    Case("double-invoke-blanks-left", extractor_gives(DOUBLE, '(calls, " \\n ")')),
    # The detail lists the names of all records, even when the count already failed.
    Case(
        "double-invoke-third-record-unreadable",
        extractor_gives(DOUBLE, "(calls + [{}], cleaned)"),
        error=Raises("KeyError", "'function'", 138),
    ),
    Case(
        "double-invoke-first-without-name",
        extractor_gives(DOUBLE, '([_without_in_function(calls[0], "name"), calls[1]], cleaned)'),
        error=Raises("KeyError", "'name'", 137),
    ),
    Case(
        "double-invoke-second-without-name",
        extractor_gives(DOUBLE, '([calls[0], _without_in_function(calls[1], "name")], cleaned)'),
        error=Raises("KeyError", "'name'", 138),
        debug=True,
    ),
    Case(
        "double-invoke-without-ids",
        extractor_gives(DOUBLE, '([_without(call, "id") for call in calls], cleaned)'),
        error=Raises("KeyError", "'id'", 140),
    ),
    Case(
        "fenced-call-extracted",
        extractor_gives(FENCED, f"([{FIXED!r}], cleaned)"),
        fails={"围栏内不解析": str([FIXED])},
    ),
    Case(
        "fenced-nothing-as-tuple",
        extractor_gives(FENCED, "((), cleaned)"),
        fails={"围栏内不解析": "()"},
    ),
    Case(
        "fenced-block-removed",
        extractor_gives(FENCED, '(calls, "这个格式是这样的：\\n以上就是示例。")'),
        fails={"围栏内不剥离": ""},
    ),
    Case(
        "mixed-old-format-kept",
        stripper_gives(MIXED, repr(MIXED_OLD_KEPT)),
        fails={"混合剥离": repr(MIXED_OLD_KEPT[:80])},
    ),
    Case(
        "mixed-wrapper-tag-kept",
        stripper_gives(MIXED, repr("先看文件：\n</dots_function_call>")),
        fails={"混合剥离": repr("先看文件：\n</dots_function_call>")},
    ),
    Case("mixed-prose-dropped", stripper_gives(MIXED, '""'), fails={"正文保留": ""}),
    Case(
        "mixed-gives-none",
        stripper_gives(MIXED, "None"),
        error=Raises("TypeError", NOT_IN_NONE, 151),
    ),
    Case(
        "cut-stream-unchanged",
        stripper_gives(CUT, "text"),
        fails={"截断流尾部丢弃": repr(TEXT8[:60])},
        debug=True,
    ),
    Case("cut-stream-emptied", stripper_gives(CUT, '""'), fails={"截断流尾部丢弃": "''"}),
    Case(
        "cut-stream-wrapper-tag-kept",
        stripper_gives(CUT, repr("让我检查一下：\n<dots_function_call>")),
    ),
]


@pytest.mark.parametrize("variant, case", table(*MARKUP_CASES))
def test_markup_and_stripping(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


# ---------------------------------------------------------------------------------------
# Recovery of forms A to F

ON_COPY = """
response = _copy.deepcopy(response)
_real_recover(self, response, task_id=task_id)
return response
"""
FIRST_CALL_IS = "response.tool_calls[0] = {}"
RETURNS_UNREPAIRED = """
unrepaired = _copy.deepcopy(response)
_real_recover(self, response, task_id=task_id)
return unrepaired
"""

RECOVERY_CASES = [
    # Form B: the leak in the reasoning.
    Case("b-reasoning-none", recovery(("t-b",), "response.reasoning = None"), debug=True),
    Case("b-reasoning-blank", recovery(("t-b",), 'response.reasoning = " \\n\\t"')),
    Case(
        "b-reasoning-keeps-markup",
        recovery(("t-b",), "response.reasoning = _before.reasoning"),
        fails={"B: reasoning 已剥离": ""},
    ),
    Case(
        "b-reasoning-keeps-prose",
        recovery(("t-b",), 'response.reasoning = "思考完毕"'),
        fails={"B: reasoning 已剥离": ""},
    ),
    Case(
        "b-command-keeps-line-breaks",
        recovery(
            ("t-b",),
            FIRST_CALL_IS.format(
                '_with_arguments(response.tool_calls[0], {"command": "\\n" + _args(response.tool_calls[0])'
                '["command"] + "\\n"})'
            ),
        ),
        fails={"B: 参数正确": ""},
    ),
    Case(
        "b-other-tool-name",
        recovery(
            ("t-b",), FIRST_CALL_IS.format('_with_function(response.tool_calls[0], name="shell")')
        ),
        fails={"B: 还原为可执行 tool_calls": ""},
    ),
    Case(
        "b-two-calls",
        recovery(("t-b",), "response.tool_calls.append(dict(response.tool_calls[0]))"),
        fails={"B: 还原为可执行 tool_calls": ""},
    ),
    Case(
        "b-new-response",
        recovery(("t-b",), instead=ON_COPY),
        fails={"B: 还原为可执行 tool_calls": ""},
        error=Raises("IndexError", NO_ITEM, 163),
        debug=True,
    ),
    Case(
        "b-not-restored",
        recovery(("t-b",), instead="pass"),
        fails={"B: 还原为可执行 tool_calls": ""},
        error=Raises("IndexError", NO_ITEM, 163),
    ),
    Case(
        "b-tool-calls-none",
        recovery(("t-b",), "response.tool_calls = None"),
        error=Raises("TypeError", NO_LEN, 162),
    ),
    Case(
        "b-record-without-function",
        recovery(("t-b",), FIRST_CALL_IS.format('_without(response.tool_calls[0], "function")')),
        error=Raises("KeyError", "'function'", 162),
    ),
    # With two records the count fails and no name is read; the arguments check reads one.
    Case(
        "b-two-records-first-without-function",
        recovery(
            ("t-b",), 'response.tool_calls.insert(0, _without(response.tool_calls[0], "function"))'
        ),
        fails={"B: 还原为可执行 tool_calls": ""},
        error=Raises("KeyError", "'function'", 163),
    ),
    Case(
        "b-arguments-not-json",
        recovery(
            ("t-b",),
            FIRST_CALL_IS.format('_with_function(response.tool_calls[0], arguments="not json")'),
        ),
        error=Raises("JSONDecodeError", NOT_JSON, 163, "/json/__init__.py"),
        debug=True,
    ),
    Case(
        "b-arguments-not-text",
        recovery(
            ("t-b",),
            FIRST_CALL_IS.format(
                "_with_function(response.tool_calls[0], arguments=_args(response.tool_calls[0]))"
            ),
        ),
        error=Raises("TypeError", JSON_OF_DICT, 163, "/json/__init__.py"),
    ),
    Case(
        "b-arguments-without-command",
        recovery(
            ("t-b",), FIRST_CALL_IS.format('_with_arguments(response.tool_calls[0], {"cmd": "ls"})')
        ),
        error=Raises("KeyError", "'command'", 163),
    ),
    # Form A: the leak is the content.
    Case("a-content-blank", recovery(("t-a",), 'response.content = " \\n"')),
    Case(
        "a-content-keeps-markup",
        recovery(("t-a",), "response.content = _before.content"),
        fails={"A: content 清空": ""},
    ),
    Case(
        "a-not-restored",
        recovery(("t-a",), instead="pass"),
        fails={"A: 还原执行": "", "A: content 清空": ""},
    ),
    Case(
        "a-content-none",
        recovery(("t-a",), "response.content = None"),
        error=Raises("AttributeError", Same("None.strip"), 170),
        debug=True,
    ),
    Case(
        "a-tool-calls-none",
        recovery(("t-a",), "response.tool_calls = None"),
        error=Raises("TypeError", NO_LEN, 169),
    ),
    # Form C: a native call with lost arguments, the leak in the reasoning.
    Case(
        "c-added-beside",
        recovery(("t-c",), 'response.tool_calls.append(dict(response.tool_calls[0], id="call_2"))'),
        fails={"C: 合并后 1 个调用": "2"},
    ),
    Case(
        "c-id-lost",
        recovery(("t-c",), FIRST_CALL_IS.format('_without(response.tool_calls[0], "id")')),
        fails={"C: 保留原生 id": "None"},
    ),
    Case(
        "c-other-id",
        recovery(
            ("t-c",), FIRST_CALL_IS.format('dict(response.tool_calls[0], id="call_leaked_1")')
        ),
        fails={"C: 保留原生 id": "call_leaked_1"},
    ),
    Case(
        "c-command-keeps-line-breaks",
        recovery(
            ("t-c",),
            FIRST_CALL_IS.format(
                '_with_arguments(response.tool_calls[0], {"command": "\\n" + _args(response.tool_calls[0])'
                '["command"] + "\\n"})'
            ),
        ),
        fails={"C: 参数恢复": ""},
    ),
    Case("c-reasoning-none", recovery(("t-c",), "response.reasoning = None")),
    Case("c-reasoning-lead-in-only", recovery(("t-c",), 'response.reasoning = "思考："')),
    Case(
        "c-reasoning-keeps-markup",
        recovery(("t-c",), "response.reasoning = _before.reasoning"),
        fails={"C: reasoning 已剥离": ""},
    ),
    Case(
        "c-new-response",
        recovery(("t-c",), instead=ON_COPY),
        error=Raises("KeyError", "'command'", 180),
        debug=True,
    ),
    Case(
        "c-native-arguments-kept",
        recovery(
            ("t-c",), FIRST_CALL_IS.format('_with_function(response.tool_calls[0], arguments="{}")')
        ),
        error=Raises("KeyError", "'command'", 180),
    ),
    Case(
        "c-calls-emptied",
        recovery(("t-c",), "response.tool_calls = []"),
        fails={"C: 合并后 1 个调用": "0"},
        error=Raises("IndexError", NO_ITEM, 179),
    ),
    Case(
        "c-record-without-get",
        recovery(("t-c",), FIRST_CALL_IS.format("tuple(response.tool_calls[0].items())")),
        error=Raises("AttributeError", Same("().get"), 179),
    ),
    Case(
        "c-record-without-arguments",
        recovery(
            ("t-c",),
            FIRST_CALL_IS.format('_without_in_function(response.tool_calls[0], "arguments")'),
        ),
        error=Raises("KeyError", "'arguments'", 180),
    ),
    Case(
        "c-arguments-not-json",
        recovery(
            ("t-c",),
            FIRST_CALL_IS.format('_with_function(response.tool_calls[0], arguments="not json")'),
        ),
        error=Raises("JSONDecodeError", NOT_JSON, 180, "/json/__init__.py"),
    ),
    Case(
        "c-tool-calls-none",
        recovery(("t-c",), "response.tool_calls = None"),
        error=Raises("TypeError", NO_LEN, 178),
    ),
    # Form D: the same leak in both channels.
    Case(
        "d-one-call-per-channel",
        recovery(("t-d",), 'response.tool_calls.append(dict(response.tool_calls[0], id="call_2"))'),
        fails={"D: 双通道去重": "2"},
    ),
    Case("d-not-restored", recovery(("t-d",), instead="pass"), fails={"D: 双通道去重": "0"}),
    Case(
        "d-tool-calls-none",
        recovery(("t-d",), "response.tool_calls = None"),
        error=Raises("TypeError", NO_LEN, 186),
    ),
    # Form E: the leak quoted after prose.
    Case(
        "e-quoted-markup-run",
        recovery(("t-e",), f"response.tool_calls.append({QUOTED!r})"),
        fails={"E: 引用不执行": str([QUOTED])[:120]},
        debug=True,
    ),
    Case("e-quoted-markup-kept", recovery(("t-e",), instead="pass"), fails={"E: 引用仍剥离": ""}),
    Case(
        "e-content-cleared", recovery(("t-e",), 'response.content = ""'), fails={"E: 正文保留": ""}
    ),
    Case(
        "e-content-none",
        recovery(("t-e",), "response.content = None"),
        error=Raises("TypeError", NOT_IN_NONE, 193),
        debug=True,
    ),
    # Form F: no markup; nothing may change.
    Case(
        "f-content-shortened",
        recovery(("t-f",), 'response.content = "正常"'),
        fails={"F: 无标记不干扰": ""},
    ),
    Case(
        "f-reasoning-cleared",
        recovery(("t-f",), 'response.reasoning = ""'),
        fails={"F: 无标记不干扰": ""},
    ),
    Case(
        "f-call-added",
        recovery(("t-f",), f"response.tool_calls.append({QUOTED!r})"),
        fails={"F: 无标记不干扰": ""},
    ),
    # The parts of the condition are read in order, and only while they hold.
    Case(
        "f-content-differs-rest-unread",
        recovery(
            ("t-f",), 'response.content = "正常回复。"\nresponse.tool_calls = _RaisesOnCompare()'
        ),
        fails={"F: 无标记不干扰": ""},
    ),
    Case(
        "f-calls-differ-reasoning-unread",
        recovery(
            ("t-f",), f"response.tool_calls = [{FIXED!r}]\nresponse.reasoning = _RaisesOnCompare()"
        ),
        fails={"F: 无标记不干扰": ""},
    ),
    Case(
        "f-reasoning-read-last",
        recovery(("t-f",), "response.reasoning = _RaisesOnCompare()"),
        error=Raises("AssertionError", "compared", 199, AGENT),
    ),
    # Every response.
    Case(
        "tool-calls-left-as-tuple",
        recovery(None, "response.tool_calls = tuple(response.tool_calls)"),
        fails={"E: 引用不执行": "()", "F: 无标记不干扰": ""},
        debug=True,
    ),
    Case(
        "no-calls-left-as-none",
        recovery(None, "if not response.tool_calls:\n    response.tool_calls = None"),
        fails={"E: 引用不执行": "None", "F: 无标记不干扰": ""},
    ),
    # What recovery returns is not read: the checks read the response passed in.
    Case(
        "every-recovery-returns-an-unrepaired-copy",
        recovery(None, instead=RETURNS_UNREPAIRED),
    ),
]


@pytest.mark.parametrize("variant, case", table(*RECOVERY_CASES))
def test_recovery(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


# ---------------------------------------------------------------------------------------
# The old formats through the parser, and the compile step

PARSER_CASES = [
    Case(
        "parser-gives-none",
        parser_gives("True", "None"),
        error=Raises("TypeError", NO_LEN, 207),
        debug=True,
    ),
    Case("parser-misses-old-format-1", parser_gives(OLD1, "[]"), fails={"旧格式1 仍解析": ""}),
    Case(
        "parser-extra-record-unread",
        parser_gives(OLD1, "calls + [{}]"),
        fails={"旧格式1 仍解析": ""},
    ),
    Case(
        "parser-arguments-not-compared",
        parser_gives(OLD1, '[_with_function(calls[0], arguments="not json")]'),
    ),
    Case(
        "parser-other-name-for-old-format-6",
        parser_gives(OLD6, '[_with_function(calls[0], name="shell")]'),
        fails={"旧格式6 仍解析": ""},
    ),
    Case(
        "parser-record-without-function",
        parser_gives(OLD6, '[_without(calls[0], "function")]'),
        error=Raises("KeyError", "'function'", 211),
    ),
    Case(
        "parser-finds-new-call-twice",
        parser_gives(NEW, "calls + calls"),
        fails={"新格式经 _parse_text_tool_calls 可达": ""},
        debug=True,
    ),
    Case(
        "parser-record-without-name",
        parser_gives(NEW, '[_without_in_function(calls[0], "name")]'),
        error=Raises("KeyError", "'name'", 215),
    ),
]


@pytest.mark.parametrize("variant, case", table(*PARSER_CASES))
def test_parser(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


# The source read at the start is fine, so every check passes; the file on disk is what
# the compile step sees.
REWRITES_ITSELF = """
import pathlib as _pathlib

_own = _pathlib.Path(__file__)
_own.write_text(_own.read_text(encoding="utf-8") + "\\ndef broken(:\\n    pass\\n", encoding="utf-8")
"""
REMOVES_ITSELF = """
import os as _os

_os.remove(__file__)
"""


# The byte-code file of the agent source, for each interpreter the tests run (the case of
# a folder in its place makes one for each, so that it holds in every leg).
CACHED_FILES = [f"agents/__pycache__/main_agent.cpython-{v}.pyc" for v in ("313", "314", "315")]
CACHED_FILE_SAID = re.escape("agents/__pycache__/main_agent.cpython-") + r"31[345]\.pyc"


def _directories(names):
    def setup(project):
        for name in names:
            _directory(name)(project)

    return setup


COMPILE_CASES = [
    Case(
        "source-rewritten-by-its-import",
        agent_with(REWRITES_ITSELF),
        debug=True,
        error=Raises("PyCompileError", COMPILE_AGAIN, 217, "/py_compile.py"),
    ),
    Case(
        "source-removed-by-its-import",
        agent_with(REMOVES_ITSELF),
        error=Raises(
            "FileNotFoundError",
            "[Errno 2] No such file or directory: '{root}/agents/main_agent.py'",
            217,
            "/py_compile.py",
        ),
    ),
    Case(
        "cache-folder-is-a-file",
        {"agents/__pycache__": "not a folder\n"},
        debug=True,
        error=Raises(
            "NotADirectoryError",
            Match(r"\[Errno 20\] Not a directory: '{root}/" + CACHED_FILE_SAID + r"\.[0-9]+'"),
            217,
            "/py_compile.py",
        ),
    ),
    Case(
        "cached-file-is-a-folder",
        setup=_directories(CACHED_FILES),
        error=Raises("FileExistsError", COMPILE_AGAIN, 217, "/py_compile.py"),
    ),
]


@pytest.mark.parametrize("variant, case", table(*COMPILE_CASES))
def test_compile_step_fails(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


# ---------------------------------------------------------------------------------------
# The classes missing from the application, and each call into it raising in turn
#
# Every call raises an exception of its own, which must leave the import with the entry
# of that call's statement and the application's frame right below it.

LLM = "core/llm.py"
LLM_SOURCE = (REFERENCE / LLM).read_text(encoding="utf-8")


def response_refused(when, what):
    """Making an LLMResponse raises LookupError(what) when `when`, an expression in the
    keyword arguments `fields`, holds."""
    return {
        LLM: LLM_SOURCE
        + textwrap.dedent(f"""

            _real_init = LLMResponse.__init__


            def _init(self, **fields):
                if {when}:
                    raise LookupError({what!r})
                _real_init(self, **fields)


            LLMResponse.__init__ = _init
            """)
    }


def _refusing_calls():
    """(what raises, source line of the call, files that make it raise LookupError(what))
    for every call into the application, in the order of the run."""
    extractor = [
        ("extractor-on-leak", 104, LEAK),
        ("extractor-on-preface", 112, PREFACE),
        ("extractor-on-entities", 121, ENTITIES),
        ("extractor-on-quoting", 127, QUOTING),
        ("extractor-on-double-invoke", 136, DOUBLE),
        ("extractor-on-fence", 144, FENCED),
    ]
    stripper = [("stripper-on-mixed", 150, MIXED), ("stripper-on-cut-stream", 156, CUT)]
    parser = [
        ("parser-on-old-1", 206, OLD1),
        ("parser-on-old-6", 210, OLD6),
        ("parser-on-new", 214, NEW),
    ]
    # form -> (line of the response, line of its recovery, what tells its fields apart)
    forms = {
        "b": (160, 161, 'fields["content"] == ""'),
        "a": (167, 168, 'fields["content"].startswith("<dots") and fields["reasoning"] == ""'),
        "c": (173, 177, 'fields["content"] == "看看导航模板。"'),
        "d": (184, 185, 'fields["content"] == fields["reasoning"]'),
        "e": (190, 191, 'fields["content"].startswith("这个问题")'),
        "f": (197, 198, 'fields["content"] == "正常回复"'),
    }
    for what, line, when in extractor:
        yield what, line, extractor_gives(when, f"_refused({what!r})")
    for what, line, when in stripper:
        yield what, line, stripper_gives(when, f"_refused({what!r})")
    for form, (made, recovered, when) in forms.items():
        yield f"response-{form}", made, response_refused(when, f"response-{form}")
        yield (
            f"recovery-{form}",
            recovered,
            recovery((f"t-{form}",), instead=f"_refused('recovery-{form}')"),
        )
    for what, line, when in parser:
        yield what, line, parser_gives(when, f"_refused({what!r})")


APPLICATION_CASES = [
    Case(
        "agent-module-without-MainAgent",
        agent_with("del MainAgent\n"),
        error=Raises("ImportError", Same("from agents.main_agent import MainAgent"), 93),
        debug=True,
    ),
    # The class goes once the agent module is loaded, whether or not that module uses it.
    Case(
        "llm-module-without-LLMResponse",
        agent_with("import core.llm as _llm\n\ndel _llm.LLMResponse\n"),
        error=Raises("ImportError", Same("from core.llm import LLMResponse"), 94),
        debug=True,
    ),
    *(
        Case(
            f"{what}-raises",
            files,
            error=Raises("LookupError", what, line, LLM if what.startswith("response") else AGENT),
            debug=True,
        )
        for what, line, files in _refusing_calls()
    ),
]


@pytest.mark.parametrize("variant, case", table(*APPLICATION_CASES))
def test_application_missing_or_raising(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


# ---------------------------------------------------------------------------------------
# The same runs through a plain import: the traceback the interpreter prints and the
# process status.


def _named(cases, name):
    (case,) = [case for case in cases if case.id == name]
    return case


def _plain(case, last_line, marks=()):
    return pytest.param(case, last_line, id=case.id, marks=marks)


PLAIN_IMPORTS = [
    _plain(
        _named(MANIFEST_CASES, "manifest-is-an-array"),
        "AttributeError: 'list' object has no attribute 'get'",
    ),
    _plain(_named(RECOVERY_CASES, "b-new-response"), "IndexError: list index out of range"),
    _plain(_named(COMPILE_CASES, "source-rewritten-by-its-import"), "py_compile.PyCompileError: "),
    # The last line as the interpreter prints it for the same statement in Python code.
    _plain(
        _named(APPLICATION_CASES, "agent-module-without-MainAgent"),
        Same("from agents.main_agent import MainAgent"),
    ),
]


@pytest.mark.parametrize("variant", VARIANTS_314)
@pytest.mark.parametrize("case, last_line", PLAIN_IMPORTS)
def test_plain_import_traceback(variant, case, last_line, tmp_path, make_project, run_module):
    project = make_project(tmp_path, case.files)
    if isinstance(last_line, Same):
        last_line = run_module(project, last_line.code).stderr.splitlines()[-1]
    run = run_module(project)
    assert run.returncode == 1
    assert run.stdout == expected_output(case.fails, case.error.line)
    lines = run.stderr.splitlines()
    assert lines[0] == "Traceback (most recent call last):"
    entry = f'  File "{SCRIPT_FILE}", line {case.error.line}, in {INIT_ENTRY}'
    assert lines.count(entry) == 1
    assert any(line.startswith(last_line) for line in lines[lines.index(entry) :])
    if case.error.raised_in is None:
        assert lines[-1] == last_line


# ---------------------------------------------------------------------------------------
# The recorded leak rebound by the application once the first extraction ran: the texts
# joined to it with `+` (lines 111, 143, 149, 173, 190, 214) are what the interpreter's
# addition gives, reflected addition and a text subclass's own included, exactly as in the
# test's Python form, which runs beside it in a copy of the same project.

REBOUND_LEAK = """
import sys as _sys

{leak}

_first_extract = MainAgent._extract_invoke_markup_calls


def _extract_then_rebind(text):
    module = _sys.modules["scripts.invoke_markup_regress"]
    if type(module.REAL_LEAK) is str:
        module.REAL_LEAK = _Leak(module.REAL_LEAK)
    return _first_extract(text)


MainAgent._extract_invoke_markup_calls = staticmethod(_extract_then_rebind)
_plain_recover = MainAgent._recover_leaked_tool_call_markup


def _recover_as_text(self, response, task_id=None):
    for channel in ("content", "reasoning"):
        if isinstance(getattr(response, channel), _Leak):
            setattr(response, channel, str(getattr(response, channel)))
    _plain_recover(self, response, task_id=task_id)


MainAgent._recover_leaked_tool_call_markup = _recover_as_text
"""

LEAKS = {
    "object-with-reflected-addition": """
        class _Leak:
            def __init__(self, text):
                self.text = text

            def __radd__(self, other):
                print("__radd__", len(other))
                return other + self.text

            def __str__(self):
                return self.text
        """,
    "text-subclass-with-own-additions": """
        class _Leak(str):
            def __radd__(self, other):
                print("__radd__", len(other))
                return _Leak(str.__add__(other, self))

            def __add__(self, other):
                print("__add__", len(other))
                return _Leak(str.__add__(self, other))
        """,
    "object-without-addition": """
        class _Leak:
            def __init__(self, text):
                self.text = text

            def __radd__(self, other):
                return NotImplemented
        """,
}


def _sketch_project(tmp_path, make_project, files):
    """The same project with the test's Python form in scripts/ instead of the module."""
    project = make_project(tmp_path, files, name="sketch")
    for module in (project / "scripts").iterdir():
        module.unlink()
    (project / "scripts" / "invoke_markup_regress.py").write_text(
        (REFERENCE.parent / "sketch" / "invoke_markup_regress.py").read_text(encoding="utf-8"),
        encoding="utf-8",
    )
    return project


def _ending(run, test_file):
    """Output, exception and where it left the test: the line of the test's own entry and
    the entries below it, by file name."""
    found = last_json(run)
    kind, message, entries, attributes = found["ended"]
    (line,) = [e[1] for e in entries if e[0].endswith(test_file)]
    index = next(i for i, e in enumerate(entries) if e[0].endswith(test_file))
    below = [[os.path.basename(e[0]), e[1], e[2]] for e in entries[index + 1 :]]
    return run.stdout[:-1], [kind, message, attributes], line, below


@pytest.mark.parametrize("leak", LEAKS.values(), ids=LEAKS)
@pytest.mark.parametrize("variant", VARIANTS_314)
def test_rebound_leak_joined_as_by_plus(variant, leak, tmp_path, make_project, run_module):
    files = agent_with(REBOUND_LEAK.format(leak=textwrap.dedent(leak)))
    code = RUN_CATCHING.format(qualname=QUALNAME, same=[])
    native = _ending(run_module(make_project(tmp_path, files), code), SCRIPT_FILE)
    sketch = _ending(
        run_module(_sketch_project(tmp_path, make_project, files), code),
        "scripts/invoke_markup_regress.py",
    )
    assert native == sketch
