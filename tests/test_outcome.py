"""Tests of tools/outcome.py, the part of ./run that runs the test's import and decides
the exit status: from the record of how the import ended, never from the output; the
processes an application leaves behind; faults of the set-up; the line that explains an
early end; the time limit; the arrival times of the output.

Most cases call tools/outcome.py directly, as ./run's last step does, on a project made
from the reference application with the built module in its scripts/ folder.
"""

import array
import ast
import fcntl
import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from conftest import clean_env
from support import OLD_VERSION, REPO, VERDICT, Run, read_report, real_root, sanitized


# These test the tooling with the release module; the sanitized build needs its runtime
# preloaded, which the tooling's own processes must not get.
@pytest.fixture(autouse=True)
def _not_sanitized(leg):
    if sanitized(leg):
        pytest.skip("tests of tools/outcome.py, not of the module")


OUTCOME = REPO / "tools" / "outcome.py"
SKETCH = REPO / "sketch" / "invoke_markup_regress.py"
AGENT = (REPO / "reference" / "agents" / "main_agent.py").read_text(encoding="utf-8")
RECOVERY = "    def _recover_leaked_tool_call_markup(self, response, task_id=None):\n"
# The line of the first statement of the recovery method, once one is put there.
RECOVERY_LINE = AGENT[: AGENT.index(RECOVERY)].count("\n") + 2
MISSING = "tinydep"


def load_outcome():
    spec = importlib.util.spec_from_file_location("outcome_under_test", OUTCOME)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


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
# Of the 43 cases, those before the recovery of form B, and those after its first check.
BEFORE_B, AFTER_B = 25, 17


def in_recovery(code):
    """The agent source with the recovery method running `code` first."""
    return {"agents/main_agent.py": AGENT.replace(RECOVERY, RECOVERY + f"        {code}\n", 1)}


def at_import(code):
    return {"agents/main_agent.py": code + "\n" + AGENT}


def outcome(project, *options, python=None, env=None, timeout=120):
    """Runs tools/outcome.py on `project` as ./run does (in the project folder)."""
    proc = subprocess.run(
        [
            sys.executable,
            "-I",
            str(OUTCOME),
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
    """The lines outcome.py said on stderr about how the run ended."""
    return [
        line
        for line in result.stderr.split("\n")
        if line.startswith("run: ") and not FAILED_CHECKS.match(line)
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
    ],
    ids=["result-line", "fail-line", "ending-printed", "exit-replaced", "failed-check"],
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
    # As ./run does: the signal goes to the process group that outcome.py runs in, and
    # SIGKILL to the group leaves it no time to stop anything.
    pids = tmp_path / "pids"
    code = started_processes(pids) + "\nimport time\ntime.sleep(120)"
    project = make_project(tmp_path, at_import(code))
    command = [sys.executable, "-I", str(OUTCOME), str(project), "python3.14"]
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
            f'{RECOVERY_LINE}, in the check "B: 还原为可执行 tool_calls" (line {CHECK_B}), '
            f'after "截断流尾部丢弃"; {AFTER_B} of 43 checks not reached',
        ),
        (
            {**HELPERS, "scripts/__init__.py": "import helpers.sub\n"},
            1,
            "run: the test did not reach its verdict: ModuleNotFoundError: No module named "
            "'helpers.sub' before the test started, raised at scripts/__init__.py line 1, in "
            "its start, before the first check; 43 of 43 checks not reached",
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
    load_outcome().note_setup_fault(f"make '{folder}' writable")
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
            f'{RECOVERY_LINE}, in the check "B: 还原为可执行 tool_calls" (line {CHECK_B}), '
            f'after "截断流尾部丢弃"; {AFTER_B} of 43 checks not reached',
        ),
        (
            in_recovery("return None"),
            f"IndexError: list index out of range at line {CHECK_B + 1}, raised in the test's "
            f'own statement, in the check "B: 参数正确" (line {CHECK_B + 1}), after "B: 还原为可执行 '
            f'tool_calls"; {AFTER_B - 1} of 43 checks not reached',
        ),
        (
            in_recovery("raise SystemExit(3)"),
            f"SystemExit(3) at line {RECOVER_B}, raised at agents/main_agent.py line "
            f'{RECOVERY_LINE}, in the check "B: 还原为可执行 tool_calls" (line {CHECK_B}), '
            f'after "截断流尾部丢弃"; {AFTER_B} of 43 checks not reached',
        ),
        (
            in_recovery("import os; os._exit(7)"),
            "the interpreter ended with status 7 without an exception, in the check "
            f'"B: 还原为可执行 tool_calls" (line {CHECK_B}), after "截断流尾部丢弃"; '
            f"{AFTER_B} of 43 checks not reached",
        ),
        (
            in_recovery("import os, signal; os.kill(os.getpid(), signal.SIGKILL)"),
            "the interpreter was ended by signal 9 (SIGKILL) without an exception, in the "
            f'check "B: 还原为可执行 tool_calls" (line {CHECK_B}), after "截断流尾部丢弃"; '
            f"{AFTER_B} of 43 checks not reached",
        ),
    ],
    ids=["exception", "test-statement", "SystemExit", "os._exit", "signal"],
)
def test_early_end_line(tmp_path, make_project, files, line):
    report = tmp_path / "report.xml"
    result = outcome(make_project(tmp_path, files), "--junit", report)
    assert result.returncode == 1
    assert said(result) == [f"run: the test did not reach its verdict: {line}"]
    cases = read_report(report)
    [at] = [i for i, case in enumerate(cases) if case[2] and case[2][0][0] == "Error"]
    assert cases[at][1] == line.split('in the check "')[1].split('"')[0]
    assert all(case[2][0][0] == "Skipped" for case in cases[at + 1 :])
    assert len(cases) == 44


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
        ' at line 217, in the check "py_compile main_agent.py" (line 218), after '
        '"新格式经 _parse_text_tool_calls 可达"; 0 of 43 checks not reached'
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
    assert kind == "Failure" and message.endswith("got (1, 53, 3)")
    assert f"detail printed: 'got 1.53.3{escaped}'" in text
    assert verdict[:2] == VERDICT


