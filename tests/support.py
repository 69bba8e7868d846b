"""Names, helpers and case tables shared by the test modules, which import only this file
and conftest.py (fixtures are in conftest.py)."""

import json
import os
import re
import shutil
import subprocess
import textwrap
import xml.etree.ElementTree as ET
from functools import cache
from pathlib import Path
from typing import NamedTuple

import pytest
from junitparser import Error, Failure, JUnitXml, Skipped

REPO = Path(__file__).resolve().parent.parent


def _report_groups():
    """Banner title -> the report's class name for it, read from the runner's catalogue."""
    import ast

    tree = ast.parse((REPO / "tools" / "runner" / "catalog.py").read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and getattr(node.target, "id", None) == "GROUPS":
            return ast.literal_eval(node.value)
    return {}


REPORT_GROUPS = _report_groups()

# The first line of every run that reaches its interpreter: the project, module file and
# interpreter tested.
TESTING = re.compile(
    r"run: testing the project '.*' (with the module .*|with no module file it finds), in .*\n?$"
)
REFERENCE = REPO / "reference"
BUILD = REPO / "build"

MODULE = "invoke_markup_regress"
QUALNAME = "scripts.invoke_markup_regress"

TABLE = REPO / "tools" / "builds.table"


class Row(NamedTuple):
    """A row of the table of builds (tools/builds.table)."""

    name: str  # the build folder under build/, its preset and tools/build target
    version: str  # "3.14"
    config: str  # release, debug or sanitize
    threading: str  # gil or free
    arch: str
    abi: str  # "cp314t"
    python: str  # the interpreter's name
    source: str  # debian, or source (made by tools/cpython)
    leg: str  # the suite's leg the build serves, or "-"
    aliases: tuple  # former names of the build

    @property
    def key(self):
        """The version as ./run --python-version takes it: 3.14, or 3.14t."""
        return self.version + ("t" if self.threading == "free" else "")


def read_table(path=TABLE):
    """The rows of the table of builds at `path`."""
    rows = []
    for line in Path(path).read_text().splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        fields = line.split()
        *head, aliases = fields
        rows.append(Row(*head, tuple(a for a in aliases.split(",") if a != "-")))
    return rows


BUILDS = read_table()
NATIVE = [row for row in BUILDS if row.arch == "x86_64"]
_BY_NAME = {name: row for row in NATIVE for name in (row.name, *row.aliases)}


def row_of(folder):
    """The table's row of a build named by its name or a former name ("py313")."""
    return _BY_NAME[folder]


# Build folder under build/ -> interpreter that loads it (the name of one on PATH; for one
# built from source, its path, see interpreter_of).
INTERPRETERS = {row.name: row.python for row in NATIVE}
# The variants built for CPython 3.14, on which the whole behaviour is checked (in the
# other legs, below, the builds of those legs).
VARIANTS_314 = ["release", "debug"]

# The CPython versions the module supports, as ./run --python-version names them (3.14t
# for the free-threaded build), and those under test: all of them, or those that
# INVOKE_REGRESS_VERSIONS names (./test's selector; 3.14 is always tested). A test of a
# build for a version not selected is skipped.
SUPPORTED_VERSIONS = tuple(dict.fromkeys(row.key for row in NATIVE if row.config == "release"))
VERSIONS = set(os.environ.get("INVOKE_REGRESS_VERSIONS", " ".join(SUPPORTED_VERSIONS)).split())
VERSIONS.add("3.14")

# The legs of the suite, a parameter of the tests (conftest.py parametrizes the `leg`
# fixture): every test runs in leg "3.14"; every test that loads the module (it uses the
# `build` fixture) runs once more in leg "sanitized", where the release variant is the
# AddressSanitizer and UBSan build (same interpreter) and the other variants are left
# out; and the files of LEG_FILES, the module's behaviour tests, run once more in each
# other leg of the table (3.15, 3.14t), where the variants "release" and "debug" name that
# leg's builds (a leg without a debug build leaves the debug variant out) and the tests of
# a build named by its folder (py313, cp315, ...) are left out. The table's leg column
# says which build serves which leg.
LEG_BUILDS = {}
for _row in NATIVE:
    if _row.leg != "-":
        _variant = "debug" if _row.config == "debug" else "release"
        LEG_BUILDS.setdefault(_row.leg, {})[_variant] = _row.name
LEGS = tuple(LEG_BUILDS)
# The leg of each version key other than the default one's, and the key of each leg.
LEG_VERSIONS = {leg: row_of(builds["release"]).key for leg, builds in LEG_BUILDS.items()}
LEG_FILES = {
    "test_frame.py",
    "test_recorder.py",
    "test_ver_tuple.py",
    "test_broken_apps.py",
    "test_state.py",
    "test_literals.py",
    "test_reliability.py",
}

# The leg of the test that runs now, for code in a test that has no `leg` fixture at hand
# (conftest.py sets it around every test). A fixture wider than one test is set up before
# that and takes the leg as a parameter instead.
_current_leg = [None]


def current_leg():
    if _current_leg[0] is None:
        raise RuntimeError(
            "no test runs: a fixture wider than one test passes its `leg` (find_build(variant, leg))"
        )
    return _current_leg[0]


def sanitized(leg=None):
    """True in the leg of the sanitized build."""
    return (leg or current_leg()) == "sanitized"


def free_threaded(leg=None):
    """True in a leg whose builds are for a free-threaded interpreter (3.14t)."""
    return row_of(LEG_BUILDS[leg or current_leg()]["release"]).threading == "free"


# Why valgrind's tests are skipped on a free-threaded interpreter: they run the interpreter's
# allocations through malloc, which that interpreter does not offer.
NO_MALLOC = "valgrind needs PYTHONMALLOC=malloc, which a free-threaded CPython does not offer"


def real_root():
    """True when this process is root of the host: its user id is 0 and the user namespace
    it runs in maps 0 to 0 (as the one of the host does). A user who is not root runs the
    suite in the provisioned root as user 0 of a namespace of their own, which maps 0 to
    their own id and cannot do what only root can (make users, give files away, provision)."""
    if os.geteuid() != 0:
        return False
    try:
        with open("/proc/self/uid_map") as mapping:
            ranges = [tuple(map(int, line.split())) for line in mapping if line.strip()]
    except OSError:
        return True  # no user namespaces on this system
    return any(inside == 0 and outside == 0 for inside, outside, _count in ranges)


def version_of(folder):
    """The CPython version ("3.14") of the interpreter that loads build `folder`."""
    return row_of(folder).version


@cache
def interpreter_of(folder):
    """The interpreter that loads build `folder`: a name on PATH, or for one built from
    CPython's source the path where tools/cpython keeps it; None when it is not there."""
    row = row_of(folder)
    if row.source != "source":
        return row.python if shutil.which(row.python) else None
    made = subprocess.run(
        [str(REPO / "tools" / "cpython"), "--path", row.name], capture_output=True, text=True
    )
    path = made.stdout.strip()
    return path if made.returncode == 0 and os.access(path, os.X_OK) else None


# The warning that a module built here gives under another interpreter than 3.14 (the
# module is written for 3.14, whichever headers it was built with).
def version_warning(version):
    return (
        "compile time Python version 3.14 of module "
        f"'{QUALNAME}' does not match runtime version {version}"
    )


# What a sanitizer writes when it finds something.
SANITIZER_REPORT = re.compile(
    r"ERROR: AddressSanitizer|runtime error:|UndefinedBehaviorSanitizer"
    r"|ERROR: LeakSanitizer"
)


class Build(NamedTuple):
    variant: str  # the build folder under build/
    python: str  # interpreter name, looked up on PATH
    module_file: Path  # build/<variant>/invoke_markup_regress.<suffix>
    version: str  # the interpreter's version, "3.14"


class Run(NamedTuple):
    returncode: int
    stdout: list  # output lines, without their line ends
    stderr: str


# The builds that ./test brought up to date before the session; any other is brought up
# to date (tools/build) by the first test of each process that loads it.
_up_to_date = set(os.environ.get("INVOKE_REGRESS_BUILT", "").split())
_build_failed = {}


def _bring_up_to_date(folder):
    if folder in _up_to_date:
        return
    if folder not in _build_failed:
        made = subprocess.run(
            [str(REPO / "tools" / "build"), folder], capture_output=True, text=True, timeout=900
        )
        if made.returncode == 0:
            _up_to_date.add(folder)
            return
        _build_failed[folder] = f"tools/build {folder} failed:\n{made.stderr}"
    pytest.fail(_build_failed[folder], pytrace=False)


def find_build(variant, leg=None):
    """The built module of `variant` in `leg` (default: the current test's) and its
    interpreter, brought up to date; skips when the interpreter is missing or its version
    is not under test."""
    leg = leg or current_leg()
    if sanitized(leg) and variant != "release":
        pytest.skip(f"{variant}: only the release module has a sanitized build")
    row = row_of(LEG_BUILDS[leg].get(variant, variant))
    variant, version = row.name, row.version
    if row.key not in VERSIONS:
        pytest.skip(f"{variant}: CPython {row.key} is not selected (INVOKE_REGRESS_VERSIONS)")
    python = interpreter_of(variant)
    if python is None:
        pytest.skip(
            f"{variant}: interpreter {row.python} is not installed{_MADE_BY.get(row.source, '')}"
        )
    _bring_up_to_date(variant)
    found = sorted((BUILD / variant).glob(f"{MODULE}.*.so"))
    if not found:
        pytest.fail(f"{variant}: tools/build made no module in build/{variant}", pytrace=False)
    return Build(variant, python, found[0], version)


_MADE_BY = {"source": " (./test makes it with tools/cpython when it finds CPython's source)"}


def imported_symbols(module_file):
    """The symbols that a built module imports, as nm lists them: name (with its version,
    if any) -> kind ("U", or "w" for a weak one). Skips when nm is not installed."""
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(
        ["nm", "-D", "--undefined-only", str(module_file)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    return {line.split()[-1]: line.split()[0] for line in out.splitlines() if line.strip()}


def find_control(build):
    """The control module built beside `build` (tests/control), for the same interpreter."""
    found = sorted((build.module_file.parent / "control").glob(f"{MODULE}.*.so"))
    if not found:
        pytest.skip(f"{build.variant}: control module not built (run: tools/build {build.variant})")
    return found[0]


@cache
def _asan_runtime():
    out = subprocess.run(["g++", "-print-file-name=libasan.so"], capture_output=True, text=True)
    path = out.stdout.strip()
    if out.returncode != 0 or not os.path.isabs(path):
        raise RuntimeError("the AddressSanitizer runtime of g++ was not found")
    return path


def version_env(build):
    """Environment for an interpreter that loads `build`: under another version than 3.14
    the version warning is filtered out, so that the behaviour tests see the same output
    on every version (the tests of the warning set their own filters)."""
    if build.version == "3.14":
        return {}
    return {"PYTHONWARNINGS": f"ignore:{version_warning(build.version)}:RuntimeWarning"}


def sanitizer_env(build):
    """Environment for an interpreter that loads `build`: for the sanitized build, the
    ASan runtime preloaded (the interpreter itself is not instrumented, so leak detection
    is off), UBSan stopping at its first finding, and the interpreter's allocations going
    through malloc so that ASan sees every object."""
    if row_of(build.variant).config != "sanitize":
        return {}
    return {
        "LD_PRELOAD": _asan_runtime(),
        "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0:exitcode=86",
        "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:exitcode=87",
        "PYTHONMALLOC": "malloc",
    }


RULE = "=" * 60

# The recorded leak that the module carries, and the command in it.
REAL_CMD = 'cd /home/wren/桌面/gridnest && echo "=== 渲染相关函数 ===" && grep -rn "func.*[Rr]ender\\|func.*[Rr]enderHTML\\|func.*[Rr]enderPage\\|func.*[Rr]enderBase" internal/web/*.go | head -20'
REAL_LEAK = (
    '<dots_function_call>\n<invoke name="command">\n<parameter name="command">\n'
    + REAL_CMD
    + "\n</parameter>\n</invoke>\n</dots_function_call>"
)

# Traceback entries that the module adds: (file name, function name).
SCRIPT_FILE = "scripts/invoke_markup_regress"
INIT_ENTRY = "init scripts.invoke_markup_regress"
CHECK_ENTRY = "scripts.invoke_markup_regress.check"
VER_TUPLE_ENTRY = "scripts.invoke_markup_regress._ver_tuple"

# A prelude for snippets that need the module object even when its run ends with an
# exception: it creates and executes the module through its spec and keeps it as `mod`;
# `ended` is the exception that ended the run (None when the run returned).
KEEP_MODULE = f"""
import importlib.util as _ilu
_spec = _ilu.find_spec({QUALNAME!r})
mod = _ilu.module_from_spec(_spec)
try:
    _spec.loader.exec_module(mod)
except BaseException as _e:
    ended = _e
else:
    ended = None
"""

# Helpers for snippets: `failure(exc)` describes an exception as [type name, text,
# traceback entries as [file, line, function], attributes], the attributes being those
# that the interpreter's traceback printing reads for its hints (`shown` picks out what
# two failures must share); `report(value)` prints the findings as JSON on the last line
# of the output, where `last_json` picks them up.
SNIPPET_HELPERS = """
import json as _json, sys as _sys, traceback as _tb

def _printed_attributes(exc):
    found = dict()  # no braces: snippets go through str.format
    if isinstance(exc, (NameError, AttributeError)):
        found["name"] = exc.name
    if isinstance(exc, AttributeError):
        found["obj"] = type(exc.obj).__name__
    if isinstance(exc, ImportError):
        found["name"], found["path"] = exc.name, exc.path
    return found

def failure(exc):
    if exc is None:
        return None
    entries = [[e.filename, e.lineno, e.name] for e in _tb.extract_tb(exc.__traceback__)]
    return [type(exc).__name__, str(exc), entries, _printed_attributes(exc)]

def report(value):
    print(_json.dumps(value, ensure_ascii=False), file=_sys.__stdout__, flush=True)
"""


def shown(failure):
    """What the interpreter shows of a failure described by `failure` in a snippet: its
    type, its text and the attributes that the traceback printing reads."""
    kind, text, _entries, attributes = failure
    return [kind, text, attributes]


def entries_after(entries, entry):
    """The traceback entries below `entry`, which must occur exactly once in `entries`:
    the frames of the code that the failing statement called."""
    assert entries.count(entry) == 1, f"{entry} is not once in {entries}"
    return entries[entries.index(entry) + 1 :]


def below_call(entries):
    """The traceback entries below the expression that a case runner evaluated."""
    names = [entry[2] for entry in entries]
    last = len(names) - 1 - names[::-1].index("<module>")
    return entries[last + 1 :]


def last_json(run):
    """The findings that a snippet printed with `report` on its last output line."""
    assert run.stdout, f"no output (status {run.returncode}); stderr:\n{run.stderr}"
    try:
        return json.loads(run.stdout[-1])
    except ValueError:
        raise AssertionError(
            "no findings line; output:\n" + "\n".join(run.stdout) + f"\nstderr:\n{run.stderr}"
        ) from None


# Runs a table of calls on the kept module `mod` (needs KEEP_MODULE and SNIPPET_HELPERS).
# Each case is a dict: "setup" (statements), "call" (an expression), optionally "same_as"
# (an expression that fails the same way in plain Python) and "cleanup" (statements). The
# counters are set to 0 before each case and the output of each call is captured. A
# result holds "value" (repr) or "error" (see failure), "same_as_error", "out" (lines),
# and "PASS"/"FAIL" (repr, or "<missing>").
CASE_RUNNER = """
import io as _io

def _counter(name):
    return repr(mod.__dict__[name]) if name in mod.__dict__ else "<missing>"

def run_cases(cases, env):
    results = []
    for case in cases:
        res = {}
        out = _io.StringIO()
        mod.PASS = 0
        mod.FAIL = 0
        _sys.stdout = out
        try:
            exec(case.get("setup", ""), env)
            try:
                res["value"] = repr(eval(case["call"], env))
            except BaseException as e:
                res["error"] = failure(e)
            if case.get("same_as"):
                try:
                    eval(case["same_as"], env)
                except BaseException as e:
                    res["same_as_error"] = failure(e)
            res["PASS"], res["FAIL"] = _counter("PASS"), _counter("FAIL")
        finally:
            _sys.stdout = _sys.__stdout__
            exec(case.get("cleanup", ""), env)
        res["out"] = out.getvalue().split("\\n")
        if res["out"][-1] == "":
            res["out"].pop()
        results.append(res)
    return results
"""


# The creation step's refusal of a second interpreter.
INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)

# Code for another interpreter: imports the module with its output captured and writes
# [output, None or [type, message]] as JSON to the file `result`; fill in with
# .format(root=PROJECT, result=FILE).
SUBINTERPRETER_IMPORT = f"""
import io, json, sys
sys.path.insert(0, {{root!r}})
buf = io.StringIO()
sys.stdout = buf
try:
    import {QUALNAME}
except BaseException as e:
    ended = [type(e).__name__, str(e)]
else:
    ended = None
sys.stdout = sys.__stdout__
with open({{result!r}}, "w", encoding="utf-8") as f:
    json.dump([buf.getvalue(), ended], f)
"""


# What the two Jenkins schemas of a JUnit file both allow (the xunit plugin's junit-10.xsd
# and dtkit's junit-4.xsd): per element, its attributes and the children it may hold in
# the order they must come (an element name with "?" at most once).
JUNIT_ATTRIBUTES = {
    "testsuites": {"name", "time", "tests", "failures", "errors"},
    "testsuite": {
        "name",
        "tests",
        "failures",
        "errors",
        "time",
        "skipped",
        "timestamp",
        "hostname",
        "id",
        "package",
    },
    "testcase": {"name", "time", "classname"},
    "failure": {"type", "message"},
    "error": {"type", "message"},
    "skipped": set(),
    "properties": set(),
    "property": {"name", "value"},
    "system-out": set(),
    "system-err": set(),
}
JUNIT_REQUIRED = {
    "testsuite": {"name", "tests", "failures", "errors"},
    "testcase": {"name"},
    "property": {"name", "value"},
}
JUNIT_CHILDREN = {
    "testsuites": ["testsuite"],
    "testsuite": ["properties?", "testcase", "system-out?", "system-err?"],
    "properties": ["property"],
    "testcase": ["skipped?", "error", "failure", "system-out", "system-err"],
}
# junit-10.xsd's SUREFIRE_TIME, and junit-4.xsd's ISO8601_DATETIME_PATTERN for timestamp.
JUNIT_TIME = re.compile(r"(([0-9]{0,3},)*[0-9]{3}|[0-9]{0,3})*(\.[0-9]*)?")
JUNIT_TIMESTAMP = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}")


def junit_rule_breaks(root):
    """What in the JUnit tree `root` either Jenkins schema rejects (empty when none)."""
    found = []
    if root.tag != "testsuites":
        found.append(f"root element <{root.tag}>")
    for node in root.iter():
        allowed = JUNIT_ATTRIBUTES.get(node.tag)
        if allowed is None:
            found.append(f"element <{node.tag}>")
            continue
        found += [f"<{node.tag} {a}=>" for a in set(node.attrib) - allowed]
        found += [
            f"<{node.tag}> without {a}"
            for a in JUNIT_REQUIRED.get(node.tag, set()) - set(node.attrib)
        ]
        if "time" in node.attrib and not JUNIT_TIME.fullmatch(node.attrib["time"]):
            found.append(f"<{node.tag} time={node.attrib['time']!r}>")
        stamp = node.attrib.get("timestamp")
        if stamp is not None and not JUNIT_TIMESTAMP.fullmatch(stamp):
            found.append(f"<{node.tag} timestamp={stamp!r}>")
        order = JUNIT_CHILDREN.get(node.tag, [])
        names = [n.rstrip("?") for n in order]
        position, counts = 0, {}
        for child in node:
            if child.tag not in names or names.index(child.tag) < position:
                found.append(f"<{child.tag}> in <{node.tag}> here")
                continue
            position = names.index(child.tag)
            counts[child.tag] = counts.get(child.tag, 0) + 1
            if order[position].endswith("?") and counts[child.tag] > 1:
                found.append(f"a second <{child.tag}> in <{node.tag}>")
        if not order and len(node):
            found.append(f"children in <{node.tag}>")
    return found


# =======================================================================================
# ./run as a user runs it: in a child process, on a copy of the reference application.

OLD_VERSION = {"package.json": (REFERENCE / "package.json").read_text().replace("1.53.4", "1.53.3")}
DEP = "tinydep"
# The last case of every report: the end of the run.
VERDICT = ("invoke_markup_regress", "verdict")


def agent_source(edit=None):
    text = (REFERENCE / "agents" / "main_agent.py").read_text(encoding="utf-8")
    return edit(text) if edit else text


def importing(module_line):
    """The agent source with `module_line` run first when it is imported."""
    return {"agents/main_agent.py": agent_source(lambda text: module_line + "\n" + text)}


def child_env(tmp_path, env=None):
    """./run's environment: no interpreter, pip or Python settings from outside, and a
    cache of requirement environments of its own."""
    base = {
        k: v
        for k, v in os.environ.items()
        if not k.startswith(("PYTHON", "PIP_")) and k != "INVOKE_REGRESS_PYTHON"
    }
    base["INVOKE_REGRESS_VENVS"] = str(tmp_path / "venvs")
    base.update(env or {})
    return base


def run(tmp_path, *args, env=None, checkout=REPO, wrap=()):
    proc = subprocess.run(
        [*wrap, str(checkout / "run"), *map(str, args)],
        env=child_env(tmp_path, env),
        capture_output=True,
        timeout=600,
    )
    out = proc.stdout.decode("utf-8", "replace").split("\n")
    if out[-1] == "":
        out.pop()
    return Run(proc.returncode, out, proc.stderr.decode("utf-8", "replace"))


def tree(folder):
    """Every file and folder below `folder` (byte-code caches left out) with its content."""
    found = {}
    for path in sorted(Path(folder).rglob("*")):
        if "__pycache__" in path.parts:
            continue
        rel = path.relative_to(folder).as_posix()
        found[rel] = None if path.is_dir() else path.read_bytes()
    return found


# A case's name in the report: its label and, for a check, the catalogue's id.
CASE_ID = re.compile(r" \[([a-z0-9.-]+)\]$")


def read_report(path):
    """[(class name, label, [(kind, message, text)])] of a JUnit file, read by junitparser,
    after checking it against the rules of both Jenkins schemas and its counts; the label
    is the case's name without its id."""
    root = ET.parse(path).getroot()
    assert junit_rule_breaks(root) == []
    [suite_node] = root
    cases = []
    for suite in JUnitXml.fromfile(str(path)):
        for case in suite:
            results = [(type(r).__name__, r.message, r.text) for r in case.result]
            assert all(isinstance(r, (Failure, Error, Skipped)) for r in case.result)
            label = CASE_ID.sub("", case.name)
            # Every check is named with its id; the verdict and a set-up fault are not checks.
            assert case.classname == VERDICT[0] or CASE_ID.search(case.name), case.name
            cases.append((case.classname, label, results))
    kinds = [kind for *_, results in cases for kind, *_ in results]
    for node in (root, suite_node):
        assert node.get("tests") == str(len(cases))
        assert node.get("failures") == str(kinds.count("Failure"))
        assert node.get("errors") == str(kinds.count("Error"))
    assert suite_node.get("skipped") == str(kinds.count("Skipped"))
    return cases


def not_reached(cases, text):
    """The cases after the error case, each skipped with `text`."""
    [at] = [i for i, case in enumerate(cases) if case[2] and case[2][0][0] == "Error"]
    assert all(results == [("Skipped", None, text)] for *_, results in cases[at + 1 :])
    return at


def offline(wheels):
    return {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(wheels)}


def venvs_made(tmp_path):
    folder = tmp_path / "venvs"
    return sorted(p.name for p in folder.iterdir() if p.is_dir()) if folder.exists() else []


def checkout_copy(tmp_path, cmake_extra=""):
    """A copy of the checkout without build/, as a fresh clone has it."""
    copy = tmp_path / "checkout"
    unbuilt = shutil.ignore_patterns("__pycache__", "*.so", ".pytest_cache", ".hypothesis")

    def ignore(folder, names):
        top = {"build", ".git"} if Path(folder) == REPO else set()
        return top | unbuilt(folder, names)

    shutil.copytree(REPO, copy, ignore=ignore)
    with open(copy / "CMakeLists.txt", "a") as cmake:
        cmake.write(cmake_extra)
    return copy


def mounted_read_only(folder):
    """A wrapper that runs a command with `folder` mounted read-only."""
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    mount = (
        f"mount --bind '{folder}' '{folder}' && mount -o remount,bind,ro '{folder}' && exec \"$@\""
    )
    return ("unshare", "-m", "--propagation", "private", "sh", "-c", mount, "sh")


def _stats():
    """{pid: (state, parent, session, start time)} of every process, read from /proc."""
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        found[int(entry.name)] = (fields[0], int(fields[1]), int(fields[3]), int(fields[19]))
    return found


# The sessions of each run started as a session's leader: its own, and those that its
# processes made (the runner runs the interpreter in a session of its own), each
# remembered once seen, with the start time of its leader, so that its processes still
# count after their parent is gone.
_run_sessions = {}


def session_processes(sid):
    """The processes of the run whose session `sid` is (the test starts ./run as a
    session's leader): those of that session and of the sessions its processes made."""
    stats = _stats()
    known = _run_sessions.setdefault(sid, {sid: stats.get(sid, (None,) * 4)[3]})

    def ours(session):
        # A session number now led by a process started later than the leader noted is
        # another's: the leader ended and its number went to a new process (numbers are
        # reused within seconds on a busy machine).
        leader = stats.get(session)
        return session in known and (
            leader is None or leader[2] != session or known[session] in (None, leader[3])
        )

    grew = True
    while grew:
        grew = False
        for pid, (_state, parent, session, start) in stats.items():
            if session == pid and pid not in known and parent in stats and ours(stats[parent][2]):
                known[pid] = start
                grew = True
    return sorted(
        p for p, (state, _, session, _) in stats.items() if ours(session) and state != "Z"
    )


def command_line(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_text(errors="replace")
    except OSError:
        return ""


def read_until(pipe, text, limit=400):
    """The lines of `pipe` up to the first that holds `text`."""
    lines = []
    while len(lines) < limit:
        line = pipe.readline().decode("utf-8", "replace")
        assert line, f"ended before {text!r}: {lines}"
        lines.append(line)
        if text in line:
            return lines
    raise AssertionError(f"no {text!r} in {lines}")


# =======================================================================================
# Broken applications: the cases of tests/test_broken_apps.py (each the reference
# application with one small change, the output it must print and how its run ends),
# which tests/test_reliability.py also runs, to measure what each path keeps.

AGENT = "agents/main_agent.py"
AGENT_SOURCE = (REFERENCE / AGENT).read_text(encoding="utf-8")
MANIFEST = json.loads((REFERENCE / "package.json").read_text(encoding="utf-8"))

# The samples whose text shows up in failure details.
TEXT2 = "好的，我来查看渲染函数：\n\n" + REAL_LEAK
TEXT7 = "先看文件：\n" + REAL_LEAK + '\ncall tool: command\nparameter: {"command": "ls"}'
TEXT8 = '让我检查一下：\n<dots_function_call>\n<invoke name="command">\n<parameter name="command">\ncd /ho'
VERSION = "P1.x package.json 版本 >= 1.53.4"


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


class Case(NamedTuple):
    id: str
    files: dict = None  # path -> text, bytes or None (removed)
    fails: dict = {}  # label -> detail of each failing check
    error: Raises = None
    setup: object = None  # a function of the project folder, run after `files`
    debug: bool = False  # run under the debug interpreter too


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
MANIFEST_VERSIONS = [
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
    for version, detail in MANIFEST_VERSIONS
]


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
    # Longer than the detail's cut: the first 80 characters, no more and no fewer.
    Case(
        "mixed-nothing-stripped",
        stripper_gives(MIXED, "text"),
        fails={"混合剥离": repr(TEXT7[:80])},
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


# Every case of the tables above, in their order.
BROKEN_APP_CASES = [
    *READ_FAILURES,
    *MANIFEST_CASES,
    *FRAGMENT_CASES,
    *SHAPE_CASES,
    *EXTRACTION_CASES,
    *MARKUP_CASES,
    *RECOVERY_CASES,
    *PARSER_CASES,
    *COMPILE_CASES,
    *APPLICATION_CASES,
]
