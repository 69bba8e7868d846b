"""The module's own state: its constants, its functions once the collector has cleared
them, its argument errors, its entry in sys.modules after a failed run, and the binders
of keyword calls."""

import pytest
from support import (
    CHECK_ENTRY,
    KEEP_MODULE,
    QUALNAME,
    SCRIPT_FILE,
    SNIPPET_HELPERS,
    VARIANTS_314,
    VER_TUPLE_ENTRY,
    last_json,
    row_of,
)

# ---------------------------------------------------------------------------------------
# Constants: one object per literal and run, whichever unit names it; names once per
# process


def find_probe(build):
    found = sorted((build.module_file.parent / "probe").glob("constants_probe.*.so"))
    if not found:
        pytest.skip(
            f"{build.variant}: constants probe not built (run: tools/build {build.variant})"
        )
    return found[0]


@pytest.mark.parametrize("variant", VARIANTS_314)
def test_constants_are_one_object_per_literal_and_run(variant, build, tmp_path, run_module):
    # The probe names the same literals in two units: each is one object for the whole
    # run, made with the literal's exact bytes, and a new run makes new objects.
    probe = find_probe(build)
    code = (
        SNIPPET_HELPERS
        + f"""
import sys
sys.path.insert(0, {str(probe.parent)!r})
import constants_probe
found = constants_probe.run()
values = found.pop("values")
found["interned"] = values["first"] is sys.intern("first") and all(
    n is sys.intern(n) for n in values["names"]
)
found["values"] = {{k: repr(v) for k, v in values.items()}}
report(found)
"""
    )
    found = last_json(run_module(tmp_path, code))
    assert found == {
        "values": {
            "ab": "'ab'",
            "latin-1": repr("café ÿ"),
            "astral": repr("a😀b"),
            "escapes": repr('中文 "q" \\ \n'),
            "nul": "'a\\x00b'",
            "first": "'first'",
            "names": "('first', 'second')",
            "slice": "slice(None, 80, None)",
        },
        "same": dict.fromkeys(
            [
                "every use",
                "two units",
                "joined literal",
                "name in two units",
                "keyword names in two units",
                "keyword name is the name",
            ],
            True,
        ),
        "interned": True,
        "fresh": True,
        "released": 1,
        "kept": True,
        "dropped": True,
    }


# ---------------------------------------------------------------------------------------
# The functions after tp_clear: what the collector may do to `check` and `_ver_tuple`,
# which form a cycle with the module's namespace

CLEARED = (
    SNIPPET_HELPERS
    + """
import sys
sys.exit = lambda *args: None
"""
    + KEEP_MODULE
    + """
import ctypes, inspect

get_slot = ctypes.pythonapi.PyType_GetSlot
get_slot.restype = ctypes.c_void_p
get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
TP_CLEAR = 51

def attempt(f):
    try:
        return ["value", repr(f())]
    except Exception as e:
        return ["error", type(e).__name__]

found = {}
for name in ("check", "_ver_tuple"):
    f = getattr(mod, name)
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(f), TP_CLEAR))
    before = {"repr": repr(f).split(" at ")[0], "name": f.__name__}
    cleared = [clear(f), clear(f)]
    found[name] = {
        "before": before,
        "cleared": cleared,
        "repr": repr(f).split(" at ")[0],
        "attributes": [attempt(lambda: getattr(f, a)) for a in
                       ("__name__", "__qualname__", "__module__", "__defaults__",
                        "__kwdefaults__", "__doc__", "__globals__", "__dict__")],
        "signature": attempt(lambda: str(inspect.signature(f))),
        "calls": [attempt(lambda: f("a", 1)), attempt(lambda: f("1.2")),
                  attempt(lambda: f(x=1)), attempt(lambda: f())],
    }
report({"ended": failure(ended), "found": found})
"""
)


