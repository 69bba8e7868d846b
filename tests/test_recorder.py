"""The check recorder `check` and the end of a run: summary, verdict, exit status."""

import pytest
from support import (
    CASE_RUNNER,
    CHECK_ENTRY,
    INIT_ENTRY,
    KEEP_MODULE,
    QUALNAME,
    RULE,
    SCRIPT_FILE,
    SNIPPET_HELPERS,
    VARIANTS_314,
    below_call,
    entries_after,
    last_json,
    shown,
)

# Values with odd text forms, truth tests and outputs, used by the case tables.
SAMPLES = """
import builtins

class Fmt:
    def __format__(self, spec):
        return "<format %r>" % spec
    def __str__(self):
        return "<str>"

class Boom:
    def __init__(self, what="boom"):
        self.what = what
    def __format__(self, spec):
        raise ValueError(self.what)
    __str__ = __repr__ = lambda self: self.__format__("")

class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")

class BadLen:
    def __len__(self):
        raise LookupError("no length")

class WrongBool:
    def __bool__(self):
        return 1

class Sized:
    def __init__(self, n):
        self.n = n
    def __len__(self):
        return self.n

class BadOut:
    def write(self, text):
        raise OSError(5, "write failed")
    def flush(self):
        pass

def check(name, cond, detail=""):
    pass

real_check = check
"""


def passes(call, label="a", setup="", cleanup="", PASS="1", FAIL="0"):
    return dict(
        setup=setup, call=call, cleanup=cleanup, out=[f"  ok  {label}"], PASS=PASS, FAIL=FAIL
    )


def fails(call, line, setup="", PASS="0", FAIL="1"):
    return dict(setup=setup, call=call, out=[line], PASS=PASS, FAIL=FAIL)


def raises(call, same_as, line, setup="", PASS="0", FAIL="0"):
    return dict(setup=setup, call=call, same_as=same_as, line=line, out=[], PASS=PASS, FAIL=FAIL)


OUTCOMES = {
    # Truth test of the condition.
    "true": passes("check('标签', True)", "标签"),
    "one-element-list": passes("check('a', [0])"),
    "list-of-None": passes("check('a', [None])"),
    "object": passes("check('a', object())"),
    "text-0": passes("check('a', '0')"),
    "len-1": passes("check('a', Sized(1))"),
    "negative-float": passes("check('a', -0.5)"),
    **{
        f"false-{cond}": fails(f"check('a', {cond})", "  FAIL a ")
        for cond in ["False", "[]", "''", "{}", "()", "0", "0.0", "None", "set()", "Sized(0)"]
    },
    # The fail line and the text of the detail.
    "detail-empty-list": fails("check('a', 0, [])", "  FAIL a []"),
    "detail-None": fails("check('a', 0, None)", "  FAIL a None"),
    "detail-text": fails("check('a', 0, 'got 1.53.2')", "  FAIL a got 1.53.2"),
    "detail-int": fails("check('a', 0, 5)", "  FAIL a 5"),
    "detail-float": fails("check('a', 0, 1.5)", "  FAIL a 1.5"),
    "detail-quotes": fails("check('a', 0, '\"q\"')", '  FAIL a "q"'),
    "detail-repr": fails("check('a', 0, repr('abc'[:80]))", "  FAIL a 'abc'"),
    "detail-dict": fails("check('a', 0, {'k': [1, 'v']})", "  FAIL a {'k': [1, 'v']}"),
    "detail-tuple": fails("check('a', 0, ('t',))", "  FAIL a ('t',)"),
    "detail-format": fails("check('a', 0, Fmt())", "  FAIL a <format ''>"),
    "detail-line-break": dict(
        call="check('a', 0, 'x\\ny')", out=["  FAIL a x", "y"], PASS="0", FAIL="1"
    ),
    # The text of the label.
    "label-int": passes("check(7, 1)", "7"),
    "label-empty": passes("check('', 1)", ""),
    "label-format": passes("check(Fmt(), 1)", "<format ''>"),
    "label-None-fails": fails("check(None, 0)", "  FAIL None "),
    "label-line-break": dict(call="check('x\\ny', 1)", out=["  ok  x", "y"], PASS="1", FAIL="0"),
    # On a pass the detail is never turned into text.
    "pass-ignores-detail": passes("check('a', 1, Boom())"),
    # Keyword arguments.
    "keywords-pass": passes("check(name='n', cond=1)", "n"),
    "keywords-fail": fails("check(cond=0, detail='d', name='n')", "  FAIL n d"),
    "keyword-detail": fails("check('n', 0, detail='d')", "  FAIL n d"),
    "keyword-cond-detail": fails("check('n', cond=[], detail=[])", "  FAIL n []"),
    # A keyword call that leaves the detail out gets the function's default.
    "keyword-cond-default-detail": fails("check('n', cond=0)", "  FAIL n "),
    "keywords-default-detail": fails("check(cond=None, name='n')", "  FAIL n "),
    # The counters are read from the module namespace at each call.
    "pass-from-10": passes("check('a', 1)", setup="mod.PASS = 10", PASS="11"),
    "fail-from-41": fails("check('a', 0)", "  FAIL a ", setup="mod.FAIL = 41", FAIL="42"),
    "pass-float": passes("check('a', 1)", setup="mod.PASS = 2.5", PASS="3.5"),
    "fail-True": fails("check('a', 0)", "  FAIL a ", setup="mod.FAIL = True", FAIL="2"),
    "pass-leaves-FAIL": passes("check('a', 1)", setup="mod.FAIL = 'untouched'", FAIL="'untouched'"),
    "fail-leaves-PASS": fails(
        "check('a', 0)", "  FAIL a ", setup="mod.PASS = 'untouched'", PASS="'untouched'"
    ),
    "pass-from-builtins": passes(
        "check('a', 1)",
        setup="del mod.PASS; builtins.PASS = 5",
        cleanup="del builtins.PASS",
        PASS="6",
    ),
}

