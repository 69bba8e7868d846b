"""The test's Python form (sketch/invoke_markup_regress.py), read as a syntax tree: the
cases in run order with their banner titles and source lines, the lines that decide how a
run ended (the byte-compilation, the last statement), and what each statement is about in
the application. The module is built from this form, so its output and its traceback
lines are read against it. Nothing of the runner is imported here.
"""

import ast
import hashlib
import json
from functools import cache
from pathlib import Path
from typing import NamedTuple

SKETCH = Path(__file__).resolve().parent.parent.parent / "sketch" / "invoke_markup_regress.py"

# The shapes of the module's output lines.
RULE = "=" * 60
PASS_LINE = "  ok  "
FAIL_LINE = "  FAIL "

# The globals through which the test calls into the application.
APPLICATION_OBJECTS = ("agent", "MainAgent")


class Step(NamedTuple):
    """One reported case of the test, in run order."""

    group: str  # the banner title printed before it
    label: str
    line: int  # the source line of its statement


@cache
def source(path: Path = SKETCH) -> str:
    return path.read_text(encoding="utf-8")


def tree(path: Path = SKETCH) -> ast.Module:
    return ast.parse(source(path))


def statements(path: Path = SKETCH) -> tuple[list[Step], dict[int, str], int | None]:
    """(cases, imports, compile line): every reported case in run order (each check(...)
    call and each pass line printed by hand, under the title printed after a rule); the
    module-level from-imports as line -> module; the line of the byte-compilation."""
    order: list[Step] = []
    imports: dict[int, str] = {}
    compile_line, group, after_rule = None, "", False
    for node in tree(path).body:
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
            order.append(Step(group, text, node.lineno))
        elif call.func.id == "print":
            if text.startswith(PASS_LINE):
                order.append(Step(group, text[len(PASS_LINE) :], node.lineno))
            elif after_rule and text != RULE:
                group = text
            after_rule = text == RULE
    return order, imports, compile_line


def last_line(path: Path = SKETCH) -> int:
    """The line of the test's last statement: the sys.exit after the verdict."""
    return tree(path).body[-1].lineno


ORDER, IMPORTS, COMPILE_LINE = statements()
EXIT_LINE = last_line()
# A fail line is the label, a blank and a detail, and labels hold blanks too, so a fail
# line is split at the known label.
KNOWN = sorted({step.label for step in ORDER}, key=len, reverse=True)


# ---------------------------------------------------------------------------------------
# What a statement is about


def statement_nodes(module: ast.Module | None = None) -> dict[int, ast.stmt]:
    """Source line -> module-level statement of the Python form."""
    return {node.lineno: node for node in (module or tree()).body}


def check_call(node: ast.stmt) -> ast.Call | None:
    """The check(...) call of a module-level statement, or None."""
    call = node.value if isinstance(node, ast.Expr) else None
    if isinstance(call, ast.Call) and isinstance(call.func, ast.Name) and call.func.id == "check":
        return call
    return None


def and_count(line: int) -> int:
    """How many parts the `and` of the condition of the check at `line` has (1 without one)."""
    node = check_call(statement_nodes()[line])
    condition = node.args[1] if node is not None else None
    if isinstance(condition, ast.BoolOp) and isinstance(condition.op, ast.And):
        return len(condition.values)
    return 1


def root_path(node: ast.AST) -> str | None:
    """The project path ("agents/main_agent.py") that an expression builds from ROOT with
    `/`, or None."""
    parts: list[str] = []
    while isinstance(node, ast.BinOp) and isinstance(node.op, ast.Div):
        if not (isinstance(node.right, ast.Constant) and isinstance(node.right.value, str)):
            return None
        parts.insert(0, node.right.value)
        node = node.left
    return "/".join(parts) if isinstance(node, ast.Name) and node.id == "ROOT" and parts else None


def root_paths(node: ast.AST) -> set[str]:
    """The project paths that an expression builds from ROOT, each whole (not its
    prefixes)."""
    path = root_path(node)
    if path:
        return {path}
    return {p for child in ast.iter_child_nodes(node) for p in root_paths(child)}


