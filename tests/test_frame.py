"""The module frame: loading rules, start-up statements, the end of a run."""

import json
import os
import re
import shutil

import pytest
from support import (
    INIT_ENTRY,
    INTERPRETER_CHANGE,
    KEEP_MODULE,
    NO_MALLOC,
    QUALNAME,
    REFERENCE,
    RULE,
    SCRIPT_FILE,
    SNIPPET_HELPERS,
    SUBINTERPRETER_IMPORT,
    VARIANTS_314,
    entries_after,
    find_build,
    find_control,
    free_threaded,
    imported_symbols,
    last_json,
    sanitized,
    shown,
    version_warning,
)

IMPORT = f"import {QUALNAME}"

# The module's run with the output captured: `lines` gets every line written while the
# import runs, `mods` the module object registered in sys.modules at each of them.
CAPTURED_IMPORT = f"""
import io, sys

class Lines(io.StringIO):
    def __init__(self):
        super().__init__()
        self.mods = []
    def write(self, text):
        self.mods.append(sys.modules.get({QUALNAME!r}))
        return super().write(text)
    def lines(self):
        text = self.getvalue()
        return text.split("\\n")[:-1] if text else []

def captured_import():
    buf = Lines()
    sys.stdout = buf
    try:
        import {QUALNAME}
    except BaseException as e:
        ended = e
    else:
        ended = None
    finally:
        sys.stdout = sys.__stdout__
    return buf, ended
"""


def summary(lines):
    """The counts of pass and fail lines among `lines`."""
    return (
        sum(line.startswith("  ok  ") for line in lines),
        sum(line.startswith("  FAIL ") for line in lines),
    )


def expected_end(passed, failed):
    verdict = "PASS" if failed == 0 else "FAIL"
    return [RULE, f"RESULT: PASS={passed} FAIL={failed}", f"INVOKE_REGRESS: {verdict}"]


def with_version(version):
    pkg = json.loads((REFERENCE / "package.json").read_text(encoding="utf-8"))
    pkg["version"] = version
    return {"package.json": json.dumps(pkg, ensure_ascii=False, indent=2) + "\n"}


# ---------------------------------------------------------------------------------------
# The end of a run


@pytest.mark.parametrize("variant", VARIANTS_314)
def test_summary_counts_the_printed_results(variant, tmp_path, make_project, run_module):
    run = run_module(make_project(tmp_path))
    passed, failed = summary(run.stdout)
    assert run.stdout[-3:] == expected_end(passed, failed), run.stderr
    assert run.returncode == (0 if failed == 0 else 1)
    assert run.stderr == ""


@pytest.mark.parametrize(
    "files, result, status",
    [
        pytest.param(lambda: {}, "RESULT: PASS=43 FAIL=0", 0, id="reference"),
        pytest.param(
            lambda: with_version("1.53.3"), "RESULT: PASS=42 FAIL=1", 1, id="one-failing-check"
        ),
    ],
)
@pytest.mark.parametrize("variant", VARIANTS_314)
def test_reference_application_run(
    variant, files, result, status, tmp_path, make_project, run_module
):
    run = run_module(make_project(tmp_path, files()))
    verdict = "INVOKE_REGRESS: PASS" if status == 0 else "INVOKE_REGRESS: FAIL"
    assert run.stdout[-3:] == [RULE, result, verdict], run.stderr
    assert run.returncode == status


# ---------------------------------------------------------------------------------------
# Start-up statements and the traceback entry of a failing statement

