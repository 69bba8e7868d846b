"""Tests of how ./run is cancelled: how soon a cancel ends it, what it says, the docs
CI step cancelled through its shell, and what a killed run leaves behind.

Each case runs ./run as a user would, in a child process, on a copy of the reference
application whose agent module hangs at import, so that a cancel finds the test running.
"""

import contextlib
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import time

import pytest
from support import (
    REPO,
    TESTING,
    agent_source,
    checkout_copy,
    child_env,
    command_line,
    importing,
    read_until,
    run,
    session_processes,
    tree,
)

# The agent starts a process of its own and hangs: on a cancel both end, and the process
# it started is left for whoever collects orphans.
HANGS = importing("import subprocess, time; subprocess.Popen(['sleep', '120']); time.sleep(120)")
CANCELLED = "run: cancelled by {}; everything the run started has been stopped\n"
SIGNALS = [("SIGINT", 130), ("SIGTERM", 143), ("SIGHUP", 129)]


def said(stderr):
    """The lines of `stderr`, without those of a build waiting for another one's (tests
    that run at the same time share the checkout's build folder)."""
    lines = stderr.splitlines(keepends=True)
    return [
        line
        for line in lines
        if not re.match(r"build: (still )?waiting for ", line) and not TESTING.match(line)
    ]


# Runs ./run (its arguments after the signal's name) as the child of a process that
# collects the orphans of its descendants but leaves them unreaped (a child subreaper,
# as a container's first process or a service manager is, only slower), cancels it by the
# signal once the test has begun, and prints, as JSON, how ./run ended, how long it took
# after the signal, and how many zombies of its process group were there at its end.
COLLECTOR = r"""
import ctypes, json, os, signal, subprocess, sys, time

ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
proc = subprocess.Popen(sys.argv[2:], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
while b"Part2" not in proc.stdout.readline():
    pass
# The agent's own process is there before the cancel.
time.sleep(0.5)
os.kill(proc.pid, getattr(signal, sys.argv[1]))
start = time.monotonic()
out, err = proc.communicate()
elapsed = time.monotonic() - start
zombies = 0
for entry in os.listdir("/proc"):
    try:
        stat = open(f"/proc/{entry}/stat").read()
    except OSError:
        continue
    fields = stat[stat.rindex(")") + 2 :].split()
    zombies += fields[0] == "Z" and int(fields[1]) == os.getpid()
print(json.dumps(dict(status=proc.returncode, elapsed=elapsed, stderr=err.decode(), zombies=zombies)))
"""


