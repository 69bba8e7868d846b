"""Tests of how ./run ends: a run that stops before its verdict, faults of the set-up that
are not the application's, the cache of requirement environments, cancels sent to ./run's
process alone, a provisioning that was killed, and users who are not root.

Like tests/test_run.py, each case runs ./run as a user would, in a child process, on a
copy of the reference application.
"""

import ast
import contextlib
import fcntl
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest
from support import (
    DEP,
    OLD_VERSION,
    REPO,
    TESTING,
    VERDICT,
    checkout_copy,
    child_env,
    command_line,
    importing,
    mounted_read_only,
    not_reached,
    offline,
    read_report,
    read_until,
    real_root,
    run,
    session_processes,
    venvs_made,
)

SKETCH = REPO / "sketch" / "invoke_markup_regress.py"
IN_ROOT = os.environ.get("INVOKE_REGRESS_IN_ROOT") == "1"


def sketch_line(source):
    """The source line of the module-level statement whose text is `source`."""
    text = SKETCH.read_text(encoding="utf-8")
    [line] = [
        node.lineno for node in ast.parse(text).body if ast.get_source_segment(text, node) == source
    ]
    return line


def recovery_exits(code):
    """The agent source with the recovery ending the interpreter with `code`."""
    method = "    def _recover_leaked_tool_call_markup(self, response, task_id=None):\n"
    source = importing("")["agents/main_agent.py"]
    return {"agents/main_agent.py": source.replace(method, method + f"        {code}\n", 1)}


# ---------------------------------------------------------------------------------------
# A run that ends before its verdict


RECOVERY_DEF = importing("")["agents/main_agent.py"].split(
    "    def _recover_leaked_tool_call_markup(self, response, task_id=None):\n"
)[0]
# The line of the statement recovery_exits() puts first in the method.
RECOVERY_FIRST = RECOVERY_DEF.count("\n") + 2


@pytest.mark.parametrize(
    "files, statement, ended, tail",
    [
        (
            recovery_exits("raise SystemExit(0)"),
            'agent._recover_leaked_tool_call_markup(resp_b, task_id="t-b")',
            f"SystemExit(0) at line {{line}}, raised at agents/main_agent.py line {RECOVERY_FIRST}",
            "in the check line {next} recover.b.one-call (B: 还原为可执行 tool_calls), after line "
            "157 strip.cut-stream (截断流尾部丢弃); 17 of 43 checks not reached. That check: Form "
            "B (markup in the reasoning, content empty): the recovery restores exactly one tool "
            "call named command, so the agent acts instead of showing the markup.",
        ),
        (
            importing("import sys; sys.exit()"),
            "from agents.main_agent import MainAgent",
            "SystemExit(None) at line {line}, raised at agents/main_agent.py line 1",
            "in the check line 105 extract.leak.one-call (真实样本解析出 1 个调用), after line 87 "
            "package.version (P1.x package.json 版本 >= 1.53.4); 33 of 43 checks not reached. "
            "That check: The extractor finds exactly one call in the recorded leak, the model "
            "answer that showed the fault.",
        ),
    ],
    ids=["in-recovery", "at-import"],
)
def test_exit_0_before_the_verdict_is_no_pass(
    tmp_path, app, reference_cases, files, statement, ended, tail
):
    report = tmp_path / "report.xml"
    result = run(tmp_path, "--junit", report, app(files))
    assert result.returncode == 1
    line = sketch_line(statement)
    [testing, said] = [line for line in result.stderr.split("\n") if line.startswith("run: ")]
    assert TESTING.match(testing)
    assert said == (
        "run: the test did not reach its verdict: "
        + ended.format(line=line)
        + ", "
        + tail.format(next=line + 1)
    )
    # The label of the check that was running: "in the check line N id (label), after".
    running = tail.split(" (", 1)[1].split("), after")[0]
    cases = read_report(report)
    assert [case[:2] for case in cases] == reference_cases + [VERDICT]
    at = not_reached(cases, f"not reached: the run ended at line {line} (SystemExit)")
    assert cases[at][1] == running
    assert cases[at][2][0][1] == said.removeprefix("run: ")