FAILURES = {
    # The truth test raises: nothing counted, nothing printed.
    "bool-raises": raises("check('a', BadBool())", "bool(BadBool())", 45),
    "len-raises": raises("check('a', BadLen())", "bool(BadLen())", 45),
    "bool-not-bool": raises("check('a', WrongBool())", "bool(WrongBool())", 45),
    # Reading or adding to a counter.
    "PASS-missing": raises("check('a', 1)", "PASS + 1", 46, setup="del mod.PASS", PASS="<missing>"),
    "PASS-text": raises("check('a', 1)", "'x' + 1", 46, setup="mod.PASS = 'x'", PASS="'x'"),
    "FAIL-text": raises("check('a', 0)", "'y' + 1", 49, setup="mod.FAIL = 'y'", FAIL="'y'"),
    "FAIL-missing": raises("check('a', 0)", "FAIL + 1", 49, setup="del mod.FAIL", FAIL="<missing>"),
    # Making or printing the line: the counter stays increased.
    "pass-label-text": raises("check(Boom('name'), 1)", "format(Boom('name'), '')", 47, PASS="1"),
    "fail-label-text": raises("check(Boom('name'), 0)", "format(Boom('name'), '')", 50, FAIL="1"),
    "fail-detail-text": raises(
        "check('a', 0, Boom('detail'))", "format(Boom('detail'), '')", 50, FAIL="1"
    ),
    "label-before-detail": raises(
        "check(Boom('name'), 0, Boom('detail'))", "format(Boom('name'), '')", 50, FAIL="1"
    ),
    "pass-print": raises(
        "check('a', 1)", "print('x')", 47, setup="_sys.stdout = BadOut()", PASS="1"
    ),
    "fail-print": raises(
        "check('a', 0)", "print('x')", 50, setup="_sys.stdout = BadOut()", FAIL="1"
    ),
}

# Bad calls, each compared with the same call of a plain Python function with the same
# signature.
BAD_CALLS = [
    "()",
    "('a',)",
    "(cond=1)",
    "(detail='d')",
    "(cond=1, detail='d')",
    "('a', 1, 'd', 4)",
    "('a', 1, 'd', 4, 5)",
    "('a', 1, 'd', 4, x=1)",
    "('a', 1, x=2)",
    "('a', 1, detial='d')",
    "('a', 1, detai='d')",
    "('a', 1, details='d')",
    "('a', cnd=1)",
    "(Name='a', cond=1)",
    "(name='a', cond=1, nme=2)",
    "('a', 1, zzz=0)",
    "('a', name='b')",
    "('a', 1, cond=2)",
    "('a', 1, 'd', detail='e')",
]
FAILURES.update(
    {f"args{suffix}": raises(f"check{suffix}", f"real_check{suffix}", 43) for suffix in BAD_CALLS}
)

