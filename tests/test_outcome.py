"""Tests of the runner (tools/runner), the part of ./run that runs the test's import and decides
the exit status: from the record of how the import ended, never from the output; the
processes an application leaves behind; faults of the set-up; the line that explains an
early end; the time limit; the arrival times of the output.

Most cases call the runner directly, as ./run's last step does, on a project made
from the reference application with the built module in its scripts/ folder.
"""

import array
import ast
import contextlib
import fcntl
import hashlib
import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest
from conftest import clean_env
from support import (
    OLD_VERSION,
    REFERENCE,
    REPO,
    VERDICT,
    Run,
    checkout_copy,
    child_env,
    read_report,
    real_root,
    run,
    sanitized,
)


# These test the tooling with the release module; the sanitized build needs its runtime
# preloaded, which the tooling's own processes must not get.
@pytest.fixture(autouse=True)
def _not_sanitized(leg):
    if sanitized(leg):
        pytest.skip("tests of the runner, not of the module")


RUNNER = REPO / "tools" / "runner"
# The grace that ./run hands down.
GRACE = ("--grace", "3")
SKETCH = REPO / "sketch" / "invoke_markup_regress.py"
AGENT = (REPO / "reference" / "agents" / "main_agent.py").read_text(encoding="utf-8")
RECOVERY = "    def _recover_leaked_tool_call_markup(self, response, task_id=None):\n"
# The line of the first statement of the recovery method, once one is put there.
RECOVERY_LINE = AGENT[: AGENT.index(RECOVERY)].count("\n") + 2
MISSING = "tinydep"


def runner():
    """The runner's package, imported from the checkout."""
    if str(RUNNER.parent) not in sys.path:
        sys.path.insert(0, str(RUNNER.parent))
    return importlib.import_module("runner")


def sketch_line(source):
    """The source line of the module-level statement whose text is `source`."""
    text = SKETCH.read_text(encoding="utf-8")
    [line] = [
        node.lineno for node in ast.parse(text).body if ast.get_source_segment(text, node) == source
    ]
    return line


RECOVER_B = sketch_line('agent._recover_leaked_tool_call_markup(resp_b, task_id="t-b")')
CHECK_B = sketch_line(
    'check("B: 还原为可执行 tool_calls", len(resp_b.tool_calls) == 1 and '
    'resp_b.tool_calls[0]["function"]["name"] == "command")'
)
# How ./run's lines name the checks around form B's recovery, and what the first checks.
IN_B = f"line {CHECK_B} recover.b.one-call (B: 还原为可执行 tool_calls)"
IN_B2 = f"line {CHECK_B + 1} recover.b.args (B: 参数正确)"
AFTER_CUT = "line 157 strip.cut-stream (截断流尾部丢弃)"
THAT_B = (
    " That check: Form B (markup in the reasoning, content empty): the recovery restores "
    "exactly one tool call named command, so the agent acts instead of showing the markup."
)
THAT_B2 = " That check: Form B: the restored call's command argument is the recorded shell command exactly."
# Of the 43 cases, those before the recovery of form B, and those after its first check.
BEFORE_B, AFTER_B = 25, 17


def in_recovery(code):
    """The agent source with the recovery method running `code` first."""
    return {"agents/main_agent.py": AGENT.replace(RECOVERY, RECOVERY + f"        {code}\n", 1)}


EXTRACTOR = "        calls, spans = _scan_invoke_markup(text)\n"
# The line of the first statement put before the extractor's first one.
EXTRACTOR_LINE = AGENT[: AGENT.index(EXTRACTOR)].count("\n") + 1
CHECK_NAME = sketch_line(
    'check("工具名 command", calls and calls[0]["function"]["name"] == "command")'
)
# Calls whose truth is false once, and raises when taken again.
ODD_CALLS = [
    "class Odd(list):",
    "    def __bool__(self):",
    "        if getattr(type(self), 'seen', False):",
    "            raise ValueError('asked twice')",
    "        type(self).seen = True",
    "        return False",
    "return Odd([{'id': 'a', 'function': {'name': 'x', 'arguments': '{}'}}]), ''",
]
# The line of its raise in the agent source.
ODD_RAISE = EXTRACTOR_LINE + next(n for n, line in enumerate(ODD_CALLS) if "raise" in line)


def in_extractor(code):
    """The agent source with the extractor running `code` (lines) first."""
    text = "".join(f"        {line}\n" for line in code)
    return {"agents/main_agent.py": AGENT.replace(EXTRACTOR, text + EXTRACTOR, 1)}


def at_import(code):
    return {"agents/main_agent.py": code + "\n" + AGENT}


def outcome(project, *options, python=None, env=None, timeout=120):
    """Runs the runner on `project` as ./run does (in the project folder)."""
    proc = subprocess.run(
        [
            sys.executable,
            "-I",
            str(RUNNER),
            *GRACE,
            *map(str, options),
            str(project),
            python or "python3.14",
        ],
        cwd=project,
        env=clean_env(env),
        capture_output=True,
        timeout=timeout,
    )
    out = proc.stdout.decode("utf-8", "replace").split("\n")
    if out[-1] == "":
        out.pop()
    return Run(proc.returncode, out, proc.stderr.decode("utf-8", "replace"))


# The last line of the closing summary of failed checks (tests/test_explain.py's).
FAILED_CHECKS = re.compile(r"run: \d+ of 43 checks failed: ")


def said(result):
    """The lines the runner said on stderr about how the run ended."""
    return [
        line
        for line in result.stderr.split("\n")
        if line.startswith("run: ")
        and not FAILED_CHECKS.match(line)
        and not line.startswith("run: testing the project ")
    ]


# ---------------------------------------------------------------------------------------
# The status comes from how the interpreter ended


