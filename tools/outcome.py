"""Runs the module's test in an interpreter, passes its output through as it comes,
decides from how the run ended what ./run's exit status is, and writes the JUnit report.

    python3.14 tools/outcome.py [--junit FILE] [--requirements-skipped] [--timeout SECONDS]
                                PROJECT PYTHON

The test runs as `PYTHON -c` importing scripts.invoke_markup_regress in PROJECT, in a
try block that writes the record of the exception that ended the import (tools/
end_record.py: its type, code and message, the line of the module's traceback entry,
every traceback entry) to a pipe and raises it again, so the interpreter prints and exits
as for the plain import. The status comes from that record and the interpreter's own
status, never from the output, which the application can print into as well:

  0  the import left with SystemExit(0) raised by the module's last statement (the
     sys.exit after the verdict) and the interpreter ended with status 0;
  1  anything else the run or the application did: SystemExit(1) from that statement
     (a failed check), an exception, an end before the verdict of any kind, a test that
     ran longer than --timeout (then one line on stderr says how and where);
  3  a set-up fault: something the test imports (the application's modules, its
     scripts/__init__.py, a package imported by a method under test) imports a module
     that is not part of the project and is not installed; the byte-code cache cannot be
     written; a warnings setting turns a warning raised before the first check (the
     module's version warning, say) into an error.

Once the interpreter has ended, what is already in its pipes is read and whatever it left
running is stopped (said in one line). The run goes on in a child of this process, in a
session of its own and the subreaper of everything the interpreter starts, so that
daemons of the application (setsid ones too) are found and stopped; this process stays in
./run's process group, passes the cancel signals on, and should it be killed with the
group, the kernel tells the child (SIGTERM), which takes it as a cancel.

After the module's output, stderr gets the explanation of every failed check and a
closing line to grep for (tools/explain.py), and under GitHub Actions the annotations
and the job summary (tools/ci_views.py); none of it changes the status or stdout.

The report holds one test case per check and one for the byte-compilation, in run
order, named by the label and its id and classed by the banner of the group, each timed
from the arrival of its line, and a last case for the verdict, which fails when the
verdict is FAIL: 43 + 1 cases whatever happened. A failed check is a failure whose
message is its one-line explanation and whose text is the full one; the case that was
running when the run ended early is the error, carrying the exception line and the
traceback; the cases after it are skipped. No report is written
for a set-up fault or a cancel (SIGINT, SIGTERM, SIGHUP): then the output is no longer
passed on and the process ends by the same signal once the interpreter has ended. A
set-up fault's message is also appended to the file that INVOKE_REGRESS_SETUP_NOTE names.
"""

import ast
import ctypes
import datetime
import errno
import hashlib
import json
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import NamedTuple

# The tools beside this file (the interpreter runs it isolated, without its folder on the path).
sys.path.insert(0, str(Path(__file__).resolve().parent))
import catalog  # noqa: E402
import ci_views  # noqa: E402
import explain  # noqa: E402

RULE = "=" * 60
PASS_LINE = "  ok  "
FAIL_LINE = "  FAIL "
SUITE = "invoke_markup_regress"
VERDICT_CASE = (SUITE, "verdict")
CANCELS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# The test's Python form: its module-level statements give the cases in run order and
# the source lines that the module reports.
SKETCH = Path(__file__).resolve().parent.parent / "sketch" / "invoke_markup_regress.py"

# The import, run in a try block; {fd} is the pipe that gets the record of how it ended,
# made by tools/end_record.py (or a bare one should that fail).
RECORDER = Path(__file__).resolve().parent / "end_record.py"
DRIVER = """try:
    import scripts.invoke_markup_regress
except BaseException as e:
    try:
        with open({recorder!r}, "rb") as f:
            ns = {{"__name__": "invoke_regress_end_record"}}
            exec(compile(f.read(), {recorder!r}, "exec"), ns)
        end = ns["record"](e, {project!r})
    except BaseException:
        end = b'{{"type": null, "unrecorded": true}}'
    try:
        __import__("os").write({fd}, end)
    except OSError:
        pass
    raise
else:
    try:
        __import__("os").write({fd}, b'{{"returned": true}}')
    except OSError:
        pass
"""


def statements(path=SKETCH):
    """(cases, imports, compile line): every reported case as (banner title, label,
    source line) in run order (each check(...) call and each pass line printed by hand,
    under the title printed after a rule); the module-level from-imports as line ->
    module; the line of the byte-compilation."""
    order, imports, compile_line, group, after_rule = [], {}, None, "", False
    for node in ast.parse(path.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.ImportFrom) and node.module:
            imports[node.lineno] = node.module
        call = node.value if isinstance(node, ast.Expr) else None
        if not (isinstance(call, ast.Call) and call.args):
            continue
        if isinstance(call.func, ast.Attribute) and call.func.attr == "compile":
            compile_line = node.lineno
        first = call.args[0]
        if not (isinstance(call.func, ast.Name) and isinstance(first, ast.Constant)):
            continue
        text = first.value
        if not isinstance(text, str):
            continue
        if call.func.id == "check":
            order.append((group, text, node.lineno))
        elif call.func.id == "print":
            if text.startswith(PASS_LINE):
                order.append((group, text[len(PASS_LINE) :], node.lineno))
            elif after_rule and text != RULE:
                group = text
            after_rule = text == RULE
    return order, imports, compile_line