CASES = {**OUTCOMES, **FAILURES}

_results = {}


@pytest.fixture
def results(build, make_project, run_module, tmp_path_factory):
    """The results of all CASES, from one process per variant."""
    if build.variant not in _results:
        project = make_project(tmp_path_factory.mktemp("check"), {"agents/main_agent.py": None})
        cases = [
            {k: v for k, v in case.items() if k in ("setup", "call", "same_as", "cleanup")}
            for case in CASES.values()
        ]
        code = (
            SNIPPET_HELPERS
            + KEEP_MODULE
            + CASE_RUNNER
            + SAMPLES
            + f"""
env = dict(globals())
env["check"] = mod.check
report(run_cases({cases!r}, env))
"""
        )
        found = last_json(run_module(project, code))
        _results[build.variant] = dict(zip(CASES, found))
    return _results[build.variant]


@pytest.mark.parametrize("case", OUTCOMES)
@pytest.mark.parametrize("variant", VARIANTS_314)
def test_check_outcome(variant, case, results):
    want, got = CASES[case], results[case]
    assert got.get("error") is None
    assert got["value"] == "None"
    assert got["out"] == want["out"]
    assert (got["PASS"], got["FAIL"]) == (want["PASS"], want["FAIL"])


@pytest.mark.parametrize("case", FAILURES)
@pytest.mark.parametrize("variant", VARIANTS_314)
def test_check_failure(variant, case, results):
    want, got = CASES[case], results[case]
    assert "value" not in got, "the call did not raise"
    assert got["same_as_error"] is not None
    assert shown(got["error"]) == shown(got["same_as_error"])
    below = entries_after(got["error"][2], [SCRIPT_FILE, want["line"], CHECK_ENTRY])
    assert below == below_call(got["same_as_error"][2])
    assert got["out"] == want["out"]
    assert (got["PASS"], got["FAIL"]) == (want["PASS"], want["FAIL"])


@pytest.mark.parametrize("variant", VARIANTS_314)
def test_check_function_object(variant, tmp_path, make_project, run_module):
    code = (
        SNIPPET_HELPERS
        + KEEP_MODULE
        + SAMPLES
        + """
import inspect

def describe(f):
    found = {name: repr(getattr(f, name, "<missing>"))
             for name in ("__name__", "__qualname__", "__defaults__", "__kwdefaults__")}
    try:
        found["signature"] = str(inspect.signature(f))
    except Exception as e:
        found["signature"] = repr(e)
    return found

# The module's functions as texts of the module, and the type's own module a text too,
# as every class's is: a subclass or a pickler reads it.
report({"got": describe(mod.check), "want": describe(real_check),
        "module": [repr(mod.check.__module__), repr(mod._ver_tuple.__module__),
                   repr(type(mod.check).__module__)]})
"""
    )
    # An empty manifest's version fails and the run ends at the import of the agent, with
    # both functions bound.
    project = make_project(tmp_path, {"agents/main_agent.py": "", "package.json": "{}"})
    found = last_json(run_module(project, code))
    assert found["got"] == found["want"]
    assert found["got"]["__qualname__"] == "'check'"
    assert found["got"]["__defaults__"] == "('',)"
    assert found["module"] == [repr(QUALNAME)] * 3


# ---------------------------------------------------------------------------------------
# The end of a run
#
# The run's output goes to a writer that, after each line, can change the module's
# globals: ON_CLOSING_RULE runs after the closing rule (just before the result line is
# made), ON_RESULT after the result line, ON_VERDICT after the verdict line. The closing
# rule is told apart from the banners' rules by its number, CLOSING, taken from a plain
# run of the same project.

