"""The cases of the test: each case of the test's Python form joined to its catalogue
entry (id and sentence), its statement on one line and what it is about in the
application; the checks of the catalogue against the form; the names and Markdown the
other views use for a case.
"""

import ast
import re
from typing import NamedTuple

from . import catalog, testform
from .testform import Step

# What GitHub's Markdown makes a link of, up to the character a zero-width space goes before.
AUTOLINK = re.compile(r"(?i)\b(?:https?|ftp):|\bwww\.|@(?=\w)")


class Case(NamedTuple):
    group: str  # the banner title
    label: str
    line: int  # the source line of the statement
    id: str
    sentence: str
    statement: str  # the statement as the Python form writes it, on one line
    about: tuple  # what the case is about in the application, see testform.about()


def one_line(text: str, limit: int = 240) -> str:
    """`text` with its line breaks and runs of blanks folded into one blank, cut to `limit`
    characters."""
    text = " ".join(text.split())
    return text if len(text) <= limit else text[: limit - 1] + "…"


def cases(order: list[Step]) -> list[Case]:
    """The Case of every case of `order`, in run order (KeyError for a case without an
    entry: problems() names them)."""
    module, source = testform.tree(), testform.source()
    nodes, reads = testform.statement_nodes(module), testform.project_reads(module)
    found = []
    for group, label, line in order:
        ident, sentence = catalog.ENTRIES[label]
        text = ast.get_source_segment(source, nodes[line]) if line in nodes else ""
        found.append(
            Case(
                group,
                label,
                line,
                ident,
                sentence,
                one_line(text or ""),
                testform.about(line, nodes, reads),
            )
        )
    return found


def problems(order: list[Step]) -> list[str]:
    """What is wrong with the catalogue against `order` (empty when nothing): a case
    without an entry, an entry without an id or sentence, an id that is not unique or not
    lower-case ASCII, an entry that names no case."""
    found = []
    labels = [label for _, label, _ in order]
    for label in labels:
        entry = catalog.ENTRIES.get(label)
        if entry is None:
            found.append(f"no entry for the case {label!r}")
        elif not (entry[0] and entry[1].strip()):
            found.append(f"the entry of {label!r} has no id or no sentence")
    ids = [entry[0] for entry in catalog.ENTRIES.values()]
    found += [f"id {i!r} is not unique" for i in sorted({i for i in ids if ids.count(i) > 1})]
    found += [
        f"id {i!r} is not lower-case ASCII (a-z, 0-9, '.', '-')"
        for i in ids
        if not i or not all(c in "abcdefghijklmnopqrstuvwxyz0123456789.-" for c in i)
    ]
    found += [
        f"the entry {label!r} names no case" for label in catalog.ENTRIES if label not in labels
    ]
    return found


def ident(label: str) -> str:
    """The case's ASCII id, or "?" for a label the catalogue does not know."""
    entry = catalog.ENTRIES.get(label)
    return entry[0] if entry else "?"


def group_name(title: str) -> str:
    """The English name of a banner title, for the report's class names."""
    return catalog.GROUPS.get(title, title)


def case_name(label: str) -> str:
    """A report case's name: the label, and the catalogue's id where it has one."""
    entry = catalog.ENTRIES.get(label)
    return f"{label} [{entry[0]}]" if entry else label


def markdown_cell(text: str) -> str:
    """Text for a cell of a Markdown table, shown as it is (no emphasis, code or HTML)."""
    for c in "\\`*_[]|~#":
        text = text.replace(c, "\\" + c)
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    # A zero-width space keeps a web address or a mail address from becoming a link.
    text = AUTOLINK.sub(lambda m: m.group()[:-1] + "&#8203;" + m.group()[-1], text)
    return text.replace("\r", "").replace("\n", "<br>")


def markdown_table(order: list[Step]) -> str:
    """The table of the README: source line, id, label and sentence of every case."""
    rows = ["| line | id | label | what it checks |", "|---|---|---|---|"]
    for case in cases(order):
        label, sentence = markdown_cell(case.label), markdown_cell(case.sentence)
        rows.append(f"| {case.line} | `{case.id}` | {label} | {sentence} |")
    return "\n".join(rows) + "\n"
