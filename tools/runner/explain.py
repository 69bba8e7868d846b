"""Explains the failed checks of a run: for each one its case (runner/cases.py),
the values that decided it and the detail the module printed, and a closing summary of
them all for stderr, like pytest's short test summary.

The values come from re-running the test's Python form (sketch/) on the same project, in
the same interpreter and folder, up to the last failed check (runner/reevaluate.py), under
a time limit. A failure that the re-run does not reproduce (the check passes there, or the
re-run stops before it) is explained without values, with a note saying so. Nothing here
changes the run's status or its standard output.
"""

import ast
import difflib
import json
import os
import re
import subprocess
import tempfile
from pathlib import Path
from typing import Any, NamedTuple

from . import cases as cases_of
from . import testform
from .cases import Case, one_line
from .judge import Outcome
from .testform import Step

HERE = Path(__file__).resolve().parent
PROBE = HERE / "reevaluate.py"
# The command line's code: reads and runs the re-run script, whose path is sys.argv[1].
BOOT = (
    "import sys; sys.argv = sys.argv[1:]; "
    "exec(compile(open(sys.argv[0], encoding='utf-8').read(), sys.argv[0], 'exec'), "
    "{'__name__': '__reevaluate__'})"
)
# The re-run gets at least this long, and twice as long as the run took, up to the most.
LIMIT_LEAST, LIMIT_MOST = 10.0, 60.0
FROM_SKETCH = (
    "values from re-running the test's Python form (sketch/invoke_markup_regress.py) on this "
    "project, set up as the run was (its scripts/__init__.py, sys.path, environment and "
    "interpreter); the re-run called the application's methods a second time"
)
# The mark of a value that the re-run found, not the run itself.
RERUN_MARK = " [re-run values]"
MESSAGE_LIMIT = 300
DETAIL_LIMIT = 1200  # characters of a detail that the re-run keeps
TRACEBACK_FILE = re.compile(r'^  File "([^"]+)", line (\d+)', re.M)


class Explanation(NamedTuple):
    case: Case
    detail: str  # what the module printed after the label, further lines included
    facts: dict | None  # the deciding part's values from the re-run, or None
    parts: list  # the parts of an `and` evaluated, in order
    rerun_detail: str | None  # the detail the re-run made
    note: str | None  # why there are no values, or what differs
    where: tuple  # (file relative to the project, line or None), or ()


def failed_cases(outcome: Outcome, order: list[Step]) -> list[tuple[int, str]]:
    """(position, printed detail) of every failed check of the run."""
    found = []
    for position, case in enumerate(outcome.cases[: len(order)]):
        if case.failure is not None:
            found.append((position, case.detail))
    return found


def rerun(
    python: str, project: Path, order: list[Step], failed: list[tuple[int, str]], limit: float
) -> tuple[dict[str, Any], str | None]:
    """The re-run's findings (see runner/reevaluate.py) and a note when it did not finish
    cleanly (None when it did)."""
    lines = [order[position][2] for position, _ in failed]
    cases = cases_of.cases(order)
    methods = sorted(
        {cases[p].about[1] for p, _ in failed if cases[p].about and cases[p].about[0] == "method"}
    )
    wanted = json.dumps({"lines": lines, "methods": methods, "detail_limit": DETAIL_LIMIT})
    with tempfile.TemporaryDirectory(prefix="invoke-regress-rerun.") as folder:
        result = os.path.join(folder, "values.json")
        errors = os.path.join(folder, "stderr")
        command = [python, "-c", BOOT, str(PROBE), str(testform.SKETCH), str(project), result]
        note = None
        try:
            with open(errors, "wb") as err:
                proc = subprocess.run(
                    [*command, str(max(lines)), wanted],
                    cwd=project,
                    env=dict(os.environ, PYTHONUNBUFFERED="1"),
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL,
                    stderr=err,
                    timeout=limit,
                )
            if proc.returncode != 0:
                tail = Path(errors).read_text("utf-8", "replace").strip().splitlines()[-1:]
                note = f"the re-run ended with status {proc.returncode}" + (
                    f" ({tail[0][:200]})" if tail else ""
                )
        except subprocess.TimeoutExpired:
            note = f"the re-run was stopped after {limit:.0f} s"
        except OSError as e:
            return {"checks": {}, "methods": {}, "ended": None}, f"the re-run did not start ({e})"
        try:
            found = json.loads(Path(result).read_text(encoding="utf-8"))
        except (OSError, ValueError):
            found = {"checks": {}, "methods": {}, "ended": None}
    return found, note


