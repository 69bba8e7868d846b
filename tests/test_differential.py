"""The module against the test's Python form, on generated applications and environments.

An example is a Scenario: what the calls of the test into the application give or raise
(a plan for tests/differential_tap.py, which the application's copy calls), the bytes of
package.json, edits of the agent source's checked fragments, and statements run before
the import. The scenario is made into two projects, one with the built module and one with
sketch/invoke_markup_regress.py as scripts/invoke_markup_regress.py, and both are imported
at once in two fresh interpreters of the variant. They must agree exactly: standard output,
exit status, standard error up to a traceback, the exception that ended the import (type,
text, attributes, traceback entries, cause and context), every value the test passed to
the application and every planned method it called, in order, the module's globals after
the run, and whether the module is left in sys.modules.

./test runs EXAMPLES examples per variant with a fixed seed; INVOKE_REGRESS_DIFF_EXAMPLES
sets a longer run and INVOKE_REGRESS_DIFF_SEED another seed. A failing scenario is printed
as a Scenario(...) literal: add it to PINNED to keep it.

Beside the drawn examples, every site of the sketch (read from its syntax tree) is reached
with values that note every protocol call made on them, statement by statement, each call
made to raise in turn, and each value replaced by one of another type ("Every site of the
sketch, every protocol" below).
"""

import ast
import builtins
import difflib
import functools
import json
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import NamedTuple

import pytest
from conftest import clean_env, project_with_module
from differential_tap import METHODS
from hypothesis import HealthCheck, Phase, assume, given, seed, settings
from hypothesis import strategies as st
from support import (
    CHECK_ENTRY,
    INIT_ENTRY,
    MODULE,
    QUALNAME,
    REAL_LEAK,
    REFERENCE,
    REPO,
    SANITIZER_REPORT,
    SCRIPT_FILE,
    VARIANTS_314,
    VER_TUPLE_ENTRY,
    find_build,
    sanitizer_env,
)

EXAMPLES = int(os.environ.get("INVOKE_REGRESS_DIFF_EXAMPLES", "80"))
SEED = int(os.environ.get("INVOKE_REGRESS_DIFF_SEED", "0"))

SKETCH = REPO / "sketch" / f"{MODULE}.py"
TAP = Path(__file__).with_name("differential_tap.py")

# ---------------------------------------------------------------------------------------
# Where the module and its Python form differ by design. The draws below leave these out;
# the last entries say how the two runs are read so that they compare.

BY_DESIGN = {
    "len": "the module takes a length with the interpreter's operation; the sketch looks "
    "`len` up, in its globals and then the built-ins, at each use",
    "str": "the module makes a text with the interpreter's operation, not a look-up of `str`",
    "repr": "the module's repr is the interpreter's operation, not a look-up of `repr`",
    "int": "`_ver_tuple` converts with the interpreter's operation, not a look-up of `int`",
    "tuple": "`_ver_tuple` makes its tuple itself, not through a look-up of `tuple`",
    "Exception": "`_ver_tuple` catches the interpreter's Exception; the sketch's "
    "`except Exception` looks the name up",
    "print": "the module takes the built-in `print` once at start-up, the sketch binds it "
    "to a global of its own at its top (line 30), read at every line: rebinding the "
    "built-in while the test runs reaches neither, before the import (a draw of the "
    "prologue) both; the global reaches the sketch only, so no draw rebinds it, and it is "
    "left out of the sketch's globals",
    "__import__": "the module imports through the import system; the sketch's import "
    "statements call builtins.__import__",
    "frames": "the sketch's statements run in a Python frame, the module's in none: what an "
    "application finds by looking at its caller (sys._getframe, inspect, a warning with "
    "stacklevel above 1) differs; no draw looks",
    "<genexpr>": "the generator expression of `_ver_tuple` is a frame of its own in the "
    "sketch; those entries are left out of the sketch's traceback",
    "function type": "`check` and `_ver_tuple` are Python functions in the sketch and "
    "functions of the module's own type: both show as <function>, and no draw reaches into "
    "them (code, defaults, referents)",
    "file": "the module's file is a shared object, the sketch's a .py file: the path of "
    "either reads as {file}",
    "unpacking": 'the module words a wrong number of items as "need more than N value(s) '
    'to unpack" and "too many values to unpack (expected 2)", and a value that cannot be '
    "iterated as iter() does: the sketch's texts are read as the module words them",
}
# The sketch's exception texts as the module words them ("unpacking" above).
AS_THE_MODULE_WORDS_IT = [
    (r"not enough values to unpack \(expected 2, got 1\)", "need more than 1 value to unpack"),
    (r"not enough values to unpack \(expected 2, got 0\)", "need more than 0 values to unpack"),
    (
        r"too many values to unpack \(expected 2, got \d+\)",
        "too many values to unpack (expected 2)",
    ),
    (r"cannot unpack non-iterable (.+) object", r"'\1' object is not iterable"),
]

# Draws left out while a known fault of the module waits for its fix: a scenario whose
# literal holds one of these texts is not run.
LEFT_OUT = {}

# Faults of the module that this test found and that wait for their fix. Each entry
# recognises its own difference in the exceptions that ended the two runs (as described by
# differential_tap.describe_exception: the module's, the sketch's); a recognised difference
# counts as none, and the rest of the outcome is still compared. Remove an entry once its
# fault is fixed.
KNOWN_FAULTS = {}


# ---------------------------------------------------------------------------------------
# What the sketch is made of: its globals, the built-ins it uses, the checked fragments.

_TREE = ast.parse(SKETCH.read_text(encoding="utf-8"))


# The names a module-level statement binds.
def _binds(node):
    names = set()
    if isinstance(node, (ast.Import, ast.ImportFrom)):
        names |= {(alias.asname or alias.name).split(".")[0] for alias in node.names}
    elif isinstance(node, ast.FunctionDef):
        names.add(node.name)
    else:
        for sub in ast.walk(node):
            if isinstance(sub, ast.Name) and isinstance(sub.ctx, ast.Store):
                names.add(sub.id)
    return names


def _module_level_names():
    return set().union(*(_binds(node) for node in _TREE.body))


GLOBALS = sorted(_module_level_names())
SKETCH_BUILTINS = sorted(
    {
        node.id
        for node in ast.walk(_TREE)
        if isinstance(node, ast.Name) and hasattr(builtins, node.id) and node.id not in GLOBALS
    }
)
# Every built-in that the sketch looks up is one that the module does not: so each is in
# the table, and none of them is rebound while the test runs.
assert set(SKETCH_BUILTINS) <= set(BY_DESIGN), set(SKETCH_BUILTINS) - set(BY_DESIGN)
REBINDABLE = [name for name in GLOBALS if name not in BY_DESIGN]
# The globals that the test reads again after a call into the application, the texts that
# it reads most often more than once.
HOT = ["REAL_LEAK"] * 4 + ["REAL_CMD"] * 2 + ["check", "PASS", "FAIL", "json", "agent"]
HOT += ["MainAgent", "LLMResponse", "sys"]
assert set(HOT) <= set(REBINDABLE)

FRAGMENTS = [
    node.left.value
    for node in ast.walk(_TREE)
    if isinstance(node, ast.Compare)
    and isinstance(node.left, ast.Constant)
    and isinstance(node.comparators[0], ast.Name)
    and node.comparators[0].id == "ma_src"
]
assert len(FRAGMENTS) == 8

AGENT_SOURCE = (REFERENCE / "agents" / "main_agent.py").read_text(encoding="utf-8")
LLM_SOURCE = (REFERENCE / "core" / "llm.py").read_text(encoding="utf-8")
AGENT_HOOK = "\n\nimport differential_tap as _tap\n\n_tap.tap_agent(MainAgent)\n"
LLM_HOOK = "\n\nimport differential_tap as _tap\n\nLLMResponse = _tap.tap_response(LLMResponse)\n"

# The program each interpreter runs: the prologue, the imports (one or more in the same
# process), the calls of the module's functions after the run, the report.
HARNESS = """\
import sys
import differential_tap as _tap
{prologue}
_last = None
for _round in range({imports}):
    try:
        import {qualname}
    except BaseException as _e:
        _last = _e
    else:
        _last = None
    _tap.note_end(_last)
_tap.after_run({after!r}, _last)
_tap.report(sys.argv[1], _last)
if _last is not None:
    raise _last
"""


class Scenario(NamedTuple):
    plan: dict = {}  # (operation, n) -> expression, see tests/differential_tap.py
    prologue: tuple = ()  # statements run before the import
    manifest: bytes = None  # package.json, None: the reference's
    edits: tuple = ()  # (old, new) on the agent source; old "": prepend, None: append
    llm_edits: tuple = ()  # the same on core/llm.py
    missing: tuple = ()  # files of the project removed
    imports: int = 1  # imports of the module in the one process
    after: tuple = ()  # calls of check and _ver_tuple after the last import


def _edited(source, edits):
    for old, new in edits:
        if old is None:
            source += new
        elif old == "":
            source = new + source
        else:
            source = source.replace(old, new)
    return source


def project_files(scenario):
    files = {
        "agents/main_agent.py": _edited(AGENT_SOURCE, scenario.edits) + AGENT_HOOK,
        "core/llm.py": _edited(LLM_SOURCE, scenario.llm_edits) + LLM_HOOK,
        "differential_tap.py": TAP.read_text(encoding="utf-8") + f"\nPLAN = {scenario.plan!r}\n",
    }
    if scenario.manifest is not None:
        files["package.json"] = scenario.manifest
    for name in scenario.missing:
        files[name] = None
    return files


# ---------------------------------------------------------------------------------------
# Draws