def last_line(path=SKETCH):
    """The line of the test's last statement: the sys.exit after the verdict."""
    return ast.parse(path.read_text(encoding="utf-8")).body[-1].lineno


ORDER, IMPORTS, COMPILE_LINE = statements()
EXIT_LINE = last_line()
# A fail line is the label, a blank and a detail, and labels hold blanks too, so a fail
# line is split at the known label.
KNOWN = sorted({label for _, label, _ in ORDER}, key=len, reverse=True)

# Characters that XML 1.0 cannot carry, shown as escapes instead.
NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")


def xml_text(text):
    return NOT_XML.sub(lambda m: f"\\x{ord(m.group()):02x}", text)


def split_fail(rest, expected):
    """(label, detail) of a fail line's text after "  FAIL "."""
    for label in ([expected] if expected else []) + KNOWN:
        if rest == label or rest.startswith(label + " "):
            return label, rest[len(label) + 1 :]
    return rest, ""


def parse_output(text):
    """The cases of a run's standard output as dicts (name, classname, and failure
    detail or None), and its result and verdict lines, in the order printed."""
    lines = text.split("\n")
    cases, group, ending, i = [], "", [], 0
    while i < len(lines):
        line = lines[i]
        position = len(cases)
        expected = ORDER[position] if position < len(ORDER) else None
        if line == RULE and i + 2 < len(lines) and lines[i + 2] == RULE:
            group = lines[i + 1]
            i += 3
            continue
        # A report line is the module's only when it names the check due next: the
        # application's own printing of look-alike lines is not a case.
        if line.startswith(PASS_LINE) and expected and line[len(PASS_LINE) :] == expected[1]:
            cases.append(
                {"name": line[len(PASS_LINE) :], "classname": group, "failure": None, "at": i}
            )
        elif (
            line.startswith(FAIL_LINE)
            and expected
            and split_fail(line[len(FAIL_LINE) :], expected[1])[0] == expected[1]
        ):
            name, detail = split_fail(line[len(FAIL_LINE) :], expected[1])
            cases.append({"name": name, "classname": group, "failure": detail, "at": i})
        elif line.startswith(("RESULT: ", "INVOKE_REGRESS: ")):
            ending.append(line)
        elif line and line != RULE:
            # Output that is no report line (a detail's further lines, or the
            # application's own printing) goes with the failure before it.
            if cases and cases[-1]["failure"] is not None:
                cases[-1].setdefault("more", []).append(line)
        i += 1
    return cases, ending


def exception_of(stderr):
    """(exception line, traceback text) of the last traceback on stderr, or None."""
    start = stderr.rfind("Traceback (most recent call last):")
    if start < 0:
        return None
    block = stderr[start:].rstrip("\n").split("\n")
    for n, line in enumerate(block[1:], 1):
        if line and not line.startswith(" "):
            return line, "\n".join(block[: n + 1])
    return None


def how_it_ended(status):
    if status < 0:
        name = signal.Signals(-status).name if -status in signal.valid_signals() else "?"
        return f"the interpreter was ended by signal {-status} ({name})"
    return f"the interpreter ended with status {status}"


# The module's warning under another interpreter than the one it is written for.
VERSION_WARNING = re.compile(r"compile time Python version \S+ of module .* does not match runtime")
VERSION_FILTER = "ignore:compile time Python version:RuntimeWarning"
# The errno of a byte-code cache that cannot be written.
NOT_WRITABLE = (errno.EACCES, errno.EPERM, errno.EROFS)
# Folders of installed packages, also when they are inside the project (a .venv).
INSTALLED = {"site-packages", "dist-packages"}


def first_line(text, limit=300):
    line = str(text or "").strip().split("\n")[0]
    return line if len(line) <= limit else line[: limit - 3] + "..."


def check_named(case):
    """How ./run's lines name a case of ORDER (None: the end of the run)."""
    if case is None:
        return "the end"
    _, label, line = case
    return f'the check "{label}" (line {line})'


def error_action(option):
    """True when a warnings option (action:message:category:module:line) makes errors."""
    action = option.split(":", 1)[0].strip().lower()
    return bool(action) and "error".startswith(action)


def line_arrivals(raw, arrivals):
    """The arrival time of each line of standard output `raw` (bytes): the time of the
    first chunk read that holds the line's last byte."""
    times, end, k = [], 0, 0
    for line in raw.split(b"\n")[: -1 if raw.endswith(b"\n") else None]:
        end += len(line) + 1
        last = min(end, len(raw))
        while k < len(arrivals) and arrivals[k][0] < last:
            k += 1
        times.append(arrivals[k][1] if k < len(arrivals) else None)
    return times


