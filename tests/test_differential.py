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
"""

import ast
import builtins
import difflib
import json
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import NamedTuple

import pytest
from conftest import clean_env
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


def _module_level_names():
    names = set()
    for node in _TREE.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            names |= {(alias.asname or alias.name).split(".")[0] for alias in node.names}
        elif isinstance(node, ast.FunctionDef):
            names.add(node.name)
        else:
            for sub in ast.walk(node):
                if isinstance(sub, ast.Name) and isinstance(sub.ctx, ast.Store):
                    names.add(sub.id)
    return names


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
def scenarios(draw):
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
    report = None
    if report_file.exists():
        report = ast.literal_eval(_normalised(report_file.read_text(encoding="utf-8"), project))
        if sketch:
            # The sketch's global `print` ("print" in BY_DESIGN).
            (report["globals"] or {}).pop("print", None)
            raised = [found.get("raised") for found in report["after"]]
            for ended in [report["ended"], *report["rounds"], *raised]:
                _sketch_entries(ended)
                _worded_as_the_module(ended)
    stdout = _normalised(out.decode("utf-8", "surrogateescape"), project)
    return Outcome(proc.returncode if proc else "timeout", stdout, stderr, report)


def run_scenario(build, make_project, where, scenario):
    """(module outcome, sketch outcome, module stderr) of `scenario`, run at once."""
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
    outcomes = []
    for proc, project, report in started:
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            proc = None
        outcomes.append(_outcome(proc, out, err, project, report, project.name == "sketch"))
        if project.name == "module":
            module_stderr = err.decode("utf-8", "replace")
    return outcomes[0], outcomes[1], module_stderr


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
    return _differences(module, sketch)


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
    check_scenario(build, make_project, tmp_path, scenario)


# ---------------------------------------------------------------------------------------
# How often the draws reach the shapes that tell the module and the sketch apart:
#
#   tools/with-python python3.14 tests/test_differential.py [EXAMPLES]
#
# and in how many of them a built module and the sketch differ (a fault planted in the
# module, found by how many draws):
#
#   tools/with-python python3.14 tests/test_differential.py differing release EXAMPLES

_LONG = re.compile(r"\* (?:9|20|70|80|90|100)\b|\[record\(\)\] \* 3")
CENSUS = {
    "extractor result of more than two items": lambda s: any(
        op == "extract" and re.search(r"\* 2|\+ \(None,\)|\+ \[\[\], ''\]|\+ \[0\]", v)
        for (op, _), v in s.plan.items()
    ),
    "global with __radd__": lambda s: re.search(
        r"setg\('\w+', like\(g\('\w+'\), [^)]*radd=", _text(s)
    ),
    "print rebound at a call site": lambda s: "setb('print'" in _text(s),
    "__bool__ that counts": lambda s: "bool=" in _text(s),
    "__iter__ that counts": lambda s: "iter=" in _text(s),
    "__contains__ that counts": lambda s: "contains=" in _text(s),
    "get that counts": lambda s: "get=" in _text(s),
    "text longer than a cut": lambda s: _LONG.search(_text(s)),
    "check called after the run": lambda s: any("check" in call for call in s.after),
    "_ver_tuple called after the run": lambda s: any("_ver_tuple" in call for call in s.after),
    "a file missing": lambda s: bool(s.missing),
    "core/llm.py changed": lambda s: bool(s.llm_edits),
    "two imports in one process": lambda s: s.imports > 1,
    "lookup of an operation with an effect": lambda s: any(op in LOOKUPS for op, _ in s.plan),
}


def _text(scenario):
    return repr(scenario.plan) + repr(scenario.after)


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


def census(examples=500):
    """How many of `examples` scenarios, drawn as the test draws them, hold each shape."""
    drawn = drawn_scenarios(examples)
    return len(drawn), {name: sum(1 for s in drawn if found(s)) for name, found in CENSUS.items()}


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


if __name__ == "__main__":
    import sys

    if sys.argv[1:2] == ["differing"]:
        total, count, first = differing(sys.argv[2], int(sys.argv[3]))
        print(f"{count} of {total} scenarios differ (seed {SEED}); first: {first}")
    else:
        total, counts = census(int(sys.argv[1]) if len(sys.argv) > 1 else 500)
        print(f"{total} scenarios (seed {SEED})")
        for name, count in counts.items():
            print(f"  {count:4d}  {100 * count / total:5.1f}%  {name}")