# (setup run before the import, files of the project, source line, a Python statement
# that fails the same way in the same state)
STARTUP_FAILURES = [
    pytest.param('sys.modules["json"] = None', {}, 31, "import json", id="json"),
    pytest.param('sys.modules["py_compile"] = None', {}, 32, "import py_compile", id="py_compile"),
    pytest.param(
        'import types; sys.modules["pathlib"] = types.ModuleType("pathlib")',
        {},
        34,
        "from pathlib import Path",
        id="pathlib-without-Path",
    ),
    pytest.param(
        "import pathlib\ndef _no_path(f):\n    raise LookupError(f)\npathlib.Path = _no_path",
        {},
        36,
        "pathlib.Path(_ilu.find_spec(Q).origin)",
        id="Path-call",
    ),
    pytest.param(
        "import pathlib\n"
        "def _resolve(self):\n"
        "    raise OSError(40, 'loop', str(self))\n"
        "pathlib.Path.resolve = _resolve",
        {},
        36,
        "pathlib.Path(_ilu.find_spec(Q).origin).resolve()",
        id="resolve",
    ),
    pytest.param(
        "sys.path = tuple(sys.path)", {}, 37, 'sys.path.insert(0, "x")', id="sys.path-tuple"
    ),
    pytest.param(
        "",
        {"agents/main_agent.py": None},
        53,
        '(pathlib.Path.cwd() / "agents" / "main_agent.py").read_text(encoding="utf-8")',
        id="no-agent-source",
    ),
]


@pytest.mark.parametrize("setup, files, line, same_as", STARTUP_FAILURES)
@pytest.mark.parametrize("variant", VARIANTS_314)
def test_failing_startup_statement(
    variant, setup, files, line, same_as, tmp_path, make_project, run_module
):
    code = (
        SNIPPET_HELPERS
        + f"""
import sys, pathlib, importlib.util as _ilu
Q = {QUALNAME!r}
{setup}
try:
    import {QUALNAME}
except BaseException as e:
    got = failure(e)
else:
    got = None
try:
    {same_as}
except BaseException as e:
    want = failure(e)
else:
    want = None
report({{"got": got, "want": want, "loaded": Q in sys.modules}})
"""
    )
    run = run_module(make_project(tmp_path, files), code)
    found = last_json(run)
    got, want = found["got"], found["want"]
    assert run.stdout[:-1] == [], "no line is printed before the failing statement"
    assert want is not None, "the equivalent statement did not fail"
    assert got is not None, "the import did not fail"
    assert shown(got) == shown(want)
    # Below the module's entry: the frames of what the statement called, as in Python.
    assert entries_after(got[2], [SCRIPT_FILE, line, INIT_ENTRY]) == want[2][1:]
    assert found["loaded"] is False


@pytest.mark.parametrize("variant", VARIANTS_314)
def test_failing_startup_statement_traceback_text(variant, tmp_path, make_project, run_module):
    run = run_module(make_project(tmp_path), f"import sys\nsys.path = tuple(sys.path)\n{IMPORT}")
    assert run.returncode == 1
    assert run.stdout == []
    stderr = run.stderr.splitlines()
    assert stderr[0] == "Traceback (most recent call last):"
    assert f'  File "{SCRIPT_FILE}", line 37, in {INIT_ENTRY}' in stderr
    # The last line as the interpreter prints the same failure of plain Python code (3.15
    # adds a hint).
    plain = run_module(make_project(tmp_path, name="plain"), "sys = ()\nsys.insert")
    assert stderr[-1] == plain.stderr.splitlines()[-1]
    assert stderr[-1].startswith("AttributeError: 'tuple' object has no attribute 'insert'")


# ---------------------------------------------------------------------------------------
# The project root


def _reach_via_cwd(tmp_path, project):
    return project, ""


def _reach_via_dot(tmp_path, project):
    return project, 'sys.path.insert(0, ".")'


def _reach_via_symlinked_folder(tmp_path, project):
    link = tmp_path / "link"
    link.symlink_to(project, target_is_directory=True)
    return project, f"sys.path.insert(0, {str(link)!r})"


def _reach_when_already_on_path(tmp_path, project):
    return project, "sys.path.insert(0, os.getcwd())\nsys.path.append(os.getcwd())"


def _reach_via_symlinked_module(tmp_path, project):
    # The module file itself is a link into another tree: the root is found from the
    # file that the link points to.
    (module,) = (project / "scripts").iterdir()
    elsewhere = tmp_path / "elsewhere" / "lib"
    elsewhere.mkdir(parents=True)
    shutil.move(module, elsewhere / module.name)
    module.symlink_to(elsewhere / module.name)
    return tmp_path / "elsewhere", ""