class Outcome:
    """How one run ended: its cases, the record of the import, and what ./run makes of
    it (status, the line it says on stderr, the error case of the report).

    The status comes from the record and the interpreter's status alone; standard
    output gives the report's cases and the check that was running."""

    def __init__(
        self,
        stdout,
        stderr,
        status,
        end,
        project,
        requirements_skipped=False,
        *,
        raw=None,
        arrivals=(),
        started=None,
        timed_out=None,
    ):
        self.cases, self.ending = parse_output(stdout)
        self.status, self.end, self.stderr = status, end if isinstance(end, dict) else {}, stderr
        self.project = Path(project)
        self.line, self.kind = self.end.get("line"), self.end.get("type")
        if not isinstance(self.line, int):
            self.line = None
        if not isinstance(self.kind, str):
            self.kind = None
        # Arrival times of the output: (bytes of stdout so far, time.monotonic()) per
        # chunk read, the interpreter's start, and per line of stdout its arrival.
        self.arrivals, self.started = list(arrivals), started
        self.line_times = line_arrivals(raw, self.arrivals) if raw is not None else []
        self.timed_out = timed_out
        position = len(self.cases)
        # The case that was running when the run ended (None: the end of the run).
        self.at = ORDER[position] if position < len(ORDER) else None
        self.running = self.at[:2] if self.at else VERDICT_CASE
        # The module's own end: SystemExit raised by sys.exit in its last statement, with
        # no code of the application's in between.
        self.finished = (
            self.kind == "SystemExit"
            and self.end.get("builtin") is True
            and self.line == EXIT_LINE
            and self.end.get("after") == 0
        )
        code = self.end.get("code_int") if self.finished else None
        self.clean = self.finished and code in (0, 1) and status == code
        if self.clean and code == 0:
            # The verdict PASS: the module counted no failure, so a fail line naming the
            # check due was the application's own printing, not the check's result.
            for case in self.cases:
                case["failure"] = None
                case.pop("more", None)
        self.exit, self.said = (code, None) if self.clean else self.judge(requirements_skipped)

    def judge(self, requirements_skipped):
        fault = self.setup_fault(requirements_skipped)
        if fault is not None:
            return 3, fault
        if self.timed_out is not None and not self.finished:
            return 1, f"the test timed out after {self.timed_out} s in {check_named(self.at)}"
        if self.finished:
            return 1, f"the run printed its verdict, but then {how_it_ended(self.status)}"
        if self.end.get("returned"):
            return 1, (
                f"the run printed its verdict, but then {how_it_ended(self.status)} "
                "(sys.exit returned instead of ending the import)"
            )
        return 1, self.early_end()

    # -- the traceback recorded

    def frames(self):
        """(file, line, function, module) of the recorded traceback entries, outermost
        first, each file relative to the project when it is inside it."""
        root = self.project.resolve()
        for frame in self.end.get("frames") or []:
            if not (isinstance(frame, list) and len(frame) == 4 and isinstance(frame[0], str)):
                continue
            file, line, function, module = frame
            try:
                rel = Path(file).relative_to(root).as_posix() if file.startswith("/") else None
            except ValueError:
                rel = None
            yield (rel, file), line, function, module

    def own_frame(self):
        """(file in the project, line, module) of the innermost traceback entry in the
        application's own files, or None."""
        found = None
        for (rel, _), line, _, module in self.frames():
            if rel is not None and not INSTALLED & set(Path(rel).parts):
                found = rel, line, module
        return found

    def inside(self, path):
        try:
            Path(path).relative_to(self.project.resolve())
        except (ValueError, TypeError):
            return False
        return True

    # -- faults of the set-up

    def setup_fault(self, requirements_skipped):
        builtin = self.end.get("builtin") is True
        if self.kind == "ModuleNotFoundError" and builtin:
            return self.missing_module(requirements_skipped)
        message = self.end.get("message")
        # A warning that a warnings setting made an error before the first check stops
        # the test before it tested anything, the set-up's fault: raised by the module
        # itself at its start (its version warning), or by the import before the module
        # ran (the GIL enabled for it on a free-threaded build), or any other.
        if (
            isinstance(self.kind, str)
            and self.kind.endswith("Warning")
            and builtin
            and not self.cases
            and (self.line is None or self.end.get("after") == 0)
            and isinstance(message, str)
        ):
            return self.warning_is_error(message)
        if self.line == COMPILE_LINE and self.end.get("errno") in NOT_WRITABLE:
            return self.cache_not_writable()
        return None

    def missing_module(self, requirements_skipped):
        """The message for a module that is neither the project's nor installed, or None
        when the module missing is one of the project's own."""
        name = self.end.get("name")
        if not isinstance(name, str) or not name:
            return None
        package = self.end.get("package")
        if isinstance(package, list) and len(package) == 2 and isinstance(package[1], list):
            # A part of the name is imported: the module is missing from that package.
            if any(self.inside(path) for path in package[1]):
                return None
        else:
            top = name.partition(".")[0]
            if (self.project / top).is_dir() or (self.project / f"{top}.py").is_file():
                return None
        own = self.own_frame()
        during = f"in the test's line {self.line}" if self.line else "before the test started"
        if own is not None:
            importer = own[2] or own[0]
            where = f"{own[0]} line {own[1]}, {during}"
        else:
            importer = IMPORTS.get(self.line, "the application")
            where = f"line {self.line}" if self.line else during
        hint = "; with --python the project's requirements.txt is not read"
        return (
            f"{importer} imports '{name}', which is not part of the project and is not "
            f"installed (ModuleNotFoundError at {where}). Give it one of two ways: declare "
            "the package that provides it in requirements.txt at the project root (or "
            "--requirements FILE) and ./run installs it, or give --python PATH, an "
            f"interpreter or virtual environment that has it{hint if requirements_skipped else ''}"
        )

    def warning_is_error(self, message):
        """The message for a warnings setting that turns a warning into an error before
        the first check of the test."""
        version = VERSION_WARNING.match(message) is not None
        if version:
            ignore = VERSION_FILTER
        else:
            # A filter's message field is the text the warning starts with, up to a colon.
            start = " ".join(message.split(":")[0].split()[:6])
            ignore = f"ignore:{start}:{self.kind}"
        env = self.end.get("pythonwarnings")
        env_options = [o for o in env.split(",") if o.strip()] if isinstance(env, str) else []
        options = [o for o in self.end.get("warnoptions") or [] if isinstance(o, str)]
        given = options[len(env_options) :] if options[: len(env_options)] == env_options else []
        if any(error_action(o) for o in env_options):
            setting = f"PYTHONWARNINGS={env}"
            fix = f"PYTHONWARNINGS={env},{ignore}"
        elif any(error_action(o) for o in given):
            setting = f"-W {next(o for o in reversed(given) if error_action(o))}"
            fix = f"-W {ignore} after it"
        else:
            setting = "a warnings filter set before the test started (not PYTHONWARNINGS or -W)"
            fix = f"the filter {ignore} after it"
        if not version:
            return (
                f"the warnings setting {setting} turns a warning into an error, so the test "
                f"stopped before its first check ({self.kind}: {message}). What works: drop "
                f"that setting, or add an ignore filter for that warning ({fix})"
            )
        return (
            f"the warnings setting {setting} turns the module's version warning into an "
            f"error, so the test stopped before its first line (RuntimeWarning: {message}). "
            "The module is written for CPython 3.14 and warns under any other version. "
            f"What works: drop that setting, or add an ignore filter for that warning "
            f"({fix}), or run on 3.14 (--python-version 3.14)"
        )

    def cache_not_writable(self):
        number = self.end["errno"]
        folder = self.end.get("cache")
        if not isinstance(folder, str):
            folder = f"{self.project}/agents/__pycache__"
        prefix = self.end.get("prefix")
        why = f"({self.kind} at line {self.line}: {errno.errorcode.get(number, number)})"
        cannot = f"cannot write the byte-code cache of '{self.project}/agents/main_agent.py'"
        if isinstance(prefix, str):
            return (
                f"{cannot} into '{folder}', under the byte-code cache prefix '{prefix}' "
                f"(PYTHONPYCACHEPREFIX or -X pycache_prefix) {why}; make '{prefix}' "
                "writable, or set the prefix to a folder that is"
            )
        return f"{cannot} into '{folder}' {why}; make '{folder}' writable"

    # -- an end before the verdict

    def early_end(self):
        """The line that says how the run ended before its verdict."""
        end, own = self.end, self.own_frame()
        started = self.line is not None
        if self.kind == "SystemExit":
            code = end.get("code") if isinstance(end.get("code"), str) else "?"
            what = f"SystemExit({code})"
        elif self.kind is not None:
            what = f"{self.kind}: {first_line(end.get('message'))}"
        elif end.get("unrecorded"):
            what = "an exception that could not be recorded"
        else:
            what = how_it_ended(self.status) + " without an exception"
        if self.kind is not None:
            what += f" at line {self.line}" if started else " before the test started"
            if own is not None:
                what += f", raised at {own[0]} line {own[1]}"
            elif started and end.get("after") == 0 and self.kind != "SystemExit":
                what += ", raised in the test's own statement"
        # The check that was running: none when the test had not started.
        running = self.at if started or self.kind is None else None
        where = check_named(running) if running or self.at is None else "its start"
        last = self.cases[-1]["name"] if self.cases else None
        after = f', after "{last}"' if last else ", before the first check"
        left = len(ORDER) - len(self.cases) - (1 if running else 0)
        return (
            f"the test did not reach its verdict: {what}, in {where}{after}; "
            f"{left} of {len(ORDER)} checks not reached"
        )

    def error(self):
        """(type, message, text) of the report's error case, or None."""
        if self.clean:
            return None
        tail = "\n".join(self.stderr.rstrip("\n").split("\n")[-20:])
        if self.kind not in (None, "SystemExit"):
            found = exception_of(self.stderr)
            if found is not None:
                return found[0].split(":")[0], found[0], found[1]
        if self.said is not None:
            return self.kind or ("timeout" if self.timed_out else "exit"), self.said, tail
        return self.kind, self.kind, tail

    def not_reached(self):
        """The text of a skipped case."""
        if self.timed_out is not None and self.kind is None:
            return f"not reached: the run timed out after {self.timed_out} s"
        if self.kind is None and not self.end.get("returned"):
            ended = how_it_ended(self.status).removeprefix("the interpreter ")
            last = ORDER[len(self.cases) - 1][2] if self.cases else None
            return f"not reached: the run {ended}" + (f" after line {last}" if last else "")
        if self.line is None:
            return f"not reached: the run ended ({self.kind or 'the import returned'})"
        return f"not reached: the run ended at line {self.line} ({self.kind})"


