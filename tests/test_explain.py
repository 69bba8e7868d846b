"""Tests of how ./run explains a red run: the closing summary of the failed checks with the
values that decided them, the JUnit report's messages, times and properties, GitHub
Actions' annotations and job summary, and the case catalogue behind them all.

Each case plants a breakage, the kind a real regression makes, in a copy of the reference
application and runs ./run on it as a user would (tests/support.py's helpers).
"""

import contextlib
import os
import re
import signal
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest
from conftest import copy_reference, write_files
from support import (
    REAL_LEAK,
    REFERENCE,
    REPO,
    TESTING,
    VERSIONS,
    agent_source,
    read_report,
    run,
)

sys.path.insert(0, str(REPO / "tools"))
from runner import cases as runner_cases  # noqa: E402
from runner import catalog, ci_views, explain, judge, testform  # noqa: E402

ORDER = testform.ORDER
# The breakages whose run ends early: the line of the statement that raises IndexError.
EARLY = {"recovery-ignores-reasoning": 163, "extractor-finds-nothing": 140}
LABEL = {line: label for _, label, line in ORDER}
ID = {line: catalog.ENTRIES[label][0] for line, label in LABEL.items()}
MANIFEST = (REFERENCE / "package.json").read_text(encoding="utf-8")


def agent(*edits):
    """The agent source with each (old, new) replaced once; the old text must be there."""

    def apply(text):
        for old, new in edits:
            assert old in text, old
            text = text.replace(old, new, 1)
        return text

    return {"agents/main_agent.py": agent_source(apply)}


def line_of(files, text, file="agents/main_agent.py"):
    """The line of a planted file (or of the reference's) on which `text` first stands."""
    source = files.get(file) or (REFERENCE / file).read_text(encoding="utf-8")
    return source[: source.index(text)].count("\n") + 1


OLD_VERSION = {"package.json": MANIFEST.replace('"1.53.4"', '"1.53.3"')}
FENCE_RENAMED = agent(*[("_FENCE_SPAN_RE", "_FENCE_RE")] * 2)
LOOP_RESPACED = agent(
    (
        "self._recover_leaked_tool_call_markup(response, task_id=task_id)",
        "self._recover_leaked_tool_call_markup(response, task_id = task_id)",
    )
)
SECOND_PARAMETER_DROPPED = agent(("        if key:\n", "        if key and not arguments:\n"))
NUMBERS_DECODED = agent(
    (
        "    return _decode_entities(raw)\n",
        "    raw = _decode_entities(raw)\n    return int(raw) if raw.isdigit() else raw\n",
    )
)
LEGACY_KEPT = agent(
    (
        "        content = _cut_spans(\n"
        "            content, [(start, end) for start, end, _call in _legacy_calls(content)]\n"
        "        )\n",
        "",
    )
)
NO_DEDUPE = agent(("        if key in seen:\n            continue\n", ""))
QUOTED_RUN = agent(("_LEAD_IN_MAX_CHARS = 120", "_LEAD_IN_MAX_CHARS = 100000"))
REASONING_IGNORED = agent(
    ('for channel in ("reasoning", "content"):', 'for channel in ("content",):')
)
FINDS_NOTHING = agent(
    (
        "        calls, spans = _scan_invoke_markup(text)\n        return calls, _cut_spans(text, spans)\n",
        "        return [], text\n",
    )
)
OLD_FORMAT_BROKEN = agent((r'r"^[ \t]*call tool:', r'r"^[ \t]*call tools:'))