@pytest.mark.parametrize("variant", VARIANTS_314)
def test_cleared_functions_answer_or_raise(variant, tmp_path, make_project, run_module):
    found = last_json(run_module(make_project(tmp_path), CLEARED))
    assert found["ended"] is None
    for name in ("check", "_ver_tuple"):
        got = found["found"][name]
        assert got["cleared"] == [0, 0]
        assert got["repr"] == got["before"]["repr"] == f"<function {name}"
        assert got["attributes"][:3] == [["value", repr(name)]] * 2 + [["value", repr(QUALNAME)]]
        assert got["attributes"][3:5] == [["value", "None"]] * 2
        assert got["attributes"][6] == ["error", "AttributeError"]
        assert got["signature"][0] == "value"
        # A call raises, whether or not its arguments bind.
        assert [kind for kind, _ in got["calls"]] == ["error"] * 4


# The attribute dictionary and the call through tp_call, which a passing run never uses
# (the module looks their functions up on first use).
DICT_AND_CALL = (
    SNIPPET_HELPERS
    + """
import io, sys
sys.exit = lambda *args: None
"""
    + KEEP_MODULE
    + """
f = mod._ver_tuple
f.__dict__["seen"] = 1
f.__dict__ = {"kept": 2}
found = {"dict": [f.__dict__, getattr(f, "kept", None), hasattr(f, "seen")]}
# type(f).__call__ goes through tp_call with the keywords as a dict.
call = type(f).__call__
found["call"] = [list(call(f, "1.53.4")), list(call(f, v="2.0")), list(f(v="2.0"))]
report(found)
"""
)


@pytest.mark.parametrize("variant", VARIANTS_314)
def test_function_dict_and_call_through_tp_call(variant, tmp_path, make_project, run_module):
    found = last_json(run_module(make_project(tmp_path), DICT_AND_CALL))
    assert found["dict"] == [{"kept": 2}, 2, False]
    assert found["call"] == [[1, 53, 4], [2, 0], [2, 0]]


# ---------------------------------------------------------------------------------------
# A failed run's namespace and its functions form a cycle, as a Python module's do. With the
# GIL, the interpreter's exit functions free it before the collector's last pass, when
# nothing else holds it; a function kept elsewhere keeps it whole and working.

ENDED_RUN = (
    SNIPPET_HELPERS
    + """
import atexit, gc, io, sys
gc.disable()  # only the exit function can free the namespace, or nothing before exit
events = []

class Sentinel:
    def __del__(self):
        events.append("namespace freed")

kept = {}

def last():  # registered first, so it runs after the module's exit function
    if "check" in kept:
        events.append(["kept check", kept["check"]("kept", 1), kept["check"].__globals__["PASS"]])
    report(events)

atexit.register(last)
sys.stdout = io.StringIO()
try:
    import scripts.invoke_markup_regress
except SystemExit as e:
    tb = e.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename.endswith("scripts/invoke_markup_regress"):
            namespace = tb.tb_frame.f_globals
        tb = tb.tb_next
    namespace["sentinel"] = Sentinel()
    if sys.argv[1] == "keep":
        kept["check"] = namespace["check"]
    del namespace, tb
sys.stdout = sys.__stdout__
events.append("import over")
"""
)


@pytest.mark.parametrize("variant", VARIANTS_314)
def test_exit_function_frees_a_failed_runs_namespace_unless_held(
    variant, build, tmp_path, make_project, run_module
):
    project = make_project(tmp_path)
    freed = last_json(run_module(project, command=[build.python, "-c", ENDED_RUN, "free"]))
    kept = last_json(run_module(project, command=[build.python, "-c", ENDED_RUN, "keep"]))
    if row_of(build.variant).threading == "free":
        assert freed == ["import over"]  # left to the collector
    else:
        assert freed == ["import over", "namespace freed"]
    assert kept == ["import over", ["kept check", None, 44]]


# ---------------------------------------------------------------------------------------
# Argument errors come from the interpreter: the module carries none of their wording


