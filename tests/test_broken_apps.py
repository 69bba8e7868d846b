"""The regression module run against broken agent applications.

Every case is the reference application with one small change: a file removed, replaced
or rewritten, or a method of `MainAgent` rebound by code appended to the agent source.
Each case states the whole output that the run must print, which checks fail and with
what detail, and how the run ends: with its exit status, or with the exception of the
statement that failed, the source line of the module's traceback entry and where below
it the exception came from. The cases themselves are in tests/support.py, which
tests/test_reliability.py shares.
"""

import os
import re
import textwrap

import pytest
from support import (
    APPLICATION_CASES,
    COMPILE_CASES,
    EXTRACTION_CASES,
    FRAGMENT_CASES,
    INIT_ENTRY,
    MANIFEST_CASES,
    MARKUP_CASES,
    PARSER_CASES,
    QUALNAME,
    READ_FAILURES,
    RECOVERY_CASES,
    REFERENCE,
    RULE,
    SCRIPT_FILE,
    SHAPE_CASES,
    SNIPPET_HELPERS,
    VARIANTS_314,
    VERSION,
    Match,
    Same,
    agent_with,
    last_json,
)

# ---------------------------------------------------------------------------------------
# The output of a run
#
# Every line that a complete run prints before its summary, with the label of the check
# that prints it (None for banners and the compile line) and the source lines of the
# statement that prints it, first and last.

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


@pytest.mark.parametrize("variant, case", table(*READ_FAILURES))
def test_unreadable_files(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


@pytest.mark.parametrize("variant, case", table(*MANIFEST_CASES))
def test_manifest(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


@pytest.mark.parametrize("variant, case", table(*FRAGMENT_CASES))
def test_source_fragments(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


@pytest.mark.parametrize("variant, case", table(*SHAPE_CASES))
def test_extractor_result_shape(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


@pytest.mark.parametrize("variant, case", table(*EXTRACTION_CASES))
def test_extraction(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


@pytest.mark.parametrize("variant, case", table(*MARKUP_CASES))
def test_markup_and_stripping(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


@pytest.mark.parametrize("variant, case", table(*RECOVERY_CASES))
def test_recovery(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


@pytest.mark.parametrize("variant, case", table(*PARSER_CASES))
def test_parser(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


@pytest.mark.parametrize("variant, case", table(*COMPILE_CASES))
def test_compile_step_fails(variant, case, tmp_path, make_project, run_module):
    check_run(case, tmp_path, make_project, run_module)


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