# name -> (files, {failed line: texts its block holds}, {failed line: (file, line) or None})
BREAKAGES = {
    "version-one-patch-old": (
        OLD_VERSION,
        {87: ["expected:   >= (1, 53, 4)", "got:        (1, 53, 3)", "detail printed: got 1.53.3"]},
        {87: ("package.json", line_of(OLD_VERSION, '"version"', "package.json"))},
    ),
    "fragment-renamed": (
        FENCE_RENAMED,
        {
            79: [
                "looked for: '_FENCE_SPAN_RE'",
                "in:         agents/main_agent.py (ma_src, ",
                f"nearest:    line {line_of(FENCE_RENAMED, '_FENCE_RE = ')}: _FENCE_RE = re.compile(",
            ]
        },
        {79: ("agents/main_agent.py", line_of(FENCE_RENAMED, "_FENCE_RE = "))},
    ),
    "fragment-respaced": (
        LOOP_RESPACED,
        {
            77: [
                f"nearest:    line {line_of(LOOP_RESPACED, 'self._recover_leaked_tool_call_markup(response, task_id = ')}: "
                "self._recover_leaked_tool_call_markup(response, task_id = task_id)"
            ]
        },
        {
            77: (
                "agents/main_agent.py",
                line_of(
                    LOOP_RESPACED, "self._recover_leaked_tool_call_markup(response, task_id = "
                ),
            )
        },
    ),
    "second-parameter-dropped": (
        SECOND_PARAMETER_DROPPED,
        {
            123: [
                'false (part 2 of 2): args3.get("content") == "a & b <c> \'q\'"',
                "got:        None",
                "detail printed: {'path': '/tmp/a.txt'}",
            ]
        },
        {123: ("agents/main_agent.py", line_of({}, "def _extract_invoke_markup_calls"))},
    ),
    "value-made-a-number": (
        NUMBERS_DECODED,
        {129: ['false (part 3 of 3): args4 == {"timeout": "30"}', "got:        {'timeout': 30}"]},
        {
            129: (
                "agents/main_agent.py",
                line_of(NUMBERS_DECODED, "def _extract_invoke_markup_calls"),
            )
        },
    ),
    "stripper-keeps-old-format": (
        LEGACY_KEPT,
        {
            151: [
                'false (part 3 of 3): "call tool" not in s7',
                "looked for: 'call tool'",
                "found at:   line 2: 'call tool: command'",
            ]
        },
        {151: ("agents/main_agent.py", line_of({}, "def _strip_text_tool_calls"))},
    ),
    "two-channels-two-calls": (
        NO_DEDUPE,
        {
            186: [
                "false: len(resp_d.tool_calls) == 1",
                "expected:   == 1",
                "got:        2",
                "resp_d.tool_calls: [{'id': 'call_",
                "detail printed: 2",
            ]
        },
        {186: ("agents/main_agent.py", line_of(NO_DEDUPE, "def _recover_leaked_tool_call_markup"))},
    ),
    # The detail holds the random id of the call made: the re-run's differs and is shown.
    "quoted-markup-run": (
        QUOTED_RUN,
        {
            192: [
                "expected:   == []",
                "got:        [{'id': 'call_",
                "note: the re-run's detail differs",
            ]
        },
        {192: ("agents/main_agent.py", line_of({}, "def _recover_leaked_tool_call_markup"))},
    ),
    "old-format-no-longer-read": (
        OLD_FORMAT_BROKEN,
        {
            151: ['"call tool" not in s7'],
            207: [
                "false (part 1 of 2): len(calls_g1) == 1",
                "got:        0",
                "calls_g1: []",
                "detail printed: (none)",
            ],
        },
        {
            151: ("agents/main_agent.py", line_of({}, "def _strip_text_tool_calls")),
            207: ("agents/main_agent.py", line_of({}, "def _parse_text_tool_calls")),
        },
    ),
    "several-at-once": (
        {
            **OLD_VERSION,
            **FENCE_RENAMED,
            **agent(
                ("_FENCE_SPAN_RE", "_FENCE_RE"),
                ("_FENCE_SPAN_RE", "_FENCE_RE"),
                ("        if key:\n", "        if key and not arguments:\n"),
            ),
        },
        {
            79: ["looked for: '_FENCE_SPAN_RE'"],
            87: ["got:        (1, 53, 3)"],
            123: ["got:        None"],
        },
        {
            79: ("agents/main_agent.py", line_of(FENCE_RENAMED, "_FENCE_RE = ")),
            87: ("package.json", 3),
            123: ("agents/main_agent.py", line_of({}, "def _extract_invoke_markup_calls")),
        },
    ),
    # Every extraction check fails until one reads a call that is not there.
    "extractor-finds-nothing": (
        FINDS_NOTHING,
        {
            105: ["false: len(calls) == 1", "got:        0", "calls: []", "detail printed: got 0"],
            106: ["false (part 1 of 2): calls", "got:        []"],
            107: ["false (part 1 of 2): calls"],
            108: ['false: cleaned.strip() == ""', f"got:        {REAL_LEAK!r}"[:60]],
            113: ["got:        0"],
            114: ["got:        '好的，我来查看渲染函数：\\n\\n<dots_function_call>"],
            123: ['false (part 1 of 2): args3.get("path") == "/tmp/a.txt"', "detail printed: {}"],
            129: ["false (part 1 of 3): calls4", "got:        []"],
            137: [
                "false (part 1 of 3): len(calls5) == 2",
                "expected:   == 2",
                "detail printed: []",
            ],
            139: ["got:        '<dots_function_call><invoke"],
        },
        dict.fromkeys(
            [105, 106, 107, 108, 113, 114, 123, 129, 137, 139],
            ("agents/main_agent.py", line_of({}, "def _extract_invoke_markup_calls")),
        ),
    ),
    # The form B checks fail, and the next one raises: the run ends early.
    "recovery-ignores-reasoning": (
        REASONING_IGNORED,
        {
            162: [
                "false (part 1 of 2): len(resp_b.tool_calls) == 1",
                "got:        0",
                "resp_b.tool_calls: []",
            ]
        },
        {162: ("agents/main_agent.py", line_of({}, "def _recover_leaked_tool_call_markup"))},
    ),
}