@pytest.mark.parametrize("variant", VARIANTS_314)
def test_module_carries_no_argument_error_wording(variant, build):
    data = build.module_file.read_bytes()
    for wording in (
        b"Did you mean",
        b"positional argument",
        b"unexpected keyword argument",
        b"multiple values for argument",
    ):
        assert wording not in data


# ---------------------------------------------------------------------------------------
# sys.modules after a failed run of an import under another name

OTHER_NAME = (
    SNIPPET_HELPERS
    + f"""
import io, sys, types
Q = {QUALNAME!r}
sys.path.insert(0, "scripts")
placeholder = PLACEHOLDER

class Out(io.StringIO):
    replace = False
    def write(self, text):
        if self.replace:
            sys.modules[Q] = placeholder
        return super().write(text)

def run(statement, replace=False):
    out = Out()
    out.replace = replace
    sys.stdout = out
    try:
        exec(statement, {{}})
    except BaseException as e:
        ended = failure(e)
    else:
        ended = None
    finally:
        sys.stdout = sys.__stdout__
    return [out.getvalue().split("\\n")[:-1], ended]

first = run("import invoke_markup_regress", replace=REPLACE)
left = sys.modules.get(Q)
left = "placeholder" if left is placeholder else None if left is None else "module"
sys.modules.pop(Q, None) if REPLACE else None
second = run("import " + Q)
report({{"first": first, "left": left, "second": second}})
"""
)


# What replaces the run's own entry while it runs: nothing, or another entry, which must be
# told from the module by identity (another module object is a module too).
@pytest.mark.parametrize(
    "replaced, placeholder",
    [(False, "object()"), (True, "object()"), (True, "types.ModuleType(Q)")],
    ids=["module-removed", "other-entry-kept", "other-module-kept"],
)
@pytest.mark.parametrize("variant", VARIANTS_314)
def test_failed_run_under_another_name_leaves_no_entry(
    variant, replaced, placeholder, tmp_path, make_project, run_module
):
    project = make_project(tmp_path)
    fresh = run_module(project)
    code = OTHER_NAME.replace("REPLACE", str(replaced)).replace("PLACEHOLDER", placeholder)
    found = last_json(run_module(project, code))
    first_lines, first_end = found["first"]
    assert first_end[0] == "SystemExit"
    assert first_lines == fresh.stdout
    # The entry the run made is gone; an entry that another put there stays.
    assert found["left"] == ("placeholder" if replaced else None)
    # A later import under the qualified name runs the whole test again.
    second_lines, second_end = found["second"]
    assert second_lines == fresh.stdout
    assert second_end[:2] == first_end[:2]


# ---------------------------------------------------------------------------------------
# The binder of keyword calls: a Python function that anyone reaches through the
# collector, and that threads may make at the same time

BINDER = (
    SNIPPET_HELPERS
    + KEEP_MODULE
    + """
import gc, io, types

def binder_of(f):
    (found,) = [r for r in gc.get_referents(f) if isinstance(r, types.FunctionType)]
    return found

out = io.StringIO()
_sys.stdout = out
mod.check("first", cond=1)
mod._ver_tuple(v="1")
binders = {"check": binder_of(mod.check), "_ver_tuple": binder_of(mod._ver_tuple)}
results = []
for name, call, code in CASES:
    binders[name].__code__ = eval(code).__code__
    mod.PASS = mod.FAIL = 0
    try:
        value = repr(eval(call, {"check": mod.check, "_ver_tuple": mod._ver_tuple}))
    except BaseException as e:
        value = failure(e)
    results.append([value, mod.PASS, mod.FAIL])
_sys.stdout = _sys.__stdout__
report({"results": results, "out": out.getvalue().splitlines()})
"""
)