@pytest.mark.parametrize("name, status", SIGNALS)
def test_cancel_ends_the_run_at_once(tmp_path, app, name, status):
    # Zombies run nothing: a cancel that waited for them would take its whole grace.
    project = app(HANGS)
    proc = subprocess.run(
        [sys.executable, "-c", COLLECTOR, name, str(REPO / "run"), str(project)],
        env=child_env(tmp_path),
        capture_output=True,
        timeout=120,
        start_new_session=True,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    ended = json.loads(proc.stdout)
    assert ended["status"] == status, ended["stderr"]
    assert ended["zombies"] > 0
    assert ended["elapsed"] < 2.0
    # One line, and no text of the scripts.
    assert said(ended["stderr"]) == [CANCELLED.format(name)]


# Compiles the module's sources as slowly as a small machine does (and the compiler
# checks of the configure step at once).
def test_cancel_of_a_run_that_ignores_it(tmp_path, app):
    # The run's processes get a few seconds, then SIGKILL: still one line, and nothing of
    # the shell's own reports of processes it saw killed.
    project = app(
        importing(
            "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(120)"
        )
    )
    proc = subprocess.Popen(
        [str(REPO / "run"), str(project)],
        env=child_env(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    read_until(proc.stdout, "Part2 行为级")
    time.sleep(0.5)
    os.kill(proc.pid, signal.SIGTERM)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 143
    assert said(err.decode()) == [CANCELLED.format("SIGTERM")]
    assert session_processes(proc.pid) == []


SLOW_COMPILER = """#!/bin/sh
case " $* " in *{src}*) sleep 60 ;; esac
exec "$@"
"""


def slow_checkout(tmp_path):
    """(checkout, env): a copy of the checkout, not built yet, whose compiler takes a
    minute to start on a source of the module."""
    checkout = checkout_copy(tmp_path)
    launcher = tmp_path / "slow-cc"
    launcher.write_text(SLOW_COMPILER.format(src=shlex.quote(f"{checkout}/src/")))
    launcher.chmod(0o755)
    return checkout, {"CMAKE_CXX_COMPILER_LAUNCHER": str(launcher)}


def wait_for_compiler(pid):
    deadline = time.monotonic() + 120
    while not any("slow-cc" in command_line(p) for p in session_processes(pid)):
        assert time.monotonic() < deadline
        time.sleep(0.1)


@pytest.mark.parametrize("name, status", SIGNALS)
def test_cancelled_build_says_so_in_words(tmp_path, app, name, status):
    checkout, env = slow_checkout(tmp_path)
    proc = subprocess.Popen(
        [str(checkout / "run"), str(app())],
        env=child_env(tmp_path, env),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    before = read_until(proc.stderr, "build: compiling")
    wait_for_compiler(proc.pid)
    os.kill(proc.pid, getattr(signal, name))
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == status
    assert before + said(err.decode()) == [
        "build: compiling the cp314 module\n",
        "build: compiling cp314 cancelled\n",
        CANCELLED.format(name),
    ]
    assert session_processes(proc.pid) == []


# ---------------------------------------------------------------------------------------
# The CI step of docs/ci.md, cancelled through its shell


def step_script(run_command):
    """The CI step of docs/ci.md, running `run_command` in place of the clone's ./run (the
    clone left out)."""
    text = (REPO / "docs" / "ci.md").read_text(encoding="utf-8")
    [step] = [
        block for block in re.findall(r"```sh\n(.*?)```", text, re.S) if "REGRESS_REPO" in block
    ]
    step, cloned = re.subn(r"case \$REGRESS_REPO in\n.*?esac\n", "", step, flags=re.S)
    assert cloned == 1 and step.count('"$work/regress/run"') == 1
    return step.replace('"$work/regress/run"', shlex.quote(str(run_command)))


@pytest.mark.parametrize(
    "shell, name, status, phase",
    [
        ("/usr/bin/dash", "SIGTERM", 143, "run"),
        ("/bin/bash", "SIGTERM", 143, "run"),
        ("/usr/bin/dash", "SIGINT", 130, "run"),
        ("/usr/bin/dash", "SIGTERM", 143, "build"),
        ("/bin/bash", "SIGTERM", 143, "build"),
    ],
)
def test_step_cancelled_through_its_shell(tmp_path, app, shell, name, status, phase):
    # What docker stop does to a step whose shell is the container's first process: the
    # signal goes to that shell alone.
    env, checkout = {}, REPO
    if phase == "build":
        checkout, env = slow_checkout(tmp_path)
    project = app(HANGS if phase == "run" else None)
    script = tmp_path / "step.sh"
    script.write_text(step_script(checkout / "run"))
    proc = subprocess.Popen(
        [shell, str(script)],
        cwd=project,
        env=child_env(tmp_path, env),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    if phase == "run":
        read_until(proc.stdout, "Part2 行为级")
    else:
        read_until(proc.stderr, "build: compiling")
        wait_for_compiler(proc.pid)
    os.kill(proc.pid, getattr(signal, name))
    start = time.monotonic()
    _, err = proc.communicate(timeout=60)
    elapsed = time.monotonic() - start
    assert proc.returncode == status, err.decode()
    assert elapsed < 2.0
    assert CANCELLED.format(name) in err.decode()
    assert session_processes(proc.pid) == []
    left = tree(project)
    time.sleep(1.5)
    assert tree(project) == left
    assert "invoke-regress.xml" not in left
    if phase == "build":
        assert "scripts" not in left


# ---------------------------------------------------------------------------------------
# What a killed run leaves


def temporary_folders(folder):
    return sorted(folder.glob("invoke-regress-run.*"))


def start_hanging(tmp_path, project, temp):
    proc = subprocess.Popen(
        [str(REPO / "run"), str(project)],
        env=child_env(tmp_path, {"TMPDIR": str(temp)}),
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    read_until(proc.stdout, "Part2 行为级")
    # The agent has started its own process.
    deadline = time.monotonic() + 60
    while not any(command_line(p) == "sleep\x00120\x00" for p in session_processes(proc.pid)):
        assert time.monotonic() < deadline
        time.sleep(0.1)
    return proc


def gone(pid, limit=10):
    deadline = time.monotonic() + limit
    while session_processes(pid):
        assert time.monotonic() < deadline, [command_line(p) for p in session_processes(pid)]
        time.sleep(0.1)


def test_killed_run_leaves_nothing(tmp_path, app):
    # SIGKILL cannot be passed on: the run's watcher ends the rest and removes the run's
    # temporary folder.
    temp = tmp_path / "temp"
    temp.mkdir()
    proc = start_hanging(tmp_path, app(HANGS), temp)
    assert len(temporary_folders(temp)) == 1
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait()
    gone(proc.pid)
    assert temporary_folders(temp) == []


def aged(path, minutes=10):
    """Gives `path` (not what a link points to) the time of `minutes` ago."""
    then = time.time() - 60 * minutes
    os.utime(path, (then, then), follow_symlinks=False)


def test_leftovers_of_killed_runs_removed_by_clean(tmp_path, app):
    help_text = subprocess.run([str(REPO / "run"), "--help"], capture_output=True, text=True)
    assert '"tools/with-python --clean" removes the temporary folders' in help_text.stdout
    temp = tmp_path / "temp"
    temp.mkdir()
    project = app(HANGS)
    # A run killed with all of its processes at once (its watcher too), as a CI does when
    # a cancel takes too long, and a run that goes on.
    killed = start_hanging(tmp_path, project, temp)
    [left] = temporary_folders(temp)
    for pid in session_processes(killed.pid):
        with contextlib.suppress(ProcessLookupError):  # ended since it was listed
            os.kill(pid, signal.SIGKILL)
    killed.wait()
    gone(killed.pid)
    running = start_hanging(tmp_path, project, temp)
    try:
        [other] = [folder for folder in temporary_folders(temp) if folder != left]
        # A folder of someone else's behind a link of the run's name, a folder of the
        # name that is not the tool's: both older than the clean-up's limit, as is the
        # folder of the run that goes on.
        victim = tmp_path / "victim"
        victim.mkdir(mode=0o700)
        (victim / "keep").write_text("keep\n")
        (temp / "invoke-regress-run.planted").symlink_to(victim)
        foreign = temp / "invoke-regress-run.foreign"
        foreign.mkdir()
        (foreign / "keep").write_text("keep\n")
        for path in [left, other, foreign, temp / "invoke-regress-run.planted"]:
            aged(path)
        cleaned = subprocess.run(
            [str(REPO / "tools" / "with-python"), "--clean"],
            env=dict(os.environ, TMPDIR=str(temp)),
            capture_output=True,
            text=True,
            timeout=30,
        )
        assert cleaned.returncode == 0, cleaned.stderr
        assert (
            cleaned.stderr
            == f"with-python: removed 1 temporary folder(s) of ended runs in {temp}\n"
        )
        assert sorted(temporary_folders(temp)) == sorted(
            [other, foreign, temp / "invoke-regress-run.planted"]
        )
        assert (victim / "keep").read_text() == "keep\n"
        assert (foreign / "keep").read_text() == "keep\n"
    finally:
        os.kill(running.pid, signal.SIGTERM)
        running.wait(timeout=30)
    assert not other.exists()


# A realpath that cancels the ./run that called it (the first process up its line of
# parents that runs ./run) before it does its work: a cancel in the first moments of a
# run, before it has started anything.
CANCELLING_REALPATH = """#!{python}
import os, signal, sys

pid = os.getppid()
while pid > 1:
    with open(f"/proc/{{pid}}/cmdline", "rb") as f:
        if {run!r} in f.read().split(b"\\0"):
            os.kill(pid, signal.SIGTERM)
            break
    with open(f"/proc/{{pid}}/stat") as f:
        pid = int(f.read().rsplit(")", 1)[1].split()[1])
os.execv("/usr/bin/realpath", ["realpath", *sys.argv[1:]])
"""


def test_early_cancel_stops_nothing_else(tmp_path, app):
    # A variable "child" in the environment names no process of the run: a cancel before
    # the run has started anything ends ./run alone.
    decoy = subprocess.Popen(["sleep", "120"], start_new_session=True)
    try:
        tools = tmp_path / "tools"
        tools.mkdir()
        fake = tools / "realpath"
        fake.write_text(
            CANCELLING_REALPATH.format(python=sys.executable, run=str(REPO / "run").encode())
        )
        fake.chmod(0o755)
        env = {"child": str(decoy.pid), "PATH": f"{tools}:{os.environ['PATH']}"}
        result = run(tmp_path, "--junit", tmp_path / "r.xml", app(), env=env)
        assert result.returncode == 143, result.stderr
        assert said(result.stderr) == [CANCELLED.format("SIGTERM")]
        assert decoy.poll() is None
    finally:
        decoy.kill()
        decoy.wait()


def hanging_in_the_extractor(code, marker):
    """The agent source whose extractor runs `code` (lines of 8 blanks' indent), makes
    file `marker` and sleeps: a run that hangs there once it has done `code`."""
    extractor = "        calls, spans = _scan_invoke_markup(text)\n"
    return {
        "agents/main_agent.py": agent_source(
            lambda text: text.replace(
                extractor,
                code
                + f"        open({str(marker)!r}, 'w').close()\n"
                + "        import time\n        time.sleep(120)\n"
                + extractor,
                1,
            )
        )
    }


def started_until(marker, tmp_path, *args):
    """./run with `args` in a session of its own, once file `marker` exists."""
    proc = subprocess.Popen(
        [str(REPO / "run"), *map(str, args)],
        env=child_env(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    deadline = time.monotonic() + 120
    while not marker.exists():
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.1)
    return proc


def test_cancel_while_the_failed_checks_are_re_run(tmp_path, app):
    # The extractor finds nothing in the run, so checks fail; in the re-run that explains
    # them it hangs: the cancel reaches the re-run too.
    rerun = tmp_path / "rerun"
    code = (
        "        import sys\n"
        "        if not sys.argv[0].endswith('reevaluate.py'):\n"
        "            return [], text\n"
    )
    proc = started_until(rerun, tmp_path, app(hanging_in_the_extractor(code, rerun)))
    # Learns the sessions of the run, the re-run's too.
    assert session_processes(proc.pid)
    os.kill(proc.pid, signal.SIGTERM)
    proc.wait(timeout=60)
    left = session_processes(proc.pid)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 143
    assert said(err.decode())[-1] == CANCELLED.format("SIGTERM")
    assert left == []


def test_cancel_removes_only_the_partial_reports_the_run_made(tmp_path, app):
    # A cancel removes the report and the partial files the runner noted it made, and
    # leaves a file of a similar name in the report's folder that is not the run's. The
    # application stands in for a runner killed mid-write: it notes a partial file of its
    # own making where the runner notes its own, then hangs.
    reports = tmp_path / "reports"
    reports.mkdir()
    foreign = reports / "r.xml.planted.tmp"
    foreign.write_text("another run's\n")
    hanging = tmp_path / "hanging"
    code = (
        "        import os\n"
        f"        made = {str(reports / 'r.xml.made.tmp')!r}\n"
        "        open(made, 'w').close()\n"
        "        with open(os.environ['INVOKE_REGRESS_PARTIALS'], 'a') as f:\n"
        "            f.write(made + '\\n')\n"
    )
    project = app(hanging_in_the_extractor(code, hanging))
    proc = started_until(hanging, tmp_path, "--junit", reports / "r.xml", project)
    os.kill(proc.pid, signal.SIGTERM)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 143, err.decode()
    assert sorted(p.name for p in reports.iterdir()) == [foreign.name]
    assert foreign.read_text() == "another run's\n"


# ---------------------------------------------------------------------------------------
# How the suite was started


def test_processes_start_with_the_default_signal_handling():
    # A suite started with SIGINT, SIGQUIT and SIGHUP ignored (nohup, a background job)
    # still starts its processes with their default handling: the tests' own set-up
    # (conftest.py) is imported in a process started so, which then starts another.
    ignoring = (
        "import os, signal, sys\n"
        "for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP):\n"
        "    signal.signal(number, signal.SIG_IGN)\n"
        "os.execv(sys.executable, [sys.executable, '-c', sys.argv[1]])\n"
    )
    starting = (
        f"import sys; sys.path.insert(0, {str(REPO / 'tests')!r}); import conftest, subprocess\n"
        "subprocess.run(['grep', '^SigIgn:', '/proc/self/status'])\n"
    )
    found = subprocess.run(
        [sys.executable, "-c", ignoring, starting], capture_output=True, text=True, check=True
    )
    ignored = int(found.stdout.split()[1], 16)
    assert [
        name
        for name in ("SIGINT", "SIGQUIT", "SIGHUP")
        if ignored >> (getattr(signal, name) - 1) & 1
    ] == []