def summary_blocks(stderr):
    """{line: block text} of the closing summary, and its last line."""
    assert "failed checks:" in stderr, stderr
    text = stderr[stderr.index("failed checks:") :]
    blocks = {}
    for block in re.split(r"\n(?=line \d+ )", text)[1:]:
        blocks[int(block.split()[1])] = block.split("\n\n")[0].rstrip("\n")
    return blocks, text.rstrip("\n").split("\n")[-1]


def unescape(text):
    return (
        text.replace("%0A", "\n")
        .replace("%0D", "\r")
        .replace("%3A", ":")
        .replace("%2C", ",")
        .replace("%25", "%")
    )


def annotations(stderr):
    """[(properties, message)] of the ::error workflow commands on stderr."""
    found = []
    for line in stderr.split("\n"):
        if line.startswith("::error"):
            head, _, message = line[len("::error") :].partition("::")
            props = dict(p.split("=", 1) for p in head.strip().split(",") if p)
            found.append(({k: unescape(v) for k, v in props.items()}, unescape(message)))
    return found


@pytest.fixture(scope="module")
def broken_runs(tmp_path_factory):
    """name -> (plain run, run with --junit under GitHub Actions, report path, summary
    file path, project): every breakage run twice, once without any of the views."""
    runs = {}
    for name, (files, _, _) in BREAKAGES.items():
        tmp = tmp_path_factory.mktemp(name)
        project = tmp / "app"
        project.mkdir()
        copy_reference(project)
        write_files(project, files)
        plain = run(tmp, project)
        report, step_summary = tmp / "report.xml", tmp / "summary.md"
        env = {
            "GITHUB_ACTIONS": "true",
            "GITHUB_STEP_SUMMARY": str(step_summary),
            "GITHUB_WORKSPACE": str(tmp),
        }
        full = run(tmp, "--junit", report, project, env=env)
        runs[name] = (plain, full, report, step_summary, project)
    return runs


@pytest.mark.parametrize("name", BREAKAGES)
def test_every_failed_check_explained(broken_runs, name):
    _, expected, _ = BREAKAGES[name]
    plain, full, _, _, _ = broken_runs[name]
    assert plain.returncode == full.returncode == 1
    blocks, last = summary_blocks(plain.stderr)
    assert sorted(blocks) == sorted(expected)
    for line, texts in expected.items():
        block = blocks[line]
        assert block.startswith(f"line {line} {LABEL[line]} [{ID[line]}]\n")
        case = next(c for c in runner_cases.cases(ORDER) if c.line == line)
        assert f"\n  {case.sentence}\n" in block
        assert f"\n  statement: {case.statement}\n" in block
        for text in texts:
            assert text in block, f"{text!r} not in\n{block}"
    assert "values from re-running the test's Python form" in plain.stderr
    named = ", ".join(f"line {line} {ID[line]} ({LABEL[line]})" for line in sorted(expected))
    assert last == f"run: {len(expected)} of 43 checks failed: {named}"


