"""The JUnit XML reports, written here and nowhere else: the report of a run (one case
per check and one for the byte-compilation, in run order, and a last case for the
verdict: 43 + 1 cases whatever happened), the one-case report of a run that could not be
set up, and the one way a report reaches its file (a partial file made with O_EXCL in the
report's folder, written through its descriptor and renamed over the report). Both
Jenkins schemas (xunit's junit-10.xsd, dtkit's junit-4.xsd) accept what is written.
"""

import datetime
import hashlib
import os
import re
import socket
import tempfile
import xml.etree.ElementTree as ET
from collections.abc import Callable, Iterable
from pathlib import Path
from typing import NamedTuple

from . import explain
from .cases import case_name, group_name
from .explain import Explanation
from .interpreter import Interpreter
from .judge import SUITE, VERDICT_CASE, Outcome
from .testform import ORDER

# Characters that XML 1.0 cannot carry, shown as escapes instead: control characters, the
# two non-characters, and the lone surrogates that stand for bytes that are not UTF-8.
NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff\ud800-\udfff]")


def _escape(match: re.Match) -> str:
    code = ord(match.group())
    # A surrogate escape (U+DC80..U+DCFF) stands for the byte it replaced.
    return f"\\x{code - 0xDC00:02x}" if 0xDC80 <= code <= 0xDCFF else f"\\x{code:02x}"


def xml_text(text: str) -> str:
    """`text` with every character that XML 1.0 cannot carry shown as an escape."""
    return NOT_XML.sub(_escape, text)


def add_case(
    suite: ET.Element, classname: str, name: str, seconds: float | None = None
) -> ET.Element:
    attributes = {"classname": xml_text(classname), "name": xml_text(name)}
    if seconds is not None:
        attributes["time"] = f"{seconds:.3f}"
    return ET.SubElement(suite, "testcase", attributes)


class RunFacts(NamedTuple):
    """What the report says of a run besides its cases."""

    times: list[float]  # seconds per reported case, in run order
    rest: float  # seconds from the last case's line to the interpreter's end
    total: float  # seconds from the interpreter's start to its end
    timestamp: str  # when the interpreter started, UTC, ISO 8601 without a zone
    hostname: str
    suite: str  # the suite's name
    properties: list[tuple[str, str]]


def case_times(outcome: Outcome, ended: float) -> tuple[list[float], float]:
    """(seconds per case, from the arrival of the previous case's line or the start to
    that of its own; seconds from the last one to `ended`)."""
    times: list[float] = []
    previous = outcome.started if outcome.started is not None else ended
    for case in outcome.cases:
        at = case.at
        arrived = (
            outcome.line_times[at] if at is not None and at < len(outcome.line_times) else None
        )
        arrived = ended if arrived is None else arrived
        times.append(max(arrived - previous, 0.0))
        previous = arrived
    return times, max(ended - previous, 0.0)


def tool_version() -> str:
    """The tool's version and commit as ./run --version says them, which ./run hands
    down; "unknown" when this runs without ./run."""
    return os.environ.get("INVOKE_REGRESS_TOOL_VERSION") or "unknown"


def run_facts(
    outcome: Outcome,
    ended: float,
    began: datetime.datetime,
    interpreter: Interpreter | None,
) -> RunFacts:
    times, rest = case_times(outcome, ended)
    suite, properties = SUITE, []
    if interpreter is not None:
        version, build, executable, _ = interpreter
        if not (version.startswith("3.14.") and build == "release"):
            debug = " debug" if build == "debug" else ""
            suite = f"{SUITE} (CPython {'.'.join(version.split('.')[:2])}{debug})"
        properties += [
            ("interpreter", f"CPython {version} ({build})"),
            ("interpreter.version", version),
            ("interpreter.build", build),
            ("interpreter.executable", executable),
        ]
    # The module file that the interpreter imports, not any other in the folder.
    if interpreter is not None and interpreter.module:
        module = Path(interpreter.module)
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


