"""The module's own state: its constants, its functions once the collector has cleared
them, its argument errors, and its entry in sys.modules after a failed run."""

import pytest
from support import KEEP_MODULE, QUALNAME, SNIPPET_HELPERS, VARIANTS_314, last_json

# ---------------------------------------------------------------------------------------
# Constants: one object per literal and run, whichever unit names it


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
import io, sys
Q = {QUALNAME!r}
sys.path.insert(0, "scripts")
placeholder = object()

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


@pytest.mark.parametrize("replaced", [False, True], ids=["module-removed", "other-entry-kept"])
@pytest.mark.parametrize("variant", VARIANTS_314)
def test_failed_run_under_another_name_leaves_no_entry(
    variant, replaced, tmp_path, make_project, run_module
):
    project = make_project(tmp_path)
    fresh = run_module(project)
    found = last_json(run_module(project, OTHER_NAME.replace("REPLACE", str(replaced))))
    first_lines, first_end = found["first"]
    assert first_end[0] == "SystemExit"
    assert first_lines == fresh.stdout
    # The entry the run made is gone; an entry that another put there stays.
    assert found["left"] == ("placeholder" if replaced else None)
    # A later import under the qualified name runs the whole test again.
    second_lines, second_end = found["second"]
    assert second_lines == fresh.stdout
    assert second_end[:2] == first_end[:2]