# Those whose output holds no random id (a call's id in a detail).
@pytest.mark.parametrize("name", [name for name in BREAKAGES if name != "quoted-markup-run"])
def test_stdout_the_same_with_every_view(broken_runs, name):
    plain, full, _, _, _ = broken_runs[name]
    assert full.stdout == plain.stdout
    assert not any(line.startswith("::") for line in full.stdout)


@pytest.mark.parametrize("name", BREAKAGES)
def test_report_of_a_broken_run(broken_runs, name):
    _, expected, _ = BREAKAGES[name]
    _, full, report, _, _ = broken_runs[name]
    cases = read_report(report)
    root = ET.parse(report).getroot()
    [suite] = root
    assert suite.get("name") == "invoke_markup_regress"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", suite.get("timestamp"))
    assert suite.get("hostname") and float(suite.get("time")) > 0
    properties = {p.get("name"): p.get("value") for p in suite.iter("property")}
    assert properties["interpreter.version"].startswith("3.14.")
    assert properties["interpreter.build"] == "release"
    assert properties["module.file"].startswith("invoke_markup_regress.cpython-314")
    assert re.fullmatch(r"[0-9a-f]{64}", properties["module.sha256"])
    # As ./run --version names it.
    said = subprocess.run([str(REPO / "run"), "--version"], capture_output=True, text=True)
    assert "invoke_markup_regress " + properties["tool.version"] == said.stdout.strip()
    nodes = list(suite.iter("testcase"))
    assert all(float(node.get("time")) >= 0 for node in nodes)
    assert sum(float(node.get("time")) for node in nodes) <= float(suite.get("time")) + 0.01
    blocks, last = summary_blocks(full.stderr)
    by_line = {line: cases[position] for position, (_, _, line) in enumerate(ORDER)}
    for line in expected:
        [(kind, message, text)] = by_line[line][2]
        assert kind == "Failure" and message.startswith("expected ") and "\n" not in message
        assert text == blocks[line]
        assert f"{LABEL[line]} [{ID[line]}]" in [n.get("name") for n in nodes]
    verdict = cases[-1]
    if name in EARLY:
        not_reached = f"not reached: the run ended at line {EARLY[name]} (IndexError)"
        assert verdict[2] == [("Skipped", None, not_reached)]
    else:
        [(kind, message, text)] = verdict[2]
        assert (kind, message) == (
            "Failure",
            f"INVOKE_REGRESS: FAIL, {len(expected)} of 43 checks failed",
        )
        assert text == last


@pytest.mark.parametrize("name", BREAKAGES)
def test_github_annotations_and_summary(broken_runs, name):
    _, expected, places = BREAKAGES[name]
    _, full, _, step_summary, project = broken_runs[name]
    found = annotations(full.stderr)
    early = EARLY.get(name)
    if early:
        # The early end comes first, where GitHub's limit cannot drop it.
        (props, message), *found = found
        assert props == {"title": f"the run ended in the check {LABEL[early]} [{ID[early]}]"}
        assert message == "IndexError: list index out of range"
    lines = sorted(expected)
    if len(lines) + bool(early) > 10:
        # Past the limit of 10 a step, the last one folds the rest and says how many.
        kept = 9 - bool(early)
        (props, message) = found.pop()
        folded = lines[kept:]
        assert props == {
            "title": f"{len(folded)} more failed checks: " + ", ".join(ID[n] for n in folded)
        }
        assert [m.split(":")[0] for m in message.split("\n")] == [
            f"line {n} {ID[n]} ({LABEL[n]})" for n in folded
        ]
        lines = lines[:kept]
    assert len(found) == len(lines)
    for (props, message), line in zip(found, lines):
        assert props["title"] == f"{LABEL[line]} [{ID[line]}]"
        file, at = places[line]
        assert props["file"] == f"app/{file}"
        assert props.get("line") == (str(at) if at else None)
        first, sentence, statement = message.split("\n")
        assert first.startswith("expected ")
        assert sentence == catalog.ENTRIES[LABEL[line]][1]
        assert statement.startswith('statement: check("')
    text = step_summary.read_text(encoding="utf-8")
    table, _, folded = text.partition("<details>")
    for line in expected:
        assert f"| {line} | " in table and f"`{ID[line]}`" in table
    assert all(f"`{i}`" in folded for i in ID.values())
    assert "**INVOKE\\_REGRESS: FAIL, " in text or early


