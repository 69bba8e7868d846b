"""Runs the test's Python form again on a project, statement by statement, up to a given
source line, and writes what decided each of its checks as JSON. runner/explain.py starts
it in the interpreter of the test, in the project's folder, as

    PYTHON -c BOOT THIS-FILE SKETCH PROJECT RESULT STOP EXPLAIN-LINES-JSON

(BOOT reads and runs this file), so that sys.path is the one the test's import saw: its
first entry is the working folder. Nothing of the tools is imported.

A check statement is not run as written: its condition is evaluated here part by part,
each sub-expression once and in the interpreter's order (the parts of an `and` from the
left up to the first false one, a comparison's two sides, a `len` call's sequence), and
then its detail; `check` is not called and nothing is counted. Every other statement runs
as written. The output goes nowhere. RESULT is rewritten after every check, so a re-run
that is stopped part way leaves what it found until then.
"""

import ast
import builtins
import difflib
import importlib
import inspect
import json
import operator
import os
import sys
import types
from pathlib import Path

LIMIT = 300  # characters of a value's repr
NAME = "scripts.invoke_markup_regress"
OPS = {
    ast.Eq: ("==", operator.eq),
    ast.NotEq: ("!=", operator.ne),
    ast.Lt: ("<", operator.lt),
    ast.LtE: ("<=", operator.le),
    ast.Gt: (">", operator.gt),
    ast.GtE: (">=", operator.ge),
    ast.Is: ("is", operator.is_),
    ast.IsNot: ("is not", operator.is_not),
    ast.In: ("in", lambda a, b: a in b),
    ast.NotIn: ("not in", lambda a, b: a not in b),
}


def shown(value):
    """The repr of `value`, cut to LIMIT characters."""
    try:
        text = repr(value)
    except BaseException as e:  # an application object whose repr fails
        return f"<repr raised {type(e).__name__}>"
    if len(text) > LIMIT:
        return text[:LIMIT] + f"… ({len(text)} characters)"
    return text


def nearest_line(needle, text):
    """(line number, line) of the line of `text` most like `needle`, or None when none is
    much like it. A needle without blanks (a name) is also matched against each word."""
    lines = text.splitlines()[:50000]
    matcher = difflib.SequenceMatcher(autojunk=False)
    matcher.set_seq2(needle)
    best, found = 0.6, None
    for number, line in enumerate(lines, 1):
        candidates = [line.strip()]
        if " " not in needle:
            candidates += "".join(c if c.isalnum() or c == "_" else " " for c in line).split()
        for candidate in candidates:
            if not candidate:
                continue
            matcher.set_seq1(candidate)
            if (
                matcher.real_quick_ratio() > best
                and matcher.quick_ratio() > best
                and (ratio := matcher.ratio()) > best
            ):
                best, found = ratio, (number, line.strip())
    return found


def where_found(needle, text):
    """Where `needle` occurs in the text `text`: (line number, line) or (offset, context)."""
    at = text.find(needle)
    if "\n" in text:
        number = text.count("\n", 0, at) + 1
        return {"line": number, "text": shown(text.splitlines()[number - 1])}
    return {"offset": at, "text": shown(text[max(0, at - 40) : at + len(needle) + 40])}


class Evaluator:
    def __init__(self, source, path, namespace):
        self.source, self.path, self.ns = source, path, namespace

    def segment(self, node):
        return " ".join((ast.get_source_segment(self.source, node) or "").split())

    def eval(self, node):
        code = compile(ast.Expression(body=node), self.path, "eval")
        return eval(code, self.ns)

    def operand(self, node):
        """(value, facts) of one side of a comparison; a len(...) call also shows its
        sequence."""
        if (
            isinstance(node, ast.Call)
            and isinstance(node.func, ast.Name)
            and node.func.id == "len"
            and len(node.args) == 1
            and not node.keywords
        ):
            function, sequence = self.eval(node.func), self.eval(node.args[0])
            value = function(sequence)
            facts = {"source": self.segment(node), "value": shown(value)}
            facts["sequence"] = {"source": self.segment(node.args[0]), "value": shown(sequence)}
            return value, facts
        value = self.eval(node)
        facts = {"source": self.segment(node), "value": shown(value)}
        if isinstance(value, str):
            facts["length"] = len(value)
        try:
            ast.literal_eval(node)
            facts["literal"] = True
        except Exception:  # not a literal
            pass
        return value, facts

    def part(self, node):
        """(value, facts) of one part of a condition."""
        if isinstance(node, ast.Compare):
            left, left_facts = self.operand(node.left)
            for op, right_node in zip(node.ops, node.comparators):
                right, right_facts = self.operand(right_node)
                symbol, apply = OPS[type(op)]
                value = apply(left, right)
                facts = {"kind": "compare", "op": symbol, "left": left_facts, "right": right_facts}
                facts["source"] = self.segment(node)
                if isinstance(op, (ast.In, ast.NotIn)) and isinstance(left, str):
                    if isinstance(right, str) and not value:
                        if isinstance(op, ast.In):
                            facts["nearest"] = nearest_line(left, right)
                        else:
                            facts["found"] = where_found(left, right)
                if not value:
                    return value, facts
                left, left_facts = right, right_facts
            return value, facts
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not):
            value, facts = self.part(node.operand)
            return not value, {"kind": "not", "operand": facts, "source": self.segment(node)}
        value, facts = self.operand(node)
        return value, {"kind": "value", **facts}

    def condition(self, node):
        """(value, the facts of the part that decided it, the parts evaluated)."""
        if isinstance(node, ast.BoolOp):
            parts, stop = [], isinstance(node.op, ast.And)
            for sub in node.values:
                value, facts = self.part(sub)
                truth = bool(value)
                parts.append({"source": self.segment(sub), "true": truth})
                if truth != stop:
                    break
            return value, facts, parts
        value, facts = self.part(node)
        return value, facts, []