TEXTS = ["", " ", "x", "command", "{}", '{"command": "ls"}', "1.53.4", "ü 中\n", "<invoke"]
ATOMS = ["None", "True", "False", "0", "1", "2", "-1", "1.5", "2 ** 64", "b'x'", "[]"]
ATOMS += ["{}", "()", "object()", "MARKUP", "record()"] + [repr(text) for text in TEXTS]
EXCEPTIONS = ["ValueError", "TypeError", "KeyError", "IndexError", "AttributeError"]
EXCEPTIONS += ["RuntimeError", "StopIteration", "RecursionError", "OSError", "UnicodeError"]
EXCEPTIONS += ["ImportError", "MemoryError", "KeyboardInterrupt", "SystemExit", "GeneratorExit"]
EXCEPTIONS += ["Boom"]
WARNINGS = ["DeprecationWarning", "UserWarning", "RuntimeWarning", "SyntaxWarning"]

# What the built-in print is rebound to at a call site.
PRINTS = ["tapped_print", "None", "Odd(call=None)", "lambda *args: None"]

raised = st.builds(
    lambda kind, args: f"{kind}, {args}" if args else kind,
    st.sampled_from(EXCEPTIONS),
    st.sampled_from(["", "'x'", "'ü 中'", "3", "None"]),
)
# Mostly the globals that the test reads again after a call into the application.
names = st.one_of(*[st.sampled_from(HOT)] * 3, st.sampled_from(REBINDABLE))
# Mostly the methods that the test's statements reach.
COMMON_METHODS = ["radd", "eq", "bool", "len", "iter", "format", "str", "getitem", "contains"]
COMMON_METHODS += ["strip"]
assert set(COMMON_METHODS) <= set(METHODS)
methods = st.one_of(*[st.sampled_from(COMMON_METHODS)] * 3, st.sampled_from(sorted(METHODS)))


def _joined(items):
    return ", ".join(items)


def behaviours(inner):
    """Keyword arguments of Odd and like: planned methods giving or raising."""
    spec = st.one_of(
        inner,
        raised.map(lambda r: f"Raise({r})"),
        st.tuples(effects(inner), inner).map(lambda t: f"Then(lambda: {t[0]}, {t[1]})"),
    )
    return st.dictionaries(methods, spec, min_size=1, max_size=2).map(
        lambda found: _joined(f"{key}={value}" for key, value in found.items())
    )


def _composites(inner):
    return st.one_of(
        st.lists(inner, max_size=3).map(lambda xs: f"[{_joined(xs)}]"),
        st.lists(inner, min_size=1, max_size=3).map(lambda xs: f"({_joined(xs)},)"),
        st.lists(inner, max_size=2).map(lambda xs: f"gen([{_joined(xs)}])"),
        st.tuples(inner, inner).map(lambda t: f"record({t[0]}, {t[1]})"),
        st.deferred(lambda: behaviours(inner)).map(lambda b: f"Odd({b})"),
        st.tuples(inner, st.deferred(lambda: behaviours(inner))).map(
            lambda t: f"like({t[0]}, {t[1]})"
        ),
    )


values = st.recursive(st.sampled_from(ATOMS), _composites, max_leaves=3)


def effects(inner=values):
    """Expressions that change the test's world from inside a call: its globals, the
    built-ins, a warning, the agent source on disk, the standard output."""
    return st.one_of(
        st.tuples(names, inner).map(lambda t: f"setg({t[0]!r}, {t[1]})"),
        *[
            st.tuples(names, st.deferred(lambda: behaviours(inner))).map(
                lambda t: f"setg({t[0]!r}, like(g({t[0]!r}), {t[1]}))"
            )
        ]
        * 4,
        names.map(lambda name: f"delg({name!r})"),
        st.tuples(names, inner).map(lambda t: f"setb({t[0]!r}, {t[1]})"),
        # The built-in print rebound while the test runs: neither takes it ("print").
        *[st.sampled_from(PRINTS).map(lambda p: f"setb('print', {p})")] * 2,
        st.sampled_from(WARNINGS).map(lambda w: f"warn({w}, 'w')"),
        st.sampled_from(["''", "'x = ('", "'# ok\\n'"]).map(
            lambda text: f"rewrite('agents/main_agent.py', {text})"
        ),
        st.sampled_from(["Writer(sys.stdout)", "None", "Odd()"]).map(lambda w: f"set_stdout({w})"),
    )


# The values that each planned operation's result can be reached by, for `poison`; the
# recovery's is its response, args[1].
PATHS = {
    "extract": [(0,), (1,), (0, 0), (0, 0, "function"), (0, 0, "function", "name")],
    "strip": [()],
    "parse": [(), (0,), (0, "function"), (0, "function", "name")],
    "recover": [(".tool_calls",), (".tool_calls", 0), (".tool_calls", 0, "id")],
    "response": [(".tool_calls",), (".content",), (".reasoning",)],
    "new": [()],
    "json.loads": [(), ("version",), ("command",)],
    "pathlib.Path": [()],
}
PATHS["extract"] += [(0, 0, "function", "arguments"), (0, 0, "id"), (0, 1), (0, 1, "id")]
PATHS["recover"] += [(".tool_calls", 0, "function", "arguments"), (".content",), (".reasoning",)]
# Results of the shapes that each operation's caller takes apart, made from the real one.
SHAPES = {
    "extract": ["list(real())", "gen(real())", "real()[:1]", "gen(real()[:1])", "real() * 2"],
    "strip": ["real() + ' '", "like(real(), strip=real())", "[real()]"],
    "parse": ["real()[:0]", "real() * 2", "gen(real())", "tuple(real())"],
    "response": ["like(real())"],
    "new": ["like(real())"],
}
SHAPES["extract"] += ["gen(real() * 2)", "like(real(), iter=list(real()))", "'ab'", "'x'"]
# More than two items; a tuple or list of a class of its own whose __iter__ counts (and may
# give other items than it holds); records whose truth test counts; a cleaned text longer
# than the cuts of the details (60 and 80 characters).
SHAPES["extract"] += ["real() + (None,)", "list(real()) + [[], '']", "gen(list(real()) + [0])"]
SHAPES["extract"] += [
    "like(real(), iter=[[record()], ''])",
    "like(list(real()), iter=list(real()))",
]
SHAPES["extract"] += ["like(list(real()), iter=list(real()) * 2)", "like(real(), len=2)"]
SHAPES["extract"] += ["(like(real()[0], bool=True), real()[1])"]
SHAPES["extract"] += ["(like(real()[0], bool=False), real()[1])"]
SHAPES["extract"] += ["(real()[0], real()[1] + 'x' * 100)", "(real()[0], 'ü' * 90 + real()[1])"]
SHAPES["strip"] += ["like(real(), contains=False)", "like(real(), contains=True)"]
SHAPES["strip"] += ["real() * 9", "'中' * 70 + real()", "real() + '<invoke' * 20"]
SHAPES["parse"] += ["like(real(), bool=True, len=1)", "like(real(), iter=list(real()))"]
SHAPES["parse"] += ["[like(real()[0], getitem=record()['function'])]"]
# Recovery changes the response in place: its fields replaced after the real recovery.
SHAPES["recover"] = [
    "seq(real(), poison(args[1], ('.tool_calls', 0), lambda v: like(v, get='call_native_1')))",
    "seq(real(), poison(args[1], ('.tool_calls', 0), lambda v: like(v, get=None)))",
    "seq(real(), poison(args[1], ('.tool_calls',), lambda v: like(v, bool=False, len=1)))",
    "seq(real(), poison(args[1], ('.tool_calls',), lambda v: [record()] * 3))",
    "seq(real(), poison(args[1], ('.tool_calls',), lambda v: like(v, eq=True)))",
    "seq(real(), poison(args[1], ('.tool_calls',), lambda v: like(v, eq=Odd(bool=True))))",
    "seq(real(), poison(args[1], ('.content',), lambda v: like(v, eq=Odd(bool=False))))",
    "seq(real(), poison(args[1], ('.content',), lambda v: like(v, contains=False)))",
    "seq(real(), poison(args[1], ('.content',), lambda v: like(v, contains=True)))",
    "seq(real(), poison(args[1], ('.reasoning',), lambda v: like(v, bool=True)))",
    "seq(real(), poison(args[1], ('.reasoning',), lambda v: like(v, contains=False)))",
    "seq(real(), poison(args[1], ('.reasoning',), lambda v: like(v, bool=False, contains=True)))",
    "seq(real(), poison(args[1], ('.content',), lambda v: v + ' 中' * 80))",
]
# How many calls of each operation a complete run makes.
CALLS = {"import": 1, "new": 1, "extract": 6, "strip": 2, "parse": 3, "recover": 6}
CALLS |= {"response": 6, "json.loads": 6, "py_compile.compile": 1, "sys.exit": 1}
CALLS |= {"pathlib.Path": 1, "write": 112, "print": 56}
# Lookups of the agent's operations (differential_tap._Looked): an effect before the test
# reads the call's arguments.
LOOKUPS = {f"lookup {op}": CALLS[op] for op in ("extract", "strip", "parse", "recover")}
CALLS |= LOOKUPS
APPLICATION = ["import", "new", "extract", "strip", "parse", "recover", "response"]
APPLICATION += list(LOOKUPS)


def actions(op):
    """What a call of `op` gives: its real result, another value, an exception, or its real
    result with a value inside replaced; after some effects. A lookup only has effects."""
    if op in LOOKUPS:
        return st.lists(effects(), min_size=1, max_size=2).map(lambda e: f"seq({_joined(e)})")
    root = "args[1]" if op == "recover" else "real()"
    replacement = st.one_of(
        values, st.deferred(lambda: behaviours(values)).map(lambda b: f"like(v, {b})")
    )
    poisoned = st.tuples(st.sampled_from(PATHS.get(op, [()])), replacement).map(
        lambda t: f"poison({root}, {t[0]!r}, lambda v: {t[1]})"
    )
    if op == "recover":
        poisoned = poisoned.map(lambda p: f"seq(real(), {p})")
    result = st.one_of(
        *[st.just("real()")] * 2,
        *[poisoned] * 2,
        *[st.sampled_from(SHAPES[op]) for _ in range(3)] if op in SHAPES else [],
        values,
        raised.map(lambda r: f"raise_({r})"),
    )
    return st.tuples(st.one_of(st.just([]), effects().map(lambda e: [e])), result).map(
        lambda t: f"seq({_joined([*t[0], t[1]])})" if t[0] else t[1]
    )