def relative(path: str, project: Path | str) -> str | None:
    try:
        return Path(path).resolve().relative_to(Path(project).resolve()).as_posix()
    except (ValueError, OSError):
        return None


def key_line(project: Path, file: str, key: str) -> int | None:
    """The line of `"key":` in a project file (a JSON manifest), or None."""
    try:
        text = (Path(project) / file).read_text(encoding="utf-8", errors="replace")
    except OSError:
        return None
    found = re.search(r'"' + re.escape(key) + r'"\s*:', text)
    return text.count("\n", 0, found.start()) + 1 if found else None


def place(case: Case, facts: dict | None, methods: dict, project: Path) -> tuple:
    """(file, line or None) in the application that the case is about, or ()."""
    about = case.about
    if not about:
        return ()
    if about[0] == "fragment":
        nearest = (facts or {}).get("nearest")
        return (about[1], nearest[0] if nearest else None)
    if about[0] == "key":
        return (about[1], key_line(project, about[1], about[2]))
    if about[0] == "method":
        found = methods.get(about[1])
        rel = relative(found[0], project) if found else None
        return (rel, found[1]) if rel else ()
    return (about[1], None)


def explain(
    outcome: Outcome,
    order: list[Step],
    project: Path,
    python: str,
    duration: float = 0.0,
    rerun_it: bool = True,
    timeout: float | None = None,
) -> tuple[list[Explanation], str | None]:
    """(explanations of the failed checks in run order, a note on the re-run or None);
    without `rerun_it`, explanations without values."""
    failed = failed_cases(outcome, order)
    if not failed:
        return [], None
    cases = cases_of.cases(order)
    limit = min(max(LIMIT_LEAST, 2 * duration), LIMIT_MOST)
    if timeout is not None:
        # The explanation stays within the run's own time limit.
        limit = min(limit, timeout)
    if rerun_it:
        found, note = rerun(python, project, order, failed, limit)
    else:
        found, note = {}, "the test's Python form was not re-run"
    checks, methods = found.get("checks", {}), found.get("methods", {})
    ended = found.get("ended")
    explanations = []
    for position, detail in failed:
        case = cases[position]
        entry = checks.get(str(case.line))
        why = None
        if entry is None:
            if ended and ended["line"] <= case.line:
                why = f"the re-run raised {ended['error']} at line {ended['line']}"
            else:
                why = note or "the re-run did not reach this check"
        elif entry["passed"]:
            why = (
                "the check passed in the re-run: the re-run differs from the run (an "
                "application that answers differently a second time, or a state the run left)"
            )
        if why:
            explanations.append(
                Explanation(
                    case,
                    detail,
                    None,
                    [],
                    None,
                    f"no values: {why}",
                    place(case, None, {}, project),
                )
            )
            continue
        facts = entry.get("facts")
        differs = (entry.get("detail") or "")[:DETAIL_LIMIT] != detail[:DETAIL_LIMIT]
        explanations.append(
            Explanation(
                case,
                detail,
                facts,
                entry.get("parts", []),
                entry.get("detail"),
                "the re-run's detail differs from the one printed" if differs else None,
                place(case, facts, methods, project),
            )
        )
    # A check the module passed and the re-run failed makes every value suspect.
    passed_lines = {
        order[i].line for i, c in enumerate(outcome.cases[: len(order)]) if c.failure is None
    }
    flipped = sorted(
        int(line) for line, e in checks.items() if not e["passed"] and int(line) in passed_lines
    )
    if flipped:
        extra = (
            "the re-run failed line(s) " + ", ".join(map(str, flipped)) + ", which the run passed"
        )
        note = f"{note}; {extra}" if note else extra
    return explanations, note


# ---------------------------------------------------------------------------------------
# Text


def _fragment_file(explanation):
    """The project file a source fragment was looked for in, or None."""
    about = explanation.case.about
    return about[1] if about and about[0] == "fragment" else None


def _container(facts, file):
    right = facts["right"]
    if file:
        return f"{file} ({right['source']}, {right.get('length', '?')} characters)"
    return f"{right['source']} = {right['value']}"