# ---------------------------------------------------------------------------------------
# The time limit


def test_timeout_stops_the_test(tmp_path, make_project):
    pids = tmp_path / "pids"
    code = started_processes(pids) + "\nimport time; time.sleep(120)"
    files = in_recovery(code.replace("\n", "\n        "))
    report = tmp_path / "report.xml"
    start = time.monotonic()
    result = outcome(make_project(tmp_path, files), "--timeout", "3", "--junit", report)
    took = time.monotonic() - start
    assert result.returncode == 1, result.stderr
    assert 3 <= took < 15
    assert said(result) == [
        f'run: the test timed out after 3 s in the check "B: 还原为可执行 tool_calls" (line {CHECK_B})'
    ]
    assert not any(alive(pid) for pid in wait_for(pids))
    cases = read_report(report)
    assert len(cases) == 44
    assert cases[BEFORE_B][1] == "B: 还原为可执行 tool_calls"
    assert cases[BEFORE_B][2][0][:2] == ("Error", said(result)[0].removeprefix("run: "))
    assert all(
        case[2] == [("Skipped", None, "not reached: the run timed out after 3 s")]
        for case in cases[BEFORE_B + 1 :]
    )


@pytest.mark.parametrize("value", ["0", "-1", "soon", "nan"])
def test_timeout_value_checked(tmp_path, value):
    result = outcome(tmp_path, "--timeout", value)
    assert result.returncode == 2 and f"--timeout {value}: not a number of seconds" in result.stderr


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
    assert load_outcome().line_arrivals(raw, chunks) == expected


def test_arrivals_follow_the_output(tmp_path, make_project):
    module = load_outcome()
    project = make_project(tmp_path, in_recovery("import time; time.sleep(1.5)"))
    old = os.getcwd()
    os.chdir(project)
    try:
        ran = module.run(project, "python3.14")
    finally:
        os.chdir(old)
    got = module.Outcome(
        ran.stdout.decode(),
        ran.stderr.decode(),
        ran.status,
        ran.end,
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