# The recovery ends the run from the application's own code: (statement, the annotation's
# message). A SystemExit prints no traceback, and what the application writes to stderr
# before it names no place of the run.
EARLY_ENDS = {
    "raises": (
        'raise RuntimeError("recovery, 50% done:\\r\\nstopped")',
        "RuntimeError: recovery, 50% done:",
    ),
    "exits": (
        "raise SystemExit(0)",
        "the test did not reach its verdict: SystemExit(0) at line 161, raised at agents/main_agent.py line ",
    ),
    "markdown": (
        'raise RuntimeError("a|b *c* <d> _e_ [f](g)")',
        "RuntimeError: a|b *c* <d> _e_ [f](g)",
    ),
    "exits after a traceback of its own": (
        'import os, sys; sys.stderr.write(f\'  File "{os.path.abspath("core/llm.py")}", line 1, in x\\n\'); raise SystemExit(0)',
        "the test did not reach its verdict: SystemExit(0) at line 161",
    ),
}


@pytest.mark.parametrize("name", EARLY_ENDS)
def test_early_end_in_the_application_names_its_frame(tmp_path, app, name):
    statement, said = EARLY_ENDS[name]
    method = "    def _recover_leaked_tool_call_markup(self, response, task_id=None):\n"
    files = agent((method, method + f"        {statement}\n"))
    step_summary = tmp_path / "summary.md"
    env = {
        "GITHUB_ACTIONS": "true",
        "GITHUB_WORKSPACE": str(tmp_path),
        "GITHUB_STEP_SUMMARY": str(step_summary),
    }
    result = run(tmp_path, app(files, name="app"), env=env)
    assert result.returncode == 1
    [(props, message)] = annotations(result.stderr)
    # The job summary shows the same message as text, whatever Markdown it holds.
    title = runner_cases.markdown_cell(props["title"])
    early = f"**{title}**: {runner_cases.markdown_cell(message)}"
    assert early in step_summary.read_text(encoding="utf-8").split("\n")
    assert props == {
        "file": "app/agents/main_agent.py",
        "line": str(line_of(files, statement)),
        "title": f"the run ended in the check {LABEL[162]} [{ID[162]}]",
    }
    assert message.startswith(said)
    assert "failed checks" not in result.stderr


def test_a_failure_the_rerun_does_not_reproduce(tmp_path, app):
    # The extractor finds nothing on its first call only: the re-run passes every check.
    marker = tmp_path / "called"
    extractor = "        calls, spans = _scan_invoke_markup(text)\n"
    files = agent(
        (
            extractor,
            f"        import os\n        if not os.path.exists({str(marker)!r}):\n"
            f"            open({str(marker)!r}, 'w').close()\n            return [], text\n"
            + extractor,
        )
    )
    report = tmp_path / "report.xml"
    result = run(tmp_path, "--junit", report, app(files))
    assert result.returncode == 1
    blocks, last = summary_blocks(result.stderr)
    assert sorted(blocks) == [105, 106, 107, 108]
    assert all(
        "no values: the check passed in the re-run: the re-run differs from the run" in block
        for block in blocks.values()
    )
    assert "detail printed: got 0" in blocks[105]
    assert "values from re-running" not in result.stderr
    assert last.startswith("run: 4 of 43 checks failed: line 105 ")
    [(_, message, _)] = read_report(report)[9][2]
    assert message.startswith("failed: got 0 [no values: the check passed in the re-run")


def test_rerun_stopped_at_its_time_limit(tmp_path, app):
    # The extractor hangs in the re-run: what was found before the limit is kept.
    hang = "        calls, spans = _scan_invoke_markup(text)\n"
    project = app(agent((hang, "        import time\n        time.sleep(120)\n" + hang)))
    position = next(i for i, (_, _, line) in enumerate(ORDER) if line == 105)
    found, note = explain.rerun(sys.executable, project, ORDER, [(position, "got 0")], 2)
    assert note == "the re-run was stopped after 2 s"
    assert [int(line) for line in found["checks"]] == [73, 74, 75, 76, 77, 78, 79, 80, 87]
    assert all(entry["passed"] for entry in found["checks"].values())


