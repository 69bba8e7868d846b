"""Runs the module's test in an interpreter, passes its output through as it comes,
decides from how the run ended what ./run's exit status is, and writes the JUnit report.

    python3.14 tools/outcome.py [--junit FILE] [--requirements-skipped] PROJECT PYTHON

The test runs as `PYTHON -c` importing scripts.invoke_markup_regress in PROJECT, in a
try block that writes the exception that ended the import (its type, the line of the
module's traceback entry, its `name`) to a pipe and raises it again, so the interpreter
prints and exits as for the plain import. Exit status:

  0  the run printed its result line with 43 passes and no failure, the verdict PASS,
     and the interpreter ended with status 0;
  1  anything else the run or the application did (a failed check, an exception, an
     end before the verdict: then one line on stderr says how and where);
  3  a set-up fault: the application's modules import a module that is not part of the
     project and is not installed, or the byte-code cache cannot be written.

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
passed on and the process ends by the same signal once the interpreter has ended.
"""

import ast
import bisect
import datetime
import errno
import fcntl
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
COMPLETE = ["RESULT: PASS=43 FAIL=0", "INVOKE_REGRESS: PASS"]
# The module's traceback entry: (file name, function name).
ENTRY = ("scripts/invoke_markup_regress", "init scripts.invoke_markup_regress")
CANCELS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# The test's Python form: its module-level statements give the cases in run order and
# the source lines that the module reports.
SKETCH = Path(__file__).resolve().parent.parent / "sketch" / "invoke_markup_regress.py"

# The import, run in a try block; {fd} is the pipe that gets the record of how it ended.
DRIVER = """try:
    import scripts.invoke_markup_regress
except BaseException as e:
    tb, line = e.__traceback__, None
    while tb is not None:
        if (tb.tb_frame.f_code.co_filename, tb.tb_frame.f_code.co_name) == {entry!r}:
            line = tb.tb_lineno
        tb = tb.tb_next
    end = dict(type=type(e).__name__, line=line, name=getattr(e, "name", None),
               errno=getattr(e, "errno", None), code=repr(getattr(e, "code", None)))
    __import__("os").write({fd}, __import__("json").dumps(end).encode())
    raise
else:
    __import__("os").write({fd}, b'{{"returned": true}}')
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


ORDER, IMPORTS, COMPILE_LINE = statements()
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
        if line.startswith(PASS_LINE):
            cases.append({"name": line[len(PASS_LINE) :], "classname": group, "failure": None})
        elif line.startswith(FAIL_LINE):
            name, detail = split_fail(line[len(FAIL_LINE) :], expected and expected[1])
            cases.append({"name": name, "classname": group, "failure": detail})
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


class Outcome:
    """How one run ended: its cases, the record of the import, and what ./run makes of
    it (status, the line it says on stderr, the error case of the report)."""

    def __init__(self, stdout, stderr, status, end, project, requirements_skipped=False):
        self.cases, ending = parse_output(stdout)
        self.status, self.end, self.stderr = status, end or {}, stderr
        self.line, self.kind = self.end.get("line"), self.end.get("type")
        verdict = ending[-1] if len(ending) == 2 and ending[0].startswith("RESULT: ") else None
        position = len(self.cases)
        self.running = ORDER[position][:2] if position < len(ORDER) else VERDICT_CASE
        # The two ways the module itself ends a run.
        self.clean = (ending == COMPLETE and status == 0 and position == len(ORDER)) or (
            verdict == "INVOKE_REGRESS: FAIL" and status == 1
        )
        self.exit, self.said = (
            (0 if status == 0 else 1, None)
            if self.clean
            else self.judge(verdict, project, requirements_skipped)
        )

    def judge(self, verdict, project, requirements_skipped):
        module = IMPORTS.get(self.line)
        name = self.end.get("name")
        if self.kind == "ModuleNotFoundError" and module and isinstance(name, str):
            top = name.partition(".")[0]
            if not ((project / top).is_dir() or (project / f"{top}.py").is_file()):
                hint = (
                    "; with --python the project's requirements.txt is not read"
                    if requirements_skipped
                    else ""
                )
                return 3, (
                    f"{module} imports '{name}', which is not part of the project and is not "
                    f"installed (ModuleNotFoundError at line {self.line}). Give it one of two "
                    "ways: declare the package that provides it in requirements.txt at the "
                    "project root (or --requirements FILE) and ./run installs it, or give "
                    f"--python PATH, an interpreter or virtual environment that has it{hint}"
                )
        if self.line == COMPILE_LINE and self.end.get("errno") in (
            errno.EACCES,
            errno.EPERM,
            errno.EROFS,
        ):
            return 3, (
                f"cannot write the byte-code cache of '{project}/agents/main_agent.py' "
                f"({self.kind} at line {self.line}); make agents/__pycache__ writable"
            )
        if verdict is not None:
            return 1, f"the run printed its verdict, but then {how_it_ended(self.status)}"
        if self.kind == "SystemExit":
            what = f"SystemExit({self.end.get('code')}) at line {self.line}"
        elif self.end.get("returned"):
            what = "the import returned without it"
        elif self.kind is None:
            what = how_it_ended(self.status) + " without an exception"
        else:
            return 1, None  # the traceback on stderr says what and where
        where = "the end" if self.running == VERDICT_CASE else f'the check "{self.running[1]}"'
        last = self.cases[-1]["name"] if self.cases else None
        after = f', after "{last}"' if last else ", before the first check"
        return 1, f"the test did not reach its verdict: {what}, in {where}{after}"

    def error(self):
        """(type, message, text) of the report's error case, or None."""
        if self.clean:
            return None
        tail = "\n".join(self.stderr.rstrip("\n").split("\n")[-20:])
        if self.said is not None:
            return self.kind or "exit", self.said, tail
        found = exception_of(self.stderr)
        if found is None:
            return self.kind, self.kind, tail
        return found[0].split(":")[0], found[0], found[1]

    def not_reached(self):
        """The text of a skipped case."""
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


