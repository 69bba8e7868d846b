"""The CI's own views of a run: under GitHub Actions, one `::error` workflow command per
failed check or early end (on stderr: the runner reads both streams, and standard output
is the module's alone) and a Markdown job summary appended to $GITHUB_STEP_SUMMARY.
"""

import os
import secrets
import sys
from pathlib import Path
from typing import TextIO

from . import catalog, explain
from .cases import case_name, markdown_cell
from .explain import Explanation
from .judge import SUITE, VERDICT_CASE, Outcome
from .testform import ORDER

md = markdown_cell
# GitHub shows at most this many error annotations of one step.
ANNOTATIONS_MOST = 10


def fence() -> tuple[str, str]:
    """The workflow commands that switch command processing off, with a fresh token, and
    on again: the application's output relayed between them cannot issue any."""
    token = secrets.token_hex(16)
    return f"::stop-commands::{token}", f"::{token}::"


def escape_data(text: str) -> str:
    """A workflow command's message: %, CR and LF escaped."""
    return text.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A")


def escape_property(text: str) -> str:
    """A workflow command's property value: also : and , escaped."""
    return escape_data(text).replace(":", "%3A").replace(",", "%2C")


def workflow_command(kind: str, message: str, **properties: object) -> str:
    shown = ",".join(
        f"{name}={escape_property(str(value))}" for name, value in properties.items() if value
    )
    return f"::{kind}{' ' + shown if shown else ''}::{escape_data(message)}"


def repository_path(file: str, project: Path, workspace: str | None) -> str:
    """A project file's path as the CI's repository names it: relative to the workspace
    when the project is inside it, else relative to the project."""
    if workspace:
        try:
            return (
                (Path(project).resolve() / file).relative_to(Path(workspace).resolve()).as_posix()
            )
        except (ValueError, OSError):
            pass
    return file


def annotations(
    explanations: list[Explanation], early: dict | None, project: Path, workspace: str | None
) -> list[str]:
    """The ::error lines: one for an early end first (`early`: a dict with title, message,
    where, or None), then one per failed check; past GitHub's limit of error annotations
    per step, the last one folds the failed checks left into one that says how many."""
    lines = []
    if early:
        file, line = early["where"] if early.get("where") else (None, None)
        lines.append(
            workflow_command(
                "error",
                early["message"],
                file=repository_path(file, project, workspace) if file else None,
                line=line,
                title=early["title"],
            )
        )
    room = ANNOTATIONS_MOST - len(lines)
    folded = explanations[room - 1 :] if len(explanations) > room else []
    for e in explanations[: len(explanations) - len(folded)]:
        file, line = e.where if e.where else (None, None)
        lines.append(
            workflow_command(
                "error",
                "\n".join([explain.message(e), e.case.sentence, f"statement: {e.case.statement}"]),
                file=repository_path(file, project, workspace) if file else None,
                line=line,
                title=f"{e.case.label} [{e.case.id}]",
            )
        )
    if folded:
        named = [f"line {e.case.line} {e.case.id} ({e.case.label})" for e in folded]
        lines.append(
            workflow_command(
                "error",
                "\n".join(f"{n}: {explain.message(e)}" for n, e in zip(named, folded)),
                title=f"{len(folded)} more failed checks: {', '.join(e.case.id for e in folded)}",
            )
        )
    return lines


def job_summary(
    title: str,
    verdict: str,
    explanations: list[Explanation],
    early: dict | None,
    rows: list[tuple[int, str, str, str]],
) -> str:
    """The Markdown job summary. `rows`: (line, label, id, result) of every case."""
    out = [f"## {md(title)}", "", f"**{md(verdict)}**", ""]
    if early:
        out += [f"**{md(early['title'])}**: {md(early['message'])}", ""]
    if explanations:
        out += ["| line | check | id | expected against got | where |", "|---|---|---|---|---|"]
        for e in explanations:
            where = explain.where_text(e) or ""
            out.append(
                f"| {e.case.line} | {md(e.case.label)} | `{e.case.id}` | "
                f"{md(explain.message(e))}<br>{md(e.case.sentence)} | {md(where)} |"
            )
        out.append("")
    out += [f"<details><summary>All {len(rows)} cases</summary>", ""]
    out += ["| line | check | id | result |", "|---|---|---|---|"]
    out += [
        f"| {line} | {md(label)} | `{ident}` | {md(result)} |"
        for line, label, ident, result in rows
    ]
    out += ["", "</details>", ""]
    return "\n".join(out)