@pytest.mark.parametrize(
    "reach",
    [
        _reach_via_cwd,
        _reach_via_dot,
        _reach_via_symlinked_folder,
        _reach_when_already_on_path,
        _reach_via_symlinked_module,
    ],
    ids=lambda f: f.__name__.removeprefix("_reach_"),
)
def test_root_is_inserted_first_on_sys_path(reach, tmp_path, make_project, run_module):
    # Without the agent source the run ends right after start-up, so sys.path is seen as
    # start-up left it.
    project = make_project(tmp_path, {"agents/main_agent.py": None})
    expected_root, setup = reach(tmp_path, project)
    code = (
        SNIPPET_HELPERS
        + f"""
import os, sys, pathlib
{setup}
before = list(sys.path)
"""
        + KEEP_MODULE
        + """
report({"root": str(mod.ROOT), "is_path": isinstance(mod.ROOT, pathlib.Path),
        "before": before, "after": list(sys.path)})
"""
    )
    found = last_json(run_module(project, code))
    assert found["root"] == os.path.realpath(expected_root)
    assert found["is_path"]
    assert found["after"] == [found["root"]] + found["before"]


def test_startup_bindings(tmp_path, make_project, run_module):
    code = (
        SNIPPET_HELPERS
        + """
import sys, json, py_compile, pathlib
"""
        + KEEP_MODULE
        + """
report({
    "json": mod.json is json, "py_compile": mod.py_compile is py_compile,
    "sys": mod.sys is sys, "Path": mod.Path is pathlib.Path,
    "counters": [repr(mod.PASS), repr(mod.FAIL)],
    "check": callable(mod.check),
})
"""
    )
    found = last_json(run_module(make_project(tmp_path, {"agents/main_agent.py": None}), code))
    assert found == {
        "json": True,
        "py_compile": True,
        "sys": True,
        "Path": True,
        "counters": ["0", "0"],
        "check": True,
    }


def test_module_object(tmp_path, make_project, run_module):
    code = (
        SNIPPET_HELPERS
        + KEEP_MODULE
        + """
report({
    "name": mod.__name__, "file": mod.__file__, "origin": _spec.origin,
    "package": mod.__package__, "has_path": hasattr(mod, "__path__"),
    "loader": mod.__loader__ is _spec.loader, "doc": mod.__doc__,
})
"""
    )
    found = last_json(run_module(make_project(tmp_path, {"agents/main_agent.py": None}), code))
    assert found["name"] == QUALNAME
    assert found["file"] == found["origin"]
    assert found["package"] == "scripts"
    assert found["has_path"] is False
    assert found["loader"] is True
    doc = found["doc"]
    assert len(doc.rstrip("\n").split("\n")) == 28
    first = doc.split("\n")[0]
    for piece in ("invoke_markup_regress", "<dots_function_call>", "1.53.4"):
        assert piece in first
    for name in (
        "_extract_invoke_markup_calls",
        "_parse_text_tool_calls",
        "_strip_text_tool_calls",
        "_recover_leaked_tool_call_markup",
        "tool_calls",
        "package.json",
    ):
        assert name in doc


def test_every_line_goes_through_the_print_found_at_startup(tmp_path, make_project, run_module):
    # The first call swaps the built-in print; lines written later must still reach the
    # function that was the built-in print when the run started.
    code = (
        SNIPPET_HELPERS
        + """
import builtins
calls, late = [], []
real_print = builtins.print

def late_print(*args, **kwargs):
    late.append(args)

def first_print(*args, **kwargs):
    calls.append([[type(a).__name__ for a in args], sorted(kwargs), list(map(str, args))])
    builtins.print = late_print

builtins.print = first_print
"""
        + KEEP_MODULE
        + """
builtins.print = real_print
mod.check("x", True)
mod.check("y", False, 3)
builtins.print = real_print
report({"calls": calls, "late": len(late)})
"""
    )
    project = make_project(tmp_path, {"agents/main_agent.py": None})
    found = last_json(run_module(project, code))
    assert found["late"] == 0
    assert all(call[:2] == [["str"], []] for call in found["calls"])
    assert [call[2] for call in found["calls"][-2:]] == [["  ok  x"], ["  FAIL y 3"]]


# What sys.modules holds under "builtins" before the import: the module takes the
# interpreter's built-ins (those of the importing frame) all the same. The modules that the
# run imports are loaded before, since some of them import builtins themselves.
FOREIGN_BUILTINS = {
    "int": "42",
    "None": "None",
    "empty-module": 'types.ModuleType("builtins")',
    "own-print": "fake",
}