def case_times(stdout, arrivals, started, ended):
    """(seconds per report line, from the previous one's arrival or the start; seconds
    from the last one to `ended`), from the arrival times of the output's chunks."""
    sizes = [size for size, _ in arrivals]
    times, previous, offset = [], started, 0
    for line in stdout.split("\n"):
        offset += len(line.encode("utf-8")) + 1
        if line.startswith((PASS_LINE, FAIL_LINE)):
            at = bisect.bisect_left(sizes, offset)
            arrived = arrivals[at][1] if at < len(arrivals) else ended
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


CHECKOUT = Path(__file__).resolve().parent.parent


def tool_version(checkout=CHECKOUT):
    """The commit of this checkout ("git 0123456789ab"), read from its git files, or
    "unknown"."""
    try:
        git = checkout / ".git"
        if git.is_file():
            git = (checkout / git.read_text().strip().removeprefix("gitdir: ")).resolve()
        common = git
        if (git / "commondir").is_file():
            common = (git / (git / "commondir").read_text().strip()).resolve()
        head = (git / "HEAD").read_text().strip()
        if head.startswith("ref: "):
            ref = head[len("ref: ") :]
            if (common / ref).is_file():
                head = (common / ref).read_text().strip()
            else:
                packed = (common / "packed-refs").read_text().split("\n")
                head = next(line.split()[0] for line in packed if line.endswith(" " + ref))
        return f"git {head[:12]}"
    except (OSError, StopIteration, IndexError):
        return "unknown"


def run_facts(outcome, stdout, ended, began, project, python):
    times, rest = case_times(stdout, outcome.arrivals, outcome.started, ended)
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
        max(ended - outcome.started, 0.0),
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

    @classmethod
    def catch(cls):
        def note(signum, _frame):
            cls.signal = cls.signal or signum

        for signum in CANCELS:
            signal.signal(signum, note)

    @classmethod
    def end_if_cancelled(cls):
        if cls.signal is not None:
            signal.signal(cls.signal, signal.SIG_DFL)
            os.kill(os.getpid(), cls.signal)