def github(
    explanations: list[Explanation],
    early: dict | None,
    project: Path,
    summary_text: str,
    stream: TextIO,
) -> str | None:
    """Writes the annotations to `stream` and appends the job summary, when the run is
    one of GitHub Actions'. Returns the summary file written, or None."""
    if os.environ.get("GITHUB_ACTIONS") != "true":
        return None
    workspace = os.environ.get("GITHUB_WORKSPACE")
    for line in annotations(explanations, early, project, workspace):
        stream.write(line + "\n")
    stream.flush()
    target = os.environ.get("GITHUB_STEP_SUMMARY")
    if not target:
        return None
    # A project folder's name need not be UTF-8: what cannot be written as text is shown as
    # a replacement character.
    with open(target, "a", encoding="utf-8", errors="replace") as f:
        f.write(summary_text)
    return target


def early_end(outcome: Outcome, project: Path) -> dict | None:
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
    elif outcome.end.has_frames:
        where = None
    else:
        where = explain.application_frame(error[2], project)
    return {"title": title, "message": error[1] or "", "where": where}


def write(outcome: Outcome, explained: list[Explanation], project: Path) -> None:
    """The GitHub Actions annotations and job summary, when the run is one of its jobs."""
    early = early_end(outcome, project)
    by_line = {e.case.line: e for e in explained}
    rows = []
    for position, (_, label, line) in enumerate(ORDER):
        ident = catalog.ENTRIES.get(label, ("",))[0]
        if position < len(outcome.cases):
            e = by_line.get(line)
            failed = outcome.cases[position].failure is not None
            result = ("FAIL: " + explain.message(e) if e else "FAIL") if failed else "ok"
        elif early is not None and position == len(outcome.cases):
            result = f"error: {early['message']}"
        else:
            result = "not reached"
        rows.append((line, label, ident, result))
    failed = sum(case.failure is not None for case in outcome.cases)
    if early is not None:
        verdict = f"no verdict: {early['title']}"
    elif outcome.exit == 0:
        verdict = f"INVOKE_REGRESS: PASS, {len(ORDER)} of {len(ORDER)} passed"
    else:
        verdict = f"INVOKE_REGRESS: FAIL, {failed} of {len(ORDER)} checks failed"
    text = job_summary(f"{SUITE}: {project.name}", verdict, explained, early, rows)
    try:
        github(explained, early, project, text, sys.stderr)
    except OSError as e:  # the job summary is an aid: the run's status stands without it
        print(f"run: cannot append the job summary to GITHUB_STEP_SUMMARY ({e})", file=sys.stderr)


def setup_fault(note: str, project: Path | None) -> None:
    """Under GitHub Actions, the annotation and the job summary of a run that could not be
    set up: the note's first paragraph as the message, the whole note in the summary."""
    if os.environ.get("GITHUB_ACTIONS") != "true":
        return
    note = note.rstrip("\n")
    first = " ".join(note.split("\n\n")[0].split("\n"))
    title = "the run could not be set up (status 3)"
    sys.stderr.write(workflow_command("error", note, title=title) + "\n")
    sys.stderr.flush()
    target = os.environ.get("GITHUB_STEP_SUMMARY")
    if not target:
        return
    name = f"{SUITE}: {project.name}" if project is not None else SUITE
    lines = [f"## {md(name)}", "", f"**{md(title)}**: {md(first)}", ""]
    rest = note[len(note.split("\n\n")[0]) :].strip("\n")
    if rest:
        lines += [md(rest), ""]
    with open(target, "a", encoding="utf-8", errors="replace") as f:
        f.write("\n".join(lines) + "\n")