@pytest.mark.parametrize(
    "files, status",
    [
        # The application's own look-alike lines at import change nothing.
        (at_import('print("RESULT: agent module loaded\\n  ok  提取器方法存在")'), 0),
        # Nor does a fail line naming the check due next (the report's cases are read
        # from standard output), on a run whose verdict is PASS.
        (
            at_import(
                'print("RESULT: agent module loaded\\n  FAIL 真实样本解析出 1 个调用 got 0")'
            ),
            0,
        ),
        # The ending lines printed by the application, which then ends the interpreter.
        (
            at_import(
                'print("RESULT: PASS=43 FAIL=0\\nINVOKE_REGRESS: PASS"); import os; os._exit(0)'
            ),
            1,
        ),
        # sys.exit replaced by one that always raises SystemExit(0), on a failing run.
        (
            {
                **OLD_VERSION,
                **at_import(
                    "import sys\ndef _exit(code=0):\n    raise SystemExit(0)\nsys.exit = _exit"
                ),
            },
            1,
        ),
        (OLD_VERSION, 1),
        # The verdict PASS, and then the interpreter ends with another status.
        (at_import("import atexit, os; atexit.register(os._exit, 7)"), 1),
        # A PermissionError of the application's is no byte-code cache that cannot be
        # written (a set-up fault): only the byte-compilation's is.
        (in_recovery("raise PermissionError(13, 'denied', '/srv/data')"), 1),
    ],
    ids=[
        "result-line",
        "fail-line",
        "ending-printed",
        "exit-replaced",
        "failed-check",
        "exit-status-after-pass",
        "application-permission-error",
    ],
)
def test_status_from_the_interpreter(tmp_path, make_project, files, status):
    report = tmp_path / "report.xml"
    result = outcome(make_project(tmp_path, files), "--junit", report)
    assert result.returncode == status, result.stderr
    cases = read_report(report)
    assert len({case[:2] for case in cases}) == 44 and cases[-1][:2] == VERDICT
    if status == 0:
        assert "RESULT: agent module loaded" in result.stdout and said(result) == []
        assert not any(case[2] for case in cases)
        assert "failed checks" not in result.stderr


# ---------------------------------------------------------------------------------------
# The cases, whatever the application prints


def agent_edits(*edits):
    """The agent source with each (old, new) replaced once."""
    text = AGENT
    for old, new in edits:
        assert old in text, old
        text = text.replace(old, new, 1)
    return {"agents/main_agent.py": text}


STRIPPER = "        _, content = self._extract_invoke_markup_calls(content)\n"


def printing(where, code):
    return (where, f"        {code}\n" + where)


@pytest.mark.parametrize(
    "files, status, failed, said_more",
    [
        # Output without a newline, at three call sites, on a passing run.
        (
            agent_edits(
                printing(EXTRACTOR, 'print("extracting...", end="", flush=True)'),
                printing(STRIPPER, 'print("[strip]", end="")'),
                printing(RECOVERY, 'print("recovering ", end="", flush=True)'),
            ),
            0,
            [],
            [],
        ),
        # The application prints the line of the check due next, which then fails.
        (
            agent_edits(
                printing(EXTRACTOR, "print('  ok  真实样本解析出 1 个调用'); return [], text"),
            ),
            1,
            [105, 106, 107, 108, 113, 114, 123, 129, 137, 139],
            [],
        ),
        # Output after a failed check is not that check's detail.
        (
            {**OLD_VERSION, **agent_edits(printing(EXTRACTOR, 'print("parsing", end="")'))},
            1,
            [87],
            [],
        ),
        # An application that replaces sys.stdout hides the module's writes: said.
        (
            {
                **OLD_VERSION,
                **at_import("import io, sys; sys.stdout = io.TextIOWrapper(sys.stdout.buffer)"),
            },
            1,
            [87],
            ["run: note: the module's lines could not be told apart from the application's"],
        ),
    ],
    ids=["no-newline", "label-due-next", "output-after-failure", "stdout-replaced"],
)
def test_cases_whatever_the_application_prints(
    tmp_path, make_project, files, status, failed, said_more
):
    report = tmp_path / "report.xml"
    result = outcome(make_project(tmp_path, files), "--junit", report)
    assert result.returncode == status, result.stderr
    cases = read_report(report)
    assert len(cases) == 44 and cases[-1][:2] == VERDICT
    labels = {step.label: step.line for step in runner_order()}
    failures = [
        labels[label] for _, label, results in cases[:-1] if results and results[0][0] == "Failure"
    ]
    assert failures == failed
    for _, _, results in cases:
        for _, message, text in results:
            assert "parsing" not in (message or "") + (text or "")
    notes = [line for line in said(result) if line.startswith("run: note: ")]
    assert [n for n in notes if any(n.startswith(m) for m in said_more)] == notes
    assert len(notes) == len(said_more)


def runner_order():
    runner()
    return importlib.import_module("runner.testform").ORDER


# ---------------------------------------------------------------------------------------
# What the run says it tests


@pytest.mark.parametrize("where", ["project", "elsewhere", "checkout"])
def test_project_without_a_folder_given(tmp_path, make_project, where):
    # Without PROJECT: the current folder when it is a project, the bundled reference
    # from the checkout itself, and otherwise a usage error that names the folder.
    project = make_project(tmp_path)
    cwd = {"project": project, "elsewhere": tmp_path, "checkout": REPO}[where]
    proc = subprocess.run(
        [str(REPO / "run"), "--installed"],
        cwd=cwd,
        env=child_env(tmp_path),
        capture_output=True,
        timeout=600,
    )
    stderr = proc.stderr.decode()
    if where == "elsewhere":
        assert proc.returncode == 2 and proc.stdout == b""
        assert stderr.startswith(
            f"run: no project given, and the current folder '{tmp_path}' is not an "
            "application project (it has no agents/main_agent.py)"
        )
        return
    tested = project if where == "project" else REPO / "reference"
    if where == "checkout" and proc.returncode == 3:
        # The checkout's reference/scripts holds a module only once a run installed one
        # there; without it the run names the folder it looked in.
        assert f"can import in {tested}/scripts" in stderr, stderr
        return
    testing = next(line for line in stderr.split("\n") if line.startswith("run: testing "))
    assert testing.startswith(f"run: testing the project '{tested}' with the module {tested}/")
    assert "(CPython 3.14." in testing