def relay(command, pass_fds):
    """Runs `command`, copying its standard output and error through as they come
    (until a cancel); returns (stdout bytes, stderr bytes, status, arrivals, start time):
    arrivals holds (bytes of stdout received so far, time.monotonic()) per stdout chunk."""
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    arrivals, started = [], time.monotonic()
    with subprocess.Popen(
        command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, pass_fds=pass_fds
    ) as proc:
        got = {proc.stdout: bytearray(), proc.stderr: bytearray()}
        to = {proc.stdout: sys.stdout.buffer, proc.stderr: sys.stderr.buffer}
        with selectors.DefaultSelector() as sel:
            for pipe in got:
                sel.register(pipe, selectors.EVENT_READ)
            while sel.get_map():
                for key, _ in sel.select():
                    chunk = os.read(key.fd, 65536)
                    if not chunk:
                        sel.unregister(key.fileobj)
                        continue
                    got[key.fileobj] += chunk
                    if key.fileobj is proc.stdout:
                        arrivals.append((len(got[proc.stdout]), time.monotonic()))
                    if Cancelled.signal is None:
                        to[key.fileobj].write(chunk)
                        to[key.fileobj].flush()
        status = proc.wait()
    return bytes(got[proc.stdout]), bytes(got[proc.stderr]), status, arrivals, started


def run(project, python):
    """Runs the test; returns (stdout, stderr, status, record of the end or None,
    arrivals, start time)."""
    read_end, write_end = os.pipe()
    code = DRIVER.format(fd=write_end, entry=ENTRY)
    try:
        stdout, stderr, status, arrivals, started = relay([python, "-c", code], (write_end,))
    finally:
        os.close(write_end)
    # Read what is there: a process the application left behind may hold the pipe open.
    fcntl.fcntl(read_end, fcntl.F_SETFL, os.O_NONBLOCK)
    try:
        raw = os.read(read_end, 65536)
    except BlockingIOError:
        raw = b""
    os.close(read_end)
    try:
        end = json.loads(raw) if raw else None
    except ValueError:
        end = None
    out, err = stdout.decode("utf-8", "replace"), stderr.decode("utf-8", "replace")
    return out, err, status, end, arrivals, started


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
    return {
        "title": title,
        "message": error[1] or "",
        "where": explain.application_frame(error[2], project),
    }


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
    args, junit, skipped = list(argv[1:]), None, False
    while args and args[0].startswith("--"):
        option = args.pop(0)
        if option == "--junit" and args:
            junit = args.pop(0)
        elif option == "--requirements-skipped":
            skipped = True
        else:
            args = []
    if len(args) != 2:
        sys.exit("usage: outcome.py [--junit FILE] [--requirements-skipped] PROJECT PYTHON")
    project, python = Path(args[0]), args[1]
    Cancelled.catch()
    began = datetime.datetime.now(datetime.UTC)
    stdout, stderr, status, end, arrivals, started = run(project, python)
    ended = time.monotonic()
    Cancelled.end_if_cancelled()
    outcome = Outcome(stdout, stderr, status, end, project, skipped)
    outcome.arrivals, outcome.started = arrivals, started
    if outcome.said:
        print(f"run: {outcome.said}", file=sys.stderr, flush=True)
    explained = []
    if outcome.exit != 3:
        explained, note = explain_failures(outcome, project, python, ended - started)
        Cancelled.end_if_cancelled()
        # The summary comes last, so that its last line is the last one on stderr.
        write_ci_views(outcome, explained, project)
        sys.stderr.write(explain.summary(explained, len(ORDER), note))
        sys.stderr.flush()
    if junit and outcome.exit != 3:
        facts = run_facts(outcome, stdout, ended, began, project, python)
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