def test_passing_run_says_nothing_more(tmp_path, app):
    step_summary = tmp_path / "summary.md"
    env = {"GITHUB_ACTIONS": "true", "GITHUB_STEP_SUMMARY": str(step_summary)}
    result = run(tmp_path, app(), env=env)
    assert result.returncode == 0
    [testing] = [line for line in result.stderr.split("\n") if line.startswith("run: ")]
    assert TESTING.match(testing)
    # Only the fence around the application's output: no annotation.
    assert not re.search(r"^::error|failed checks", result.stderr, re.M), result.stderr
    text = step_summary.read_text(encoding="utf-8")
    assert "**INVOKE\\_REGRESS: PASS, 43 of 43 passed**" in text
    assert "expected against got" not in text


def test_unwritable_job_summary_is_said_and_changes_nothing(tmp_path, app):
    env = {"GITHUB_ACTIONS": "true", "GITHUB_STEP_SUMMARY": str(tmp_path)}  # a folder
    project = app(OLD_VERSION)
    plain = run(tmp_path, project)
    result = run(tmp_path, project, env=env)
    assert result.returncode == plain.returncode == 1
    assert result.stdout == plain.stdout
    assert "run: cannot append the job summary to GITHUB_STEP_SUMMARY" in result.stderr
    assert result.stderr.rstrip("\n").endswith(summary_blocks(plain.stderr)[1])


@pytest.mark.skipif("3.15" not in VERSIONS, reason="CPython 3.15 is not selected")
def test_report_named_after_another_interpreter(tmp_path, app):
    report = tmp_path / "report.xml"
    result = run(tmp_path, "--python-version", "3.15", "--junit", report, app())
    assert result.returncode == 0, result.stderr
    root = ET.parse(report).getroot()
    assert root.get("name") == root[0].get("name") == "invoke_markup_regress (CPython 3.15)"
    properties = {p.get("name"): p.get("value") for p in root.iter("property")}
    assert properties["interpreter.version"].startswith("3.15.")


# ---------------------------------------------------------------------------------------
# The catalogue


def test_catalogue_covers_every_case():
    assert runner_cases.problems(ORDER) == []
    cases = runner_cases.cases(ORDER)
    assert [c.line for c in cases] == [line for _, _, line in ORDER]
    for case in cases:
        assert case.id.isascii() and case.sentence.endswith(".")
        assert "\n" not in case.statement and case.label in case.statement


@pytest.mark.parametrize(
    "change, problem",
    [
        (lambda e: e.pop("多参数字典"), "no entry for the case '多参数字典'"),
        (
            lambda e: e.update({"多参数字典": ("extract.multi-param", " ")}),
            "has no id or no sentence",
        ),
        (
            lambda e: e.update({"前言保留": e["多参数字典"]}),
            "id 'extract.multi-param' is not unique",
        ),
        (lambda e: e.update({"多参数字典": ("Extract.多", "x.")}), "is not lower-case ASCII"),
        (
            lambda e: e.update({"已删除的检查": ("gone", "x.")}),
            "the entry '已删除的检查' names no case",
        ),
    ],
    ids=["missing", "empty", "duplicate-id", "non-ascii-id", "stale-entry"],
)
def test_catalogue_faults_are_named(monkeypatch, change, problem):
    entries = dict(catalog.ENTRIES)
    change(entries)
    monkeypatch.setattr(catalog, "ENTRIES", entries)
    assert any(problem in p for p in runner_cases.problems(ORDER)), runner_cases.problems(ORDER)


def test_docs_table_is_the_generated_one():
    page = (REPO / "docs" / "checks.md").read_text(encoding="utf-8")
    start = page.index("| line | id | label | what it checks |")
    end = (page + "\n").index("\n\n", start)
    assert page[start : end + 1] == runner_cases.markdown_table(ORDER)


def test_escaping_of_workflow_commands():
    line = ci_views.workflow_command(
        "error", "50% done\r\nnext: a, b", file="a,b:c.py", line=3, title="x: 1%"
    )
    assert line == "::error file=a%2Cb%3Ac.py,line=3,title=x%3A 1%25::50%25 done%0D%0Anext: a, b"
    assert os.linesep not in line