@pytest.mark.parametrize("entry", FOREIGN_BUILTINS.values(), ids=FOREIGN_BUILTINS)
@pytest.mark.parametrize("variant", VARIANTS_314)
def test_builtins_are_the_interpreters_own(variant, entry, tmp_path, make_project, run_module):
    project = make_project(tmp_path)
    fresh = run_module(project)
    code = f"""
import sys, types
import json, pathlib, py_compile, agents.main_agent, core.llm
fake = types.ModuleType("builtins")
fake.print = lambda *args, **kwargs: sys.__stdout__.write("fake print\\n")
saved = sys.modules["builtins"]
sys.modules["builtins"] = {entry}
try:
    import {QUALNAME}
finally:
    sys.modules["builtins"] = saved
"""
    run = run_module(project, code)
    assert run.stdout == fresh.stdout, run.stderr
    assert run.returncode == fresh.returncode == 0
    assert run.stderr == ""


# ---------------------------------------------------------------------------------------
# Running again, and not running twice


@pytest.mark.parametrize(
    "first_setup, first_cleanup",
    [
        pytest.param("", "", id="after-SystemExit"),
        pytest.param(
            "saved = sys.path\nsys.path = tuple(saved)",
            "sys.path = saved",
            id="after-failed-statement",
        ),
    ],
)
@pytest.mark.parametrize("variant", VARIANTS_314)
def test_import_after_ended_import_runs_again(
    variant, first_setup, first_cleanup, tmp_path, make_project, run_module
):
    project = make_project(tmp_path)
    fresh = run_module(project)
    code = (
        SNIPPET_HELPERS
        + CAPTURED_IMPORT
        + f"""
{first_setup}
first, first_end = captured_import()
{first_cleanup}
second, second_end = captured_import()
report({{
    "first_end": failure(first_end), "second_end": failure(second_end),
    "second_lines": second.lines(),
    "distinct": all(a is not b for a in first.mods for b in second.mods),
    "registered": all(m is not None for m in first.mods + second.mods),
    "loaded": {QUALNAME!r} in sys.modules,
    "path_head": sys.path[:2],
}})
"""
    )
    found = last_json(run_module(project, code))
    assert found["first_end"] is not None
    assert found["second_lines"] == fresh.stdout
    assert found["distinct"] and found["registered"]
    assert found["loaded"] is False
    root = os.path.realpath(project)
    if first_setup:
        assert found["path_head"][0] == root
    else:
        assert found["path_head"] == [root, root]
        assert found["first_end"][:2] == found["second_end"][:2]


@pytest.mark.parametrize("variant", VARIANTS_314)
def test_returning_exit_leaves_the_module_loaded(variant, tmp_path, make_project, run_module):
    code = (
        SNIPPET_HELPERS
        + CAPTURED_IMPORT
        + f"""
import importlib.util
Q = {QUALNAME!r}
exits = []
sys.exit = lambda *args: exits.append([repr(a) for a in args])
first, first_end = captured_import()
mod = sys.modules.get(Q)
again, again_end = captured_import()          # found in sys.modules
del sys.modules[Q]
created, created_end = captured_import()      # created again: the same module
spec = importlib.util.find_spec(Q)
report({{
    "first_end": failure(first_end), "exits": exits, "first": first.lines(),
    "module": mod is not None and all(m is mod for m in first.mods),
    "again": [again.lines(), failure(again_end)],
    "created": [created.lines(), failure(created_end), sys.modules.get(Q) is mod],
    "from_spec": importlib.util.module_from_spec(spec) is mod,
}})
"""
    )
    found = last_json(run_module(make_project(tmp_path), code))
    assert found["first_end"] is None
    passed, failed = summary(found["first"])
    assert found["first"][-3:] == expected_end(passed, failed)
    assert found["exits"] == [["0" if failed == 0 else "1"]]
    assert found["module"]
    assert found["again"] == [[], None]
    assert found["created"] == [[], None, True]
    assert found["from_spec"]