# Statements before the import, in the order they run; each may enable planned operations.
PROLOGUE = [
    ("import warnings; warnings.simplefilter('error')", ()),
    ("import warnings; warnings.simplefilter('always')", ()),
    ("import warnings; warnings.filterwarnings('error', category=DeprecationWarning)", ()),
    ("sys.modules['json'] = _tap.copy_module('json', 'loads')", ("json.loads",)),
    ("sys.modules['json'] = 42", ()),
    ("sys.modules['json'] = None", ()),
    (
        "sys.modules['py_compile'] = _tap.copy_module('py_compile', 'compile')",
        ("py_compile.compile",),
    ),
    ("sys.modules['pathlib'] = _tap.copy_module('pathlib', 'Path')", ("pathlib.Path",)),
    ("sys.modules['pathlib'] = _tap.module('pathlib')", ()),
    ("sys.modules['sys'] = _tap.copy_module('sys', 'exit')", ("sys.exit",)),
    ("sys.modules['agents.main_agent'] = 42", ()),
    ("sys.modules['agents.main_agent'] = _tap.module('agents.main_agent')", ()),
    (
        "sys.modules['agents.main_agent'] = _tap.module('agents.main_agent', "
        "__file__='/nowhere/main_agent.py', __spec__=_tap.Initializing())",
        (),
    ),
    ("sys.modules['core.llm'] = _tap.module('core.llm', LLMResponse=dict)", ()),
    ("sys.modules['core.llm'] = None", ()),
    ("sys.stdout = _tap.Writer(sys.stdout)", ("write",)),
    ("sys.stdout = None", ()),
    ("sys.stdout = _tap.Odd()", ()),
    ("import builtins; builtins.print = _tap.tapped_print", ("print",)),
    ("sys.modules['builtins'] = 42", ()),
    ("sys.modules['builtins'] = None", ()),
    ("sys.modules['builtins'] = _tap.module('builtins')", ()),
    ("sys.modules['builtins'] = _tap.fake_builtins()", ("print",)),
]
_ORDER = {statement: i for i, (statement, _) in enumerate(PROLOGUE)}
_ENABLES = dict(PROLOGUE)


def _mutations(fragment):
    """Edits that make the fragment's check fail, in every occurrence: a character
    dropped, a blank inserted, a letter's case changed."""
    i = st.integers(0, len(fragment) - 1)
    changed = st.one_of(
        i.map(lambda k: fragment[:k] + fragment[k + 1 :]),
        i.map(lambda k: fragment[:k] + " " + fragment[k:]),
        i.map(lambda k: fragment[:k] + fragment[k].swapcase() + fragment[k + 1 :]),
    ).filter(lambda new: new != fragment)
    return changed.map(lambda new: (fragment, new))


EDITS = st.one_of(
    st.sampled_from(FRAGMENTS).flatmap(_mutations),
    st.sampled_from(
        [
            ("\n", "\r\n"),
            ("", "\ufeff"),
            ("", "# -*- coding: latin-1 -*-\n"),
            (None, "\nx = (\n"),
            (None, "\nx = '\\d'\n"),
            (None, "\n# 中文 ü\n"),
        ]
    ),
)

VERSION_PARTS = st.one_of(
    st.integers(0, 999).map(str),
    st.sampled_from(["", " 1", "1 ", "+1", "-1", "1_0", "01", "x", "4-beta", "٣", "1e3", "0x1"]),
)
VERSIONS = st.one_of(
    st.lists(VERSION_PARTS, min_size=1, max_size=4).map(".".join),
    st.sampled_from(["1.53.4", "1.53.3", "1.54", "2", "v1.53.4", ""]),
    st.integers(-5, 10**20),
    st.floats(),
    st.none(),
    st.booleans(),
    st.lists(st.integers(0, 60), max_size=3),
    st.just({"major": 1}),
)


def _manifest(version, ensure_ascii):
    return json.dumps({"name": "agent-app", "version": version}, ensure_ascii=ensure_ascii).encode()


MANIFESTS = st.one_of(
    *[st.none()] * 3,
    *[st.builds(_manifest, VERSIONS, st.booleans())] * 2,
    st.sampled_from(
        [
            b"",
            b'["1.53.4"]',
            b'"1.53.4"',
            b"null",
            b'\xef\xbb\xbf{"version": "1.53.4"}',
            b'{"version": "1.53.4",}',
            b'{"version": "1.53\xff.4"}',
            b'{"version": "1.53.4", "version": "1.0"}',
            b'{"version": 1' + b"0" * 5000 + b"}",
        ]
    ),
    st.binary(max_size=12),
)


# Variants of core/llm.py: a required field more or less, a frozen or slotted class, no
# class at all, a class that refuses to be made.
LLM_EDITS = st.sampled_from(
    [
        ('finish_reason: str = "stop"', "finish_reason: str"),
        ("@dataclass(kw_only=True)", "@dataclass(kw_only=True, frozen=True)"),
        ("@dataclass(kw_only=True)", "@dataclass(kw_only=True, slots=True)"),
        ('reasoning: str | None = ""', "reasoning: str | None = None"),
        ("    success: bool\n", "    success: bool\n    model: str\n"),
        ("class LLMResponse:", "class LLMResponseV2:"),
        (None, "\nLLMResponse.__init__ = lambda self, **kw: _refuse()\n"),
        (None, "\ndef _refuse():\n    raise RuntimeError('no model')\n"),
    ]
)
# Files of the project that a scenario removes.
MISSING = ["package.json", "agents/main_agent.py", "core/llm.py", "core/__init__.py"]
MISSING += ["agents/__init__.py"]

# Calls of the module's functions after the run: conditions whose truth test counts or
# raises, labels and details that are no texts, texts longer than a line, and versions
# whose text is a str of a class of its own (its own split) or whose parts convert
# through __int__ or __index__.
LABELS = ["'a'", "'中文'", "Odd(format='x')", "like('b', format='c')", "3", "'x' * 100"]
VERSIONS_AFTER = ["'1.53.4'", "like('1.2', split=['9'])", "Odd(str=like('3.4', split=['7']))"]
VERSIONS_AFTER += ["like('1.2', split=[Odd(int=4), Odd(index=5)])", "Odd(str='1.5')"]
VERSIONS_AFTER += ["like('1.2', split=gen(['1', 'x']))", "Odd(str=Raise(KeyboardInterrupt))"]
VERSIONS_AFTER += ["like('1.2', split=Raise(ValueError, 's'))", "like('7', split=None)"]
VERSIONS_AFTER += ["Odd(str=Raise(SystemExit, 3))", "like('1', split=Raise(Boom))"]
AFTER_CALLS = st.one_of(
    st.tuples(st.sampled_from(LABELS), values).map(lambda t: f"check({t[0]}, {t[1]})"),
    st.tuples(st.sampled_from(LABELS), values, values).map(
        lambda t: f"check({t[0]}, {t[1]}, {t[2]})"
    ),
    st.deferred(lambda: behaviours(values)).map(lambda b: f"check('a', Odd({b}), 'd')"),
    # A label and a detail that both fail to be made into text: the label's failure wins.
    st.sampled_from(["LookupError", "KeyError", "Boom"]).map(
        lambda kind: f"check(Odd(format=Raise({kind})), False, Odd(format=Raise(ValueError)))"
    ),
    # A condition whose truth test notes its calls: check takes it once.
    st.sampled_from(["True", "False", "Raise(LookupError)"]).map(
        lambda b: f"check('a', Odd(bool={b}), 'd')"
    ),
    st.tuples(st.sampled_from(["True", "0", "Odd(bool=False)"]), values).map(
        lambda t: f"check('a', cond={t[0]}, detail={t[1]})"
    ),
    st.sampled_from(VERSIONS_AFTER).map(lambda v: f"_ver_tuple({v})"),
    st.one_of(values, st.sampled_from(VERSIONS_AFTER)).map(lambda v: f"_ver_tuple(v={v})"),
    st.sampled_from(["check.__module__", "_ver_tuple.__qualname__", "check.__defaults__"]),
)


# Shapes that tell the two apart, one of which half of the scenarios draw on purpose (the
# census below counts how often each is drawn): an extractor result of more than two
# items; globals joined with + whose __radd__ decides; print rebound at a call site;
# results whose __bool__, __iter__, __contains__ or get note their calls; texts longer
# than the cuts of the details (60, 80 and 120 characters).
MORE_THAN_TWO = ["real() + (None,)", "list(real()) + [[], '']", "gen(list(real()) + [0])"]
MORE_THAN_TWO += ["real() * 2", "like(list(real()), iter=list(real()) * 2)"]
COUNTING = {
    "extract": [
        "(like(real()[0], bool=True), real()[1])",
        "(like(real()[0], bool=False), real()[1])",
        "like(real(), iter=[[record()], ''])",
        "like(list(real()), iter=list(real()))",
        "(real()[0], like(real()[1], strip=real()[1]))",
        "(like(real()[0], iter=real()[0]), real()[1])",
    ],
    "strip": ["like(real(), contains=False)", "like(real(), contains=True)"],
    "parse": ["like(real(), bool=True, len=1)", "like(real(), iter=list(real()))"],
    "recover": [shape for shape in SHAPES["recover"] if "like(" in shape],
}
LONG = {
    "extract": ["(real()[0], real()[1] + 'x' * 100)", "(real()[0], 'ü' * 90 + real()[1])"],
    "strip": [
        "real() * 9 + '<invoke'",
        "'中' * 70 + real() + 'call tool'",
        "real() + '<invoke' * 20",
    ],
    "recover": [shape for shape in SHAPES["recover"] if "* 3" in shape or "* 80" in shape],
}
RADDED = ["REAL_LEAK", "REAL_LEAK", "long_prose"]