def test_report_names_the_module_file_that_ran(tmp_path, make_project):
    # Another module file beside it (for another interpreter) is not the one that ran.
    project = make_project(tmp_path)
    [module] = (project / "scripts").glob("invoke_markup_regress.cpython-314*.so")
    other = module.with_name(module.name.replace("-314", "-313"))
    other.write_bytes(b"not this one")
    report = tmp_path / "report.xml"
    result = outcome(project, "--junit", report)
    assert result.returncode == 0, result.stderr
    suite = ET.parse(report).getroot()[0]
    found = [(p.get("name"), p.get("value")) for p in suite.iter("property")]
    files = [value for name, value in found if name == "module.file"]
    assert files == [module.name]
    digest = hashlib.sha256(module.read_bytes()).hexdigest()
    assert ("module.sha256", digest) in found
    [testing] = [line for line in result.stderr.split("\n") if line.startswith("run: testing ")]
    assert f"with the module {module}, in python3.14 = " in testing


# ---------------------------------------------------------------------------------------
# The module names its own test form


def test_committed_module_is_judged_by_its_own_test_form(tmp_path, make_project):
    # A newer tool checkout whose test form has one more line: the module committed with
    # the project was built from the older form, and is judged by that one.
    project = make_project(tmp_path)
    newer = checkout_copy(tmp_path)
    sketch = newer / "sketch" / "invoke_markup_regress.py"
    text = sketch.read_text(encoding="utf-8")
    sketch.write_text(text.replace("\nimport json", "\n# one more line\nimport json", 1))
    result = run(tmp_path, "--installed", project, checkout=newer)
    assert result.returncode == 0, result.stderr
    told = [line for line in result.stderr.split("\n") if line.startswith("run: the module")]
    assert len(told) == 1 and "the run is judged by the module's form" in told[0]


def test_module_whose_test_form_cannot_be_read_is_a_setup_fault(tmp_path, make_project):
    project = make_project(tmp_path)
    [module] = (project / "scripts").glob("invoke_markup_regress.cpython-314*.so")
    data = module.read_bytes()
    assert data.count(b'{"format": 1,') == 1
    module.write_bytes(data.replace(b'{"format": 1,', b'{"format": 9,'))
    result = run(tmp_path, "--installed", project)
    assert result.returncode == 3, result.stderr
    told = [line for line in result.stderr.split("\n") if line.startswith("run: the module")]
    assert told and "note format 9; this tool reads format 1, its own test form is " in told[0]
    assert "with the tool of the commit it was built with" in told[0]


# ---------------------------------------------------------------------------------------
# Statuses at the edges