@pytest.mark.parametrize("placeholder", [False, True])
def test_execution_rules_for_module_objects(placeholder, tmp_path, make_project, run_module):
    code = (
        SNIPPET_HELPERS
        + f"""
import io, sys, importlib.util
Q = {QUALNAME!r}
sys.exit = lambda *args: None
spec = importlib.util.find_spec(Q)
a = importlib.util.module_from_spec(spec)
b = importlib.util.module_from_spec(spec)
placeholder = object()
if {placeholder}:
    sys.modules[Q] = placeholder

def run(module):
    buf = io.StringIO()
    sys.stdout = buf
    try:
        spec.loader.exec_module(module)
    except BaseException as e:
        return [buf.getvalue(), failure(e)]
    finally:
        sys.stdout = sys.__stdout__
    return [buf.getvalue(), None]

first = run(a)
registered = sys.modules.get(Q)
report({{
    "distinct": a is not b,
    "first": first[1], "printed": first[0] != "",
    "registered": "a" if registered is a else
                  "placeholder" if registered is placeholder else repr(registered),
    "other": run(b), "same": run(a),
}})
"""
    )
    found = last_json(run_module(make_project(tmp_path), code))
    assert found["distinct"]
    assert found["first"] is None and found["printed"]
    assert found["registered"] == ("placeholder" if placeholder else "a")
    other_output, other_end = found["other"]
    assert other_output == ""
    assert other_end[:2] == [
        "RuntimeError",
        "Module 'invoke_markup_regress' has already "
        "been imported. Re-initialisation is not supported.",
    ]
    assert found["same"] == ["", None]


# ---------------------------------------------------------------------------------------
# One interpreter per process


@pytest.mark.parametrize("first", ["main", "sub"])
@pytest.mark.parametrize("variant", VARIANTS_314)
def test_second_interpreter_is_refused(variant, first, tmp_path, make_project, run_module):
    project = make_project(tmp_path)
    result_file = tmp_path / "sub.json"
    sub_code = SUBINTERPRETER_IMPORT.format(root=str(project), result=str(result_file))
    code = (
        SNIPPET_HELPERS
        + CAPTURED_IMPORT
        + f"""
import json
try:
    import _testcapi
except ImportError:
    report("no _testcapi")
    raise SystemExit
def in_main():
    buf, ended = captured_import()
    return ["\\n".join(buf.lines()), failure(ended)[:2] if ended else None]
def in_sub():
    status = _testcapi.run_in_subinterp({sub_code!r})
    with open({str(result_file)!r}, encoding="utf-8") as f:
        return json.load(f) + [status]
if {first == "main"}:
    loaded, refused = in_main(), in_sub()
else:
    loaded, refused = in_sub(), in_main()
report({{"loaded": loaded, "refused": refused[:2], "registered": {QUALNAME!r} in sys.modules}})
"""
    )
    found = last_json(run_module(project, code))
    if found == "no _testcapi":
        pytest.skip("_testcapi is not available for this interpreter")
    assert found["loaded"][0] != "", "the first interpreter runs the test"
    assert found["loaded"][1] != ["ImportError", INTERPRETER_CHANGE]
    assert found["refused"] == ["", ["ImportError", INTERPRETER_CHANGE]]
    assert found["registered"] is False


# An application that embeds the interpreter (tests/embed, built beside the module) runs one
# round per argument: Py_Initialize, the round's steps, Py_FinalizeEx. Steps: "exits" and
# "returns" import the module (sys.exit replaced by a function that returns, for "returns"),
# "created" makes a module object through the creation step and keeps it unexecuted, "sub"
# imports the module in a new interpreter beside the main one. Each round reports what
# each step saw.
EMBED_ROUND = """
import _imp, importlib.util, json, sys
sys.path.insert(0, {root!r})
seen = []
for step in {steps!r}:
    if step == "created":
        kept = _imp.create_dynamic(importlib.util.find_spec({qualname!r}))
        seen.append("created")
    elif step == "sub":
        import _interpreters
        interp = _interpreters.create("legacy")
        try:
            _interpreters.exec(interp, {sub!r})
        finally:
            _interpreters.destroy(interp)
        with open({result!r}, encoding="utf-8") as f:
            output, ended = json.load(f)
        seen.append([output.splitlines(), ended])
    else:
        if step == "returns":
            sys.exit = lambda *args: None
        buf, ended = captured_import()
        seen.append([buf.lines(), failure(ended)[:2] if ended else None])
report(seen)
"""