def _found_at(facts):
    found = facts.get("found") or {}
    at = f"line {found['line']}" if "line" in found else f"offset {found.get('offset')}"
    return f"{at}: {found.get('text', '?')}"


def _got(side):
    text = side["value"]
    if "sequence" in side:
        text += f" ({side['sequence']['source']} = {side['sequence']['value']})"
    return text


def first_difference(needle: str, line: str) -> tuple[int, str, str] | None:
    """Where `needle` first differs from `line`, aligned as difflib aligns them: (the
    needle's character there, 1-based, that character or "" at its end, the line's
    character there or "" at its end), or None when the line holds the needle."""
    if needle in line:
        return None
    matcher = difflib.SequenceMatcher(None, needle, line, autojunk=False)
    for tag, i1, _, j1, _ in matcher.get_opcodes():
        if tag != "equal":
            return i1 + 1, needle[i1 : i1 + 1], line[j1 : j1 + 1]
    return None


def _needle(facts: dict) -> str | None:
    try:
        value = ast.literal_eval(facts["left"]["source"])
    except (ValueError, SyntaxError, KeyError, TypeError):
        return None
    return value if isinstance(value, str) else None


def _difference_text(facts: dict) -> str | None:
    """ "differs from character K on: the text has 'x', the line 'y'" for a text looked
    for in a file and the nearest line, or None."""
    nearest, needle = facts.get("nearest"), _needle(facts)
    found = first_difference(needle, nearest[1]) if nearest and needle else None
    if found is None:
        return None
    k, want, got = found
    has = f"has {want!r}" if want else "ends"
    return f"from character {k} on: the text {has}, the line " + (
        f"has {got!r}" if got else "ends there"
    )


# Why a version that is not whole numbers with dots fails the version check.
VERSION_RULE = (
    "_ver_tuple reads the version as whole numbers separated by dots; any other version "
    "(a pre-release such as 1.54.0-beta.1, a build suffix) counts as (0, 0, 0)"
)


def one_line_facts(facts: dict, file: str | None = None) -> str:
    """What was expected against what was got, in one sentence."""
    kind = facts.get("kind")
    if kind == "not":
        inner = facts.get("operand", {})
        return f"expected {inner.get('source', '?')} to be false, got {_got(inner)}"
    if kind != "compare":
        return f"expected {facts.get('source', '?')} to be true, got {_got(facts)}"
    left, right, op = facts["left"], facts["right"], facts["op"]
    if op == "in" and "length" in right:
        text = f"expected {left['source']} in {_container(facts, file)}, not found"
        if file or "\n" in right["value"]:
            nearest = facts.get("nearest")
            differs = _difference_text(facts) if file else None
            if differs:
                text += (
                    f"; the file must hold this exact text, and its nearest line {nearest[0]} "
                    f"differs {differs}: {nearest[1]}"
                )
            else:
                text += (
                    f"; nearest line {nearest[0]}: {nearest[1]}"
                    if nearest
                    else "; no line resembles it"
                )
        return text
    if op == "not in" and "length" in right:
        return f"expected {left['source']} not in {right['source']}, found at {_found_at(facts)}"
    expected = right["value"] if right.get("literal") else f"{right['source']} = {_got(right)}"
    return f"expected {left['source']} {op} {expected}, got {_got(left)}"


def _facts_lines(facts, file):
    """The deciding part's values, one a line, for the full explanation."""
    kind = facts.get("kind")
    if kind == "not":
        facts = {"kind": "value", **facts.get("operand", {})}
    if kind != "compare":
        lines = [f"got:        {facts.get('value', '?')}"]
        if "sequence" in facts:
            lines.append(f"{facts['sequence']['source']}: {facts['sequence']['value']}")
        return lines
    left, right, op = facts["left"], facts["right"], facts["op"]
    if op in ("in", "not in") and "length" in right:
        lines = [f"looked for: {left['value']}", f"in:         {_container(facts, file)}"]
        if op == "not in":
            lines.append(f"found at:   {_found_at(facts)}")
        elif file or "\n" in right["value"]:
            nearest = facts.get("nearest")
            lines.append(
                f"nearest:    line {nearest[0]}: {nearest[1]}"
                if nearest
                else "nearest:    no line resembles it"
            )
            differs = _difference_text(facts)
            if differs:
                lines.append(f"{'differs:':<12}{differs}")
                if file:
                    lines.append(f"{'':<12}({file} must hold this exact text)")
        return lines
    expected = right["value"] if right.get("literal") else f"{right['source']} = {right['value']}"
    lines = [f"expected:   {op} {expected}", f"got:        {left['value']}"]
    for side in (left, right):
        if "sequence" in side:
            lines.append(f"{side['sequence']['source']}: {side['sequence']['value']}")
    return lines