@pytest.mark.parametrize(
    "text, cell",
    [
        ("a|b", "a\\|b"),
        ("*x* _y_ `z`", "\\*x\\* \\_y\\_ \\`z\\`"),
        ("[l](u) #h ~s~", "\\[l\\](u) \\#h \\~s\\~"),
        ("<b>&amp;", "&lt;b&gt;&amp;amp;"),
        ("one\r\ntwo\\", "one<br>two\\\\"),
        # No link is made of a web or mail address.
        ("see https://x.org/a, www.y.com", "see https&#8203;://x.org/a, www&#8203;.y.com"),
        ("mail me@x.org", "mail me&#8203;@x.org"),
    ],
)
def test_markdown_cells_show_text_as_it_is(text, cell):
    assert runner_cases.markdown_cell(text) == cell


@pytest.mark.parametrize(
    "seconds, timeout, limit",
    [
        (0.0, None, explain.LIMIT_LEAST),
        (20.0, None, 40.0),
        (1000.0, None, explain.LIMIT_MOST),
        (20.0, 5.0, 5.0),
    ],
    ids=["least", "twice-the-run", "most", "within-the-timeout"],
)
def test_rerun_time_limit(monkeypatch, tmp_path, seconds, timeout, limit):
    # The re-run gets twice as long as the run took, within its least and most, and
    # never more than the run's own time limit.
    got = []

    def rerun(python, project, order, failed, given):
        got.append(given)
        return {"checks": {}, "methods": {}, "ended": None}, None

    monkeypatch.setattr(explain, "rerun", rerun)
    printed = f"  FAIL {ORDER[0].label} x\n"
    outcome = judge.Outcome(printed, "", 1, None, tmp_path)
    explain.explain(outcome, ORDER, tmp_path, sys.executable, seconds, timeout=timeout)
    assert got == [limit]


def test_rerun_is_set_up_as_the_run(tmp_path, app):
    # The project's scripts/__init__.py sets a profile that the application reads: the
    # re-run imports it as the run does, so its values are the run's.
    extractor = "        calls, spans = _scan_invoke_markup(text)\n"
    files = agent(
        (
            extractor,
            extractor + "        if __import__('os').environ.get('AGENT_PROFILE') == 'double':\n"
            "            calls = calls * 2\n",
        )
    )
    files["scripts/__init__.py"] = "import os\nos.environ['AGENT_PROFILE'] = 'double'\n"
    report = tmp_path / "report.xml"
    result = run(tmp_path, "--junit", report, app(files))
    assert result.returncode == 1
    blocks, _ = summary_blocks(result.stderr)
    assert "got:        2" in blocks[105] and "no values" not in blocks[105]
    assert "set up as the run was" in result.stderr
    [(_, message, _)] = next(case[2] for case in read_report(report) if case[2])
    assert message.startswith("expected len(calls) == 1, got 2 (calls = [")
    assert message.endswith(" [re-run values]")


