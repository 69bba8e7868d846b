"""The version helper `_ver_tuple`."""

import pytest
from support import (
    CASE_RUNNER,
    KEEP_MODULE,
    QUALNAME,
    SCRIPT_FILE,
    SNIPPET_HELPERS,
    VARIANTS_314,
    VER_TUPLE_ENTRY,
    below_call,
    entries_after,
    last_json,
    shown,
)

# The helper is bound just before the version check; an empty agent source lets the run
# get that far and then end, so the module is kept with the helper in it.
PROJECT_FILES = {"agents/main_agent.py": "", "package.json": '{"version": "1.53.4"}\n'}

SAMPLES = """
import sys, types

class Text:
    def __init__(self, text):
        self.text = text
    def __str__(self):
        return self.text

class StrRaises:
    def __init__(self, exc):
        self.exc = exc
    def __str__(self):
        raise self.exc

class NotText:
    def __str__(self):
        return 5

class OwnError(Exception):
    pass

class Dotted(str):
    # A text of a class of its own: its split is what str(v).split(".") calls.
    def split(self, sep=None, maxsplit=-1):
        return ["9"]

class Shown:
    # str() of it gives a Dotted text as it is.
    def __str__(self):
        return Dotted("1.2")

class Part(str):
    # A part that int() converts through __int__, not from its digits.
    def __int__(self):
        return 7

class Indexed:
    def __index__(self):
        return 5

class PartsOwn(str):
    def split(self, sep=None, maxsplit=-1):
        return iter([Part("1"), Indexed(), "3"])

class PartsShown:
    def __str__(self):
        return PartsOwn("x")

class SplitRaises(str):
    def split(self, sep=None, maxsplit=-1):
        raise OwnError("no split")

class SplitRaisesShown:
    def __str__(self):
        return SplitRaises("1.2")

def model(v):
    # The helper's algorithm in plain Python.
    try:
        return tuple(int(part) for part in str(v).split("."))
    except Exception:
        return (0, 0, 0)

def cleared(v):
    # The result, and what a fresh exception finds as its context afterwards.
    result = mod._ver_tuple(v)
    try:
        raise KeyError
    except KeyError as e:
        return result, e.__context__

def _ver_tuple(v):
    pass

real_ver_tuple = _ver_tuple
"""

# Known results.
KNOWN = [
    ("'1.53.4'", (1, 53, 4)),
    ("'1.53'", (1, 53)),
    ("'1.54'", (1, 54)),
    ("'2'", (2,)),
    ("'1.53.4.1'", (1, 53, 4, 1)),
    ("''", (0, 0, 0)),
    ("None", (0, 0, 0)),
    ("'1.53.'", (0, 0, 0)),
    ("'1.53.4-beta'", (0, 0, 0)),
    ("'v1.53.4'", (0, 0, 0)),
    ("'1. 53. 4'", (1, 53, 4)),
    ("1.5", (1, 5)),
    ("2", (2,)),
    # What int accepts in each part, and what it does not.
    ("' 1 . 53 '", (1, 53)),
    ("'1\\t.\\n2'", (1, 2)),
    ("'+1.-2'", (1, -2)),
    ("'1_0.2'", (10, 2)),
    ("'0010.007'", (10, 7)),
    ("'\u0663.\u0661\u0664'", (3, 14)),
    ("'1__0'", (0, 0, 0)),
    ("'_1'", (0, 0, 0)),
    ("'1..4'", (0, 0, 0)),
    ("'.5'", (0, 0, 0)),
    ("'0x10'", (0, 0, 0)),
    ("'1.2e3'", (0, 0, 0)),
    ("'++1'", (0, 0, 0)),
    ("'1 2'", (0, 0, 0)),
    ("-1.5", (-1, 5)),
    ("True", (0, 0, 0)),
    ("Text('3.4')", (3, 4)),
    ("StrRaises(ValueError('x'))", (0, 0, 0)),
    ("StrRaises(OwnError('x'))", (0, 0, 0)),
    ("NotText()", (0, 0, 0)),
    ("Shown()", (9,)),
    ("PartsShown()", (7, 5, 3)),
]

