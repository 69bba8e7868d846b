"""Tests of ./run, the command that builds the module, installs it into a project and runs
it there: its exit statuses, the checks it makes before writing anything, the two routes
to the application's own packages (--python, requirements), the JUnit report, and runs at
the same time from one checkout.

Each case runs ./run as a user would, in a child process, on a copy of the reference
application; ./run builds with the interpreter on PATH, as it does inside the provisioned
root.
"""

import os
import re
import shutil
import subprocess
import sys
import threading
from importlib.machinery import EXTENSION_SUFFIXES

import pytest
from support import (
    DEP,
    OLD_VERSION,
    REFERENCE,
    REPO,
    SCRIPT_FILE,
    SUPPORTED_VERSIONS,
    TESTING,
    VERDICT,
    agent_source,
    checkout_copy,
    child_env,
    importing,
    mounted_read_only,
    not_reached,
    offline,
    read_report,
    run,
    tree,
    venvs_made,
)

VERSION_LABEL = "P1.x package.json 版本 >= 1.53.4"
# As the table of builds lists them: "3.13, 3.14, 3.14t and 3.15".
SUPPORTED = "the supported versions are " + " and ".join(
    [", ".join(SUPPORTED_VERSIONS[:-1]), SUPPORTED_VERSIONS[-1]]
)
# The agent's recovery does nothing, so the check "B: 还原为可执行 tool_calls" fails and the
# next one raises IndexError at source line 163.
RECOVERY_METHOD = "    def _recover_leaked_tool_call_markup(self, response, task_id=None):\n"


NO_RECOVERY = {
    "agents/main_agent.py": agent_source(
        lambda text: text.replace(RECOVERY_METHOD, RECOVERY_METHOD + "        return None\n", 1)
    )
}


def test_help_anywhere(tmp_path):
    result = run(tmp_path, "--debug", "--help")
    assert result.returncode == 0
    text = "\n".join(result.stdout)
    for status in (
        "0  the test passed",
        "1  the regression failed",
        "2  usage error",
        "3  the environment failed",
    ):
        assert status in text


def header_block(path):
    """The comment lines at the top of script `path` (after its #! line), without "# "."""
    lines = path.read_text(encoding="utf-8").split("\n")[1:]
    block = []
    for line in lines:
        if not line.startswith("#"):
            break
        block.append(line[2:] if line.startswith("# ") else line[1:])
    return block


