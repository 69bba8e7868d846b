"""The source lines written in the C++ sources against the test's Python form.

sketch/invoke_markup_regress.py is the module's sketch: every check written in src/ names
the line of the check with the same label there, and every other line literal names a
line that carries a statement (or a part of one) there. Read from the sources, no build.
"""

import ast
import re
import shutil
import subprocess
import sysconfig

import pytest
from support import REPO

SKETCH = REPO / "sketch" / "invoke_markup_regress.py"
SOURCES = sorted((REPO / "src").rglob("*.[ch]pp"))

STRING = r'"((?:[^"\\]|\\.)*)"'
# s.check(LINE, "LABEL", ...) and fragment(s, LINE, "LABEL", ...)
CHECK = re.compile(r"(?:\bs\.check\(|\bfragment\(s,)\s*(\d+),\s*" + STRING)
# s.at(LINE); line = LINE; banner(LINE, ...) covers three lines; import_classes(s, A, B);
# the argument-error line of a function spec (its `.def_line`).
AT = re.compile(r"\bs\.at\((\d+)\)")
ASSIGNED = re.compile(r"\bline = (\d+);")
BANNER = re.compile(r"\bbanner\((\d+),")
IMPORTS = re.compile(r"\bimport_classes\(s, (\d+), (\d+)\)")
DEF_LINE = re.compile(r"\.def_line = (\d+),")


def unescape(literal):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m[1], m[1]), literal)


def sketch_tree():
    return ast.parse(SKETCH.read_text(encoding="utf-8"))


def sketch_checks():
    """Label -> line of each check(...) call of the sketch."""
    found = {}
    for node in ast.walk(sketch_tree()):
        if (
            isinstance(node, ast.Call)
            and isinstance(node.func, ast.Name)
            and node.func.id == "check"
            and node.args
            and isinstance(node.args[0], ast.Constant)
        ):
            assert node.args[0].value not in found, f"label twice: {node.args[0].value}"
            found[node.args[0].value] = node.lineno
    return found


def sketch_code_lines():
    """The lines on which a statement or a part of one starts."""
    return {
        node.lineno
        for node in ast.walk(sketch_tree())
        if isinstance(node, (ast.stmt, ast.expr)) and hasattr(node, "lineno")
    }


def source_literals(sources=SOURCES, base=REPO):
    """(file, label, line) of each check, and (file, line) of each other line literal."""
    checks, lines = [], []
    for path in sources:
        # Comments may show examples; only code counts.
        text = re.sub(r"//[^\n]*", "", path.read_text(encoding="utf-8"))
        name = path.relative_to(base).as_posix()
        checks += [(name, unescape(m[2]), int(m[1])) for m in CHECK.finditer(text)]
        for pattern in (AT, ASSIGNED, DEF_LINE):
            lines += [(name, int(m[1])) for m in pattern.finditer(text)]
        for m in BANNER.finditer(text):
            lines += [(name, int(m[1]) + i) for i in range(3)]
        for m in IMPORTS.finditer(text):
            lines += [(name, int(m[1])), (name, int(m[2]))]
    return checks, lines


def test_every_check_has_the_line_of_its_label():
    want = sketch_checks()
    checks, _ = source_literals()
    # Every check of the sketch is written once in the sources, and nothing else.
    assert sorted(label for _, label, _ in checks) == sorted(want)
    wrong = [
        (name, label, line, want[label]) for name, label, line in checks if line != want[label]
    ]
    assert wrong == []


def test_every_line_literal_is_a_statement_line():
    code = sketch_code_lines()
    checks, lines = source_literals()
    # The patterns find the statements of every group, not a few of them.
    assert len(lines) >= 70
    assert {name for name, _ in lines} >= {
        "src/entry/module.cpp",
        "src/harness/check.cpp",
        "src/harness/ver_tuple.cpp",
        "src/harness/report.cpp",
        "src/checks/recovery_c_d.cpp",
    }
    outside = [
        (name, line) for name, line in lines + [(n, ln) for n, _, ln in checks] if line not in code
    ]
    assert outside == []


@pytest.mark.parametrize(
    "source",
    [
        pytest.param(
            's.check(\n        179, "C: 合并后 1 个调用", [&] {', id="line-of-another-check"
        ),
        pytest.param("s.at(172);", id="comment-line"),
        pytest.param("line = 41;", id="blank-line"),
    ],
)
def test_a_planted_wrong_line_is_found(source, tmp_path):
    planted = tmp_path / "planted.cpp"
    planted.write_text(source, encoding="utf-8")
    checks, lines = source_literals([planted], tmp_path)
    if checks:
        ((_, label, line),) = checks
        assert line != sketch_checks()[label]
    else:
        ((_, line),) = lines
        assert line not in sketch_code_lines()


@pytest.mark.parametrize("line, compiles", [(224, True), (1, True), (225, False), (0, False)])
def test_a_line_outside_the_python_form_does_not_compile(line, compiles, tmp_path):
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("g++ is not installed")
    unit = tmp_path / "line.cpp"
    unit.write_text(
        '#include "engine/traceback.hpp"\n'
        f"void at(engine::source_line) noexcept {{}}\nvoid statement() {{ at({line}); }}\n",
        encoding="utf-8",
    )
    include = sysconfig.get_paths()["include"]
    done = subprocess.run(
        [compiler, "-std=c++20", "-fsyntax-only", f"-I{REPO / 'src'}", f"-I{include}", str(unit)],
        capture_output=True,
        text=True,
    )
    assert (done.returncode == 0) == compiles, done.stderr