# Results compared with the plain Python model of the algorithm.
MODELLED = [
    "10 ** 20",
    "'1' * 5000",
    "'7.' + '1' * 5000",
    "1e100",
    "float('nan')",
    "b'1.2'",
    "[1, 2]",
    "(1, 2)",
    "'١٢.٣'",
    "'1.53.4 '",
    "' '",
    "'.'",
    "'0.0.0'",
    "'-0'",
    "Text('1.2.3.4.5.6.7.8.9.10')",
    # The interpreter's operations on what str() gives: its own split, int() on each part.
    "Shown()",
    "Dotted('1.2')",
    "PartsShown()",
    "SplitRaisesShown()",
]

# Exceptions outside the Exception family pass through.
PASSING_THROUGH = [
    "StrRaises(KeyboardInterrupt('stop'))",
    "StrRaises(SystemExit(3))",
    "StrRaises(GeneratorExit())",
]

BAD_CALLS = [
    "()",
    "('1', '2')",
    "(x='1')",
    "(V='1')",
    "(vv='1')",
    "(w='1')",
    "('1', v='2')",
    "('1', '2', v='3')",
]

CASES = {}
for expr, result in KNOWN:
    CASES[f"known {expr}"] = dict(call=f"_ver_tuple({expr})", value=repr(result))
for expr in MODELLED:
    CASES[f"modelled {expr}"] = dict(call=f"_ver_tuple({expr})", same_value=f"model({expr})")
CASES["keyword"] = dict(call="_ver_tuple(v='1.53')", value=repr((1, 53)))
CASES["error cleared"] = dict(call="cleared('x')", value=repr(((0, 0, 0), None)))
for expr in PASSING_THROUGH:
    CASES[f"through {expr}"] = dict(call=f"_ver_tuple({expr})", same_as=f"str({expr})", line=84)
for suffix in BAD_CALLS:
    CASES[f"args {suffix}"] = dict(
        call=f"_ver_tuple{suffix}", same_as=f"real_ver_tuple{suffix}", line=82
    )

_results = {}


@pytest.fixture
def results(build, make_project, run_module, tmp_path_factory):
    """The results of all CASES, from one process per variant."""
    if build.variant not in _results:
        project = make_project(tmp_path_factory.mktemp("ver_tuple"), PROJECT_FILES)
        cases = [
            {"call": case["call"], "same_as": case.get("same_as", "")} for case in CASES.values()
        ]
        models = {name: case["same_value"] for name, case in CASES.items() if "same_value" in case}
        code = (
            SNIPPET_HELPERS
            + KEEP_MODULE
            + CASE_RUNNER
            + SAMPLES
            + f"""
if not hasattr(mod, "_ver_tuple"):
    report({{"missing": failure(ended)}})
    raise SystemExit
env = dict(globals())
env["_ver_tuple"] = mod._ver_tuple
report({{"results": run_cases({cases!r}, env),
        "models": {{name: repr(eval(expr, env)) for name, expr in {models!r}.items()}},
        "attributes": [[repr(getattr(f, name, "<missing>"))
                        for name in ("__name__", "__qualname__", "__module__",
                                     "__defaults__")]
                       for f in (mod._ver_tuple, real_ver_tuple)]}})
"""
        )
        found = last_json(run_module(project, code))
        assert "missing" not in found, f"no _ver_tuple; the run ended: {found['missing']}"
        _results[build.variant] = found
    return _results[build.variant]


@pytest.mark.parametrize("case", [name for name in CASES if "line" not in CASES[name]])
@pytest.mark.parametrize("variant", VARIANTS_314)
def test_ver_tuple_result(variant, case, results):
    want = CASES[case]
    got = dict(zip(CASES, results["results"]))[case]
    assert got.get("error") is None
    expected = want["value"] if "value" in want else results["models"][case]
    assert got["value"] == expected
    assert got["out"] == []


@pytest.mark.parametrize("case", [name for name in CASES if "line" in CASES[name]])
@pytest.mark.parametrize("variant", VARIANTS_314)
def test_ver_tuple_error(variant, case, results):
    want = CASES[case]
    got = dict(zip(CASES, results["results"]))[case]
    assert "value" not in got, "the call did not raise"
    assert got["same_as_error"] is not None
    assert shown(got["error"]) == shown(got["same_as_error"])
    below = entries_after(got["error"][2], [SCRIPT_FILE, want["line"], VER_TUPLE_ENTRY])
    assert below == below_call(got["same_as_error"][2])
    assert got["out"] == []


def test_ver_tuple_function_object(results):
    got, real = results["attributes"]
    assert got == [real[0], real[1], repr(QUALNAME), real[3]]