def add_case(suite, classname, name, seconds=None):
    attributes = {"classname": xml_text(classname), "name": xml_text(name)}
    if seconds is not None:
        attributes["time"] = f"{seconds:.3f}"
    return ET.SubElement(suite, "testcase", attributes)


def case_name(label):
    """A report case's name: the label, and the catalogue's id where it has one."""
    entry = catalog.ENTRIES.get(label)
    return f"{label} [{entry[0]}]" if entry else label


class RunFacts(NamedTuple):
    """What the report says of a run besides its cases."""

    times: list  # seconds per reported case, in run order
    rest: float  # seconds from the last case's line to the interpreter's end
    total: float  # seconds from the interpreter's start to its end
    timestamp: str  # when the interpreter started, UTC, ISO 8601 without a zone
    hostname: str
    suite: str  # the suite's name
    properties: list  # (name, value)


def case_times(outcome, ended):
    """(seconds per case, from the arrival of the previous case's line or the start to
    that of its own; seconds from the last one to `ended`)."""
    times, previous = [], outcome.started if outcome.started is not None else ended
    for case in outcome.cases:
        at = case.get("at")
        arrived = (
            outcome.line_times[at] if at is not None and at < len(outcome.line_times) else None
        )
        arrived = ended if arrived is None else arrived
        times.append(max(arrived - previous, 0.0))
        previous = arrived
    return times, max(ended - previous, 0.0)