@pytest.mark.parametrize(
    "rounds, expected",
    [
        # A run that returned leaves its module loaded in the first runtime only.
        ([["returns"], ["returns"], ["exits"]], [["returned"], ["returned"], ["ran"]]),
        # A module made and never executed is not the next runtime's.
        ([["created"], ["created", "exits", "sub"]], [["created"], ["created", "ran", "refused"]]),
        # The interpreter that loaded the module first was another one, now gone: the
        # main interpreter is refused while that runtime lives, and not after.
        ([["sub", "exits"], ["exits", "sub"]], [["ran", "refused"], ["ran", "refused"]]),
    ],
    ids=["returned-run", "created-module", "other-interpreter-first"],
)
@pytest.mark.parametrize("variant", VARIANTS_314)
def test_restarted_runtime_runs_the_test_afresh(
    variant, rounds, expected, build, tmp_path, make_project, run_module
):
    embed = build.module_file.parent / "embed" / "embed"
    if not embed.exists():
        pytest.skip(f"{variant}: the embedding application was not built (no libpython?)")
    project = make_project(tmp_path)
    full = run_module(project).stdout
    codes = [
        SNIPPET_HELPERS
        + CAPTURED_IMPORT
        + EMBED_ROUND.format(
            root=str(project),
            steps=steps,
            qualname=QUALNAME,
            sub=SUBINTERPRETER_IMPORT.format(root=str(project), result=str(result)),
            result=str(result),
        )
        for result, steps in ((tmp_path / f"sub-{i}.json", steps) for i, steps in enumerate(rounds))
    ]
    run = run_module(project, command=[str(embed), *codes])
    assert run.returncode == 0, run.stderr
    reports = [json.loads(line) for line in run.stdout if line.startswith("[")]
    assert [line for line in run.stdout if line.startswith("finalized")] == ["finalized 0"] * len(
        rounds
    ), run.stderr

    def outcome(seen):
        if seen == "created":
            return seen
        lines, ended = seen
        if lines == full:
            return {None: "returned", ("SystemExit", "0"): "ran"}.get(ended and tuple(ended), seen)
        if lines == [] and ended == ["ImportError", INTERPRETER_CHANGE]:
            return "refused"
        return seen

    assert [[outcome(seen) for seen in report] for report in reports] == expected


# A run that returned keeps its module until the runtime ends, and then lets it go: under
# valgrind, the embedding application that runs the test in two runtimes (a run that
# returned, then one that exited) and finalises each loses no more memory than it does
# with the control module (tests/control) in its place: none on 3.14; the interpreter's
# own losses of a restarted runtime, where it has some (3.15 with a warnings filter that
# names a message), are the control's too.
@pytest.mark.parametrize("variant", ["release"])
def test_restarted_runtime_loses_no_memory(variant, build, tmp_path, make_project, run_module):
    if sanitized():
        pytest.skip("valgrind does not run sanitized code")
    if free_threaded():
        pytest.skip(NO_MALLOC)
    if shutil.which("valgrind") is None:
        pytest.skip("valgrind is not installed")
    embed = build.module_file.parent / "embed" / "embed"
    if not embed.exists():
        pytest.skip(f"{variant}: the embedding application was not built (no libpython?)")

    def lost(name, module):
        project = make_project(tmp_path, name=name, build=build._replace(module_file=module))
        codes = [
            SNIPPET_HELPERS
            + CAPTURED_IMPORT
            + EMBED_ROUND.format(
                root=str(project), steps=steps, qualname=QUALNAME, sub="", result=""
            )
            for steps in (["returns"], ["exits"])
        ]
        log = tmp_path / f"{name}.memcheck.log"
        command = ["valgrind", "--tool=memcheck", "--leak-check=full", f"--log-file={log}"]
        run = run_module(
            project, command=[*command, str(embed), *codes], env={"PYTHONMALLOC": "malloc"}
        )
        assert run.returncode == 0, run.stderr
        assert [line for line in run.stdout if line.startswith("finalized")] == ["finalized 0"] * 2
        report = log.read_text(encoding="utf-8", errors="replace")
        found = re.findall(r"(definitely|indirectly) lost: ([\d,]+) bytes", report)
        return {kind: int(count.replace(",", "")) for kind, count in found}, report

    module, report = lost("module", build.module_file)
    control, _ = lost("control", find_control(build))
    print(f"\nvalgrind, two runtimes: module {module}, control {control}")
    assert "ERROR SUMMARY" in report, report[-4000:]
    for kind in ("definitely", "indirectly"):
        assert module.get(kind, 0) <= control.get(kind, 0), report[-4000:]


