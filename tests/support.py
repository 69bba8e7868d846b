"""Names and snippet pieces shared by the test modules (fixtures are in conftest.py)."""

import json
import os
import re
import shutil
import subprocess
from functools import cache
from pathlib import Path
from typing import NamedTuple

import pytest

REPO = Path(__file__).resolve().parent.parent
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
        pytest.skip(f"{variant}: interpreter {row.python} is not installed{_MADE_BY.get(row.source, '')}")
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