def report(
    outcome: Outcome, explained: Iterable[Explanation] = (), facts: RunFacts | None = None
) -> ET.ElementTree:
    """The JUnit XML tree of one run. `explained`: the failed checks' explanations;
    `facts`: RunFacts, or None for a report without times and properties."""
    cases = outcome.cases
    explained = list(explained)
    error = outcome.error()
    rest = [(g, n) for g, n, _ in ORDER[len(cases) :]] + [VERDICT_CASE]
    if error is not None:
        rest = rest[rest.index(outcome.running) :] if outcome.running in rest else rest
    checks_failed = sum(case.failure is not None for case in cases)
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
        node = add_case(suite, group_name(case.group), case_name(case.name), seconds)
        if case.failure is None:
            continue
        line = ORDER[position].line if position < len(ORDER) else None
        e = by_line.get(line)
        if e is not None:
            message, text = explain.message(e), explain.block(e)
        else:
            message, text = case.failure, case.detail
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
            add_case(suite, group_name(group), case_name(label), facts.rest if facts else None),
            "error",
            {"message": xml_text(message or ""), "type": kind or ""},
        )
        node.text = xml_text(text)
        for group, label in later:
            # junit-4.xsd gives <skipped> no attributes: the reason is its text.
            ET.SubElement(
                add_case(suite, group_name(group), case_name(label), 0.0 if facts else None),
                "skipped",
            ).text = xml_text(outcome.not_reached())
    ET.indent(suites)
    return ET.ElementTree(suites)


def first_paragraph(text: str) -> str:
    """The first paragraph of `text` (up to its first empty line), on one line."""
    lines = []
    for line in text.split("\n"):
        if not line:
            break
        lines.append(line)
    return " ".join(lines)


def setup_report(note: str, hostname: str | None = None) -> ET.ElementTree:
    """The report of a run that could not be set up: one test case, "set-up", whose error
    carries the first paragraph of `note` as its message and the whole note as its text."""
    counts = {"tests": "1", "failures": "0", "errors": "1"}
    when = datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%dT%H:%M:%S")
    suites = ET.Element("testsuites", {"name": SUITE, **counts})
    suite = ET.SubElement(
        suites,
        "testsuite",
        {
            "name": SUITE,
            **counts,
            "skipped": "0",
            "timestamp": when,
            "hostname": xml_text(hostname or socket.gethostname()),
        },
    )
    case = add_case(suite, SUITE, "set-up")
    error = ET.SubElement(
        case, "error", {"message": xml_text(first_paragraph(note)), "type": "set-up"}
    )
    error.text = xml_text(note.rstrip("\n"))
    ET.indent(suites)
    return ET.ElementTree(suites)


def write_report(
    tree: ET.ElementTree,
    path: str | os.PathLike,
    keep: Callable[[], bool] = lambda: True,
    tail: bytes = b"",
) -> bool:
    """Writes `tree` to `path`: into a partial file that only this call can have made
    (O_EXCL, in the report's folder, so that the rename stays on one file system), through
    its descriptor, then renamed over the report. A name planted in the folder (a symlink
    to another file) is never opened or written through. When `keep()` says no once the
    partial file is written (a cancel came meanwhile), it is removed and the report is not
    written; `tail` is written after the XML. True when the report was written."""
    target = Path(path)
    fd, partial = tempfile.mkstemp(dir=target.parent, prefix=f"{target.name}.", suffix=".tmp")
    try:
        # The report's mode as a file made by open() would have it (mkstemp makes 0600).
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        with os.fdopen(fd, "wb") as f:
            tree.write(f, encoding="utf-8", xml_declaration=True)
            f.write(tail)
        if not keep():
            os.unlink(partial)
            return False
        os.replace(partial, target)
    except BaseException:
        try:
            os.unlink(partial)
        except FileNotFoundError:
            pass
        raise
    return True