def test_failing_run_that_exits_0_is_no_pass(tmp_path, app, reference_cases):
    # The application replaces sys.exit, so a failed run ends the interpreter with 0.
    report = tmp_path / "report.xml"
    files = {**OLD_VERSION, **importing("import sys; sys.exit = lambda *args: None")}
    result = run(tmp_path, "--junit", report, app(files))
    assert result.returncode == 1
    assert result.stdout[-1] == "INVOKE_REGRESS: FAIL"
    assert (
        "the run printed its verdict, but then the interpreter ended with status 0" in result.stderr
    )
    cases = read_report(report)
    assert cases[-1][:2] == VERDICT and cases[-1][2][0][0] == "Error"


def test_status_not_from_the_application_s_lines(tmp_path, app):
    # A line of the application's that looks like the test's own changes nothing.
    result = run(tmp_path, app(importing('print("RESULT: agent module loaded")')))
    assert result.returncode == 0, result.stderr
    assert "RESULT: agent module loaded" in result.stdout
    assert result.stdout[-2:] == ["RESULT: PASS=43 FAIL=0", "INVOKE_REGRESS: PASS"]


def test_process_left_running_is_stopped(tmp_path, app):
    pid_file = tmp_path / "pid"
    line = (
        "import subprocess; child = subprocess.Popen(['sleep', '40']); "
        f"open({str(pid_file)!r}, 'w').write(str(child.pid))"
    )
    start = time.monotonic()
    result = run(tmp_path, app(importing(line)))
    assert result.returncode == 0, result.stderr
    # Generous: the process would keep the run waiting for 40 s.
    assert time.monotonic() - start < 30
    assert "run: the application left 1 process running (sleep); it was stopped" in result.stderr
    assert not Path(f"/proc/{pid_file.read_text()}").exists()


# ---------------------------------------------------------------------------------------
# Folders the run writes into


@pytest.mark.parametrize("made", [False, True], ids=["no-cache-yet", "cache-there"])
def test_byte_code_cache_not_writable(tmp_path, app, made):
    project = app()
    folder = project / "agents"
    if made:
        folder = folder / "__pycache__"
        folder.mkdir()
    result = run(tmp_path, project, wrap=mounted_read_only(folder))
    assert result.returncode == 3, result.stderr
    assert "byte-code cache" in result.stderr and f"'{project}/agents/__pycache__'" in result.stderr
    assert result.stdout == [] and not (project / "scripts").exists()


# ---------------------------------------------------------------------------------------
# The cache of requirement environments


@pytest.mark.parametrize("option", ["-r", "-c", "--requirement", "--constraint="])
def test_requirements_keyed_by_what_they_include(tmp_path, app, wheels, option):
    included = "more/base.txt"
    line = f"{option}{'' if option.endswith('=') else ' '}{included}"
    project = app({**importing(f"import {DEP}"), "requirements.txt": f"{DEP}\n{line}\n"})
    (project / included).parent.mkdir()
    (project / included).write_text(f"{DEP}>=0.1\n")
    first = run(tmp_path, project, env=offline(wheels))
    assert first.returncode == 0, first.stderr
    again = run(tmp_path, project, env=offline(wheels))
    assert "installing" not in again.stderr and len(venvs_made(tmp_path)) == 1
    # A pin changed in the included file only: a new environment.
    (project / included).write_text(f"{DEP}==1.0\n")
    changed = run(tmp_path, project, env=offline(wheels))
    assert changed.returncode == 0 and "installing" in changed.stderr
    assert len(venvs_made(tmp_path)) == 2


def test_requirements_keyed_by_pip_settings(tmp_path, app, wheels):
    project = app({**importing(f"import {DEP}"), "requirements.txt": f"{DEP}\n"})
    assert run(tmp_path, project, env=offline(wheels)).returncode == 0
    other = tmp_path / "other-wheels"
    shutil.copytree(wheels, other)
    moved = run(tmp_path, project, env=offline(other))
    assert moved.returncode == 0 and "installing" in moved.stderr
    # A new file in the links folder can change what pip picks.
    (other / "README").write_text("more wheels soon\n")
    grown = run(tmp_path, project, env=offline(other))
    assert "installing" in grown.stderr and len(venvs_made(tmp_path)) == 3