INTERPRETER = (
    "import json, platform, sys, sysconfig; print(json.dumps([platform.python_version(), "
    "bool(sysconfig.get_config_var('Py_DEBUG')), sys.executable]))"
)


def interpreter_of(python):
    """(version, "debug" or "release", executable) of an interpreter, or None."""
    try:
        out = subprocess.run(
            [python, "-I", "-c", INTERPRETER], capture_output=True, text=True, timeout=30
        )
        version, debug, executable = json.loads(out.stdout)
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return None
    return version, "debug" if debug else "release", executable


def tool_version():
    """The tool's version and commit as ./run --version says them, which ./run hands
    down; "unknown" when this runs without ./run."""
    return os.environ.get("INVOKE_REGRESS_TOOL_VERSION") or "unknown"


def run_facts(outcome, ended, began, project, python):
    times, rest = case_times(outcome, ended)
    interpreter = interpreter_of(python)
    suite, properties = SUITE, []
    if interpreter is not None:
        version, build, executable = interpreter
        if not (version.startswith("3.14.") and build == "release"):
            debug = " debug" if build == "debug" else ""
            suite = f"{SUITE} (CPython {'.'.join(version.split('.')[:2])}{debug})"
        properties += [
            ("interpreter", f"CPython {version} ({build})"),
            ("interpreter.version", version),
            ("interpreter.build", build),
            ("interpreter.executable", executable),
        ]
    for module in sorted((project / "scripts").glob("invoke_markup_regress*.so")):
        try:
            digest = hashlib.sha256(module.read_bytes()).hexdigest()
        except OSError:
            digest = "unreadable"
        properties += [("module.file", module.name), ("module.sha256", digest)]
    properties.append(("tool.version", tool_version()))
    return RunFacts(
        times,
        rest,
        max(ended - (outcome.started or ended), 0.0),
        began.strftime("%Y-%m-%dT%H:%M:%S"),
        socket.gethostname(),
        suite,
        properties,
    )


def report(outcome, explained=(), facts=None):
    """The JUnit XML tree of one run: attributes and elements that the Jenkins schemas
    (xunit's junit-10.xsd, dtkit's junit-4.xsd) both allow. `explained`: the failed
    checks' explanations (tools/explain.py); `facts`: RunFacts, or None for a report
    without times and properties."""
    cases = outcome.cases
    error = outcome.error()
    rest = [(g, n) for g, n, _ in ORDER[len(cases) :]] + [VERDICT_CASE]
    if error is not None:
        rest = rest[rest.index(outcome.running) :] if outcome.running in rest else rest
    checks_failed = sum(case["failure"] is not None for case in cases)
    verdict_failed = error is None and outcome.exit == 1
    failures = checks_failed + verdict_failed
    skipped = max(len(rest) - 1, 0) if error is not None else 0
    total = len(cases) + (len(rest) if error is not None else 1)
    counts = {"tests": str(total), "failures": str(failures), "errors": str(int(bool(error)))}
    name = facts.suite if facts else SUITE
    timed = {"time": f"{facts.total:.3f}"} if facts else {}
    suites = ET.Element("testsuites", {"name": xml_text(name), **counts, **timed})
    more = {}
    if facts:
        more = {"timestamp": facts.timestamp, "hostname": xml_text(facts.hostname), **timed}
    suite = ET.SubElement(
        suites, "testsuite", {"name": xml_text(name), **counts, "skipped": str(skipped), **more}
    )
    if facts and facts.properties:
        properties = ET.SubElement(suite, "properties")
        for key, value in facts.properties:
            ET.SubElement(properties, "property", {"name": key, "value": xml_text(value)})
    by_line = {e.case.line: e for e in explained}
    times = facts.times if facts else []
    for position, case in enumerate(cases):
        seconds = times[position] if position < len(times) else (0.0 if facts else None)
        node = add_case(suite, case["classname"], case_name(case["name"]), seconds)
        if case["failure"] is None:
            continue
        line = ORDER[position][2] if position < len(ORDER) else None
        e = by_line.get(line)
        if e is not None:
            message, text = explain.message(e), explain.block(e)
        else:
            message = case["failure"]
            text = "\n".join([case["failure"], *case.get("more", [])])
        failure = ET.SubElement(node, "failure", {"message": xml_text(message), "type": "check"})
        failure.text = xml_text(text)
    if error is None:
        node = add_case(suite, *VERDICT_CASE, facts.rest if facts else None)
        if verdict_failed:
            said = f"INVOKE_REGRESS: FAIL, {checks_failed} of {len(ORDER)} checks failed"
            failure = ET.SubElement(node, "failure", {"message": said, "type": "verdict"})
            failure.text = xml_text(explain.grep_line(explained, len(ORDER)) if explained else said)
    else:
        kind, message, text = error
        (group, label), *later = rest
        node = ET.SubElement(
            add_case(suite, group, case_name(label), facts.rest if facts else None),
            "error",
            {"message": xml_text(message), "type": kind},
        )
        node.text = xml_text(text)
        for group, label in later:
            # junit-4.xsd gives <skipped> no attributes: the reason is its text.
            ET.SubElement(
                add_case(suite, group, case_name(label), 0.0 if facts else None), "skipped"
            ).text = xml_text(outcome.not_reached())
    ET.indent(suites)
    return ET.ElementTree(suites)