# ---------------------------------------------------------------------------------------
# The interpreter's version

# Every build under another interpreter than 3.14, and the 3.14 builds themselves.
OTHER_VERSIONS = ["py313", "py315", "py315-debug"]


@pytest.mark.parametrize("variant", [*VARIANTS_314, *OTHER_VERSIONS])
def test_version_warning(variant, build, tmp_path, make_project, run_module):
    project = make_project(tmp_path)
    warning = None if build.version == "3.14" else version_warning(build.version)
    if warning:
        # The 3.14 build sits beside it so that both interpreters run the same project.
        release = find_build("release")
        shutil.copy2(release.module_file, project / "scripts")
        baseline = run_module(project, python=release.python)
    else:
        baseline = None
    code = (
        SNIPPET_HELPERS
        + CAPTURED_IMPORT
        + """
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    buf, ended = captured_import()
report({"warnings": [[w.category.__name__, str(w.message)] for w in caught
                     if issubclass(w.category, RuntimeWarning)],
        "lines": buf.lines(), "ended": failure(ended)})
"""
    )
    found = last_json(run_module(project, code))
    if warning:
        assert found["warnings"] == [["RuntimeWarning", warning]]
        assert found["lines"] == baseline.stdout
    else:
        assert found["warnings"] == []
    # The whole reference application runs: 43 of 43.
    assert found["ended"][:2] == ["SystemExit", "0"]
    assert summary(found["lines"]) == (43, 0)
    assert found["lines"][-3:] == expected_end(43, 0)


@pytest.mark.parametrize("variant", OTHER_VERSIONS)
def test_version_warning_as_error(variant, build, tmp_path, make_project, run_module):
    project = make_project(tmp_path)
    warning = version_warning(build.version)
    run = run_module(project, env={"PYTHONWARNINGS": "error"})
    assert run.returncode == 1
    assert run.stdout == []
    assert run.stderr.splitlines()[-1] == f"RuntimeWarning: {warning}"

    code = (
        SNIPPET_HELPERS
        + CAPTURED_IMPORT
        + f"""
import warnings
with warnings.catch_warnings():
    warnings.simplefilter("error")
    refused, refused_end = captured_import()
loaded = {QUALNAME!r} in sys.modules
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    again, again_end = captured_import()
report({{"refused": [refused.lines(), failure(refused_end)[:2]], "loaded": loaded,
        "again": again.lines()}})
"""
    )
    found = last_json(run_module(project, code))
    assert found["refused"] == [[], ["RuntimeWarning", warning]]
    assert found["loaded"] is False
    passed, failed = summary(found["again"])
    assert found["again"][-3:] == expected_end(passed, failed)


# The interpreter binds every symbol an extension imports when it loads it, at each import:
# the module imports the interpreter's functions and what the statically linked C++ runtime
# needs to throw and catch, and nothing for printing or for hooks nobody defines.
@pytest.mark.parametrize("variant", VARIANTS_314)
def test_the_loader_binds_no_needless_c_library_symbol(variant, build):
    if build.variant == "cp314-sanitize":
        pytest.skip("the sanitizers' runtime supplies functions of its own")
    listed = imported_symbols(build.module_file)
    imported = {name.split("@")[0]: kind for name, kind in listed.items()}
    outside = {name for name in imported if not name.startswith(("Py", "_Py"))}
    weak = {name for name, kind in imported.items() if kind in ("w", "v")}
    assert weak == set()
    assert outside.isdisjoint({"stderr", "fputs", "fputc", "fwrite", "sprintf", "realloc"})
    assert not any(name.startswith(("_ZNS", "_ZSt", "__cxa")) for name in outside), outside