END_OF_RUN = (
    SNIPPET_HELPERS
    + SAMPLES
    + f"""
import sys, types
Q = {QUALNAME!r}
RULE = {RULE!r}
lines, exits = [], []
real_exit = sys.exit

def recording_exit(*args):
    exits.append([repr(a) for a in args])
    real_exit(*args)

class Writer:
    text = ""
    rules = 0
    def write(self, text):
        self.text += text
        while "\\n" in self.text:
            line, self.text = self.text.split("\\n", 1)
            lines.append(line)
            mod = sys.modules[Q]
            if line == RULE:
                self.rules += 1
                if self.rules == CLOSING:
                    exec(ON_CLOSING_RULE)
            elif line.startswith("RESULT: "):
                exec(ON_RESULT)
            elif line.startswith("INVOKE_REGRESS: "):
                exec(ON_VERDICT)
        return len(text)
    def flush(self):
        pass

class EqRaises:
    def __format__(self, spec):
        return "<eq>"
    def __eq__(self, other):
        raise ArithmeticError("comparison")

class SecondEqRaises(EqRaises):
    calls = 0
    def __eq__(self, other):
        SecondEqRaises.calls += 1
        if SecondEqRaises.calls > 1:
            raise ArithmeticError("second comparison")
        return True

sys.exit = recording_exit
sys.stdout = Writer()
try:
    import {QUALNAME}
except BaseException as e:
    ended = e
else:
    ended = None
sys.stdout = sys.__stdout__
want = None
if SAME_AS:
    try:
        exec(SAME_AS)
    except BaseException as e:
        want = failure(e)
after = lines[len(lines) - lines[::-1].index(RULE):] if RULE in lines else None
report({{"after": after, "exits": exits, "ended": failure(ended),
        "code": repr(getattr(ended, "code", None)), "same_as": want}})
if ended is not None:
    raise ended
"""
)

_rules = {}


@pytest.fixture
def end_of_run(build, tmp_path, make_project, run_module):
    """end_of_run(same_as="", **hooks) -> (findings, Run) for a run of the reference
    project with `hooks` (see END_OF_RUN) in place."""
    project = make_project(tmp_path)
    if build.variant not in _rules:
        _rules[build.variant] = run_module(project).stdout.count(RULE)

    def run(same_as="", **hooks):
        settings = {
            "ON_CLOSING_RULE": "",
            "ON_RESULT": "",
            "ON_VERDICT": "",
            **hooks,
            "SAME_AS": same_as,
            "CLOSING": _rules[build.variant],
        }
        code = "".join(f"{name} = {value!r}\n" for name, value in settings.items())
        result = run_module(project, code + END_OF_RUN)
        return last_json(result), result

    return run