# A keyword call of each function, made after its binder's code was changed.
BINDER_CALLS = {"check": "check('a', cond=1)", "_ver_tuple": "_ver_tuple(v='1.2')"}
SIGNATURE = "lambda name, cond, detail='': "
# (function, the binder's new code, the exception raised or [value, PASS, FAIL, line])
BINDER_CASES = {
    "not-a-tuple": ("check", SIGNATURE + "12345", "SystemError"),
    "list": ("check", SIGNATURE + "[name, cond, detail]", "SystemError"),
    "tuple-subclass": (
        "check",
        SIGNATURE + "type('T', (tuple,), {'__module__': 'm'})((name, cond, detail))",
        "SystemError",
    ),
    "too-short": ("check", SIGNATURE + "(name, cond)", "SystemError"),
    "too-long": ("check", SIGNATURE + "(name, cond, 1, 2)", "SystemError"),
    "raises": ("check", SIGNATURE + "1 / 0", "ZeroDivisionError"),
    "its-own-values": ("check", SIGNATURE + "('b', 0, 'c')", ["None", 0, 1, "  FAIL b c"]),
    "ver-tuple-not-a-tuple": ("_ver_tuple", "lambda v: v", "SystemError"),
}


@pytest.mark.parametrize("variant", VARIANTS_314)
def test_changed_binder_is_refused_not_trusted(variant, tmp_path, make_project, run_module):
    cases = [(name, BINDER_CALLS[name], code) for name, code, _ in BINDER_CASES.values()]
    code = f"CASES = {cases!r}\n" + BINDER
    run = run_module(make_project(tmp_path), code)
    found = last_json(run)
    entry = {
        "check": [SCRIPT_FILE, 43, CHECK_ENTRY],
        "_ver_tuple": [SCRIPT_FILE, 82, VER_TUPLE_ENTRY],
    }
    out = found["out"][1:]  # after the pass line of the first keyword call
    for (case, (name, _code, want)), (value, passed, failed) in zip(
        BINDER_CASES.items(), found["results"], strict=True
    ):
        if isinstance(want, list):
            assert [value, passed, failed] == want[:3], case
            assert out.pop(0) == want[3], case
            continue
        kind, message, entries, _ = value
        assert kind == want, (case, value)
        if want == "SystemError":
            assert "argument binder" in message and name in message, message
        assert entry[name] in entries, (case, entries)
        assert (passed, failed) == (0, 0), case
    assert out == [], "nothing else was printed"


THREADED_FIRST_CALLS = (
    SNIPPET_HELPERS
    + f"""
import gc, importlib.util, io, sys, threading, types
OURS = "scripts/invoke_markup_regress"
spec = importlib.util.find_spec({QUALNAME!r})
sys.setswitchinterval(1e-6)
sys.stdout = io.StringIO()
errors = []

def binders():
    gc.collect()
    return sum(1 for o in gc.get_objects()
               if isinstance(o, types.FunctionType) and o.__code__.co_filename == OURS)

for _ in range(ROUNDS):
    mod = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(mod)  # ends at the missing agent source
    except FileNotFoundError:
        pass
    barrier = threading.Barrier(THREADS)

    def first_call(check=mod.check):
        barrier.wait()
        try:
            check("a", cond=True)
        except BaseException as e:
            errors.append(repr(e))

    threads = [threading.Thread(target=first_call) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    del mod, first_call
sys.stdout = sys.__stdout__
report({{"left": binders(), "errors": errors}})
"""
)


@pytest.mark.parametrize("variant", VARIANTS_314)
def test_binders_made_by_threads_at_once_are_released(variant, tmp_path, make_project, run_module):
    # Each thread's first keyword call makes a binder; all but the one kept must go, and
    # so must that one with its function.
    code = "ROUNDS, THREADS = 200, 8\n" + THREADED_FIRST_CALLS
    found = last_json(run_module(make_project(tmp_path, {"agents/main_agent.py": None}), code))
    assert found == {"left": 0, "errors": []}