def _shaped(shapes):
    return st.sampled_from(sorted(shapes)).flatmap(
        lambda op: st.tuples(st.just(op), st.sampled_from(shapes[op]))
    )


GOT = [shape for shape in SHAPES["recover"] if "get=" in shape]
FALSE_REASONING = next(shape for shape in SHAPES["recover"] if "bool=False, contains" in shape)
FORM_C = 3  # only form C's record, the third recovery's, is read with get
# The global that each call into the application is given, by lookup and call number:
# the lookup rebinds or removes it, and the call must see that.
ARGUMENTS = {
    "lookup extract": ["REAL_LEAK", "text2", "text3", "text4", "text5", "text6"],
    "lookup strip": ["text7", "text8"],
    "lookup parse": [None, None, "REAL_LEAK"],
    "lookup recover": ["resp_b", "resp_a", "resp_c", "resp_d", "resp_e", "resp_f"],
}
REBOUND = st.sampled_from(
    [
        (op, n + 1, name)
        for op, names in ARGUMENTS.items()
        for n, name in enumerate(names)
        if name is not None
    ]
).flatmap(
    lambda t: st.sampled_from(
        [f"setg({t[2]!r}, like(g({t[2]!r})))", f"delg({t[2]!r})", f"setg({t[2]!r}, None)"]
    ).map(lambda effect: (t[0], effect, t[1]))
)
# The counters changed while the end of the run writes its last lines (the writes of a
# standard output of the tap's, which the scenario then puts in place).
WRITER = "sys.stdout = _tap.Writer(sys.stdout)"
LAST_WRITES = st.tuples(st.integers(105, CALLS["write"]), st.sampled_from(["0", "1", "7"])).map(
    lambda t: ("write", f"seq(setg('FAIL', {t[1]}), real())", t[0])
)


def _radded():
    return st.tuples(
        st.sampled_from(["import", "extract", "strip", "response"]),
        st.sampled_from(RADDED),
        st.one_of(st.sampled_from(["None", "'x'"]), values),
    ).map(lambda t: (t[0], f"seq(setg({t[1]!r}, like(g({t[1]!r}), radd={t[2]})), real())"))


# (one_of takes one of equal strategies only: the weights are strategies made apart)
TARGETED = st.one_of(
    *[st.tuples(st.just("extract"), st.sampled_from(MORE_THAN_TWO)) for _ in range(2)],
    st.tuples(st.just("recover"), st.sampled_from(GOT), st.just(FORM_C)),
    st.tuples(st.just("extract"), st.sampled_from(COUNTING["extract"][-1:]), st.just(5)),
    # Records whose truth test says no though they hold one, where a statement tests them
    # (lines 106, 122, 128 and 129); a false reasoning that is no text (lines 164, 181).
    st.tuples(st.just("extract"), st.just(COUNTING["extract"][1]), st.sampled_from([1, 3, 4])),
    st.tuples(st.just("recover"), st.just(FALSE_REASONING), st.sampled_from([1, 3])),
    *[REBOUND for _ in range(1)],
    st.deferred(lambda: REBOUND),
    LAST_WRITES,
    *[_radded() for _ in range(2)],
    st.tuples(st.sampled_from(APPLICATION[:-4]), st.sampled_from(PRINTS)).map(
        lambda t: (t[0], f"seq(setb('print', {t[1]}), real())")
    ),
    *[_shaped(COUNTING) for _ in range(3)],
    *[_shaped(LONG) for _ in range(2)],
)


def sometimes(share):
    """True in about `share` (a fraction n/d) of the draws, unbiased by the integer
    strategy's leaning to its bounds."""
    n, d = share
    return st.sampled_from([False] * (d - n) + [True] * n)


@st.composite
def site_scenarios(draw):
    """A draw aimed at one statement (or the functions): its values watched as the
    statement's own scenario watches them (below), one of them with a protocol call that
    raises, or given a drawn value in its place."""
    line = draw(st.sampled_from([*STATEMENTS, "functions"]))
    watched = statement_scenarios(line, _timeline("3.14"))[0]
    tags = [tag for items in watched.plan.values() for _, tag in items]
    tags += re.findall(r"W\([^,]+, (\w+)\)", "".join([*watched.after, *watched.extra.values()]))
    if not tags:
        return watched_scenario(watched)
    tag = draw(st.sampled_from(tags))
    protocols = sorted({protocol for site, protocol in statement_cells(line)})
    if draw(sometimes((2, 3))):
        fail = (draw(st.sampled_from(protocols)), draw(st.integers(1, 3)))
        return watched_scenario(watched, {tag: fail})
    return watched_scenario(watched, wrong={tag: draw(values)})


@st.composite
def scenarios(draw):
    # One draw in three is aimed at a statement of the sketch.
    if draw(sometimes((1, 3))):
        return draw(site_scenarios())
    statements = st.lists(
        st.sampled_from([s for s, _ in PROLOGUE]), min_size=1, max_size=2, unique=True
    )
    # One scenario in four sets up its environment before the import.
    prologue = draw(statements) if draw(sometimes((1, 4))) else []
    prologue = tuple(sorted(prologue, key=_ORDER.__getitem__))
    # One in four imports the module twice in the same process.
    imports = 2 if draw(sometimes((1, 4))) else 1
    ops = APPLICATION + [op for statement in prologue for op in _ENABLES[statement]]
    plan = {}
    if draw(sometimes((3, 4))):
        op, expression, *fixed = draw(TARGETED)
        n = fixed[0] if fixed else draw(st.integers(1, CALLS[op] * imports))
        plan[(op, n)] = expression
        if op == "write" and WRITER not in prologue:
            prologue = tuple(sorted((*prologue, WRITER), key=_ORDER.__getitem__))
    for _ in range(draw(st.integers(0, 2))):
        op = draw(st.sampled_from(ops))
        plan[(op, draw(st.integers(1, CALLS[op] * imports)))] = draw(actions(op))
    manifest = draw(MANIFESTS)
    edits = tuple(draw(st.lists(EDITS, max_size=2)))
    llm_edits = (draw(LLM_EDITS),) if draw(sometimes((1, 4))) else ()
    missing = (draw(st.sampled_from(MISSING)),) if draw(sometimes((1, 6))) else ()
    after = (
        tuple(draw(st.lists(AFTER_CALLS, min_size=1, max_size=3)))
        if draw(sometimes((1, 3)))
        else ()
    )
    scenario = Scenario(plan, prologue, manifest, edits, llm_edits, missing, imports, after)
    assume(not any(text in repr(scenario) for text in LEFT_OUT))
    return scenario


# ---------------------------------------------------------------------------------------
# Running a scenario


class Outcome(NamedTuple):
    status: object  # exit status, or "timeout"
    stdout: str
    stderr: str  # up to the traceback of an uncaught exception
    report: dict  # what differential_tap.report wrote, None when nothing was written
    # Where the sketch's protocol calls and tapped operations were made (the module's run
    # notes none), and the statement running at each tapped operation: never compared.
    sites: list = None
    timeline: list = None


# The sketch's traceback entries in its file, as the module names its own.
SKETCH_NAMES = {"<module>": INIT_ENTRY, "check": CHECK_ENTRY, "_ver_tuple": VER_TUPLE_ENTRY}


def _sketch_entries(ended):
    if ended is None:
        return
    found = []
    for file, line, name in ended["entries"]:
        if file == "{file}":
            if name == "<genexpr>":
                continue
            file, name = SCRIPT_FILE, SKETCH_NAMES.get(name, name)
        found.append((file, line, name))
    ended["entries"] = found
    _sketch_entries(ended["cause"])
    _sketch_entries(ended["context"])


def _normalised(text, project):
    for root in {os.path.realpath(project), str(project)}:
        text = re.sub(
            re.escape(root) + r"/scripts/invoke_markup_regress(?:\.cpython-[\w-]+\.so|\.py)",
            "{file}",
            text,
        )
        text = text.replace(root, "{root}")
    # Addresses of objects, and the stack used when the interpreter's stack runs out, vary
    # with the address layout.
    text = re.sub(r" at 0x[0-9a-f]+", " at 0x...", text)
    return re.sub(r"Stack overflow \(used \d+ kB\)", "Stack overflow (used {n} kB)", text)


def _outcome(proc, out, err, project, report_file, sketch):
    stderr = _normalised(err.decode("utf-8", "replace"), project)
    stderr = stderr.partition("Traceback (most recent call last):")[0]
    report = sites = timeline = None
    if report_file.exists():
        report = ast.literal_eval(_normalised(report_file.read_text(encoding="utf-8"), project))
        sites, timeline = report.pop("sites"), report.pop("timeline")
        if sketch:
            # The sketch's global `print` ("print" in BY_DESIGN).
            (report["globals"] or {}).pop("print", None)
            raised = [found.get("raised") for found in report["after"]]
            for ended in [report["ended"], *report["rounds"], *raised]:
                _sketch_entries(ended)
                _worded_as_the_module(ended)
    stdout = _normalised(out.decode("utf-8", "surrogateescape"), project)
    status = proc.returncode if proc else "timeout"
    return Outcome(status, stdout, stderr, report, sites if sketch else None, timeline)