def test_unused_environments_are_removed(tmp_path, app, wheels):
    cache = tmp_path / "venvs"
    cache.mkdir()
    now = time.time()
    # 12 environments used over the last 12 hours, and one unused for 31 days, named by
    # their keys as the tool names them.
    recent, old = [f"{i:016x}" for i in range(12)], "e" * 16
    for i, name in enumerate(recent):
        (cache / name).mkdir()
        os.utime(cache / name, (now - 3600 * (i + 1),) * 2)
    (cache / old).mkdir()
    os.utime(cache / old, (now - 31 * 86400,) * 2)
    project = app({**importing(f"import {DEP}"), "requirements.txt": f"{DEP}\n"})
    result = run(tmp_path, project, env=offline(wheels))
    assert result.returncode == 0, result.stderr
    left = venvs_made(tmp_path)
    # The one made now and the 9 used last before it.
    assert len(left) == 10 and old not in left
    assert [name for name in left if name in recent] == recent[:9]


def test_help_says_where_the_cache_is(tmp_path):
    text = "\n".join(run(tmp_path, "--help").stdout)
    assert "INVOKE_REGRESS_VENVS" in text and "Delete that folder to clear them" in text


# ---------------------------------------------------------------------------------------
# Cancels


def start(tmp_path, *args, env=None, checkout=REPO):
    return subprocess.Popen(
        [str(checkout / "run"), *map(str, args)],
        env=child_env(tmp_path, env),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )


# A compiler launcher that passes CMake's own compiles through (configure detects the
# compiler with it) and, on a source of the module, waits for the signal that cancels
# the build.
WAITING_COMPILER = """#!{python}
import os, signal, sys

if not any(arg.startswith({src!r}) for arg in sys.argv):
    os.execvp(sys.argv[1], sys.argv[1:])
for name in ("SIGHUP", "SIGINT", "SIGTERM"):
    signal.signal(getattr(signal, name), lambda number, frame: os._exit(128 + number))
while True:
    signal.pause()
"""


@pytest.fixture(scope="module")
def waiting_build(tmp_path_factory):
    """A copy of the checkout, unbuilt, and the environment of ./run that builds it with
    the waiting launcher: the cancels of a build share the copy (no build of it ends)."""
    base = tmp_path_factory.mktemp("waiting-build")
    checkout = checkout_copy(base)
    launcher = base / "waiting-cc"
    launcher.write_text(WAITING_COMPILER.format(python=sys.executable, src=f"{checkout}/src/"))
    launcher.chmod(0o755)
    return checkout, {"CMAKE_CXX_COMPILER_LAUNCHER": str(launcher)}


# The cancels of a build run one after another, in the copy of one worker.
BUILD_PHASE = pytest.param(
    "build", marks=[pytest.mark.slow, pytest.mark.xdist_group("waiting-build")]
)


@pytest.mark.parametrize("name, status", [("SIGTERM", 143), ("SIGINT", 130), ("SIGHUP", 129)])
@pytest.mark.parametrize("phase", [BUILD_PHASE, "run"])
def test_cancel_stops_everything(tmp_path, app, request, name, status, phase):
    report = tmp_path / "report.xml"
    env, checkout = None, REPO
    if phase == "build":
        project = app()
        checkout, env = request.getfixturevalue("waiting_build")
        proc = start(tmp_path, "--junit", report, project, env=env, checkout=checkout)
        read_until(proc.stderr, "build: compiling the cp314 module")
        deadline = time.monotonic() + 60
        while not any("waiting-cc" in command_line(p) for p in session_processes(proc.pid)):
            assert time.monotonic() < deadline
            time.sleep(0.1)
    else:
        project = app(importing("import time; time.sleep(120)"))
        proc = start(tmp_path, "--junit", report, project)
        read_until(proc.stdout, "Part2 行为级")
    os.kill(proc.pid, getattr(signal, name))
    out, err = proc.communicate(timeout=30)
    err = err.decode("utf-8", "replace")
    assert proc.returncode == status, err
    assert f"run: cancelled by {name}" in err
    assert "Traceback" not in err and "failed" not in err
    if phase == "build":
        assert "build: compiling cp314 cancelled" in err
    assert session_processes(proc.pid) == []
    time.sleep(1)
    assert not report.exists() and list(tmp_path.glob("report.xml*")) == []
    if phase == "build":
        assert not (project / "scripts").exists()


