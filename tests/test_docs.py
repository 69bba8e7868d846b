"""Tests of the documentation: the README's first screen, the links between the pages, and
the options and variables reference, which must list what the commands and the code define.

The options of a command are those its own --help names: in its usage lines, and at the
start of the lines that describe them. The variables are every INVOKE_REGRESS_ name that
the code (any file of the checkout but the documentation) uses.
"""

import re
import subprocess
from pathlib import Path

import pytest
from support import REPO

DOCS = REPO / "docs"
REFERENCE_PAGE = DOCS / "reference.md"

# The commands of the options reference, by the heading of their section.
COMMANDS = [
    "./run",
    "./test",
    "./dist",
    "tools/with-python",
    "tools/build",
    "tools/lint",
    "tools/arm64-sysroot",
    "tools/app-venv",
    "bench/run",
]

OPTION = r"--[a-z0-9][a-z0-9-]*"
VARIABLE = re.compile(r"\bINVOKE_REGRESS_[A-Z0-9_]*[A-Z0-9]\b")


def pages():
    return [REPO / "README.md", *sorted(DOCS.glob("*.md"))]


def sections(text):
    """{heading: body} for the second-level sections of a Markdown page."""
    parts = re.split(r"^## (.+)$", text, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2], strict=True))


def options_in_help(command, text):
    """The options `command --help` names: those in its usage lines (after "usage:" or
    two blanks, the command's name, then options; in brackets or after "|" anywhere), and those that open a line describing them (at the
    line's start, or indented by two as argparse does, after "-h, " too). An option
    written with "=" is an example of another program's syntax, not one of these."""
    name = command.split("/")[-1]
    found = []
    for line in text.splitlines():
        usage = re.match(rf"(?:usage:\s*| {{2}})\S*\b{re.escape(name)}\s(.*)", line)
        if usage:
            synopsis = re.split(r" {2,}", usage.group(1))[0]  # a description follows
            found += re.findall(rf"(?<![\w-])({OPTION})(?![\w=-])", synopsis)
        found += re.findall(rf"[\[|]\s?({OPTION})(?![\w=-])", line)
        opening = re.match(rf"(?: {{2}})?(?:-\w, )?({OPTION})(?![\w=-])", line)
        if opening:
            found.append(opening.group(1))
    return set(found)


def options_in_reference(body):
    """The options of one command's table in the reference page, in their order."""
    return re.findall(rf"^\| `({OPTION})[ `]", body, flags=re.M)


def code_variables():
    """{variable: first file that uses it} over the checkout, the documentation left out."""
    skip_dirs = {".git", "docs", "__pycache__", ".pytest_cache", ".ruff_cache"}  # and build/
    found = {}
    for path in sorted(REPO.rglob("*")):
        relative = path.relative_to(REPO)
        if (
            not path.is_file()
            or skip_dirs & set(relative.parts)
            or (relative.parts[0] == "build" and len(relative.parts) > 1)
            or relative == Path("README.md")
            or path == Path(__file__)
        ):
            continue
        try:
            text = path.read_text(encoding="utf-8")
        except (UnicodeDecodeError, OSError):
            continue
        for name in VARIABLE.findall(text):
            found.setdefault(name, str(relative))
    return found


def test_readme_first_screen_shows_how_to_test_a_project():
    first = "\n".join((REPO / "README.md").read_text(encoding="utf-8").splitlines()[:40])
    assert re.search(r"^\./run /path/to/project\b", first, re.M)
    assert "requirements.txt" in first
    assert "docs/ci.md#the-step" in first
    for status in ("| 0 |", "| 1 |", "| 2 |", "| 3 |"):
        assert status in first


def anchor(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def test_links_between_the_pages_resolve():
    broken = []
    for page in pages():
        text = page.read_text(encoding="utf-8")
        prose = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
        for target in re.findall(r"\]\(([^)]+)\)", prose):
            if re.match(r"[a-z]+:", target):
                continue
            file, _, fragment = target.partition("#")
            linked = (page.parent / file).resolve() if file else page
            if not linked.is_file():
                broken.append(f"{page.name}: {target} (no such file)")
                continue
            if fragment:
                headings = re.findall(r"^#+ (.+)$", linked.read_text(encoding="utf-8"), re.M)
                if fragment not in {anchor(h) for h in headings}:
                    broken.append(f"{page.name}: {target} (no such heading)")
    assert broken == []


def test_reference_has_a_section_for_each_command_it_checks():
    headings = sections(REFERENCE_PAGE.read_text(encoding="utf-8"))
    assert {f"`{c}`" for c in COMMANDS} <= set(headings)


@pytest.mark.parametrize("command", COMMANDS)
def test_reference_lists_the_options_of_help_once(command):
    helped = subprocess.run(
        [str(REPO / command), "--help"], cwd=REPO, capture_output=True, text=True, timeout=60
    )
    assert helped.returncode == 0, helped.stderr
    body = sections(REFERENCE_PAGE.read_text(encoding="utf-8"))[f"`{command}`"]
    listed = options_in_reference(body)
    assert sorted(listed) == sorted(set(listed)), f"an option of {command} listed twice"
    assert set(listed) == options_in_help(command, helped.stdout)


def test_reference_names_every_build_target():
    helped = subprocess.run(
        [str(REPO / "tools/build"), "--help"], cwd=REPO, capture_output=True, text=True
    )
    targets = re.findall(r"^  ([a-z0-9-]+):\s", helped.stdout, flags=re.M)
    if not targets:
        pytest.skip("tools/build --help lists no targets of its own (a table defines them)")
    body = sections(REFERENCE_PAGE.read_text(encoding="utf-8"))["`tools/build`"]
    assert [t for t in targets if f"`{t}`" not in body] == []


def test_reference_lists_every_variable_of_the_code_once():
    text = REFERENCE_PAGE.read_text(encoding="utf-8")
    rows = re.findall(r"^\| `(INVOKE_REGRESS_[A-Z0-9_]+)` \|", text, flags=re.M)
    used = code_variables()
    assert len(used) > 10
    missing = {name: where for name, where in used.items() if name not in rows}
    assert missing == {}, "used in the code, not in docs/reference.md's variables tables"
    assert sorted(rows) == sorted(set(rows)), "a variable with two rows"
    assert set(rows) - set(used) == set(), "documented, used nowhere in the code"


@pytest.mark.parametrize(
    "command, text, options",
    [
        (
            "./run",
            "  ./run [--debug] [--junit FILE] [--] [PROJECT]\n  ./run --help | --version\n"
            "--timeout SECONDS  stop it\n   --opt=ARG is not one\nsee --python below\n",
            {"--debug", "--junit", "--help", "--version", "--timeout"},
        ),
        (
            "tools/with-python",
            "  tools/with-python --check          say (unshare --user --map-root-user)\n"
            "  tools/with-python --build-root [--rootless]\n",
            {"--check", "--build-root", "--rootless"},
        ),
        (
            "./run",
            "usage: run [-h] [--python-version {3.13,3.14,3.15}]\n\noptions:\n"
            "  -h, --help            show this help message and exit\n"
            "  --installed           run what is there\n",
            {"--help", "--python-version", "--installed"},
        ),
    ],
    ids=["hand-written", "mid-line-options", "argparse"],
)
def test_options_are_read_from_help_texts(command, text, options):
    assert options_in_help(command, text) == options