def run_scenario(build, make_project, where, scenario, sides=("module", "sketch")):
    """(module outcome, sketch outcome, module stderr) of `scenario`, run at once (those
    of `sides`; None for the other)."""
    files = project_files(scenario)
    code = HARNESS.format(
        prologue="\n".join(scenario.prologue),
        qualname=QUALNAME,
        imports=scenario.imports,
        after=scenario.after,
    )
    env = clean_env({**sanitizer_env(build), "PYTHONHASHSEED": "0"})
    started = []
    for name, module_file in (("module", build.module_file), ("sketch", SKETCH)):
        if name not in sides:
            continue
        project = make_project(
            where, files, name=name, build=build._replace(module_file=module_file)
        )
        report = where / f"{name}.report"
        proc = subprocess.Popen(
            [build.python, "-c", code, str(report)],
            cwd=project,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        started.append((proc, project, report))
    outcomes, module_stderr = {}, ""
    for proc, project, report in started:
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            proc = None
        outcomes[project.name] = _outcome(proc, out, err, project, report, project.name == "sketch")
        if project.name == "module":
            module_stderr = err.decode("utf-8", "replace")
    return outcomes.get("module"), outcomes.get("sketch"), module_stderr


def _shown(value, limit=600):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} characters)"


def _differences(module, sketch, where="outcome"):
    """Lines naming each place where `module` and `sketch` differ, with both values."""
    if isinstance(module, tuple) and hasattr(module, "_fields"):
        module, sketch = module._asdict(), sketch._asdict()
    if isinstance(module, dict) and isinstance(sketch, dict):
        lines = []
        for key in list(module) + [key for key in sketch if key not in module]:
            lines += _differences(module.get(key), sketch.get(key), f"{where}[{key!r}]")
        return lines
    if module == sketch:
        return []
    if isinstance(module, list) and isinstance(sketch, list):
        at = next(
            (i for i, (m, s) in enumerate(zip(module, sketch)) if m != s),
            min(len(module), len(sketch)),
        )
        return [
            f"{where}: from item {at} of {len(module)} (module) and {len(sketch)} (sketch)",
            f"  module: {_shown(module[max(0, at - 2) : at + 3])}",
            f"  sketch: {_shown(sketch[max(0, at - 2) : at + 3])}",
        ]
    if isinstance(module, str) and isinstance(sketch, str) and "\n" in module + sketch:
        diff = difflib.unified_diff(
            sketch.splitlines(), module.splitlines(), "sketch", "module", n=1, lineterm=""
        )
        return [f"{where}:", *(f"  {line}" for line in diff)]
    return [f"{where}:", f"  module: {_shown(module)}", f"  sketch: {_shown(sketch)}"]


def _worded_as_the_module(ended):
    if ended is None:
        return
    for pattern, wording in AS_THE_MODULE_WORDS_IT:
        if re.fullmatch(pattern, ended["text"]):
            ended["text"] = re.sub(pattern, wording, ended["text"])
            ended["attributes"]["args"] = repr((ended["text"],))
    _worded_as_the_module(ended["cause"])
    _worded_as_the_module(ended["context"])


def _known_fault(module, sketch):
    """The name of the known fault that explains how the exceptions that ended the two
    runs differ; the module's is then made the sketch's."""
    if not (module and sketch) or module == sketch:
        return None
    for name, (_reason, recognises) in KNOWN_FAULTS.items():
        if recognises(module, sketch):
            module.clear()
            module.update(sketch)
            return name
    return None


def outcome_differences(module, sketch):
    """Lines naming where the two outcomes differ, known faults forgiven."""
    if module.report and sketch.report:
        _known_fault(module.report["ended"], sketch.report["ended"])
    unread = {"sites": None, "timeline": None}
    return _differences(module._replace(**unread), sketch._replace(**unread))


def check_scenario(build, make_project, tmp_path, scenario):
    """Runs `scenario` with the module and the sketch and asserts that they agree; gives
    the sketch's outcome."""
    where = Path(tempfile.mkdtemp(dir=tmp_path))
    try:
        module, sketch, module_stderr = run_scenario(build, make_project, where, scenario)
    finally:
        shutil.rmtree(where, ignore_errors=True)
    assert not SANITIZER_REPORT.search(module_stderr), f"sanitizer report:\n{module_stderr}"
    differences = outcome_differences(module, sketch)
    assert not differences, "\n".join(
        [
            f"the module and the sketch differ under {build.variant}; the scenario:",
            f"    {scenario!r},",
        ]
        + differences
        + [f"module stderr:\n{module_stderr[-3000:]}"]
    )
    return sketch


# ---------------------------------------------------------------------------------------
# The tests

# Scenarios kept from earlier runs, each run on every variant: name -> scenario.
PINNED = {
    "reference": Scenario(),
    # The module crashed taking the built-ins from a number in sys.modules["builtins"].
    "builtins-entry-a-number": Scenario(prologue=("sys.modules['builtins'] = 42",)),
    "builtins-entry-with-another-print": Scenario(
        prologue=("sys.modules['builtins'] = _tap.fake_builtins()",)
    ),
    # REAL_LEAK rebound, while the agent module is imported, to a text whose reflected +
    # gives None: the module joined texts without the interpreter's +.
    "text-with-reflected-add": Scenario(
        plan={("import", 1): "seq(setg('REAL_LEAK', like(g('REAL_LEAK'), radd=None)), real())"}
    ),
    "text-with-reflected-add-before-line-214": Scenario(
        plan={("parse", 1): "seq(setg('REAL_LEAK', like(g('REAL_LEAK'), radd=0)), real())"}
    ),
    "extractor-gives-none": Scenario(plan={("extract", 1): "None"}),
    "extractor-gives-one-item": Scenario(plan={("extract", 1): "(None,)"}),
    # Both the argument and the method of the call at line 104 missing: the method's
    # AttributeError, as Python evaluates the callee first.
    "argument-and-method-missing": Scenario(
        plan={("import", 1): "seq(delg('REAL_LEAK'), real())"},
        edits=(("_extract_invoke_markup_calls", "_xtract_invoke_markup_calls"),),
    ),
    # Each call into the application looks its method up before it reads its argument:
    # the lookup rebinds the argument, which the call must then be given.
    "stripper-argument-rebound-by-its-lookup": Scenario(
        plan={("lookup strip", 1): "setg('text7', like(g('text7')))"}
    ),
    "parser-argument-rebound-by-its-lookup": Scenario(
        plan={("lookup parse", 3): "setg('REAL_LEAK', like(g('REAL_LEAK')))"}
    ),
    "recovery-argument-rebound-by-its-lookup": Scenario(
        plan={("lookup recover", 3): "setg('resp_c', like(g('resp_c')))"}
    ),
    "recovery-argument-deleted-by-its-lookup": Scenario(
        plan={("lookup recover", 1): "delg('resp_b')"}
    ),
    # The built-in print deleted before the import: the start-up's lookup of it fails,
    # at line 30 in both.
    "print-deleted-before-the-import": Scenario(prologue=("import builtins; del builtins.print",)),
    # The built-in print rebound while the test runs reaches neither.
    "print-rebound-at-a-call-site": Scenario(
        plan={("extract", 2): "seq(setb('print', tapped_print), real())"}
    ),
    # Results whose methods note their calls: each is called as often as Python calls it.
    "records-whose-truth-test-counts": Scenario(
        plan={("extract", 1): "(like(real()[0], bool=False), real()[1])"}
    ),
    "id-read-twice-with-get": Scenario(plan={("recover", 3): SHAPES["recover"][0]}),
    "tuple-of-its-own-iterated": Scenario(
        plan={("extract", 1): "like(real(), iter=[[record()], ''])"}
    ),
    "list-of-its-own-iterated": Scenario(
        plan={("extract", 5): "like(list(real()), iter=list(real()))"}
    ),
    "text-whose-contains-counts": Scenario(plan={("strip", 1): "like(real(), contains=False)"}),
    "long-text-cut-for-the-detail": Scenario(plan={("strip", 1): "'中' * 70 + real()"}),
    "extractor-gives-three-items": Scenario(plan={("extract", 2): "real() + (None,)"}),
    # Neither name is bound when the second item is missing.
    "extractor-gives-one-item-from-a-generator": Scenario(plan={("extract", 1): "gen([None])"}),
    # A false reasoning that is no text is read as "".
    "reasoning-false-but-no-text": Scenario(
        plan={
            ("recover", 1): "seq(real(), poison(args[1], ('.reasoning',), "
            "lambda v: like(v, bool=False, contains=True)))"
        },
    ),
    # The detail of the double invoke names the records as iterating them gives them.
    "records-of-a-list-of-its-own-named": Scenario(
        plan={("extract", 5): "(like(real()[0], iter=real()[0]), real()[1])"}
    ),
    # Records whose truth test says no, though they hold one: not decoded at line 122.
    "records-false-by-their-truth-test": Scenario(
        plan={("extract", 3): "(like(real()[0], bool=False), real()[1])"}
    ),
    # The exit status reads FAIL again after the verdict line was written.
    "counter-changed-by-the-verdict-line": Scenario(
        plan={("write", 109): "seq(setg('FAIL', 1), real())"},
        prologue=("sys.stdout = _tap.Writer(sys.stdout)",),
    ),
    # Calls of the module's functions after the run, and a second import.
    "functions-called-after-the-run": Scenario(
        after=(
            "check('a', Odd(bool=True), Odd(format='d'))",
            "check('a', like([], bool=False), 'x' * 100)",
            "_ver_tuple(Odd(str=like('3.4', split=['7'])))",
            "_ver_tuple(like('1.2', split=[Odd(int=4), Odd(index=5)]))",
            "check.__module__",
        ),
        imports=2,
    ),
    "agent-source-missing": Scenario(missing=("agents/main_agent.py",)),
    "response-class-frozen": Scenario(
        llm_edits=(("@dataclass(kw_only=True)", "@dataclass(kw_only=True, frozen=True)"),)
    ),
}