def test_killed_run_leaves_no_process(tmp_path, app):
    # SIGKILL cannot be passed on: the run's own watcher ends the rest, and a daemon the
    # application started in a session of its own goes too.
    report = tmp_path / "report.xml"
    pid_file = tmp_path / "daemon"
    line = (
        "import subprocess, time; daemon = subprocess.Popen(['setsid', 'sleep', '120']); "
        f"open({str(pid_file)!r}, 'w').write(str(daemon.pid)); time.sleep(120)"
    )
    proc = start(tmp_path, "--junit", report, app(importing(line)))
    read_until(proc.stdout, "Part2 行为级")
    deadline = time.monotonic() + 30
    while not (pid_file.exists() and pid_file.read_text()):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    os.kill(proc.pid, signal.SIGKILL)
    proc.communicate(timeout=30)
    assert proc.returncode == -signal.SIGKILL
    deadline = time.monotonic() + 10
    daemon = Path(f"/proc/{pid_file.read_text()}")
    while session_processes(proc.pid) or daemon.exists():
        assert time.monotonic() < deadline, [command_line(p) for p in session_processes(proc.pid)]
        time.sleep(0.2)
    time.sleep(1)
    assert list(tmp_path.glob("report.xml*")) == []


# ---------------------------------------------------------------------------------------
# A provisioning that was killed, and users who are not root


def root_env(scratch, **more):
    """./run's environment for a root of its own at `scratch`, used even where the host
    (or the root the tests run in) has python3.14."""
    env = {"INVOKE_REGRESS_ROOT": str(scratch), "INVOKE_REGRESS_ROOT_ONLY": "1", **more}
    return env


def provisioning_env(tmp_path, scratch):
    env = child_env(tmp_path, root_env(scratch))
    env.pop("INVOKE_REGRESS_IN_ROOT", None)
    return env


def mounts_under(folder):
    """Mount points below `folder` seen from process `pid`'s mount namespace."""

    def under(pid="self"):
        with open(f"/proc/{pid}/mountinfo") as info:
            return [line.split()[4] for line in info if line.split()[4].startswith(f"{folder}/")]

    return under