class Cancelled:
    """The cancel signal received, if any; from then on nothing is passed on or written."""

    signal = None
    # The interpreter, which gets the cancel signal passed on; while there is none (the
    # re-run that explains the failed checks runs), every process below this one gets it.
    target = None

    @classmethod
    def catch(cls):
        def note(signum, _frame):
            cls.signal = cls.signal or signum
            for pid in [cls.target] if cls.target is not None else below():
                try:
                    os.kill(pid, signum)
                except OSError:
                    pass

        for signum in CANCELS:
            signal.signal(signum, note)

    @classmethod
    def end_if_cancelled(cls):
        if cls.signal is not None:
            end_by(cls.signal)


def end_by(signum):
    """Ends this process by signal `signum`, as the process it stands for did."""
    if signum not in (signal.SIGKILL, signal.SIGSTOP):
        signal.signal(signum, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)


# ---------------------------------------------------------------------------------------
# The processes below this one

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Makes this process the one that orphaned descendants are given to (Linux), so
    that whatever the interpreter starts stays below it; False where that fails."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def below():
    """{pid: (state, name)} of every process below this one, read from /proc."""
    children = {}
    try:
        entries = os.listdir("/proc")
    except OSError:
        return {}
    for entry in entries:
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                data = stat.read()
        except OSError:
            continue
        close = data.rfind(b")")
        fields = data[close + 2 :].split() if close >= 0 else []
        if len(fields) < 2:
            continue
        name = data[data.find(b"(") + 1 : close].decode("utf-8", "replace")
        children.setdefault(int(fields[1]), []).append((int(entry), fields[0].decode(), name))
    found, todo = {}, [os.getpid()]
    while todo:
        for pid, state, name in children.get(todo.pop(), []):
            if pid not in found:
                found[pid] = (state, name)
                todo.append(pid)
    return found


def stop_all(grace, keep=None, limit=10.0):
    """Stops every process below this one (SIGTERM, and SIGKILL to those still running
    after `grace` seconds) and collects them; returns the names of those that were
    running, in order of their process id."""
    start = time.monotonic()
    first = sorted((pid, name) for pid, (state, name) in below().items() if state != "Z")
    sent = {}
    while time.monotonic() - start < limit:
        if keep is not None:
            keep.poll()
        collect(keep)
        running = [pid for pid, (state, _) in below().items() if state != "Z"]
        if not running:
            break
        late = time.monotonic() - start >= grace
        for pid in running:
            signum = signal.SIGKILL if late else signal.SIGTERM
            if sent.get(pid) != signum:
                try:
                    os.kill(pid, signum)
                except OSError:
                    pass
                sent[pid] = signum
        time.sleep(0.02)
    collect(keep)
    return [name for _, name in first]


def collect(keep=None):
    """Collects the ended children of this process but the Popen `keep`, which
    collects its own."""
    for pid, (state, _) in below().items():
        if state == "Z" and (keep is None or pid != keep.pid):
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass


def left_running(names):
    """The line that says what the application left running and that it was stopped."""
    counts = {}
    for name in names:
        counts[name] = counts.get(name, 0) + 1
    listed = ", ".join(name if n == 1 else f"{name} x{n}" for name, n in counts.items())
    many = len(names) != 1
    return (
        f"the application left {len(names)} process{'es' if many else ''} running "
        f"({listed}); {'they were' if many else 'it was'} stopped"
    )


PR_SET_PDEATHSIG = 1


def apart():
    """Forks. The child goes into a session of its own, becomes the subreaper of all it
    starts, and returns to do the run. This process stays in the run's process group,
    passes the cancel signals it gets on to the child, and ends as the child ends; should
    it be killed (SIGKILL to the group cannot be passed on), the kernel sends the child
    SIGTERM, a cancel. So whatever the application starts, in a session of its own too,
    is stopped by the run however it ends. Where the fork fails, returns at once and the
    run goes on here. Returns with the cancel signals blocked."""
    signal.pthread_sigmask(signal.SIG_BLOCK, CANCELS)
    parent = os.getpid()
    try:
        pid = os.fork()
    except OSError:
        return
    if pid == 0:
        os.setsid()
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        except (OSError, AttributeError):
            pass
        if os.getppid() != parent:
            os.kill(os.getpid(), signal.SIGTERM)  # gone already: delivered once unblocked
        return
    for signum in CANCELS:
        signal.signal(signum, lambda signum, _frame: os.kill(pid, signum))
    signal.pthread_sigmask(signal.SIG_UNBLOCK, CANCELS)
    try:
        _, status = os.waitpid(pid, 0)
    except ChildProcessError:
        os._exit(1)
    if os.WIFSIGNALED(status):
        end_by(os.WTERMSIG(status))
    os._exit(os.waitstatus_to_exitcode(status))


