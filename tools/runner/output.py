"""The module's standard output read back: the cases it printed, in order, with the
failure detail of each failed check, and its result and verdict lines; the arrival time of
each line. Only a line that names the case due next counts as the module's; anything else
is the application's own printing.
"""

import json
from dataclasses import dataclass, field

from .testform import FAIL_LINE, KNOWN, ORDER, PASS_LINE, RULE


@dataclass
class Printed:
    """One case as the module printed it."""

    name: str  # the label
    group: str  # the banner title it was printed under
    failure: str | None  # the detail of a failed check, None for a pass
    at: int | None  # its line in the text it was read from (None: not read, known)
    more: list[str] = field(default_factory=list)  # further lines of a failure's detail

    @property
    def detail(self) -> str:
        """The whole detail printed, further lines included."""
        return "\n".join([self.failure or "", *self.more])


def split_fail(rest: str, expected: str | None) -> tuple[str, str]:
    """(label, detail) of a fail line's text after "  FAIL "."""
    for label in ([expected] if expected else []) + KNOWN:
        if rest == label or rest.startswith(label + " "):
            return label, rest[len(label) + 1 :]
    return rest, ""


def parse_output(text: str) -> tuple[list[Printed], list[str]]:
    """The cases of a run's standard output and its result and verdict lines, in the
    order printed."""
    lines = text.split("\n")
    cases: list[Printed] = []
    ending: list[str] = []
    group, i = "", 0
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
        if line.startswith(PASS_LINE) and expected and line[len(PASS_LINE) :] == expected.label:
            cases.append(Printed(line[len(PASS_LINE) :], group, None, i))
        elif (
            line.startswith(FAIL_LINE)
            and expected
            and split_fail(line[len(FAIL_LINE) :], expected.label)[0] == expected.label
        ):
            name, detail = split_fail(line[len(FAIL_LINE) :], expected.label)
            cases.append(Printed(name, group, detail, i))
        elif line.startswith(("RESULT: ", "INVOKE_REGRESS: ")):
            ending.append(line)
        elif line and line != RULE:
            # Output that is no report line (a detail's further lines, or the
            # application's own printing) goes with the failure before it.
            if cases and cases[-1].failure is not None:
                cases[-1].more.append(line)
        i += 1
    return cases, ending


def line_arrivals(raw: bytes | str, arrivals: list[tuple[int, float]]) -> list[float | None]:
    """The arrival time of each line of output `raw`: the time of the first chunk read
    (bytes or characters so far, time) that holds the line's last byte or character."""
    times: list[float | None] = []
    end, k = 0, 0
    newline = b"\n" if isinstance(raw, bytes) else "\n"
    for line in raw.split(newline)[: -1 if raw.endswith(newline) else None]:
        end += len(line) + 1
        last = min(end, len(raw))
        while k < len(arrivals) and arrivals[k][0] < last:
            k += 1
        times.append(arrivals[k][1] if k < len(arrivals) else None)
    return times


def exception_of(stderr: str) -> tuple[str, str] | None:
    """(exception line, traceback text) of the last traceback on stderr, or None."""
    start = stderr.rfind("Traceback (most recent call last):")
    if start < 0:
        return None
    block = stderr[start:].rstrip("\n").split("\n")
    for n, line in enumerate(block[1:], 1):
        if line and not line.startswith(" "):
            return line, "\n".join(block[: n + 1])
    return None


@dataclass
class ModuleWrites:
    """What runner/module_lines.py sent: the module's own writes to sys.stdout, and
    whether sys.stdout was still its pass-through when the import ended."""

    text: str  # the writes, joined
    arrivals: list[tuple[int, float]]  # (characters so far, time) per write
    replaced: bool

    @classmethod
    def parse(cls, data: bytes) -> "ModuleWrites":
        parts: list[str] = []
        arrivals: list[tuple[int, float]] = []
        replaced, total = False, 0
        for raw in data.split(b"\n"):
            try:
                item = json.loads(raw) if raw else None
            except ValueError:
                continue
            if item == "replaced":
                replaced = True
            elif (
                isinstance(item, list)
                and len(item) == 2
                and isinstance(item[0], (int, float))
                and isinstance(item[1], str)
            ):
                parts.append(item[1])
                total += len(item[1])
                arrivals.append((total, float(item[0])))
        return cls("".join(parts), arrivals, replaced)