@pytest.mark.slow
@pytest.mark.skipif(not real_root(), reason="provisioning needs root")
@pytest.mark.skipif(shutil.which("debootstrap") is None and not IN_ROOT, reason="no debootstrap")
def test_killed_first_provisioning_blocks_nothing(tmp_path, app):
    # About five minutes: a provisioning killed once it has mounted /proc in the new root,
    # and a whole one.
    scratch = tmp_path / "scratch" / "root"
    env = provisioning_env(tmp_path, scratch)
    project = app()
    proc = subprocess.Popen(
        [str(REPO / "run"), str(project)],
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    mounted = mounts_under(f"{scratch}.tmp")
    deadline = time.monotonic() + 600
    found = []
    while not found:
        assert proc.poll() is None and time.monotonic() < deadline, proc.stderr.read()
        for pid in session_processes(proc.pid):
            try:
                found = mounted(pid)
            except OSError:
                continue
            if found:
                break
        time.sleep(0.5)
    # What a CI does when a cancel takes too long: SIGKILL to every process of the job.
    for pid in session_processes(proc.pid):
        with contextlib.suppress(ProcessLookupError):  # ended since it was listed
            os.kill(pid, signal.SIGKILL)
    proc.wait()
    proc.stderr.close()
    deadline = time.monotonic() + 30
    while session_processes(proc.pid):
        assert time.monotonic() < deadline
        time.sleep(0.2)
    # Its mounts went with it, and the next run provisions and passes.
    assert mounted() == []
    result = subprocess.run(
        [str(REPO / "run"), str(project)], env=env, capture_output=True, timeout=1200
    )
    stderr = result.stderr.decode("utf-8", "replace")
    assert result.returncode == 0, stderr
    assert "with-python: downloading the packages" in stderr
    assert stderr.count("Operation not permitted") == 0
    assert (scratch / ".provisioned").is_file() and not Path(f"{scratch}.tmp").exists()
    subprocess.run(["rm", "-rf", "--one-file-system", str(tmp_path / "scratch")], check=True)


@pytest.fixture(scope="session")
def test_account():
    """A user who is not root: the one there, or one made with useradd for the session
    and removed (with its home) at its end."""
    name = "invoke-regress-test"
    if not real_root():
        pytest.skip("needs root, to make a user and give them files")
    made = None
    try:
        pwd.getpwnam(name)
    except KeyError:
        if shutil.which("useradd") is None:
            pytest.skip("needs useradd to make a user")
        made = subprocess.run(["useradd", "--create-home", name], capture_output=True)
        # Made by another test meanwhile, or not made at all.
        if made.returncode != 0 and not any(u.pw_name == name for u in pwd.getpwall()):
            raise AssertionError(f"useradd failed: {made.stderr.decode()}") from None
    yield pwd.getpwnam(name)
    if made is not None and made.returncode == 0:
        subprocess.run(["userdel", "--remove", name], capture_output=True, check=True)


@pytest.fixture
def user(test_account):
    """A user who is not root, and a folder of theirs under /tmp with a copy of the
    checkout and of the reference application."""
    entry = test_account
    home = Path(tempfile.mkdtemp(prefix="invoke-regress-user."))
    try:
        checkout = checkout_copy(home)
        project = home / "project"
        shutil.copytree(
            REPO / "reference", project, ignore=shutil.ignore_patterns("scripts", "__pycache__")
        )
        subprocess.run(["chown", "-R", f"{entry.pw_uid}:{entry.pw_gid}", str(home)], check=True)
        home.chmod(0o755)
        yield entry, checkout, project
    finally:
        shutil.rmtree(home, ignore_errors=True)


# The tests of a user who is not root: one after another, as they share that user (the
# fixture copes with another test making the user at the same time all the same).
USERS = pytest.mark.xdist_group("user")


def as_user(entry, command, env):
    """Runs `command` as the user `entry` (no sudo: setpriv from root)."""
    env = {**env, "HOME": entry.pw_dir, "USER": entry.pw_name}
    env.pop("INVOKE_REGRESS_IN_ROOT", None)
    return subprocess.run(
        [
            "setpriv",
            f"--reuid={entry.pw_uid}",
            f"--regid={entry.pw_gid}",
            "--init-groups",
            *command,
        ],
        env=env,
        capture_output=True,
        timeout=900,
    )


def user_namespaces(entry):
    """True when user `entry` may make a user namespace with a mount namespace in it."""
    made = as_user(entry, ["unshare", "--user", "--map-root-user", "--mount", "true"], {})
    return made.returncode == 0


@pytest.mark.slow
@USERS
def test_user_without_a_root_gets_one_message(tmp_path, user):
    entry, checkout, project = user
    if user_namespaces(entry):
        pytest.skip("this host lets the user build a root of their own")
    env = child_env(tmp_path, root_env(tmp_path / "no root"))
    env.pop("INVOKE_REGRESS_VENVS")
    said = "What works: set\nINVOKE_REGRESS_PYTHON to a CPython 3.14 with its headers"
    for command in (
        [str(checkout / "run"), str(project)],
        [str(checkout / "test"), "tests/test_ver_tuple.py"],
        [str(checkout / "tools" / "with-python"), "--check"],
    ):
        result = as_user(entry, command, env)
        stderr = result.stderr.decode()
        assert result.returncode == 3, stderr
        assert said in stderr and "only root can build it" in stderr


@pytest.mark.slow
@USERS
def test_user_check_names_a_root_folder_they_cannot_write(tmp_path, user):
    entry, checkout, project = user
    # A folder of root's, in one of the user's.
    theirs = project.parent / "roots"
    theirs.mkdir(mode=0o755)
    env = child_env(tmp_path, root_env(theirs / "root"))
    env.pop("INVOKE_REGRESS_VENVS")
    checked = as_user(entry, [str(checkout / "tools" / "with-python"), "--check"], env)
    out = checked.stdout.decode()
    assert checked.returncode == 3, out
    assert (
        f"root: cannot run: {theirs}: cannot be written, "
        "so the root cannot be built there (set INVOKE_REGRESS_ROOT to a folder of yours)\n"
    ) in out
    assert "What works" in checked.stderr.decode()


@pytest.mark.slow
@USERS
@pytest.mark.skipif(IN_ROOT, reason="a user namespace cannot be made inside a chroot")
def test_user_runs_in_the_root_of_root(tmp_path, user):
    entry, checkout, project = user
    env = child_env(tmp_path, {"INVOKE_REGRESS_ROOT_ONLY": "1"})
    env.pop("INVOKE_REGRESS_VENVS")
    checked = as_user(entry, [str(checkout / "tools" / "with-python"), "--check"], env)
    if checked.returncode == 3:
        pytest.skip(checked.stderr.decode())
    result = as_user(entry, [str(checkout / "run"), str(project)], env)
    assert result.returncode == 0, result.stderr.decode()
    tested = as_user(entry, [str(checkout / "test"), "tests/test_ver_tuple.py"], env)
    assert tested.returncode == 0, tested.stdout.decode()[-3000:]


@pytest.mark.slow
@USERS
@pytest.mark.skipif(IN_ROOT, reason="a user namespace cannot be made inside a chroot")
def test_build_in_the_root_keeps_the_users_view(tmp_path, user):
    """tools/with-python runs its command in the process that holds the lock on the user's
    view of the root: a build run that way (as docs/running.md's step by step does) keeps
    that lock while it waits for its build folder, so no other run takes the view for an
    ended one and removes it."""
    entry, checkout, project = user
    env = child_env(tmp_path, {"INVOKE_REGRESS_ROOT_ONLY": "1"})
    env.pop("INVOKE_REGRESS_VENVS")
    env.pop("XDG_RUNTIME_DIR", None)
    if as_user(entry, [str(checkout / "tools" / "with-python"), "--check"], env).returncode:
        pytest.skip("this user cannot run in a root here")
    folder = checkout / "build"
    folder.mkdir(exist_ok=True)
    os.chown(folder, entry.pw_uid, entry.pw_gid)
    held = open(folder / "cp314.lock", "a+")
    os.chown(folder / "cp314.lock", entry.pw_uid, entry.pw_gid)
    fcntl.flock(held, fcntl.LOCK_EX)  # another build of the folder
    views = Path(entry.pw_dir) / ".cache" / "invoke-markup-regress" / "views"
    before = set(views.iterdir()) if views.is_dir() else set()
    command = [str(checkout / "tools" / "with-python"), str(checkout / "tools" / "build")]
    proc = subprocess.Popen(
        [
            "setpriv",
            f"--reuid={entry.pw_uid}",
            f"--regid={entry.pw_gid}",
            "--init-groups",
            *command,
        ],
        env={**env, "HOME": entry.pw_dir, "USER": entry.pw_name},
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    try:
        read_until(proc.stderr, "build: waiting for another build of ")
        [view] = set(views.iterdir()) - before
        probe = subprocess.run(["flock", "-n", "-x", str(view), "true"])
        assert probe.returncode != 0, "the view is no longer held while its command runs"
    finally:
        fcntl.flock(held, fcntl.LOCK_UN)
        held.close()
        proc.wait(timeout=300)


@pytest.mark.slow
@USERS
@pytest.mark.skipif(IN_ROOT, reason="a user namespace cannot be made inside a chroot")
def test_user_view_is_private(tmp_path, user):
    """The folder a user's command mounts the root's view on is a new one of theirs, mode
    700: another user's folder at a name that was once predictable is in nobody's way."""
    entry, checkout, project = user
    taken = Path(f"/tmp/invoke-markup-regress-{entry.pw_uid}.view")
    made_here = not taken.exists()
    if made_here:
        taken.mkdir(mode=0o700)
    try:
        env = child_env(tmp_path, {"INVOKE_REGRESS_ROOT_ONLY": "1"})
        env.pop("INVOKE_REGRESS_VENVS")
        env.pop("XDG_RUNTIME_DIR", None)
        if as_user(entry, [str(checkout / "tools" / "with-python"), "--check"], env).returncode:
            pytest.skip("this user cannot run in a root here")
        views = Path(entry.pw_dir) / ".cache" / "invoke-markup-regress" / "views"
        before = set(views.iterdir()) if views.is_dir() else set()
        seen = as_user(entry, [str(checkout / "tools" / "with-python"), "true"], env)
        assert seen.returncode == 0, seen.stderr.decode()
        assert views.stat().st_uid == entry.pw_uid and views.stat().st_mode & 0o777 == 0o700
        # The root's view was mounted on a folder there, whose name was made for the run.
        [view] = set(views.iterdir()) - before
        assert re.fullmatch(r"view\.[A-Za-z0-9]{10}", view.name)
        assert view.stat().st_mode & 0o777 == 0o700
    finally:
        if made_here:
            taken.rmdir()


@pytest.mark.slow
@pytest.mark.skipif(IN_ROOT, reason="a user namespace cannot be made inside a chroot")
def test_user_builds_a_root_without_root(tmp_path, user, wheels):
    """A root built by the user, without root, from the Debian archive, where user
    namespaces are allowed (tests/test_root.py builds one from a small local archive in
    the suite). Run it from the host as root (a minute or two and 2.5 GB under /var/tmp),
    with a python3 that has pytest, or with the root's own, outside the chroot:

        R=/var/cache/invoke-markup-regress/root
        PYTHONHOME=$R/usr PYTHONPATH=$R/usr/lib/python3/dist-packages \\
          $R/usr/lib64/ld-linux-x86-64.so.2 --library-path $R/usr/lib/x86_64-linux-gnu \\
          $R/usr/bin/python3.14 -m pytest tests/test_run_end.py -k user
    """
    entry, checkout, project = user
    if not user_namespaces(entry):
        pytest.skip("this host lets no user who is not root make a user namespace")
    scratch = Path(tempfile.mkdtemp(prefix="invoke-regress-user-root.", dir="/var/tmp"))
    try:
        os.chown(scratch, entry.pw_uid, entry.pw_gid)
        env = child_env(tmp_path, root_env(scratch / "root"))
        env.pop("INVOKE_REGRESS_VENVS")
        built = as_user(entry, [str(checkout / "run"), str(project)], env)
        stderr = built.stderr.decode("utf-8", "replace")
        assert built.returncode == 0, stderr
        assert "RESULT: PASS=43 FAIL=0" in built.stdout.decode()
        for stage in (
            "fetching the package lists",
            "downloading the packages",
            "unpacking the packages",
            "configuring the packages",
            "the root is made",
        ):
            assert f"with-python: {stage}\n" in stderr
        # The root is the user's, marked complete: the next command runs in it at once,
        # with what the maintainer scripts would have made.
        assert (scratch / "root").stat().st_uid == entry.pw_uid
        assert (scratch / "root" / "usr" / "bin" / "c++").is_symlink()
        again = as_user(entry, [str(checkout / "tools" / "with-python"), "c++", "--version"], env)
        assert again.returncode == 0 and b"with-python" not in again.stderr, again.stderr
        # pip starts there (the CA bundle is made): a project with requirements passes.
        (project / "requirements.txt").write_text(f"{DEP}\n")
        main = project / "agents" / "main_agent.py"
        main.write_text(f"import {DEP}\n" + main.read_text())
        shutil.chown(main, entry.pw_uid, entry.pw_gid)
        shutil.chown(project / "requirements.txt", entry.pw_uid, entry.pw_gid)
        wheel_dir = scratch / "wheels"
        shutil.copytree(wheels, wheel_dir)
        subprocess.run(
            ["chown", "-R", f"{entry.pw_uid}:{entry.pw_gid}", str(wheel_dir)], check=True
        )
        env = {**env, "PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(wheel_dir)}
        needs = as_user(entry, [str(checkout / "run"), str(project)], env)
        assert needs.returncode == 0, needs.stderr.decode("utf-8", "replace")
    finally:
        subprocess.run(["rm", "-rf", "--one-file-system", str(scratch)], check=True)