def project_reads(module: ast.Module | None = None) -> dict[str, str]:
    """Global name -> project file whose text it was made from (ma_src, pkg)."""
    found = {}
    for node in (module or tree()).body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1:
            target, paths = node.targets[0], root_paths(node.value)
            if isinstance(target, ast.Name) and len(paths) == 1:
                found[target.id] = paths.pop()
    return found


def method_called(node: ast.AST) -> str | None:
    """The name of the application method a statement calls on agent or MainAgent, or None."""
    for sub in ast.walk(node):
        if (
            isinstance(sub, ast.Call)
            and isinstance(sub.func, ast.Attribute)
            and isinstance(sub.func.value, ast.Name)
            and sub.func.value.id in APPLICATION_OBJECTS
            and not sub.func.attr.startswith("__")
        ):
            return sub.func.attr
    return None


def about(line: int, nodes: dict[int, ast.stmt], reads: dict[str, str]) -> tuple:
    """What the case at `line` is about in the application:
    ("fragment", file, text)  a text looked for in a project file;
    ("key", file, key)        a key read from a project file's data;
    ("method", name)          the application method whose result the check judges;
    ("file", file)            a project file as a whole (the byte-compilation)."""
    node = nodes[line]
    call = check_call(node)
    if call is None:
        paths = root_paths(node)
        return ("file", paths.pop()) if len(paths) == 1 else ()
    condition = call.args[1]
    for sub in ast.walk(condition):
        if (
            isinstance(sub, ast.Compare)
            and isinstance(sub.left, ast.Constant)
            and isinstance(sub.left.value, str)
            and isinstance(sub.ops[0], (ast.In, ast.NotIn))
            and isinstance(sub.comparators[0], ast.Name)
            and sub.comparators[0].id in reads
        ):
            return ("fragment", reads[sub.comparators[0].id], sub.left.value)
        if (
            isinstance(sub, ast.Call)
            and isinstance(sub.func, ast.Attribute)
            and isinstance(sub.func.value, ast.Name)
            and sub.func.value.id in reads
            and sub.args
            and isinstance(sub.args[0], ast.Constant)
        ):
            return ("key", reads[sub.func.value.id], sub.args[0].value)
    for earlier in sorted((n for n in nodes if n < line), reverse=True):
        name = method_called(nodes[earlier])
        if name:
            return ("method", name)
    return ()


# ---------------------------------------------------------------------------------------
# The fingerprint that a module file carries

# The layout of the note; a module whose note has another one cannot be judged here.
NOTE_FORMAT = 1


def note_data() -> dict:
    """What the module's note holds of this test form."""
    return {
        "format": NOTE_FORMAT,
        "cases": [list(step) for step in ORDER],
        "imports": {str(line): module for line, module in IMPORTS.items()},
        "compile_line": COMPILE_LINE,
        "exit_line": EXIT_LINE,
    }


def fingerprint(data: dict) -> str:
    """A short digest that names a test form."""
    canonical = json.dumps(data, ensure_ascii=True, sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(canonical.encode()).hexdigest()[:12]


def note_text() -> str:
    """The note's JSON text: the form's data and its fingerprint."""
    data = note_data()
    return json.dumps({**data, "fingerprint": fingerprint(data)}, ensure_ascii=True)


def use(data: dict) -> None:
    """Judges by the test form of `data` (a module's note) instead of this checkout's: the
    tables above are replaced in place, so every module that imported them sees it."""
    global COMPILE_LINE, EXIT_LINE
    ORDER[:] = [Step(str(g), str(label), int(line)) for g, label, line in data["cases"]]
    IMPORTS.clear()
    IMPORTS.update({int(line): str(module) for line, module in data["imports"].items()})
    COMPILE_LINE, EXIT_LINE = int(data["compile_line"]), int(data["exit_line"])
    KNOWN[:] = sorted({step.label for step in ORDER}, key=len, reverse=True)