@pytest.mark.parametrize("variant", VARIANTS_314)
@pytest.mark.parametrize("scenario", PINNED.values(), ids=PINNED.keys())
def test_pinned_scenario(variant, scenario, build, make_project, tmp_path):
    sketch = check_scenario(build, make_project, tmp_path, scenario)
    if scenario == Scenario():
        # The taps change nothing by themselves: the reference application passes.
        assert sketch.status == 0
        assert sketch.stdout.endswith("RESULT: PASS=43 FAIL=0\nINVOKE_REGRESS: PASS\n")
        assert sketch.report["events"][:4] == [
            "import#1 () {}",
            "new#1 (<type>,) {}",
            "lookup extract#1",
            f"extract#1 ({REAL_LEAK!r},) {{}}",
        ]


@pytest.mark.parametrize("variant", VARIANTS_314)
@seed(SEED)
@settings(
    max_examples=EXAMPLES,
    deadline=None,
    database=None,
    suppress_health_check=[
        HealthCheck.function_scoped_fixture,
        HealthCheck.too_slow,
        HealthCheck.data_too_large,
        HealthCheck.filter_too_much,
    ],
)
@given(scenario=scenarios())
def test_module_and_sketch_agree(variant, scenario, build, make_project, tmp_path):
    # A draw counts by what it reaches: one that reaches the sites that an earlier draw
    # reached, and ends at the same statement, is drawn again (the sketch alone shows it,
    # run by the release interpreter, the quickest).
    where = Path(tempfile.mkdtemp(dir=tmp_path))
    quick = find_build("release", "3.14")
    _, sketch, _ = run_scenario(quick, make_project, where, scenario, ("sketch",))
    shutil.rmtree(where, ignore_errors=True)
    found = reached(scenario, sketch)
    seen = _REACHED.setdefault(build.variant, set())
    assume(found not in seen)
    check_scenario(build, make_project, tmp_path, scenario)
    seen.add(found)


# ---------------------------------------------------------------------------------------
# Every site of the sketch, every protocol
#
# The sites are read from the sketch's syntax tree: every truth test, comparison,
# containment, length, iteration (a for, a comprehension, an unpacking), subscript,
# attribute read, call, output line, formatted value and + . Each has the protocols that
# an operand of the application's making answers there. For each module-level statement,
# a scenario watches every global that the statement reads, and every result of a tapped
# operation that it takes (differential_tap.watch: each protocol call is noted, where
# the sketch made it), from the last operation before the statement; then, for each cell
# (site, protocol) that it reached, a scenario in which exactly that call raises; and
# for each value, one in which it is of another type (None, an object of no protocol).
# Every scenario is run by the module and the sketch, and their events compared.
#
#   tools/with-python python3.14 tests/test_differential.py sites
#
# prints the table of sites and protocols and what reached each cell.


class Site(NamedTuple):
    kind: str
    protocols: tuple
    span: tuple  # (line, end line, column, end column) of the instruction's position
    statement: int  # the line of its module-level statement (a def for the functions')
    text: str


_SOURCE = SKETCH.read_text(encoding="utf-8")
_METHOD_CALLS = {"get", "strip", "split", "lower", "startswith", "insert"}
_COMPARED = {ast.Eq: "eq", ast.NotEq: "ne", ast.GtE: "ge"}
# Built-ins that the sketch calls and the module does not look up (BY_DESIGN): their call
# is no site of the application's.
_OWN_CALLS = {"len", "str", "repr", "int", "tuple", "print"}


def _span(node):
    return (node.lineno, node.end_lineno, node.col_offset, node.end_col_offset)


# The syntax node of each site.
NODES = {}


def _sites_of(node, statement):
    found = []

    def add(kind, protocols, where):
        text = ast.get_source_segment(_SOURCE, where) or ""
        found.append(Site(kind, tuple(protocols), _span(where), statement, text))
        NODES[found[-1]] = sub

    for sub in ast.walk(node):
        if isinstance(sub, (ast.If, ast.IfExp)):
            add("truth", ["bool"], sub.test)
        elif isinstance(sub, ast.BoolOp) or (
            isinstance(sub, ast.UnaryOp) and isinstance(sub.op, ast.Not)
        ):
            add("truth", ["bool"], sub)
        elif isinstance(sub, ast.Compare):
            op = type(sub.ops[0])
            if op in (ast.In, ast.NotIn):
                add("containment", ["contains"], sub)
            else:
                add("comparison", [_COMPARED[op]], sub)
        elif isinstance(sub, ast.Call):
            callee = sub.func
            if isinstance(callee, ast.Name) and callee.id == "len":
                add("length", ["len"], sub)
            elif isinstance(callee, ast.Name) and callee.id == "print":
                add("output", ["write"], sub)
            elif isinstance(callee, ast.Name) and callee.id in ("str", "repr"):
                add("text", [callee.id], sub)
            elif isinstance(callee, ast.Attribute) and callee.attr in _METHOD_CALLS:
                add("method", [callee.attr], sub)
            elif not (isinstance(callee, ast.Name) and callee.id in _OWN_CALLS):
                add("call", ["call"], sub)
        elif isinstance(sub, ast.Subscript) and isinstance(sub.ctx, ast.Load):
            add("subscript", ["getitem"], sub)
        elif isinstance(sub, ast.Attribute) and isinstance(sub.ctx, ast.Load):
            add("attribute", ["getattribute"], sub)
        elif isinstance(sub, (ast.For, ast.comprehension)):
            add("iteration", ["iter", "next"], sub.iter)
        elif isinstance(sub, ast.Assign) and isinstance(sub.targets[0], ast.Tuple):
            add("iteration", ["iter", "next"], sub.targets[0])
        elif isinstance(sub, ast.FormattedValue):
            add("format", ["format"], sub)
        elif isinstance(sub, (ast.BinOp, ast.AugAssign)) and isinstance(sub.op, ast.Add):
            add("operator", ["add", "radd"], sub)
    # A method called on a text or a record: its call is the site, not the attribute read.
    called = {
        _span(s.func)
        for s in ast.walk(node)
        if isinstance(s, ast.Call)
        and isinstance(s.func, ast.Attribute)
        and s.func.attr in _METHOD_CALLS
    }
    return [site for site in found if not (site.kind == "attribute" and site.span in called)]


def sketch_sites():
    """Every site of the sketch, in the order of its statements."""
    sites = []
    for node in _TREE.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)) or (
            isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant)
        ):
            continue
        sites += _sites_of(node, node.lineno)
    return sites


SITES = sketch_sites()
CELLS = [(site, protocol) for site in SITES for protocol in site.protocols]
# The module-level statements with sites, each tested on its own (the functions' sites
# are reached through the statements that call them).
FUNCTIONS = {node.lineno: node.name for node in _TREE.body if isinstance(node, ast.FunctionDef)}
STATEMENTS = sorted({site.statement for site in SITES} - set(FUNCTIONS))


def _own_result(node):
    """True for a value that the sketch makes itself: a constant, a text put together from
    constants, the result of len, str or repr (the interpreter's own int or text), a
    comparison of such a value."""
    if isinstance(node, ast.Constant) or (
        isinstance(node, ast.JoinedStr)
        and all(isinstance(part, ast.Constant) for part in node.values)
    ):
        return True
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Name):
        return node.func.id in ("len", "str", "repr")
    if isinstance(node, ast.Compare):
        # A containment's result is always the interpreter's own bool.
        return type(node.ops[0]) in (ast.In, ast.NotIn) or _own_result(node.left)
    if isinstance(node, ast.ListComp):
        return True
    return False


# Cells that no application can reach, by (line, text of the site, protocol): the reason.
_NOTHING_BETWEEN = (
    "no operation of the application's runs between the statement that binds the operand "
    "and this one"
)
UNREACHABLE = {
    (87, '_ver_tuple(pkg.get("version")) >= (1, 53, 4)', "ge"): _NOTHING_BETWEEN
    + " (the def at line 82): it is the sketch's own function, its result a tuple of the "
    "interpreter's own",
    (87, '_ver_tuple(pkg.get("version"))', "call"): _NOTHING_BETWEEN + " (the def at line 82)",
    (
        96,
        "MainAgent.__new__",
        "getattribute",
    ): "the application's class, bound by the import at line 93 "
    "after its last operation, read through type's own attribute lookup (no metaclass is "
    "drawn)",
    (190, 'long_prose + "\\n" + REAL_LEAK', "add"): _NOTHING_BETWEEN
    + " (a text of constants, line 189)",
    (190, 'long_prose + "\\n"', "add"): _NOTHING_BETWEEN + " (a text of constants, line 189)",
}


def _unreachable(site, protocol):
    """Why the application cannot reach the cell, or None."""
    node = NODES[site]
    own = "the operand is the sketch's own value (a constant, or len's, str's or repr's result)"
    if site.kind == "comparison" and _own_result(node.left):
        return own
    if site.kind == "format" and _own_result(node.value):
        return own
    if site.kind == "text" and _own_result(node.args[0]):
        return own
    if site.kind == "operator":
        left, right = (
            (node.target, node.value)
            if isinstance(node, ast.AugAssign)
            else (
                node.left,
                node.right,
            )
        )
        if (protocol == "add" and _own_result(left)) or (protocol == "radd" and _own_result(right)):
            return own
    if site.kind == "truth" and isinstance(node, ast.BoolOp):
        if all(_own_result(value) for value in node.values[:-1]):
            return "every operand whose truth is tested is the sketch's own comparison"
    return UNREACHABLE.get((site.span[0], site.text, protocol))