@pytest.mark.parametrize("how", ["stray-package", "safe-path"])
def test_module_not_importable_is_a_setup_fault(tmp_path, make_project, how):
    # The import system, not the application, keeps the module from being imported.
    project = make_project(tmp_path)
    stray = tmp_path / "elsewhere" / "scripts"
    stray.mkdir(parents=True)
    (stray / "__init__.py").write_text("")
    env = {"PYTHONPATH": str(stray.parent)} if how == "stray-package" else {"PYTHONSAFEPATH": "1"}
    note = tmp_path / "note"
    result = outcome(project, env={**env, "INVOKE_REGRESS_SETUP_NOTE": str(note)})
    assert result.returncode == 3, result.stderr
    [told] = said(result)
    assert told.startswith("run: the interpreter did not import the module: ")
    if how == "stray-package":
        assert f"the name 'scripts' is the package {stray} (on sys.path)" in told
    else:
        assert told.endswith("Unset PYTHONSAFEPATH for the run")
    assert "requirements.txt" not in told
    assert note.read_text() == told.removeprefix("run: ") + "\n"


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=str)
def test_signal_to_the_interpreter_alone_is_a_cancel(tmp_path, make_project, signum):
    pids = tmp_path / "pids"
    code = f"import os, time; open({str(pids)!r}, 'w').write(str(os.getpid())); time.sleep(60)"
    project = make_project(tmp_path, in_recovery(code))
    proc = subprocess.Popen(
        [sys.executable, "-I", str(RUNNER), *GRACE, str(project), "python3.14"],
        cwd=project,
        env=clean_env(),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    [pid] = wait_for(pids)
    os.kill(pid, signum)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 128 + signum
    name = signal.Signals(signum).name
    assert (
        f"run: the interpreter was ended by signal {signum} ({name}), which did not come "
        "through ./run: the run counts as cancelled\n"
    ) in err.decode()


def test_timeout_after_the_verdict_is_a_timeout(tmp_path, make_project):
    files = at_import("import atexit, time; atexit.register(time.sleep, 60)")
    result = outcome(make_project(tmp_path, files), "--timeout", "3")
    assert result.returncode == 1
    assert result.stdout[-1] == "INVOKE_REGRESS: PASS"
    assert said(result) == [
        "run: the test timed out after 3 s after its verdict: the interpreter did not end "
        "once the module's last statement raised SystemExit"
    ]


# ---------------------------------------------------------------------------------------
# Reports written safely


def plant_links(folder, name, victim, count=3000):
    """Symlinks to `victim` at every name `name`.PID.tmp that the next `count` processes
    could have: a partial report named by the writer's process id would be one of them."""
    last = int(Path("/proc/sys/kernel/ns_last_pid").read_text())
    links = [folder / f"{name}.{pid}.tmp" for pid in range(last, last + count)]
    for link in links:
        link.symlink_to(victim)
    return links


@pytest.mark.parametrize("which", ["run", "set-up"])
def test_report_folder_with_planted_links(tmp_path, make_project, which):
    # Another user's links in a shared report folder: the report is made beside them, as a
    # file of its own, and what they point at is never written.
    folder = tmp_path / "reports"
    folder.mkdir()
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious\n")
    report = folder / "report.xml"
    links = plant_links(folder, report.name, victim)
    if which == "run":
        result = outcome(make_project(tmp_path, OLD_VERSION), "--junit", report)
        assert result.returncode == 1, result.stderr
        assert len(read_report(report)) == 44
    else:
        project = make_project(tmp_path, at_import(f"import {MISSING}"))
        result = run(tmp_path, "--installed", "--junit", report, project)
        assert result.returncode == 3, result.stderr
        [(_, name, [(kind, _, _)])] = read_report(report)
        assert (name, kind) == ("set-up", "Error")
    assert victim.read_bytes() == b"precious\n"
    assert report.is_file() and not report.is_symlink()
    assert report.stat().st_mode & 0o777 == 0o666 & ~current_umask()
    assert all(link.is_symlink() for link in links)
    # Nothing else is left in the folder: no partial report.
    assert {p.name for p in folder.iterdir()} == {report.name} | {link.name for link in links}


@pytest.mark.parametrize("fault", ["no-module", "missing-import"])
def test_setup_fault_is_annotated_and_summarised(tmp_path, make_project, fault):
    project = make_project(tmp_path, at_import(f"import {MISSING}"))
    if fault == "no-module":
        for module in (project / "scripts").glob("*.so"):
            module.unlink()
    step_summary = tmp_path / "summary.md"
    env = {"GITHUB_ACTIONS": "true", "GITHUB_STEP_SUMMARY": str(step_summary)}
    result = run(tmp_path, "--installed", project, env=env)
    assert result.returncode == 3, result.stderr
    reason = "no module that " if fault == "no-module" else f"imports '{MISSING}', which is not"
    [annotation] = [line for line in result.stderr.split("\n") if line.startswith("::error")]
    assert annotation.startswith("::error title=the run could not be set up (status 3)::")
    assert reason in annotation
    summary = step_summary.read_text(encoding="utf-8")
    assert summary.startswith("## invoke\\_markup\\_regress: project\n")
    assert "**the run could not be set up (status 3)**: " in summary
    assert reason.replace("_", "\\_") in summary


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_relative_report_path_is_the_callers(tmp_path, make_project):
    # The runner works in the project's folder: a relative --junit names a file in the
    # folder ./run was called from, not one in the project.
    project = make_project(tmp_path / "app")
    caller = tmp_path / "caller"
    caller.mkdir()
    proc = subprocess.run(
        [str(REPO / "run"), "--installed", "--junit", "out/report.xml", str(project)],
        cwd=caller,
        env=child_env(tmp_path),
        capture_output=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert len(read_report(caller / "out" / "report.xml")) == 44
    assert not (project / "out").exists()


# ---------------------------------------------------------------------------------------
# What the application leaves running


def alive(pid):
    """True while process `pid` runs (a zombie does not)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def started_processes(pids):
    """Agent code that starts a child and a daemon in a session of its own (setsid),
    writing their process ids to `pids`."""
    return (
        "import subprocess\n"
        'child = subprocess.Popen(["sleep", "40"])\n'
        'daemon = subprocess.Popen(["setsid", "sleep", "41"])\n'
        f"open({str(pids)!r}, 'w').write(f'{{child.pid}} {{daemon.pid}}')"
    )


def wait_for(path, limit=60):
    deadline = time.monotonic() + limit
    while not (path.exists() and path.read_text()):
        assert time.monotonic() < deadline, f"{path} was not written"
        time.sleep(0.05)
    return [int(pid) for pid in path.read_text().split()]


def test_processes_left_are_stopped(tmp_path, make_project):
    pids = tmp_path / "pids"
    project = make_project(tmp_path, at_import(started_processes(pids)))
    start = time.monotonic()
    result = outcome(project, timeout=30)
    assert result.returncode == 0, result.stderr
    # Generous: the processes would run for 40 s.
    assert time.monotonic() - start < 20
    assert said(result) == [
        "run: the application left 2 processes running (sleep x2); they were stopped"
    ]
    assert not any(alive(pid) for pid in wait_for(pids))


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_cancel_of_the_group_stops_daemons(tmp_path, make_project, signum):
    # As ./run does: the signal goes to the process group that the runner runs in, and
    # SIGKILL to the group leaves it no time to stop anything.
    pids = tmp_path / "pids"
    code = started_processes(pids) + "\nimport time\ntime.sleep(120)"
    project = make_project(tmp_path, at_import(code))
    command = [sys.executable, "-I", str(RUNNER), *GRACE, str(project), "python3.14"]
    group = subprocess.Popen(
        ["sh", "-c", '"$@"; echo "ended $?"', "sh", *command],
        cwd=project,
        env=clean_env(),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    try:
        started = wait_for(pids)
        os.killpg(group.pid, signum)
        group.wait(timeout=30)
        deadline = time.monotonic() + 10
        while any(alive(pid) for pid in started):
            assert time.monotonic() < deadline, "a process of the application is still running"
            time.sleep(0.05)
    finally:
        if group.poll() is None:
            os.killpg(group.pid, signal.SIGKILL)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGHUP, signal.SIGTERM], ids=str)
def test_cancel_ends_the_runner_by_its_own_signal(tmp_path, make_project, signum):
    # The runner's process passes each cancel signal on as itself, and ends by it, as the
    # shell that started it expects of a cancelled command.
    pids = tmp_path / "pids"
    code = started_processes(pids) + "\nimport time\ntime.sleep(120)"
    project = make_project(tmp_path, at_import(code))
    proc = subprocess.Popen(
        [sys.executable, "-I", str(RUNNER), *GRACE, str(project), "python3.14"],
        cwd=project,
        env=clean_env(),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    try:
        started = wait_for(pids)
        os.killpg(proc.pid, signum)
        assert proc.wait(timeout=30) == -signum
        assert not any(alive(pid) for pid in started)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


# ---------------------------------------------------------------------------------------
# Faults of the set-up


HELPERS = {"helpers/__init__.py": ""}


@pytest.mark.parametrize(
    "files, status, line",
    [
        (
            {"scripts/__init__.py": f"import {MISSING}\n"},
            3,
            f"run: scripts imports '{MISSING}', which is not part of the project and is not "
            "installed (ModuleNotFoundError at scripts/__init__.py line 1, before the test "
            "started).",
        ),
        (
            in_recovery(f"import {MISSING}"),
            3,
            f"run: agents.main_agent imports '{MISSING}', which is not part of the project and "
            f"is not installed (ModuleNotFoundError at agents/main_agent.py line "
            f"{RECOVERY_LINE}, in the test's line {RECOVER_B}).",
        ),
        (
            {**HELPERS, **in_recovery("import helpers.sub")},
            1,
            "run: the test did not reach its verdict: ModuleNotFoundError: No module named "
            f"'helpers.sub' at line {RECOVER_B}, raised at agents/main_agent.py line "
            f"{RECOVERY_LINE}, in the check {IN_B}, after {AFTER_CUT}; "
            f"{AFTER_B} of 43 checks not reached.{THAT_B}",
        ),
        (
            {**HELPERS, "scripts/__init__.py": "import helpers.sub\n"},
            1,
            "run: the test did not reach its verdict: ModuleNotFoundError: No module named "
            "'helpers.sub' before the test started, raised at scripts/__init__.py line 1, in "
            "its start, before the first check; 43 of 43 checks not reached.",
        ),
    ],
    ids=["scripts-init", "lazy-in-method", "project-module", "project-module-in-init"],
)
def test_missing_module(tmp_path, make_project, files, status, line):
    note = tmp_path / "setup-note"
    result = outcome(make_project(tmp_path, files), env={"INVOKE_REGRESS_SETUP_NOTE": str(note)})
    assert result.returncode == status, result.stderr
    [told] = said(result)
    if status == 3:
        assert told.startswith(line)
        assert "requirements.txt at the project root (or --requirements FILE)" in told
        assert note.read_text() == told.removeprefix("run: ") + "\n"
    else:
        assert told == line and not note.exists()


@pytest.mark.parametrize(
    "env, options, setting",
    [
        ({"PYTHONWARNINGS": "error"}, (), "PYTHONWARNINGS=error"),
        (
            {"PYTHONWARNINGS": "default,e::RuntimeWarning"},
            (),
            "PYTHONWARNINGS=default,e::RuntimeWarning",
        ),
        ({}, ("-W", "error"), "-W error"),
        (
            {"PYTHONWARNINGS": "default"},
            ("-W", "error::RuntimeWarning"),
            "-W error::RuntimeWarning",
        ),
    ],
    ids=["variable", "variable-abbreviated", "option", "option-over-variable"],
)
@pytest.mark.parametrize("variant", ["py315"])
def test_version_warning_made_an_error(tmp_path, make_project, build, env, options, setting):
    project = make_project(tmp_path)
    python = tmp_path / "python"
    python.write_text(f'#!/bin/sh\nexec {build.python} {" ".join(options)} "$@"\n')
    python.chmod(0o755)
    result = outcome(project, python=python, env=env)
    assert result.returncode == 3, result.stderr
    assert result.stdout == []
    [told] = said(result)
    assert told.startswith(
        f"run: the warnings setting {setting} turns the module's version warning into an error"
    )
    assert "drop that setting, or add an ignore filter for that warning" in told
    # The filter it names works.
    fix = told.split("for that warning (")[1].split(")")[0]
    if fix.startswith("PYTHONWARNINGS="):
        env = {"PYTHONWARNINGS": fix.removeprefix("PYTHONWARNINGS=")}
    else:
        python.write_text(
            f"#!/bin/sh\nexec {build.python} {' '.join(options)} "
            f'-W "{fix.removeprefix("-W ").removesuffix(" after it")}" "$@"\n'
        )
    fixed = outcome(project, python=python, env=env)
    assert fixed.returncode == 0, fixed.stderr


# Any warning that a warnings setting makes an error before the first check stops the test
# before it tested anything, as the version warning does: a set-up fault, whose message
# names a filter that lets the run go on. Here the application's scripts package warns as
# it is imported, as the import of a module that needs the GIL does on a free-threaded
# interpreter.
@pytest.mark.parametrize(
    "category, text",
    [
        (
            "RuntimeWarning",
            "The global interpreter lock (GIL) has been enabled to load module 'x'",
        ),
        ("DeprecationWarning", "scripts: this package layout is deprecated: use another"),
        ("UserWarning", "careful"),
    ],
    ids=["gil-like", "deprecation", "user"],
)
def test_any_warning_made_an_error_before_the_first_check(
    tmp_path, make_project, build, category, text
):
    project = make_project(tmp_path)
    (project / "scripts" / "__init__.py").write_text(
        f"import warnings\nwarnings.warn({text!r}, {category})\n"
    )
    result = outcome(project, python=build.python, env={"PYTHONWARNINGS": "error"})
    assert result.returncode == 3, result.stderr
    assert result.stdout == []
    [told] = said(result)
    assert told.startswith(
        "run: the warnings setting PYTHONWARNINGS=error turns a warning into an error, so "
        f"the test stopped before its first check ({category}: {text})"
    )
    fix = told.split("for that warning (")[1].removesuffix(")")
    assert fix.startswith("PYTHONWARNINGS=error,ignore:")
    fixed = outcome(project, python=build.python, env={"PYTHONWARNINGS": fix.split("=", 1)[1]})
    assert fixed.returncode == 0, fixed.stderr


def set_immutable(folder, on):
    """Sets or clears the immutable flag of `folder` (then even root gets EPERM)."""
    get_flags, set_flags, immutable = 0x80086601, 0x40086602, 0x10
    fd = os.open(folder, os.O_RDONLY)
    try:
        flags = array.array("i", [0])
        fcntl.ioctl(fd, get_flags, flags, True)
        value = flags[0] | immutable if on else flags[0] & ~immutable
        fcntl.ioctl(fd, set_flags, array.array("i", [value]), False)
    finally:
        os.close(fd)


@pytest.mark.parametrize("errno_name", ["EROFS", "EACCES", "EPERM"])
def test_byte_code_prefix_not_writable(tmp_path, make_project, errno_name):
    if not real_root():
        pytest.skip("needs root: a read-only mount, capabilities dropped, an immutable folder")
    tool = {"EROFS": "unshare", "EACCES": "setpriv"}.get(errno_name)
    if tool and shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed")
    project = make_project(tmp_path)
    prefix = tmp_path / "pycache prefix"
    prefix.mkdir()
    python = tmp_path / "python"
    run_python = 'exec python3.14 "$@"'
    if errno_name == "EROFS":
        run_python = (
            'exec unshare -m --propagation private sh -c \'mount --bind "$0" "$0" && '
            f'mount -o remount,bind,ro "$0" && exec python3.14 "$@"\' \'{prefix}\' "$@"'
        )
    elif errno_name == "EACCES":
        prefix.chmod(0o555)
        run_python = f"exec setpriv --bounding-set=-dac_override,-dac_read_search {run_python[5:]}"
    else:
        try:
            set_immutable(prefix, True)
        except OSError as error:
            pytest.skip(f"no immutable flag on this file system: {error}")
    python.write_text(f"#!/bin/sh\n{run_python}\n")
    python.chmod(0o755)
    report = tmp_path / "report.xml"
    try:
        result = outcome(
            project, "--junit", report, python=python, env={"PYTHONPYCACHEPREFIX": str(prefix)}
        )
    finally:
        if errno_name == "EPERM":
            set_immutable(prefix, False)
    assert result.returncode == 3, result.stderr
    kind = {"EROFS": "OSError", "EACCES": "PermissionError", "EPERM": "PermissionError"}
    folder = f"{prefix}{project}/agents"
    assert said(result) == [
        f"run: cannot write the byte-code cache of '{project}/agents/main_agent.py' into "
        f"'{folder}', under the byte-code cache prefix '{prefix}' (PYTHONPYCACHEPREFIX or -X "
        f"pycache_prefix) ({kind[errno_name]} at line 217: {errno_name}); make '{prefix}' "
        "writable, or set the prefix to a folder that is"
    ]
    assert not report.exists()


def test_setup_note_keeps_the_bytes_of_a_path(tmp_path, monkeypatch):
    # A cache folder named in other bytes than UTF-8 is noted as it is named, not a crash.
    note = tmp_path / "note"
    monkeypatch.setenv("INVOKE_REGRESS_SETUP_NOTE", str(note))
    folder = os.fsdecode(b"/var/tmp/cache \xff")
    runner()
    importlib.import_module("runner.cli").note_setup_fault(f"make '{folder}' writable")
    assert note.read_bytes() == b"make '/var/tmp/cache \xff' writable\n"


# ---------------------------------------------------------------------------------------
# The end record


@pytest.mark.parametrize(
    "code, ended",
    [
        (f"raise ModuleNotFoundError('odd', name=b'\\xff{MISSING}')", "ModuleNotFoundError: odd"),
        (
            "class Odd:\n    def __repr__(self):\n        raise ValueError\nraise SystemExit(Odd())",
            "SystemExit(<unprintable>)",
        ),
        (
            "class Mute(Exception):\n    def __str__(self):\n        raise ValueError\nraise Mute()",
            "agents.main_agent.Mute: <unprintable>",
        ),
        ("raise SystemExit({1: object()})", "SystemExit({1: <object object at "),
    ],
    ids=["bytes-name", "repr-raises", "str-raises", "dict-code"],
)
def test_odd_exception_is_recorded(tmp_path, make_project, code, ended):
    result = outcome(make_project(tmp_path, at_import(code)))
    assert result.returncode == 1
    [told] = said(result)
    assert told.startswith(f"run: the test did not reach its verdict: {ended}")
    assert " at line 93, raised at agents/main_agent.py line " in told


# ---------------------------------------------------------------------------------------
# An early end explained


def compile_fails(project):
    """The agent's byte-code cache file taken by a folder: the byte-compilation raises."""
    cache = importlib.util.cache_from_source(str(project / "agents" / "main_agent.py"))
    Path(cache).mkdir(parents=True)


@pytest.mark.parametrize(
    "files, line",
    [
        (
            in_recovery("raise ValueError('boom')"),
            f"ValueError: boom at line {RECOVER_B}, raised at agents/main_agent.py line "
            f"{RECOVERY_LINE}, in the check {IN_B}, after {AFTER_CUT}; "
            f"{AFTER_B} of 43 checks not reached.{THAT_B}",
        ),
        (
            in_recovery("return None"),
            f"IndexError: list index out of range at line {CHECK_B + 1}, raised in the test's "
            f"own statement, in the check {IN_B2}, after {IN_B}; "
            f"{AFTER_B - 1} of 43 checks not reached.{THAT_B2}",
        ),
        (
            in_recovery("raise SystemExit(3)"),
            f"SystemExit(3) at line {RECOVER_B}, raised at agents/main_agent.py line "
            f"{RECOVERY_LINE}, in the check {IN_B}, after {AFTER_CUT}; "
            f"{AFTER_B} of 43 checks not reached.{THAT_B}",
        ),
        (
            in_recovery("import os; os._exit(7)"),
            "the interpreter ended with status 7 without an exception, in the check "
            f"{IN_B}, after {AFTER_CUT}; {AFTER_B} of 43 checks not reached.{THAT_B}",
        ),
        (
            # Raised inside the module's own check() (the truth of its condition, taken
            # again there): the line is still that of the test's statement.
            in_extractor(ODD_CALLS),
            f"ValueError: asked twice at line {CHECK_NAME}, raised at agents/main_agent.py "
            f"line {ODD_RAISE}, in the check line {CHECK_NAME} extract.leak.tool-name (工具名 "
            "command), after line 105 extract.leak.one-call (真实样本解析出 1 个调用); 32 of 43 "
            "checks not reached. That check: The call extracted from the recorded leak names "
            "the tool command.",
        ),
        (
            in_recovery("import os, signal; os.kill(os.getpid(), signal.SIGKILL)"),
            "the interpreter was ended by signal 9 (SIGKILL) without an exception, in the "
            f"check {IN_B}, after {AFTER_CUT}; {AFTER_B} of 43 checks not reached.{THAT_B}",
        ),
    ],
    ids=["exception", "test-statement", "SystemExit", "os._exit", "inside-check", "signal"],
)
def test_early_end_line(tmp_path, make_project, files, line):
    report = tmp_path / "report.xml"
    result = outcome(make_project(tmp_path, files), "--junit", report)
    assert result.returncode == 1
    assert said(result) == [f"run: the test did not reach its verdict: {line}"]
    cases = read_report(report)
    [at] = [i for i, case in enumerate(cases) if case[2] and case[2][0][0] == "Error"]
    assert cases[at][1] == line.split("in the check line ")[1].split(" (")[1].split("),")[0]
    assert all(case[2][0][0] == "Skipped" for case in cases[at + 1 :])
    assert len(cases) == 44


def test_early_end_in_the_start_up_names_no_check(tmp_path, make_project):
    # package.json that is no JSON: the statement that reads it, before the first banner,
    # serves no check, and none is named as its cause.
    manifest = (REFERENCE / "package.json").read_text(encoding="utf-8")
    files = {"package.json": manifest.replace('"1.53.4",', '"1.53.4",,', 1)}
    result = outcome(make_project(tmp_path, files))
    assert result.returncode == 1
    [told] = said(result)
    assert told.startswith("run: the test did not reach its verdict: json.decoder.JSONDecodeError")
    assert told.endswith(
        " at line 54, in the test's start-up, before the first check; 43 of 43 checks not reached."
    )


def test_error_case_is_the_last_traceback(tmp_path, make_project):
    # The application logged a caught exception with its traceback before the one that
    # ended the run: the report's error case is the exception that ended it.
    code = "\n        ".join(
        [
            "import traceback",
            "try:",
            "    raise KeyError('logged')",
            "except KeyError:",
            "    traceback.print_exc()",
            "raise ValueError('boom')",
        ]
    )
    report = tmp_path / "report.xml"
    result = outcome(make_project(tmp_path, in_recovery(code)), "--junit", report)
    assert result.returncode == 1
    [error] = [case for case in read_report(report) if case[2] and case[2][0][0] == "Error"]
    assert error[2][0][1] == "ValueError: boom"
    assert "KeyError" not in error[2][0][2]


def test_early_end_in_the_byte_compilation(tmp_path, make_project):
    project = make_project(tmp_path)
    compile_fails(project)
    report = tmp_path / "report.xml"
    result = outcome(project, "--junit", report)
    assert result.returncode == 1
    [told] = said(result)
    assert told.startswith("run: the test did not reach its verdict: FileExistsError: ")
    # Raised inside py_compile: no frame of the application's, nor the test's own.
    assert told.endswith(
        " at line 217, in the check line 218 compile.main-agent (py_compile main_agent.py), "
        "after line 215 parse.new-markup (新格式经 _parse_text_tool_calls 可达); 0 of 43 checks "
        "not reached. That check: agents/main_agent.py byte-compiles, and its byte-code cache "
        "can be written."
    )
    cases = read_report(report)
    assert len(cases) == 44
    assert cases[-2][1] == "py_compile main_agent.py" and cases[-2][2][0][0] == "Error"
    assert "FileExistsError" in cases[-2][2][0][1]
    assert cases[-1][:2] == VERDICT and cases[-1][2][0][0] == "Skipped"


@pytest.mark.parametrize("character", ["\\f", "\\u000b"], ids=["form-feed", "vertical-tab"])
def test_control_characters_in_a_failure_detail(tmp_path, make_project, character):
    package = (REPO / "reference" / "package.json").read_text()
    files = {"package.json": package.replace('"1.53.4"', f'"1.53.3{character}"')}
    report = tmp_path / "report.xml"
    result = outcome(make_project(tmp_path, files), "--junit", report)
    assert result.returncode == 1
    cases = read_report(report)
    escaped = "\\x0c" if character == "\\f" else "\\x0b"
    [failed, verdict] = [case for case in cases if case[2]]
    [(kind, message, text)] = failed[2]
    assert kind == "Failure" and message.endswith("got (1, 53, 3) [re-run values]")
    assert f"detail printed: 'got 1.53.3{escaped}'" in text
    assert verdict[:2] == VERDICT


def test_control_characters_in_an_error_case(tmp_path, make_project):
    # The application's exception, and so the traceback that the error case carries.
    report = tmp_path / "report.xml"
    files = in_recovery("raise ValueError('bad\\x0bthing\\x1b')")
    result = outcome(make_project(tmp_path, files), "--junit", report)
    assert result.returncode == 1
    [(kind, message, text)] = next(case[2] for case in read_report(report) if case[2])
    assert kind == "Error" and message == "ValueError: bad\\x0bthing\\x1b"
    assert text.endswith("ValueError: bad\\x0bthing\\x1b") and "Traceback" in text


# ---------------------------------------------------------------------------------------
# The time limit


IN_EXTRACT = "line 105 extract.leak.one-call (真实样本解析出 1 个调用)"
THAT_EXTRACT = (
    " That check: The extractor finds exactly one call in the recorded leak, the model "
    "answer that showed the fault."
)


@pytest.mark.parametrize("where", ["recovery", "extractor"])
def test_timeout_stops_the_test(tmp_path, make_project, where):
    # Where it hangs is said (the frame in the application, the check), and the report's
    # error carries the interpreter's stacks written before the stop.
    pids = tmp_path / "pids"
    lines = [*started_processes(pids).split("\n"), "import time; time.sleep(120)"]
    if where == "recovery":
        files, first, function = (
            in_recovery("\n        ".join(lines)),
            RECOVERY_LINE,
            "_recover_leaked_tool_call_markup",
        )
        check, that, before = IN_B, THAT_B, BEFORE_B
    else:
        files, first, function = in_extractor(lines), EXTRACTOR_LINE, "_extract_invoke_markup_calls"
        check, that, before = IN_EXTRACT, THAT_EXTRACT, 9
    place = f"agents/main_agent.py line {first + len(lines) - 1} in {function}"
    report = tmp_path / "report.xml"
    start = time.monotonic()
    result = outcome(make_project(tmp_path, files), "--timeout", "3", "--junit", report)
    took = time.monotonic() - start
    assert result.returncode == 1, result.stderr
    assert 3 <= took < 15
    assert said(result) == [
        f"run: the test timed out after 3 s in the check {check}, at {place}.{that}"
    ]
    assert not any(alive(pid) for pid in wait_for(pids))
    cases = read_report(report)
    assert len(cases) == 44
    assert check.endswith(f"({cases[before][1]})")
    [(kind, message, text)] = cases[before][2]
    assert (kind, message) == ("Error", said(result)[0].removeprefix("run: "))
    assert text.startswith("Current thread ") and '/agents/main_agent.py", line ' in text
    assert all(
        case[2] == [("Skipped", None, "not reached: the run timed out after 3 s")]
        for case in cases[before + 1 :]
    )


@pytest.mark.parametrize("value", ["0", "-1", "soon", "nan"])
def test_timeout_value_checked(tmp_path, value):
    result = outcome(tmp_path, "--timeout", value)
    assert (
        result.returncode == 2 and f"--timeout: {value}: not a number of seconds" in result.stderr
    )


# ---------------------------------------------------------------------------------------
# Arrival times of the output


@pytest.mark.parametrize(
    "raw, chunks, expected",
    [
        (b"a\nb\n", [(4, 1.0)], [1.0, 1.0]),
        (b"a\nb\n", [(2, 1.0), (4, 2.0)], [1.0, 2.0]),
        # A line split across chunks arrives with the chunk holding its end.
        (b"abc\nd\n", [(2, 1.0), (5, 2.0), (6, 3.0)], [2.0, 3.0]),
        (b"a\nrest", [(3, 1.0), (6, 2.0)], [1.0, 2.0]),
    ],
)
def test_line_arrivals(raw, chunks, expected):
    runner()
    assert importlib.import_module("runner.output").line_arrivals(raw, chunks) == expected


def test_arrivals_follow_the_output(tmp_path, make_project):
    runner()
    supervise = importlib.import_module("runner.supervise")
    judge = importlib.import_module("runner.judge")
    record = importlib.import_module("runner.record")
    project = make_project(tmp_path, in_recovery("import time; time.sleep(1.5)"))
    old = os.getcwd()
    os.chdir(project)
    try:
        ran = supervise.run(project, "python3.14", 3.0)
    finally:
        os.chdir(old)
    got = judge.Outcome(
        ran.stdout.decode(),
        ran.stderr.decode(),
        ran.status,
        record.EndRecord.parse(ran.record),
        project,
        raw=ran.stdout,
        arrivals=ran.arrivals,
        started=ran.started,
    )
    assert got.exit == 0 and got.arrivals[-1][0] == len(ran.stdout)
    times = got.line_times
    assert len(times) == len(ran.stdout.decode().split("\n")) - 1
    assert all(ran.started <= a <= b for a, b in zip(times, times[1:]))
    lines = ran.stdout.decode().split("\n")
    # The recovery of form B sleeps between these two lines.
    gap = (
        times[lines.index("  ok  B: 还原为可执行 tool_calls")]
        - times[lines.index("  ok  截断流尾部丢弃")]
    )
    assert gap >= 1.4


# ---------------------------------------------------------------------------------------
# The runner's layout


def runner_imports():
    """Module name -> the runner's modules it imports, for every module of the package."""
    found = {}
    for path in sorted(RUNNER.glob("*.py")):
        tree = ast.parse(path.read_text(encoding="utf-8"))
        names = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                names |= {node.module} if node.module else {a.name for a in node.names}
            elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("runner"):
                names.add((node.module or "").partition(".")[2] or "cli")
        found[path.stem] = (names, ast.get_docstring(tree))
    return found


def test_runner_modules_import_one_way():
    # The package's opening comment lists its modules bottom up: each imports only those
    # listed before it, so there is no circle, and each says its job.
    listing = ast.get_docstring(ast.parse((RUNNER / "__init__.py").read_text(encoding="utf-8")))
    order = [line.split()[0] for line in listing.split("\n") if line.startswith("  ")]
    found = runner_imports()
    inside = {"end_record", "module_lines", "reevaluate"}
    assert set(order) | inside | {"__init__", "__main__"} == set(found)
    for name, (imports, doc) in found.items():
        assert doc and len(doc) > 40, f"{name} does not say its job"
        if name in inside:
            assert not imports, f"{name} runs in the interpreter under test: {imports}"
        elif name in order:
            earlier = set(order[: order.index(name)])
            assert imports <= earlier, f"{name} imports {imports - earlier} from above it"