def message(explanation: Explanation) -> str:
    """One line: what was expected against what was got (or, without values, the detail)."""
    if explanation.facts is None:
        detail = explanation.detail.split("\n")[0]
        text = f"failed: {detail}" if detail else "failed (the module prints no detail for it)"
        return one_line(f"{text} [{explanation.note}]", MESSAGE_LIMIT)
    text = one_line_facts(explanation.facts, _fragment_file(explanation))
    if _reads_version(explanation):
        text += f"; {VERSION_RULE}"
    return one_line(text, MESSAGE_LIMIT - len(RERUN_MARK)) + RERUN_MARK


def _reads_version(explanation: Explanation) -> bool:
    """True for the version check when the version read counts as (0, 0, 0)."""
    about, facts = explanation.case.about, explanation.facts or {}
    left = facts.get("left", {}) if facts.get("kind") == "compare" else {}
    return tuple(about[:1] + about[2:]) == ("key", "version") and left.get("value") == "(0, 0, 0)"


def where_text(explanation: Explanation) -> str | None:
    if not explanation.where:
        return None
    file, line = explanation.where
    about = explanation.case.about
    text = f"{file}:{line}" if line else file
    if about and about[0] == "method":
        text += f" (MainAgent.{about[1]})"
    return text


def _shown_detail(detail):
    if not detail:
        return "(none)"
    plain = detail == detail.strip() and "\n" not in detail
    return detail if plain else repr(detail)


def block(explanation: Explanation) -> str:
    """The full explanation of one failed check, several lines."""
    case = explanation.case
    lines = [
        f"line {case.line} {case.label} [{case.id}]",
        f"  {case.sentence}",
        f"  statement: {case.statement}",
    ]
    facts = explanation.facts
    if facts is None:
        lines.append(f"  {explanation.note}")
    else:
        parts, count = explanation.parts, testform.and_count(case.line)
        which = f" (part {len(parts)} of {count})" if count > 1 and parts else ""
        lines.append(f"  false{which}: {facts.get('source', '?')}")
        lines += ["    " + line for line in _facts_lines(facts, _fragment_file(explanation))]
        if _reads_version(explanation):
            shown = explanation.detail.removeprefix("got ")
            lines.append(f'    reads:      {case.about[1]} "version" = {shown!r}')
            lines.append(f"    {VERSION_RULE}")
    lines.append(f"  detail printed: {_shown_detail(explanation.detail)}")
    if explanation.note and facts is not None:
        lines.append(f"  note: {explanation.note}: {_shown_detail(explanation.rerun_detail)}")
    where = where_text(explanation)
    if where:
        lines.append(f"  where: {where}")
    return "\n".join(lines)


def summary(explanations: list[Explanation], total: int, note: str | None = None) -> str:
    """The closing summary for stderr, ending with the one line to grep for."""
    if not explanations:
        return ""
    bar = "=" * 24
    head = f"{bar} failed checks: {len(explanations)} of {total} {bar}"
    body = [head]
    for explanation in explanations:
        body += [block(explanation), ""]
    with_values = sum(e.facts is not None for e in explanations)
    if with_values:
        body.append(f"({FROM_SKETCH}" + (f"; {note})" if note else ")"))
    elif note:
        body.append(f"(no values: {note})")
    body.append(grep_line(explanations, total))
    return "\n".join(body) + "\n"


def grep_line(explanations: list[Explanation], total: int) -> str:
    named = ", ".join(f"line {e.case.line} {e.case.id} ({e.case.label})" for e in explanations)
    return f"run: {len(explanations)} of {total} checks failed: {named}"


def application_frame(traceback_text: str, project: Path) -> tuple[str, int] | None:
    """(file relative to the project, line) of the last traceback entry in a file of the
    project other than the module's own, or None."""
    found = None
    for path, line in TRACEBACK_FILE.findall(traceback_text or ""):
        rel = relative(path, project) if os.path.isabs(path) else None
        if rel and not rel.startswith("scripts/") and (Path(project) / rel).is_file():
            found = (rel, int(line))
    return found