# What the statements read and where each name was bound last.
_BOUND_AT = [(node.lineno, _binds(node)) for node in _TREE.body]
_STATEMENT = {node.lineno: node for node in _TREE.body}
# The globals that the functions of the sketch read and write.
_FUNCTION_GLOBALS = {"check": ["PASS", "FAIL"], "_ver_tuple": []}


def roots(line):
    """The globals that the statement of `line` reads (and those of the functions it
    calls), the sketch's own `print` left out ("print" in BY_DESIGN)."""
    node = _STATEMENT[line]
    found = []
    for sub in ast.walk(node):
        read = isinstance(sub, ast.Name) and isinstance(sub.ctx, ast.Load)
        if isinstance(sub, ast.AugAssign) and isinstance(sub.target, ast.Name):
            sub, read = sub.target, True
        if read and sub.id in GLOBALS:
            found.append(sub.id)
            found += _FUNCTION_GLOBALS.get(sub.id, [])
    return [name for name in dict.fromkeys(found) if name not in BY_DESIGN]


def bound_before(name, line):
    """The line of the last module-level statement before `line` that binds `name`."""
    return max((at for at, names in _BOUND_AT if at < line and name in names), default=None)


# Every tapped module and the standard output of the tap's: operations at every line.
SITE_PROLOGUE = (
    "sys.modules['json'] = _tap.copy_module('json', 'loads')",
    "sys.modules['py_compile'] = _tap.copy_module('py_compile', 'compile')",
    "sys.modules['pathlib'] = _tap.copy_module('pathlib', 'Path')",
    "sys.modules['sys'] = _tap.copy_module('sys', 'exit')",
    "sys.stdout = _tap.Writer(sys.stdout)",
)
WRONG = ["None", "Odd()"]


def _key(event):
    op, _, n = event.rpartition("#")
    return (op, int(n))


class Watched(NamedTuple):
    """How a statement's scenario watches its values: plan key -> [(global or None for
    the operation's result, tag)], in the order applied."""

    plan: dict
    unreached: tuple  # globals that no operation comes before
    after: tuple = ()  # calls after the run, each watched value written W(value, tag)
    extra: dict = {}  # plan key -> expression of EXTRA_PLANS


def watching(line, timeline):
    """Where the values that the statement of `line` reads are watched: each global from
    the last operation between its binding and the statement (a lookup of the statement
    itself comes before its arguments are read), or as the result of the operation that
    bound it; and every operation's result that the statement takes."""
    plan, unreached = {}, []
    for name in roots(line):
        bound = bound_before(name, line)
        if bound is None:
            continue  # a comprehension's own variable
        before = [key for key, at in timeline if bound < at < line]
        lookups = [key for key, at in timeline if at == line and key.startswith("lookup ")]
        results = [
            key for key, at in timeline if at == bound and not key.startswith(("lookup ", "write"))
        ]
        if before:
            plan.setdefault(_key(before[-1]), []).append((name, name))
        elif lookups:
            plan.setdefault(_key(lookups[0]), []).append((name, name))
        elif results:
            plan.setdefault(_key(results[-1]), []).append((None, "result " + results[-1]))
        else:
            unreached.append(name)
    for key, at in timeline:
        if at == line and not key.startswith(("lookup ", "write")):
            plan.setdefault(_key(key), []).append((None, "result " + key))
    extra = EXTRA_PLANS.get(line, {})
    assert not set(extra) & set(plan), line
    return Watched(plan, tuple(unreached), extra=extra)


def _watch_expr(value, tag, fails):
    fail, nth = fails.get(tag, (None, 1))
    return f"watch({value}, {tag!r}, {fail!r}, {nth})"


def watched_scenario(watched, fails=(), wrong=None):
    """The scenario of `watched`; `fails` (tag -> (protocol, nth)) makes one protocol call
    raise; `wrong` (tag -> expression) puts a value of another type in place instead."""
    fails, wrong = dict(fails), dict(wrong or {})
    plan = {}
    for (op, n), items in watched.plan.items():
        effects, result = [], "real()"
        for name, tag in items:
            value = wrong.get(tag) or _watch_expr(f"g({name!r})" if name else "real()", tag, fails)
            if name is None:
                result = value
            else:
                effects.append(f"setg({name!r}, {value})")
        if op.startswith("lookup "):
            plan[(op, n)] = f"seq({_joined(effects)})"
        else:
            plan[(op, n)] = f"seq({_joined(['real()', *effects, result])})"

    def watched_in(text):
        return re.sub(
            r"W\(([^,]+), (\w+)\)",
            lambda m: wrong.get(m[2]) or _watch_expr(m[1], m[2], fails),
            text,
        )

    plan.update({key: watched_in(expr) for key, expr in watched.extra.items()})
    after = tuple(watched_in(call) for call in watched.after)
    return Scenario(plan, SITE_PROLOGUE, after=after)


# Values that a statement's operands take only when the application gives them: a
# reasoning left after the recovery of form B (the `or ""` of line 164 then gives it).
EXTRA_PLANS = {
    164: {
        (
            "recover",
            1,
        ): "seq(real(), poison(args[1], ('.reasoning',), lambda v: W('思考', reasoning)))"
    },
}

# The functions' sites, reached by calls after the run: check passing and failing, with
# the counters watched, and _ver_tuple.
FUNCTION_CALLS = (
    "seq(setn('PASS', W(gn('PASS'), PASS)), setn('FAIL', W(gn('FAIL'), FAIL)))",
    "check(W('a', name), W(1, cond), W('d', detail))",
    "check(W('b', failing), W(0, false), W('e', why))",
    "_ver_tuple(W('1.2', version))",
)
FUNCTIONS_WATCHED = Watched({}, (), FUNCTION_CALLS)


_BY_SPAN = {}
for _site in SITES:
    _BY_SPAN.setdefault(_site.span, []).append(_site)


def cells_reached(sites):
    """{(site, protocol): (tag, nth, raised)} of the first call that reached each cell, from
    the notes of a sketch's run; nth counts the calls of that protocol under the tag."""
    reached, counts = {}, {}
    for tag, protocol, span, raised in sites or []:
        counts[(tag, protocol)] = counts.get((tag, protocol), 0) + 1
        if span is None:
            continue
        for site in _BY_SPAN.get(tuple(span), []):
            if protocol in site.protocols:
                cell = (site, protocol)
                if cell not in reached or (raised and not reached[cell][2]):
                    reached[cell] = (tag, counts[(tag, protocol)], raised)
    return reached


def _raising(watched, cell, tag, nth):
    """The scenario in which the call that reached `cell` raises: the tapped operation's
    (a call, a lookup, a write), or the watched value's protocol call."""
    if "#" in tag and not tag.startswith("result "):
        plan = dict(watched_scenario(watched).plan)
        plan[_key(tag)] = "raise_(LookupError, 'refused')"
        return watched_scenario(watched)._replace(plan=plan)
    return watched_scenario(watched, {tag: (cell[1], nth)})


def statement_scenarios(line, timeline):
    """(watched, scenario that watches) of the statement of `line` (of the functions for
    "functions")."""
    watched = FUNCTIONS_WATCHED if line == "functions" else watching(line, timeline)
    return watched, watched_scenario(watched)


@functools.cache
def _timeline(leg):
    build = find_build("release", leg)

    def make(tmp_path, files=None, *, name="project", build=build):
        return project_with_module(build, tmp_path, files, name=name)

    with tempfile.TemporaryDirectory() as where:
        scenario = Scenario(prologue=SITE_PROLOGUE)
        _, sketch, _ = run_scenario(build, make, Path(where), scenario, ("sketch",))
    assert sketch.status == 0, sketch.stderr
    return sketch.timeline


@pytest.fixture
def site_timeline(leg):
    """The tapped operations of a complete run with SITE_PROLOGUE, each with the sketch's
    statement running (made once in each process: a fixture wider than a test would keep
    the statements' tests on one worker)."""
    return _timeline(leg)


def statement_cells(line):
    if line == "functions":
        return [cell for cell in CELLS if cell[0].statement in FUNCTIONS]
    return [cell for cell in CELLS if cell[0].statement == line]


# The first statement that reads each global: the one whose scenarios put a value of
# another type in its place (the same call of check, read of PASS, ... follows in every
# statement after).
FIRST_READ = {}
for _line in STATEMENTS:
    for _name in roots(_line):
        FIRST_READ.setdefault(_name, _line)


def run_statement(line, timeline, check, wrong=True):
    """Runs the scenarios of the statement of `line` with `check` (a scenario -> the
    sketch's outcome, after comparing it with the module's); gives {cell: raised}."""
    watched, scenario = statement_scenarios(line, timeline)
    sketch = check(scenario)
    found = {}
    for cell, (tag, nth, _) in cells_reached(sketch.sites).items():
        found[cell] = False
        if cell[0].statement != line and line != "functions":
            continue
        raising = check(_raising(watched, cell, tag, nth))
        again = cells_reached(raising.sites).get(cell)
        ended = raising.report and raising.report["ended"]
        found[cell] = bool(again and ended and (again[2] or "#" in tag))
        if cell[1] == "next":
            # An iteration that raises after it gave an item.
            check(_raising(watched, cell, tag, nth + 1))
    if wrong:
        tags = [tag for items in watched.plan.values() for _, tag in items]
        tags += re.findall(r"W\([^,]+, (\w+)\)", "".join([*watched.after, *watched.extra.values()]))
        for tag in dict.fromkeys(tags):
            if FIRST_READ.get(tag, line) != line:
                continue
            for value in WRONG:
                for cell in cells_reached(
                    check(watched_scenario(watched, wrong={tag: value})).sites
                ):
                    found.setdefault(cell, False)
    return found