@pytest.mark.parametrize("command", ["run", "test", "tools/build", "tools/lint"])
def test_help_is_the_whole_header(command):
    result = subprocess.run([str(REPO / command), "--help"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:-1] == header_block(REPO / command)
    assert "set -" not in result.stdout


def test_help_names_every_option():
    # The options that ./run's parsing knows, from its case patterns.
    source = (REPO / "run").read_text(encoding="utf-8")
    parsing = source[
        source.index("parse_options() {") : source.index("\n}\n", source.index("parse_options() {"))
    ]
    known = set(re.findall(r"^\s+(--[a-z-]+)(?=[ |)=*])", parsing, re.M))
    known |= set(re.findall(r"\| (--[a-z-]+)(?=[ |)])", parsing))
    assert {"--junit", "--timeout", "--installed", "--build-dir", "--version"} <= known
    text = "\n".join(header_block(REPO / "run"))
    assert sorted(option for option in known if option not in text) == []


@pytest.mark.parametrize(
    "version_file, said",
    [
        (None, "invoke_markup_regress unknown (commit unknown)"),
        ("0.9.1\nabc123\n", "invoke_markup_regress 0.9.1 (commit abc123)"),
        # An archive's file as git left it unfilled.
        ("$Format:%(describe)$\n$Format:%H$\n", "invoke_markup_regress unknown (commit unknown)"),
    ],
    ids=["nothing", "version-file", "unfilled"],
)
def test_version_outside_a_checkout(tmp_path, version_file, said):
    copy = checkout_copy(tmp_path)
    (copy / "VERSION").unlink(missing_ok=True)
    if version_file is not None:
        (copy / "VERSION").write_text(version_file)
    result = run(tmp_path, "--version", checkout=copy)
    assert (result.returncode, result.stdout) == (0, [said])


@pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")
def test_version_of_a_checkout(tmp_path):
    commit = subprocess.run(
        ["git", "-C", str(REPO), "rev-parse", "HEAD"], capture_output=True, text=True, check=True
    ).stdout.strip()
    result = run(tmp_path, "--version")
    assert result.returncode == 0
    [line] = result.stdout
    assert line.startswith("invoke_markup_regress ") and line.endswith(f"(commit {commit})")


@pytest.mark.parametrize(
    "args, message",
    [
        (lambda p, t: [""], "the project folder is an empty text"),
        (lambda p, t: [t / "missing"], "no such folder"),
        (lambda p, t: ["-v"], "unknown option '-v'"),
        (lambda p, t: ["--debug", "--bogus", p], "unknown option '--bogus'"),
        (lambda p, t: [p, p], "one project folder at most, got 2"),
        (lambda p, t: [p, "--junit"], "--junit needs a value"),
        (lambda p, t: ["--python=", p], "--python got an empty value"),
        (lambda p, t: [t / "empty"], "agents/main_agent.py is missing"),
        (lambda p, t: [t / "no package"], "package.json is missing or unreadable"),
        (lambda p, t: [p / "scripts"], "did you mean its parent"),
        (lambda p, t: ["--junit", t / "none" / "r.xml", "--bogus", p], "unknown option"),
        (lambda p, t: ["--junit", t, p], "is a folder"),
        (lambda p, t: ["--timeout", "0", p], "--timeout: '0' is not a positive number"),
        (lambda p, t: ["--timeout=1m", p], "--timeout: '1m' is not a positive number"),
        (lambda p, t: ["--timeout", "-3", p], "--timeout: '-3' is not a positive number"),
        (lambda p, t: ["--build-dir=", p], "--build-dir got an empty value"),
        (lambda p, t: ["--requirements", t / "none.txt", p], "--requirements: no such file"),
        (
            lambda p, t: ["--python", "python3.14", "--requirements", p / "package.json", p],
            "--requirements and --python exclude each other",
        ),
        (lambda p, t: ["--python-version", "3.12", p], SUPPORTED),
        (lambda p, t: ["--python-version=3.16", p], SUPPORTED),
        (lambda p, t: ["--python-version", "3", p], SUPPORTED),
        (lambda p, t: ["--python-version", "3.13", "--debug", p], "3.13 has no debug build"),
        (
            lambda p, t: ["--python-version", "3.15", "--python", "python3.15", p],
            "--python-version and --python (or INVOKE_REGRESS_PYTHON) exclude each other",
        ),
    ],
    ids=[
        "empty",
        "missing",
        "option",
        "option-after-debug",
        "extra",
        "no-value",
        "empty-value",
        "empty-folder",
        "no-package-json",
        "scripts-folder",
        "junit-folder-not-made",
        "junit-a-folder",
        "timeout-0",
        "timeout-unit",
        "timeout-negative",
        "build-dir-empty",
        "requirements-file",
        "requirements-and-python",
        "version-3.12",
        "version-3.16",
        "version-3",
        "version-3.13-debug",
        "version-and-python",
    ],
)
def test_usage_error_writes_nothing(tmp_path, app, args, message):
    project = app({"scripts/keep.txt": "mine"})
    (tmp_path / "empty").mkdir()
    app({"package.json": None}, name="no package")
    before = tree(tmp_path)
    result = run(tmp_path, *args(project, tmp_path))
    assert result.returncode == 2, result.stderr
    assert message in result.stderr
    assert result.stdout == []
    assert tree(tmp_path) == before


@pytest.mark.parametrize(
    "env, message",
    [
        ({"INVOKE_REGRESS_TIMEOUT": "soon"}, "INVOKE_REGRESS_TIMEOUT: 'soon' is not a positive"),
        ({"INVOKE_REGRESS_TIMEOUT": "0.0"}, "INVOKE_REGRESS_TIMEOUT: '0.0' is not a positive"),
        ({"INVOKE_REGRESS_JOBS": "0"}, "INVOKE_REGRESS_JOBS is '0', not a positive whole number"),
        ({"INVOKE_REGRESS_JOBS": "all"}, "INVOKE_REGRESS_JOBS is 'all', not a positive whole"),
    ],
)
def test_usage_error_of_a_variable(tmp_path, app, env, message):
    project = app()
    report = tmp_path / "reports" / "r.xml"
    before = tree(tmp_path)
    result = run(tmp_path, "--junit", report, project, env=env)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr
    assert tree(tmp_path) == before


def test_requirements_and_the_variable(tmp_path, app):
    project = app()
    result = run(
        tmp_path,
        "--requirements",
        project / "package.json",
        project,
        env={"INVOKE_REGRESS_PYTHON": "python3.14"},
    )
    assert result.returncode == 2
    assert "--requirements and INVOKE_REGRESS_PYTHON exclude each other" in result.stderr


@pytest.mark.parametrize(
    "files, named",
    [
        (
            {"scripts/invoke_markup_regress/__init__.py": "print('old')\n"},
            "scripts/invoke_markup_regress/",
        ),
        (
            {"scripts/invoke_markup_regress.py": "print('old')\n"},
            "scripts/invoke_markup_regress.py",
        ),
    ],
)
def test_module_in_the_way_is_named_and_left(tmp_path, app, files, named):
    project = app(files)
    before = tree(project)
    result = run(tmp_path, project)
    assert result.returncode == 2
    assert f"'{project / named}" in result.stderr
    assert tree(project) == before


@pytest.mark.parametrize(
    "args, files, status, verdict",
    [
        ([], None, 0, "INVOKE_REGRESS: PASS"),
        (["--debug"], None, 0, "INVOKE_REGRESS: PASS"),
        ([], OLD_VERSION, 1, "INVOKE_REGRESS: FAIL"),
    ],
)
def test_verdict_and_nothing_but_the_module_written(tmp_path, app, args, files, status, verdict):
    project = app(files)
    before = tree(project)
    result = run(tmp_path, *args, project)
    assert result.returncode == status, result.stderr
    assert result.stdout[-1] == verdict
    added = {k: v for k, v in tree(project).items() if k not in before}
    assert list(added) == [
        "scripts",
        next(k for k in added if k.startswith("scripts/invoke_markup_regress.")),
    ]
    assert {k: v for k, v in tree(project).items() if k in before} == before


def test_relative_project_path(tmp_path, app):
    project = app(name="rel")
    proc = subprocess.run(
        [str(REPO / "run"), "rel"],
        cwd=tmp_path,
        env=child_env(tmp_path),
        capture_output=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr
    assert list((project / "scripts").iterdir())


def test_junit_failed_check(tmp_path, app, reference_cases):
    project = app(OLD_VERSION)
    # Its folder is made, as pytest makes it.
    report = tmp_path / "reports" / "3.14" / "report.xml"
    plain = run(tmp_path, project)
    result = run(tmp_path, "--junit", report, project)
    assert plain.returncode == result.returncode == 1
    assert result.stdout == plain.stdout
    cases = read_report(report)
    assert [case[:2] for case in cases] == reference_cases + [VERDICT]
    failed = [case[:2] for case in cases if case[2]]
    assert failed == [("Part1 source checks", VERSION_LABEL), VERDICT]
    [(kind, message, text)] = cases[8][2]
    assert kind == "Failure" and message.endswith("got (1, 53, 3) [re-run values]")
    assert "detail printed: got 1.53.3" in text


def test_junit_complete_pass(tmp_path, app, reference_cases):
    report = tmp_path / "report.xml"
    report.write_text("left from an earlier run")
    result = run(tmp_path, "--junit", report, app())
    assert result.returncode == 0
    cases = read_report(report)
    assert [case[:2] for case in cases] == reference_cases + [VERDICT]
    assert not any(case[2] for case in cases)


def setup_report(path):
    """(message, text) of the report of a run that could not be set up: one case, whose
    error says why."""
    [(classname, name, [(kind, message, text)])] = read_report(path)
    assert (classname, name, kind) == ("invoke_markup_regress", "set-up", "Error")
    assert message and text.startswith(message.split(" (")[0])
    return message, text


def test_junit_report_of_an_earlier_run_goes(tmp_path, app):
    report = tmp_path / "report.xml"
    report.write_text("left from an earlier run")
    usage = run(tmp_path, "--junit", report, "-v", app())
    assert usage.returncode == 2 and report.read_text() == "left from an earlier run"
    result = run(tmp_path, "--junit", report, "--python", "/nonexistent", tmp_path / "my app ü")
    assert result.returncode == 3
    setup_report(report)


def test_junit_statement_raised(tmp_path, app, reference_cases):
    report = tmp_path / "report.xml"
    result = run(tmp_path, "--junit", report, app(NO_RECOVERY))
    assert result.returncode == 1
    cases = read_report(report)
    assert [case[:2] for case in cases] == reference_cases + [VERDICT]
    at = not_reached(cases, "not reached: the run ended at line 163 (IndexError)")
    assert cases[at][1] == "B: 参数正确"
    [(kind, message, _)] = cases[at - 1][2]
    assert kind == "Failure" and message.startswith("expected len(resp_b.tool_calls) == 1, got 0")
    [(kind, message, text)] = cases[at][2]
    assert (kind, message) == ("Error", "IndexError: list index out of range")
    assert f'File "{SCRIPT_FILE}", line 163, in init scripts.invoke_markup_regress' in text
    assert text.endswith("\nIndexError: list index out of range")


@pytest.mark.parametrize(
    "line, said",
    [
        ("import os; os._exit(7)", "the interpreter ended with status 7"),
        (
            "import os, signal; os.kill(os.getpid(), signal.SIGKILL)",
            "the interpreter was ended by signal 9 (SIGKILL)",
        ),
    ],
)
def test_interpreter_ending_otherwise(tmp_path, app, reference_cases, line, said):
    report = tmp_path / "report.xml"
    result = run(tmp_path, "--junit", report, app(importing(line)))
    assert result.returncode == 1
    assert said in result.stderr
    cases = read_report(report)
    assert [case[:2] for case in cases] == reference_cases + [VERDICT]
    # The agent module is imported after the version check, before the first check of Part2.
    at = not_reached(
        cases, f"not reached: the run {said.removeprefix('the interpreter ')} after line 87"
    )
    assert at == 9
    [(kind, message, _)] = cases[at][2]
    assert kind == "Error" and said in message


def test_junit_run_ended_after_the_last_check(tmp_path, app, reference_cases):
    # Every check is reached and passes, the summary is not: line 222 finds no FAIL.
    line = 'import sys; del sys.modules["scripts.invoke_markup_regress"].FAIL'
    report = tmp_path / "report.xml"
    result = run(tmp_path, "--junit", report, app(importing(line)))
    assert result.returncode == 1
    cases = read_report(report)
    assert [case[:2] for case in cases] == reference_cases + [VERDICT]
    assert not any(case[2] for case in cases[:-1])
    [(kind, message, _)] = cases[-1][2]
    assert kind == "Error" and "NameError: name 'FAIL' is not defined" in message


# ---------------------------------------------------------------------------------------
# The application's own packages


def missing_package_said(stderr, module, requirements_skipped=False):
    """The one line of ./run on a package that the application imports and nobody gave."""
    [said] = [
        line for line in stderr.split("\n") if line.startswith("run: ") and " imports " in line
    ]
    assert (
        f"{module} imports '{DEP}', which is not part of the project and is not installed" in said
    )
    assert "requirements.txt at the project root (or --requirements FILE)" in said
    assert "--python PATH, an interpreter or virtual environment that has it" in said
    assert ("requirements.txt is not read" in said) == requirements_skipped


@pytest.mark.parametrize(
    "line, module",
    [(f"import {DEP}", "agents.main_agent"), (f"import {DEP}.sub", "agents.main_agent")],
)
def test_missing_package_is_the_environment(tmp_path, app, wheels, line, module):
    report = tmp_path / "report.xml"
    result = run(tmp_path, "--junit", report, app(importing(line)), env=offline(wheels))
    assert result.returncode == 3
    assert f'File "{SCRIPT_FILE}", line 93, in init' in result.stderr
    missing_package_said(result.stderr, module)
    # A report of the set-up alone: none of the checks ran as they would.
    setup_report(report)


def test_missing_package_of_core_llm(tmp_path, app):
    llm = (REFERENCE / "core" / "llm.py").read_text(encoding="utf-8")
    result = run(tmp_path, app({"core/llm.py": f"import {DEP}\n" + llm}))
    assert result.returncode == 3
    assert f'File "{SCRIPT_FILE}", line 94, in init' in result.stderr
    missing_package_said(result.stderr, "core.llm")


@pytest.mark.parametrize(
    "line",
    [
        "import core.nothing",  # a module of the project that is not there
        f"raise ModuleNotFoundError('no {DEP}')",  # raised by the application's own code
    ],
)
def test_missing_module_of_the_project_is_the_application(tmp_path, app, line):
    result = run(tmp_path, app(importing(line)))
    assert result.returncode == 1
    [testing, said] = [line for line in result.stderr.split("\n") if line.startswith("run: ")]
    assert TESTING.match(testing)
    assert said.startswith("run: the test did not reach its verdict: ModuleNotFoundError: ")


def test_requirements_installed_once_and_reused(tmp_path, app, wheels):
    project = app({**importing(f"import {DEP}"), "requirements.txt": f"{DEP}\n"})
    first = run(tmp_path, project, env=offline(wheels))
    assert first.returncode == 0, first.stderr
    assert f"Successfully installed {DEP}-1.0" in first.stderr
    assert first.stdout[-1] == "INVOKE_REGRESS: PASS"
    [made] = venvs_made(tmp_path)
    again = run(tmp_path, project, env=offline(wheels))
    assert again.returncode == 0
    assert "installing" not in again.stderr and venvs_made(tmp_path) == [made]
    (project / "requirements.txt").write_text(f"{DEP}==1.0\n")
    changed = run(tmp_path, project, env=offline(wheels))
    assert changed.returncode == 0 and "installing" in changed.stderr
    assert len(venvs_made(tmp_path)) == 2


def test_requirements_file_given(tmp_path, app, wheels):
    requirements = tmp_path / "deps.txt"
    requirements.write_text(f"{DEP}\n")
    result = run(
        tmp_path,
        "--requirements",
        requirements,
        app(importing(f"import {DEP}")),
        env=offline(wheels),
    )
    assert result.returncode == 0, result.stderr


def test_failed_install_is_the_environment(tmp_path, app, wheels):
    project = app({**importing(f"import {DEP}"), "requirements.txt": "nosuchpackage\n"})
    result = run(tmp_path, project, env=offline(wheels))
    assert result.returncode == 3
    assert "No matching distribution found for nosuchpackage" in result.stderr
    assert result.stdout == [] and venvs_made(tmp_path) == []


@pytest.fixture
def app_venv(tmp_path, wheels):
    """A virtual environment of python3.14 with the tiny package installed."""
    venv = tmp_path / "app venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    subprocess.run(
        [
            str(venv / "bin" / "python"),
            "-m",
            "pip",
            "install",
            "-q",
            "--no-index",
            "--find-links",
            str(wheels),
            DEP,
        ],
        check=True,
        env=child_env(tmp_path),
    )
    return venv / "bin" / "python"


@pytest.mark.parametrize("how", ["option", "variable"])
def test_given_interpreter_used_as_it_is(tmp_path, app, app_venv, how):
    # The requirements file is not installed: the interpreter given has the packages.
    project = app({**importing(f"import {DEP}"), "requirements.txt": "nosuchpackage\n"})
    if how == "option":
        result = run(tmp_path, "--python", app_venv, project)
    else:
        result = run(tmp_path, project, env={"INVOKE_REGRESS_PYTHON": str(app_venv)})
    assert result.returncode == 0, result.stderr
    assert venvs_made(tmp_path) == []
    without = run(tmp_path, "--python", shutil.which("python3.14"), project)
    assert without.returncode == 3
    assert f"'{project}/requirements.txt' is not read: with --python" in without.stderr
    missing_package_said(without.stderr, "agents.main_agent", requirements_skipped=True)


# ---------------------------------------------------------------------------------------
# The interpreter's version


def version_warning(version):
    return (
        f"RuntimeWarning: compile time Python version 3.14 of module "
        f"'scripts.invoke_markup_regress' does not match runtime version {version}"
    )


@pytest.mark.parametrize(
    "args, version",
    [
        (["--python-version", "3.13"], "3.13"),
        (["--python-version", "3.15"], "3.15"),
        (["--python-version=3.15", "--debug"], "3.15"),
        (["--python-version", "3.14", "--debug"], None),
        (["--python", "python3.13"], "3.13"),
    ],
    ids=["3.13", "3.15", "3.15-debug", "3.14-debug", "python-3.13"],
)
def test_chosen_version_runs_the_whole_test(tmp_path, app, args, version):
    project = app()
    result = run(tmp_path, *args, project)
    assert result.returncode == 0, result.stderr
    assert result.stdout[-2:] == ["RESULT: PASS=43 FAIL=0", "INVOKE_REGRESS: PASS"]
    warnings = [line for line in result.stderr.splitlines() if "RuntimeWarning" in line]
    assert [line.split(": ", 1)[1] for line in warnings] == (
        [version_warning(version)] if version else []
    )
    # The module built for that interpreter is the one installed.
    suffix = "314" if version is None else version.replace(".", "")
    assert any(f"cpython-{suffix}" in path.name for path in (project / "scripts").iterdir())


def test_venv_of_other_version_given(tmp_path, app):
    # A virtual environment of 3.15, given by the variable, runs with its packages.
    venv = tmp_path / "venv 3.15"
    subprocess.run(["python3.15", "-m", "venv", "--without-pip", str(venv)], check=True)
    result = run(tmp_path, app(), env={"INVOKE_REGRESS_PYTHON": str(venv / "bin" / "python")})
    assert result.returncode == 0, result.stderr
    assert result.stdout[-1] == "INVOKE_REGRESS: PASS"
    assert version_warning("3.15") in result.stderr


# ---------------------------------------------------------------------------------------
# Environment failures


@pytest.mark.parametrize(
    "args, env, message",
    [
        (["--python", "/nonexistent"], {}, "/nonexistent: no such file"),
        ([], {"INVOKE_REGRESS_PYTHON": "/nonexistent"}, "/nonexistent: no such file"),
        (["--python", "./python3.12"], {}, "is Python 3.12.0; " + SUPPORTED),
        ([], {"INVOKE_REGRESS_PYTHON": "./python3.16"}, "is Python 3.16.0; " + SUPPORTED),
        (["--python", "./plain.txt"], {}, "plain.txt: not an executable file"),
        (["--python", "python3.99"], {}, "'python3.99' not found on PATH"),
        (
            ["--python", "./venv/bin/python"],
            {},
            "a symbolic link to /nonexistent/python3.14, which does not exist",
        ),
    ],
)
def test_unusable_interpreter(tmp_path, app, args, env, message, monkeypatch):
    (tmp_path / "plain.txt").write_text("print(1)\n")
    # Interpreters of versions outside the supported ones: python3.14 telling another
    # version to the code it runs from its standard input.
    for version in ("3.12", "3.16"):
        fake = tmp_path / f"python{version}"
        major, minor = version.split(".")
        fake.write_text(
            "#!/bin/sh\nexec python3.14 -c 'import sys; "
            f'sys.version_info = ({major}, {minor}, 0); sys.version = "{version}.0"; '
            'exec(sys.stdin.read())\' "$@"\n'
        )
        fake.chmod(0o755)
    # A virtual environment whose base interpreter was removed.
    (tmp_path / "venv" / "bin").mkdir(parents=True)
    (tmp_path / "venv" / "bin" / "python").symlink_to("/nonexistent/python3.14")
    monkeypatch.chdir(tmp_path)
    project = app()
    before = tree(project)
    result = run(tmp_path, *args, project, env=env)
    assert result.returncode == 3
    assert message in result.stderr
    assert tree(project) == before


def test_read_only_project(tmp_path, app):
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    project = app()
    before = tree(project)
    mount = f"mount --bind '{project}' '{project}' && mount -o remount,bind,ro '{project}' && exec \"$@\""
    result = run(
        tmp_path,
        project,
        wrap=("unshare", "-m", "--propagation", "private", "sh", "-c", mount, "sh"),
    )
    assert result.returncode == 3, result.stderr
    assert "read-only" in result.stderr
    assert tree(project) == before


@pytest.mark.slow
def test_failed_build_is_the_environment(tmp_path, app):
    copy = checkout_copy(tmp_path, 'message(FATAL_ERROR "no build today")\n')
    report, note = tmp_path / "report.xml", tmp_path / "caller's note"
    env = {"INVOKE_REGRESS_SETUP_NOTE": str(note)}
    result = run(tmp_path, "--junit", report, app(), checkout=copy, env=env)
    assert result.returncode == 3
    assert "no build today" in result.stderr and "build: configuring cp314 failed" in result.stderr
    # The build's note is the report's message, and goes on to the caller's note.
    said = f"build: configuring cp314 failed (log: {copy}/build/cp314.configure.log)"
    assert setup_report(report) == (said, said)
    assert note.read_text() == said + "\n\n"


def test_fault_found_by_run_itself_is_reported(tmp_path, app):
    # A name with XML's markup characters and a control character that XML does not allow.
    project = app(name='R&D <agent> "x"\v')
    (project / "scripts").mkdir()
    report = tmp_path / "reports" / "report.xml"
    result = run(tmp_path, "--junit", report, project, wrap=mounted_read_only(project / "scripts"))
    assert result.returncode == 3, result.stderr
    said = f"cannot write into '{project}/scripts' (read-only?)"
    assert result.stderr == f"run: {said}\n"
    # Every report shows a character that XML cannot carry as an escape.
    said = said.replace("\v", "\\x0b")
    assert setup_report(report) == (said, said)


@pytest.mark.parametrize("how", ["variable", "option"])
def test_read_only_checkout_builds_elsewhere(tmp_path, app, how):
    # A whole build, in a folder outside the checkout, with two compile jobs.
    builds = tmp_path / "builds"
    args, env = [], {"INVOKE_REGRESS_JOBS": "2"}
    if how == "variable":
        env["INVOKE_REGRESS_BUILD_DIR"] = str(builds)
    else:
        args = ["--build-dir", builds]
    result = run(tmp_path, *args, app(), env=env, wrap=mounted_read_only(REPO))
    assert result.returncode == 0, result.stderr
    build, testing = result.stderr.splitlines()
    assert build == "build: compiling the cp314 module" and TESTING.match(testing)
    assert list(builds.glob("cp314/invoke_markup_regress.cpython-314*.so"))
    # Without it, the read-only checkout is named.
    plain = run(tmp_path, app(name="plain"), wrap=mounted_read_only(REPO))
    assert plain.returncode == 3
    assert (
        f"cannot write the build folder '{REPO}/build' (is the checkout read-only?" in plain.stderr
    )


# ---------------------------------------------------------------------------------------
# A module already installed


SUFFIX_314 = next(s for s in EXTENSION_SUFFIXES if s.startswith(".cpython-314"))


@pytest.fixture(scope="module")
def built_modules():
    """{build folder: module file} of the release and debug builds for CPython 3.14."""
    subprocess.run([str(REPO / "tools" / "build"), "release", "debug"], check=True)
    found = {}
    for variant, folder in (("release", "cp314"), ("debug", "cp314d")):
        [found[variant]] = (REPO / "build" / folder).glob("invoke_markup_regress.cpython-*.so")
    return found


def installed(app, built_modules, files=None, name="my app ü"):
    """A project whose scripts/ holds the modules built for 3.14 and its debug build."""
    project = app(files, name=name)
    (project / "scripts").mkdir()
    for module in built_modules.values():
        shutil.copy2(module, project / "scripts" / module.name)
    return project


@pytest.mark.parametrize(
    "args, suffix", [([], SUFFIX_314), (["--debug"], SUFFIX_314.replace("-314-", "-314d-"))]
)
def test_installed_module_runs_as_it_is(tmp_path, app, built_modules, args, suffix):
    # A checkout that cannot build: nothing is built, the files stay as they are.
    copy = checkout_copy(tmp_path, 'message(FATAL_ERROR "no build today")\n')
    project = installed(app, built_modules)
    before = tree(project)
    report = tmp_path / "report.xml"
    result = run(tmp_path, "--installed", "--junit", report, *args, project, checkout=copy)
    assert result.returncode == 0, result.stderr
    assert result.stdout[-1] == "INVOKE_REGRESS: PASS"
    picked = project / "scripts" / f"invoke_markup_regress{suffix}"
    assert f"run: running the installed module {picked}\n" in result.stderr
    assert "build:" not in result.stderr
    assert tree(project) == before
    assert len(read_report(report)) == 44
    failing = run(
        tmp_path, "--installed", *args, installed(app, built_modules, OLD_VERSION, name="old")
    )
    assert failing.returncode == 1


def test_installed_module_missing_or_unloadable(tmp_path, app, built_modules):
    report = tmp_path / "report.xml"
    project = installed(app, built_modules)
    # No file for CPython 3.15 among those there: the one it looks for is named.
    result = run(tmp_path, "--installed", "--python-version", "3.15", "--junit", report, project)
    assert result.returncode == 3, result.stderr
    wanted = project / "scripts" / f"invoke_markup_regress{SUFFIX_314.replace('-314-', '-315-')}"
    [said] = [line for line in result.stderr.split("\n") if line.startswith("run: no module")]
    assert said.endswith(f"it looks for {wanted}")
    message, _ = setup_report(report)
    assert message == said.removeprefix("run: ")
    # A file of that name that is no module it can load.
    (project / "scripts" / f"invoke_markup_regress{SUFFIX_314}").write_bytes(b"not a module\n")
    broken = run(tmp_path, "--installed", project)
    assert broken.returncode == 3
    assert f"cannot load {project}/scripts/invoke_markup_regress{SUFFIX_314}: " in broken.stderr
    assert broken.stdout == []
    bare = run(tmp_path, "--installed", app(name="bare"))
    assert bare.returncode == 3 and "run: no module that python3.14 " in bare.stderr


@pytest.mark.slow
def test_build_folder_configured_again_only_when_its_set_up_changed(tmp_path):
    copy = checkout_copy(tmp_path)
    log = copy / "build" / "cp314.configure.log"

    def configures():
        if log.exists():
            log.unlink()
        made = subprocess.run([str(copy / "tools" / "build"), "release"], capture_output=True)
        assert made.returncode == 0, made.stderr.decode()
        return log.exists()

    assert configures()
    assert not configures()
    for name in ("CMakeLists.txt", "CMakePresets.json"):
        os.utime(copy / name)  # changed now, after the last configure
        assert configures(), f"{name} changed"
        assert not configures()


# ---------------------------------------------------------------------------------------
# Runs at the same time


@pytest.mark.slow
def test_two_first_runs_at_once(tmp_path, app):
    copy = checkout_copy(tmp_path)
    projects = [app(name="passes"), app(OLD_VERSION, name="fails")]
    procs = [
        subprocess.Popen(
            [str(copy / "run"), str(project)],
            env=child_env(tmp_path),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        for project in projects
    ]
    results = [(proc.communicate(timeout=600), proc.returncode) for proc in procs]
    for ((out, err), status), expected in zip(results, [(0, b"PASS"), (1, b"FAIL")]):
        assert status == expected[0], err.decode()
        assert out.endswith(b"INVOKE_REGRESS: " + expected[1] + b"\n")


@pytest.mark.slow
def test_waiting_run_says_so(tmp_path, app):
    copy = checkout_copy(tmp_path)
    (copy / "build").mkdir()
    holder = subprocess.Popen(
        ["flock", str(copy / "build" / "cp314.lock"), "sh", "-c", "echo held; read line"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
    )
    assert holder.stdout.readline() == b"held\n"
    proc = subprocess.Popen(
        [str(copy / "run"), str(app())],
        env=child_env(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    guard = threading.Timer(300, proc.kill)
    guard.start()
    try:
        line = proc.stderr.readline().decode()
        waiting = f"another build of {copy}/build/cp314 to finish"
        assert line == f"build: waiting for {waiting}\n"
        # A line at least every 15 s while it waits.
        assert proc.stderr.readline().decode() == f"build: still waiting for {waiting} (15 s)\n"
        holder.communicate(b"done\n")
        out, err = proc.communicate()
    finally:
        guard.cancel()
    assert proc.returncode == 0, err.decode()
    assert out.endswith(b"INVOKE_REGRESS: PASS\n")