# ---------------------------------------------------------------------------------------
# Running the test


class Ran:
    """What relay() saw: the output, the interpreter's status, the record of the end,
    the arrival of each stdout chunk, the start, the timeout if it ran out, and the names
    of the processes left running after the interpreter ended."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


# Seconds a cancelled run's processes get to end before SIGKILL (./run gives its whole
# group 5 s).
CANCEL_GRACE = 3.0
# What is read after the interpreter ended, at most, of output that is still coming.
DRAIN_LIMIT = 1 << 20


def relay(command, pass_fds, record_fd, timeout=None):
    """Runs `command`, copying its standard output and error through as they come (until
    a cancel) and reading its record pipe `record_fd`, until the interpreter ends or
    `timeout` seconds have passed (then it is stopped, with all it started); then reads
    what is already in the pipes and stops what the interpreter left running. The
    parent's copies of `pass_fds` are closed once it runs. Returns a Ran."""
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    proc = subprocess.Popen(
        command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, pass_fds=pass_fds
    )
    started = time.monotonic()
    Cancelled.target = proc.pid
    if Cancelled.signal is not None:
        proc.send_signal(Cancelled.signal)
    for fd in pass_fds:
        os.close(fd)
    out, err = proc.stdout.fileno(), proc.stderr.fileno()
    got = {out: bytearray(), err: bytearray(), record_fd: bytearray()}
    to = {out: sys.stdout.buffer, err: sys.stderr.buffer}
    arrivals, timed_out = [], False
    try:
        pidfd = os.pidfd_open(proc.pid)
    except (OSError, AttributeError):
        pidfd = None

    def take(fd):
        """Reads one chunk of `fd`; False at its end."""
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return False
        if not chunk:
            return False
        got[fd] += chunk
        if fd == out:
            arrivals.append((len(got[out]), time.monotonic()))
        if fd in to and Cancelled.signal is None:
            to[fd].write(chunk)
            to[fd].flush()
        return True

    with selectors.DefaultSelector() as sel:
        for fd in got:
            sel.register(fd, selectors.EVENT_READ)
        if pidfd is not None:
            sel.register(pidfd, selectors.EVENT_READ)
        deadline = started + timeout if timeout else None
        while proc.poll() is None:
            if Cancelled.signal is not None:
                # The interpreter has the cancel signal; what has not ended of it within the
                # grace is killed, so that all ends before ./run's own SIGKILL would come.
                stop_all(grace=CANCEL_GRACE, keep=proc)
                break
            wait = 0.5 if pidfd is not None else 0.05
            if deadline is not None and not timed_out:
                wait = max(0.0, min(wait, deadline - time.monotonic()))
            for key, _ in sel.select(wait):
                if key.fd != pidfd and not take(key.fd):
                    sel.unregister(key.fd)
            if deadline is not None and not timed_out and time.monotonic() >= deadline:
                timed_out = True
                stop_all(grace=1.0, keep=proc)
        Cancelled.target = None
        # What the interpreter wrote before it ended is in the pipes: read it without
        # waiting for writers it left behind.
        for fd in list(got):
            os.set_blocking(fd, False)
            total = 0
            while total < DRAIN_LIMIT and take(fd):
                total += 65536
    status = proc.wait()
    left = [] if timed_out else stop_all(grace=1.0)
    proc.stdout.close()
    proc.stderr.close()
    for fd in (record_fd, pidfd):
        if fd is not None:
            os.close(fd)
    return Ran(
        stdout=bytes(got[out]),
        stderr=bytes(got[err]),
        record=bytes(got[record_fd]),
        status=status,
        arrivals=arrivals,
        started=started,
        timed_out=timed_out,
        left=left,
    )


def run(project, python, timeout=None):
    """Runs the test; returns a Ran with `end`, the record of the end (or None)."""
    read_end, write_end = os.pipe()
    code = DRIVER.format(fd=write_end, recorder=str(RECORDER), project=str(project))
    try:
        ran = relay([python, "-c", code], (write_end,), read_end, timeout)
    except BaseException:
        for fd in (read_end, write_end):
            try:
                os.close(fd)
            except OSError:
                pass
        raise
    try:
        ran.end = json.loads(ran.record) if ran.record else None
    except ValueError:
        ran.end = None
    if not isinstance(ran.end, dict):
        ran.end = None
    return ran


def note_setup_fault(message):
    """Appends a set-up fault's message to the file INVOKE_REGRESS_SETUP_NOTE names."""
    path = os.environ.get("INVOKE_REGRESS_SETUP_NOTE")
    if not path:
        return
    try:
        # A path in the message keeps its bytes, UTF-8 or not, as the other tools' notes do.
        with open(path, "a", encoding="utf-8", errors="surrogateescape") as note:
            note.write(message + "\n")
    except OSError:
        pass


USAGE = (
    "usage: outcome.py [--junit FILE] [--requirements-skipped] [--timeout SECONDS] PROJECT PYTHON"
)