@pytest.mark.parametrize("variant", VARIANTS_314)
@pytest.mark.parametrize("line", [*STATEMENTS, "functions"])
def test_every_cell_of_the_statement(variant, line, site_timeline, build, make_project, tmp_path):
    def check(scenario):
        return check_scenario(build, make_project, tmp_path, scenario)

    found = run_statement(line, site_timeline, check, wrong=variant == "release")
    cells = statement_cells(line)
    missed = [cell for cell in cells if cell not in found and not _unreachable(*cell)]
    assert [_cell_name(cell) for cell in missed] == []
    unraised = [cell for cell in cells if found.get(cell) is False]
    assert [_cell_name(cell) for cell in unraised] == []
    # A cell said to be unreachable is not reached.
    assert [_cell_name(cell) for cell in cells if cell in found and _unreachable(*cell)] == []


def _cell_name(cell):
    site, protocol = cell
    return f"{site.span[0]}:{site.span[2]} {site.kind} {protocol} {site.text[:40]!r}"


def test_every_site_is_in_a_tested_statement():
    # A statement added to the sketch is a parameter of the test above, and a function's
    # sites are reached through the statements that call it.
    assert {site.statement for site in SITES} <= set(STATEMENTS) | set(FUNCTIONS)
    assert set(FUNCTIONS.values()) == {"check", "_ver_tuple"}


# ---------------------------------------------------------------------------------------
# What the draws reach: the sites at which an object of the plan's making (Odd, like) was
# met, or a planned operation was called, in the sketch's run; a draw counts for a site
# only when its run got there, not when its plan was meant for it.
#
#   tools/with-python python3.14 tests/test_differential.py [EXAMPLES]
#
# and in how many of them a built module and the sketch differ (a fault planted in the
# module, found by how many draws):
#
#   tools/with-python python3.14 tests/test_differential.py differing release EXAMPLES


def reached(scenario, sketch):
    """What the draw `scenario` reached, from its sketch's run: the cells (protocol, span)
    met by a planned or watched object or a planned operation, and the line of the
    sketch's statement at which the run ended."""
    planned = {f"{op}#{n}" for op, n in scenario.plan}
    cells = {
        (protocol, tuple(span))
        for tag, protocol, span, _ in sketch.sites or []
        if span and (tag in planned or not re.fullmatch(r".+#\d+", tag))
    }
    ended = sketch.report and sketch.report["ended"]
    lines = [line for file, line, _ in (ended or {}).get("entries", []) if file == SCRIPT_FILE]
    return frozenset(cells | {("ended", lines[0] if lines else None)})


# What the draws of this process reached so far, by variant.
_REACHED = {}


def drawn_scenarios(examples):
    """`examples` scenarios drawn as the test draws them, with its seed."""
    drawn = []

    @seed(SEED)
    @settings(max_examples=examples, database=None, phases=[Phase.generate], deadline=None)
    @given(scenario=scenarios())
    def draw(scenario):
        drawn.append(scenario)

    draw()
    return drawn


def _sketch_runs(scenarios, workers=4):
    from concurrent.futures import ThreadPoolExecutor

    build = find_build("release", "3.14")

    def make(tmp_path, files=None, *, name="project", build=build):
        return project_with_module(build, tmp_path, files, name=name)

    def one(scenario):
        with tempfile.TemporaryDirectory() as where:
            return run_scenario(build, make, Path(where), scenario, ("sketch",))[1]

    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(one, scenarios))


def census(examples=500):
    """What `examples` scenarios, drawn as the test draws them, reach: the distinct sets
    of sites, the cells of the sketch's table met by a drawn object, and the draws whose
    planned operations never came (the run ended before them)."""
    drawn = drawn_scenarios(examples)
    runs = _sketch_runs(drawn)
    sets = [reached(scenario, sketch) for scenario, sketch in zip(drawn, runs)]
    cells = {}
    for found in sets:
        for protocol, span in found:
            for site in _BY_SPAN.get(span, []) if protocol != "ended" else []:
                if protocol in site.protocols:
                    cells[(site, protocol)] = cells.get((site, protocol), 0) + 1
    ended_before = 0
    for scenario, sketch in zip(drawn, runs):
        made = {tag for tag, *_ in sketch.sites or []}
        if any(f"{op}#{n}" not in made for op, n in scenario.plan):
            ended_before += 1
    return {
        "draws": len(drawn),
        "distinct": len(set(sets)),
        "cells": cells,
        "ended_before": ended_before,
    }


def print_census(found):
    reachable = [cell for cell in CELLS if not _unreachable(*cell)]
    met = [cell for cell in reachable if cell in found["cells"]]
    print(
        f"{found['draws']} draws (seed {SEED}): {found['distinct']} distinct sets of sites "
        f"reached; {found['ended_before']} with a planned operation the run never came to"
    )
    print(f"{len(met)} of {len(reachable)} reachable cells met by a drawn object:")
    kinds = {}
    for site, protocol in reachable:
        key = (site.kind, protocol)
        total, hit = kinds.get(key, (0, 0))
        kinds[key] = (total + 1, hit + ((site, protocol) in found["cells"]))
    for (kind, protocol), (total, hit) in sorted(kinds.items()):
        print(f"  {hit:4d} of {total:4d}  {kind} {protocol}")


def differing(variant, examples, workers=4):
    """How many of `examples` drawn scenarios tell the built module of `variant` and the
    sketch apart (for faults planted in the module: in how many the generator finds it)."""
    from concurrent.futures import ThreadPoolExecutor

    from conftest import project_with_module
    from support import find_build

    build = find_build(variant, "3.14")

    def make_project(tmp_path, files=None, *, name="project", build=build):
        return project_with_module(build, tmp_path, files, name=name)

    def one(scenario):
        with tempfile.TemporaryDirectory() as where:
            module, sketch, _ = run_scenario(build, make_project, Path(where), scenario)
        return bool(outcome_differences(module, sketch))

    drawn = drawn_scenarios(examples)
    with ThreadPoolExecutor(workers) as pool:
        found = list(pool.map(one, drawn))
    return len(drawn), sum(found), [s for s, f in zip(drawn, found) if f][:1]


def site_table(variant="release", workers=4, lines=None):
    """{cell: raised} over the scenarios of every statement (or of `lines`), the module and
    the sketch compared in each: a difference raises AssertionError."""
    from concurrent.futures import ThreadPoolExecutor

    build = find_build(variant, "3.14")

    def make(tmp_path, files=None, *, name="project", build=build):
        return project_with_module(build, tmp_path, files, name=name)

    base = Path(tempfile.mkdtemp())
    try:
        _, sketch, _ = run_scenario(
            build, make, base, Scenario(prologue=SITE_PROLOGUE), ("sketch",)
        )
        timeline = sketch.timeline

        def one(line):
            where = base / str(line)
            where.mkdir()
            return run_statement(line, timeline, lambda s: check_scenario(build, make, where, s))

        with ThreadPoolExecutor(workers) as pool:
            found = {}
            for part in pool.map(one, lines or [*STATEMENTS, "functions"]):
                for cell, raised in part.items():
                    found[cell] = found.get(cell, False) or raised
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return found


PROTOCOL_COLUMNS = ["bool", "eq", "ne", "ge", "contains", "len", "iter", "next", "getitem"]
PROTOCOL_COLUMNS += ["getattribute", "get", "strip", "split", "format", "str", "repr", "add"]
PROTOCOL_COLUMNS += ["radd", "call", "write"]


def print_site_table(found):
    """The sites x protocols table: R reached and raised, r reached, - unreachable (and
    why, below), . not reached; then the counts."""
    print(f"{'site':52} " + " ".join(f"{p[:5]:>5}" for p in PROTOCOL_COLUMNS))
    reasons = {}
    for site in SITES:
        marks = []
        for protocol in PROTOCOL_COLUMNS:
            if protocol not in site.protocols:
                marks.append("")
                continue
            why = _unreachable(site, protocol)
            if why:
                reasons.setdefault(why, 0)
                reasons[why] += 1
            cell = (site, protocol)
            marks.append("R" if found.get(cell) else "r" if cell in found else "-" if why else ".")
        name = f"{site.span[0]}:{site.span[2]} {site.kind} {site.text[:30]!r}"
        print(f"{name[:52]:52} " + " ".join(f"{m:>5}" for m in marks))
    total = len(CELLS)
    out = sum(1 for cell in CELLS if _unreachable(*cell))
    reached = sum(1 for cell in CELLS if cell in found)
    raised = sum(1 for cell in CELLS if found.get(cell))
    print(
        f"{len(SITES)} sites, {total} cells: {reached} reached, {raised} of them raised too, "
        f"{out} unreachable, {total - out - reached} not reached"
    )
    for why, count in reasons.items():
        print(f"  unreachable ({count}): {why}")
    print("by kind and protocol: cells, reached and raised, unreachable")
    kinds = {}
    for cell in CELLS:
        key = (cell[0].kind, cell[1])
        total, hit, out = kinds.get(key, (0, 0, 0))
        kinds[key] = (total + 1, hit + bool(found.get(cell)), out + bool(_unreachable(*cell)))
    for (kind, protocol), (total, hit, out) in sorted(kinds.items()):
        print(f"  {kind:12} {protocol:13} {total:4d} {hit:4d} {out:4d}")


if __name__ == "__main__":
    import sys

    if sys.argv[1:2] == ["sites"]:
        lines = [arg if arg == "functions" else int(arg) for arg in sys.argv[2:]] or None
        print_site_table(site_table(lines=lines))
    elif sys.argv[1:2] == ["differing"]:
        total, count, first = differing(sys.argv[2], int(sys.argv[3]))
        print(f"{count} of {total} scenarios differ (seed {SEED}); first: {first}")
    else:
        print_census(census(int(sys.argv[1]) if len(sys.argv) > 1 else 500))