def method_places(namespace, names):
    """Method name -> [file, line] of its definition on the class MainAgent."""
    found = {}
    cls = namespace.get("MainAgent")
    for name in names:
        try:
            function = inspect.unwrap(inspect.getattr_static(cls, name))
            function = getattr(function, "__func__", function)
            lines, first = inspect.getsourcelines(function)
            # The line of the def itself, below its decorators.
            first += next(
                (
                    i
                    for i, line in enumerate(lines)
                    if line.lstrip().startswith(("def ", "async def "))
                ),
                0,
            )
            found[name] = [inspect.getsourcefile(function), first]
        except Exception:  # not there, or defined where inspect cannot find its source
            continue
    return found


def main(argv):
    sketch, project, result, stop, wanted = argv[1:6]
    stop, explain = int(stop), json.loads(wanted)
    explain_lines, methods = set(explain["lines"]), explain["methods"]
    source = Path(sketch).read_text(encoding="utf-8")
    tree = ast.parse(source)
    found = {"checks": {}, "ended": None, "methods": {}}
    # As the run's import does: the package scripts first (the project's
    # scripts/__init__.py runs, with whatever it sets up for the application), then the
    # module as its submodule.
    package = None
    try:
        package = importlib.import_module("scripts")
    except ModuleNotFoundError as e:
        if e.name != "scripts":  # no scripts/ folder at all: there is nothing to run
            found["ended"] = {"line": 0, "error": f"{type(e).__name__}: {e}"[:LIMIT]}
    except BaseException as e:
        found["ended"] = {"line": 0, "error": f"{type(e).__name__}: {e}"[:LIMIT]}
    module = types.ModuleType(NAME)
    module.__file__ = str(Path(project) / "scripts" / "invoke_markup_regress.py")
    module.__package__ = "scripts"
    module.__builtins__ = builtins
    sys.modules[NAME] = module
    if package is not None:
        package.invoke_markup_regress = module
    evaluator = Evaluator(source, sketch, module.__dict__)

    def write():
        partial = result + ".part"
        with open(partial, "w", encoding="utf-8") as f:
            json.dump(found, f, ensure_ascii=False)
        os.replace(partial, result)

    sys.stdout = open(os.devnull, "w", encoding="utf-8")
    for node in tree.body if found["ended"] is None else []:
        if node.lineno > stop:
            break
        call = node.value if isinstance(node, ast.Expr) else None
        is_check = (
            isinstance(call, ast.Call)
            and isinstance(call.func, ast.Name)
            and call.func.id == "check"
            and len(call.args) >= 2
        )
        try:
            if not is_check:
                exec(
                    compile(ast.Module(body=[node], type_ignores=[]), sketch, "exec"),
                    module.__dict__,
                )
                continue
            value, facts, parts = evaluator.condition(call.args[1])
            passed = bool(value)
            detail = format(evaluator.eval(call.args[2]), "") if len(call.args) > 2 else ""
        except BaseException as e:
            found["ended"] = {"line": node.lineno, "error": f"{type(e).__name__}: {e}"[:LIMIT]}
            break
        entry = {"passed": passed}
        if node.lineno in explain_lines:
            entry.update(facts=facts, parts=parts, detail=detail[: explain["detail_limit"]])
        found["checks"][str(node.lineno)] = entry
        write()
    found["methods"] = method_places(module.__dict__, methods)
    write()


main(sys.argv)