def early_end(outcome, project):
    """The early end of a run for the CI's views (title, message, the application's frame
    that raised), or None when the run reached its verdict."""
    error = outcome.error()
    if error is None:
        return None
    if outcome.running == VERDICT_CASE:
        title = "the run ended before its verdict"
    else:
        title = f"the run ended in the check {case_name(outcome.running[1])}"
    # The frame the run's own line names: from the traceback the interpreter recorded, not
    # from stderr, which the application writes too (and which holds no traceback for a
    # SystemExit); the traceback text only where none was recorded.
    own = outcome.own_frame()
    if own is not None:
        where = own[:2]
    elif outcome.end.get("frames"):
        where = None
    else:
        where = explain.application_frame(error[2], project)
    return {"title": title, "message": error[1] or "", "where": where}


def explain_failures(outcome, project, python, seconds):
    """The explanations of the run's failed checks, and a note on how their values were
    found; a fault of the explaining is said and never changes the run's status."""
    try:
        return explain.explain(outcome, ORDER, project, python, seconds)
    except Exception as e:  # the explanation is an aid: the run's status stands without it
        note = f"the values could not be found ({type(e).__name__}: {e})"
    try:
        explained, _ = explain.explain(outcome, ORDER, project, python, rerun_it=False)
    except Exception:  # likewise
        explained = []
    return explained, note


def write_ci_views(outcome, explained, project):
    """The GitHub Actions annotations and job summary, when the run is one of its jobs."""
    early = early_end(outcome, project)
    by_line = {e.case.line: e for e in explained}
    rows = []
    for position, (_, label, line) in enumerate(ORDER):
        ident = catalog.ENTRIES.get(label, ("",))[0]
        if position < len(outcome.cases):
            e = by_line.get(line)
            failed = outcome.cases[position]["failure"] is not None
            result = ("FAIL: " + explain.message(e) if e else "FAIL") if failed else "ok"
        elif early is not None and position == len(outcome.cases):
            result = f"error: {early['message']}"
        else:
            result = "not reached"
        rows.append((line, label, ident, result))
    failed = sum(case["failure"] is not None for case in outcome.cases)
    if early is not None:
        verdict = f"no verdict: {early['title']}"
    elif outcome.exit == 0:
        verdict = f"INVOKE_REGRESS: PASS, {len(ORDER)} of {len(ORDER)} passed"
    else:
        verdict = f"INVOKE_REGRESS: FAIL, {failed} of {len(ORDER)} checks failed"
    text = ci_views.job_summary(f"{SUITE}: {project.name}", verdict, explained, early, rows)
    try:
        ci_views.github(explained, early, project, text, sys.stderr)
    except OSError as e:  # the job summary is an aid: the run's status stands without it
        print(f"run: cannot append the job summary to GITHUB_STEP_SUMMARY ({e})", file=sys.stderr)


def main(argv):
    args, junit, skipped, timeout = list(argv[1:]), None, False, None
    while args and args[0].startswith("--"):
        option = args.pop(0)
        if option == "--junit" and args:
            junit = args.pop(0)
        elif option == "--requirements-skipped":
            skipped = True
        elif option == "--timeout" and args:
            given = args.pop(0)
            try:
                timeout = float(given)
            except ValueError:
                timeout = -1.0
            if not 0 < timeout < 1e9:
                print(f"outcome.py: --timeout {given}: not a number of seconds", file=sys.stderr)
                return 2
        else:
            args = []
    if len(args) != 2:
        print(USAGE, file=sys.stderr)
        return 2
    project, python = Path(args[0]), args[1]
    apart()
    become_subreaper()
    Cancelled.catch()
    signal.pthread_sigmask(signal.SIG_UNBLOCK, CANCELS)
    began = datetime.datetime.now(datetime.UTC)
    ran = run(project, python, timeout)
    ended = time.monotonic()
    Cancelled.end_if_cancelled()
    outcome = Outcome(
        ran.stdout.decode("utf-8", "replace"),
        ran.stderr.decode("utf-8", "replace"),
        ran.status,
        ran.end,
        project,
        skipped,
        raw=ran.stdout,
        arrivals=ran.arrivals,
        started=ran.started,
        timed_out=f"{timeout:g}" if ran.timed_out else None,
    )
    if ran.left:
        print(f"run: {left_running(ran.left)}", file=sys.stderr, flush=True)
    if outcome.said:
        print(f"run: {outcome.said}", file=sys.stderr, flush=True)
    if outcome.exit == 3:
        note_setup_fault(outcome.said)
    explained = []
    if outcome.exit != 3:
        explained, note = explain_failures(outcome, project, python, ended - ran.started)
        # What the application started in the re-run goes with it.
        stop_all(grace=CANCEL_GRACE if Cancelled.signal is not None else 1.0)
        Cancelled.end_if_cancelled()
        # The summary comes last, so that its last line is the last one on stderr.
        write_ci_views(outcome, explained, project)
        sys.stderr.write(explain.summary(explained, len(ORDER), note))
        sys.stderr.flush()
    if junit and outcome.exit != 3:
        facts = run_facts(outcome, ended, began, project, python)
        tree = report(outcome, explained, facts)
        partial = f"{junit}.{os.getpid()}.tmp"
        tree.write(partial, encoding="utf-8", xml_declaration=True)
        if Cancelled.signal is not None:
            os.unlink(partial)
            Cancelled.end_if_cancelled()
        os.replace(partial, junit)
    return outcome.exit


if __name__ == "__main__":
    sys.exit(main(sys.argv))