def running(pid):
    """True while process `pid` runs (a zombie has ended)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2 :].split()[0] != "Z"


def test_processes_of_the_rerun_are_stopped(tmp_path, app):
    # Each call of the extractor starts a daemon in a session of its own and finds
    # nothing: the run and the re-run of its failed checks both start some.
    pids = tmp_path / "pids"
    extractor = "        calls, spans = _scan_invoke_markup(text)\n"
    files = agent(
        (
            extractor,
            "        import subprocess\n"
            "        daemon = subprocess.Popen(['sleep', '120'], start_new_session=True)\n"
            f"        open({str(pids)!r}, 'a').write(str(daemon.pid) + '\\n')\n"
            "        return [], text\n" + extractor,
        )
    )
    result = run(tmp_path, app(files))
    assert result.returncode == 1
    assert "values from re-running" in result.stderr
    started = pids.read_text().split()
    left = [pid for pid in started if running(pid)]
    try:
        assert left == []
    finally:
        # Only the daemons found running: the number of one that ended may already be
        # another process's (numbers are reused within seconds on a busy machine).
        for pid in left:
            with contextlib.suppress(OSError):
                os.kill(int(pid), signal.SIGKILL)


def test_views_of_a_project_folder_named_in_other_bytes_than_utf8(tmp_path, app):
    # The import itself fails there; the job summary, the annotation and the report say so.
    project = app(name=os.fsdecode(b"app \xff"))
    report, step_summary = tmp_path / "report.xml", tmp_path / "summary.md"
    env = {"GITHUB_ACTIONS": "true", "GITHUB_STEP_SUMMARY": str(step_summary)}
    result = run(tmp_path, "--junit", report, project, env=env)
    assert result.returncode == 1
    assert "run: the test did not reach its verdict: UnicodeEncodeError" in result.stderr
    assert result.stderr.count("Traceback") == 1, result.stderr
    assert step_summary.read_text(encoding="utf-8").startswith("## invoke\\_markup\\_regress: app ")
    [(_, _, [(kind, _, _)]), *_] = read_report(report)
    assert kind == "Error"


def workflow_commands_run(stderr):
    """The ::error commands that GitHub would run from `stderr`: none while commands are
    stopped (::stop-commands::TOKEN), until the line ::TOKEN:: starts them again."""
    ran, token = [], None
    for line in stderr.split("\n"):
        if token is not None:
            token = None if line == f"::{token}::" else token
        elif line.startswith("::stop-commands::"):
            token = line.removeprefix("::stop-commands::")
        elif line.startswith("::error"):
            ran.append(line)
    return ran


def test_application_cannot_switch_off_or_forge_annotations(tmp_path, app):
    method = "    def _recover_leaked_tool_call_markup(self, response, task_id=None):\n"
    forge = (
        "import sys; print('::stop-commands::mine', file=sys.stderr); "
        "print('::error title=forged::all is well', file=sys.stderr, flush=True)"
    )
    files = {**OLD_VERSION, **agent((method, method + f"        {forge}\n"))}
    env = {"GITHUB_ACTIONS": "true", "GITHUB_WORKSPACE": str(tmp_path)}
    tokens, project = [], app(files, name="app")
    for _ in range(2):
        result = run(tmp_path, project, env=env)
        assert result.returncode == 1
        [ran] = workflow_commands_run(result.stderr)
        assert "title=P1.x package.json 版本 >= 1.53.4 [package.version]" in ran
        tokens.append(re.findall(r"^::stop-commands::(\w+)$", result.stderr, re.M)[0])
    assert tokens[0] != tokens[1] and all(len(t) == 32 and t != "mine" for t in tokens)


@pytest.mark.parametrize(
    "files, line, in_block, in_message",
    [
        # One underscore less in the agent source: the place where the line differs.
        (
            agent(
                (
                    "_invoke_calls, content = self._extract_invoke_markup_calls(content)",
                    "invoke_calls, content = self._extract_invoke_markup_calls(content)",
                ),
                (
                    "list(_invoke_calls), {_call_key(call) for call in _invoke_calls}",
                    "list(invoke_calls), {_call_key(call) for call in invoke_calls}",
                ),
            ),
            75,
            [
                "    differs:    from character 1 on: the text has '_', the line has 'i'",
                "                (agents/main_agent.py must hold this exact text)",
            ],
            "the file must hold this exact text, and its nearest line ",
        ),
        # A pre-release: which version was read, and why it counts as (0, 0, 0).
        (
            {"package.json": MANIFEST.replace('"1.53.4"', '"1.54.0-beta.1"')},
            87,
            [
                "    got:        (0, 0, 0)",
                "    reads:      package.json \"version\" = '1.54.0-beta.1'",
                "    _ver_tuple reads the version as whole numbers separated by dots; any "
                "other version (a pre-release such as 1.54.0-beta.1, a build suffix) counts "
                "as (0, 0, 0)",
            ],
            "got (0, 0, 0); _ver_tuple reads the version as whole numbers",
        ),
    ],
    ids=["source-underscore", "pre-release"],
)
def test_why_a_source_or_version_check_failed(tmp_path, app, files, line, in_block, in_message):
    report = tmp_path / "report.xml"
    result = run(tmp_path, "--junit", report, app(files))
    assert result.returncode == 1
    blocks, _ = summary_blocks(result.stderr)
    assert list(blocks) == [line]
    for text in in_block:
        assert f"\n{text}\n" in blocks[line] + "\n", blocks[line]
    [(_, message, _)] = next(case[2] for case in read_report(report) if case[2])
    assert in_message in message
