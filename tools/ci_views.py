"""The CI's own views of a run: under GitHub Actions, one `::error` workflow command per
failed check or early end (on stderr: the runner reads both streams, and standard output
is the module's alone) and a Markdown job summary appended to $GITHUB_STEP_SUMMARY.
"""

import os
from pathlib import Path

import catalog
import explain

md = catalog.markdown_cell


def escape_data(text):
    """A workflow command's message: %, CR and LF escaped."""
    return text.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A")


def escape_property(text):
    """A workflow command's property value: also : and , escaped."""
    return escape_data(text).replace(":", "%3A").replace(",", "%2C")


def workflow_command(kind, message, **properties):
    shown = ",".join(
        f"{name}={escape_property(str(value))}" for name, value in properties.items() if value
    )
    return f"::{kind}{' ' + shown if shown else ''}::{escape_data(message)}"


def repository_path(file, project, workspace):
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


def annotations(explanations, early, project, workspace):
    """The ::error lines: one per failed check, and one for an early end (`early`: a
    dict with title, message, where, or None)."""
    lines = []
    for e in explanations:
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
    return lines


def job_summary(title, verdict, explanations, early, rows):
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


def github(explanations, early, project, summary_text, stream):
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