# (hooks, lines after the closing rule, exit argument)
END_CASES = {
    "five-failed": (
        dict(ON_CLOSING_RULE="mod.PASS = 0; mod.FAIL = 5"),
        ["RESULT: PASS=0 FAIL=5", "INVOKE_REGRESS: FAIL"],
        "1",
    ),
    "one-failed": (
        dict(ON_CLOSING_RULE="mod.PASS = 42; mod.FAIL = 1"),
        ["RESULT: PASS=42 FAIL=1", "INVOKE_REGRESS: FAIL"],
        "1",
    ),
    "none-failed": (
        dict(ON_CLOSING_RULE="mod.PASS = 7; mod.FAIL = 0"),
        ["RESULT: PASS=7 FAIL=0", "INVOKE_REGRESS: PASS"],
        "0",
    ),
    "nothing-counted": (
        dict(ON_CLOSING_RULE="mod.PASS = 0; mod.FAIL = 0"),
        ["RESULT: PASS=0 FAIL=0", "INVOKE_REGRESS: PASS"],
        "0",
    ),
    "FAIL-False": (
        dict(ON_CLOSING_RULE="mod.PASS = 0; mod.FAIL = False"),
        ["RESULT: PASS=0 FAIL=False", "INVOKE_REGRESS: PASS"],
        "0",
    ),
    "FAIL-0.0": (
        dict(ON_CLOSING_RULE="mod.PASS = 0; mod.FAIL = 0.0"),
        ["RESULT: PASS=0 FAIL=0.0", "INVOKE_REGRESS: PASS"],
        "0",
    ),
    "FAIL-negative": (
        dict(ON_CLOSING_RULE="mod.PASS = 0; mod.FAIL = -1"),
        ["RESULT: PASS=0 FAIL=-1", "INVOKE_REGRESS: FAIL"],
        "1",
    ),
    "FAIL-text-0": (
        dict(ON_CLOSING_RULE="mod.PASS = 0; mod.FAIL = '0'"),
        ["RESULT: PASS=0 FAIL=0", "INVOKE_REGRESS: FAIL"],
        "1",
    ),
    "PASS-list": (
        dict(ON_CLOSING_RULE="mod.PASS = [1, 2]; mod.FAIL = 0"),
        ["RESULT: PASS=[1, 2] FAIL=0", "INVOKE_REGRESS: PASS"],
        "0",
    ),
    "PASS-format": (
        dict(ON_CLOSING_RULE="mod.PASS = Fmt(); mod.FAIL = 0"),
        ["RESULT: PASS=<format ''> FAIL=0", "INVOKE_REGRESS: PASS"],
        "0",
    ),
    "PASS-from-builtins": (
        dict(ON_CLOSING_RULE="del mod.PASS; builtins.PASS = 99; mod.FAIL = 0"),
        ["RESULT: PASS=99 FAIL=0", "INVOKE_REGRESS: PASS"],
        "0",
    ),
    # The verdict and the exit each read FAIL afresh.
    "FAIL-read-for-verdict": (
        dict(ON_CLOSING_RULE="mod.PASS = 0; mod.FAIL = 0", ON_RESULT="mod.FAIL = 2"),
        ["RESULT: PASS=0 FAIL=0", "INVOKE_REGRESS: FAIL"],
        "1",
    ),
    "FAIL-read-for-exit": (
        dict(ON_CLOSING_RULE="mod.PASS = 0; mod.FAIL = 3", ON_VERDICT="mod.FAIL = 0"),
        ["RESULT: PASS=0 FAIL=3", "INVOKE_REGRESS: FAIL"],
        "0",
    ),
}


@pytest.mark.parametrize("case", END_CASES)
def test_end_of_run(case, end_of_run):
    hooks, after, status = END_CASES[case]
    found, run = end_of_run(**hooks)
    assert found["after"] == after
    assert found["exits"] == [[status]]
    assert found["ended"][0] == "SystemExit" and found["code"] == status
    assert run.returncode == int(status)


# (hooks, lines after the closing rule, source line, Python code that fails the same way)
END_FAILURES = {
    "PASS-text": (
        dict(ON_CLOSING_RULE="mod.PASS = Boom('pass')"),
        [],
        222,
        "format(Boom('pass'), '')",
    ),
    "FAIL-missing": (dict(ON_CLOSING_RULE="del mod.FAIL"), [], 222, "FAIL"),
    "FAIL-compare": (
        dict(ON_CLOSING_RULE="mod.PASS = 0; mod.FAIL = EqRaises()"),
        ["RESULT: PASS=0 FAIL=<eq>"],
        223,
        "EqRaises() == 0",
    ),
    "FAIL-compare-at-exit": (
        dict(ON_CLOSING_RULE="mod.PASS = 0; mod.FAIL = SecondEqRaises()"),
        ["RESULT: PASS=0 FAIL=<eq>", "INVOKE_REGRESS: PASS"],
        224,
        "SecondEqRaises() == 0",
    ),
    "no-exit": (
        dict(
            ON_CLOSING_RULE="mod.PASS = 0; mod.FAIL = 0",
            ON_VERDICT="mod.sys = types.SimpleNamespace()",
        ),
        ["RESULT: PASS=0 FAIL=0", "INVOKE_REGRESS: PASS"],
        224,
        "types.SimpleNamespace().exit",
    ),
}


@pytest.mark.parametrize("case", END_FAILURES)
@pytest.mark.parametrize("variant", VARIANTS_314)
def test_end_of_run_failure(variant, case, end_of_run):
    hooks, after, line, same_as = END_FAILURES[case]
    found, run = end_of_run(same_as, **hooks)
    assert found["after"] == after
    assert found["exits"] == []
    assert found["same_as"] is not None
    assert shown(found["ended"]) == shown(found["same_as"])
    below = entries_after(found["ended"][2], [SCRIPT_FILE, line, INIT_ENTRY])
    assert below == below_call(found["same_as"][2])
    assert run.returncode == 1
