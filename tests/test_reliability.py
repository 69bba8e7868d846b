"""Reliability: references and memory released on every path, no crash when memory runs
out, clean under the sanitizers and valgrind, one interpreter per process, and a thousand
imports in one process.

The slow parts (leak runs, memory sweeps) run in several interpreters at once, one per
CPU, and print their figures; run with -s to see them.
"""

import json
import math
import os
import shutil
import subprocess
import textwrap
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from conftest import REFERENCE_PARTS, clean_env, copy_reference, write_files
from support import (
    AGENT_SOURCE,
    BROKEN_APP_CASES,
    BUILDS,
    INIT_ENTRY,
    INTERPRETER_CHANGE,
    LEG_BUILDS,
    MODULE,
    NO_MALLOC,
    QUALNAME,
    REPO,
    RULE,
    SCRIPT_FILE,
    SNIPPET_HELPERS,
    SUBINTERPRETER_IMPORT,
    find_build,
    find_control,
    free_threaded,
    imported_symbols,
    last_json,
    row_of,
    sanitized,
)

CPUS = max(2, len(os.sched_getaffinity(0)))

# Every statement of the test that a traceback entry of the module may name (30: the
# start-up's lookup of the built-in print).
STATEMENT_LINES = frozenset(
    [30, 31, 32, 33, 34, 36, 37, 39, 40, 43, 53, 54, 57, 64, 70, 71, 72, *range(73, 81), 82, 87]
    + [89, 90, 91, 93, 94, 96, 104, *range(105, 109), 111, 112, 113, 114, 117, 121, 122, 123]
    + [126, 127, 128, 129, 132, 136, 137, 138, 139, 140, 143, 144, 145, 146, 149, 150, 151]
    + [152, 155, 156, 157, 160, 161, 162, 163, 164, 167, 168, 169, 170, 173, 174, 175, 177]
    + [*range(178, 182), 184, 185, 186, 189, 190, 191, 192, 193, 194, 197, 198, 199, 201]
    + [202, 203, 206, 207, 210, 211, 214, 215, 217, 218, 219, 221, 222, 223, 224]
)
PASSING_END = [RULE, "RESULT: PASS=43 FAIL=0", "INVOKE_REGRESS: PASS"]


def new_project(folder, module_file):
    """A copy of the reference application under `folder` with `module_file` in scripts/."""
    folder = Path(folder)
    reset_application(folder)
    (folder / "scripts").mkdir(parents=True, exist_ok=True)
    shutil.copy2(module_file, folder / "scripts" / Path(module_file).name)
    return folder


def reset_application(project):
    """Puts the reference application back into `project`, whatever a case changed."""
    for part in REFERENCE_PARTS:
        path = project / part
        if path.is_symlink() or path.is_file():
            path.unlink()
        elif path.is_dir():
            shutil.rmtree(path)
    copy_reference(project)


def in_parallel(function, jobs, workers=CPUS):
    with ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(function, jobs))


# ---------------------------------------------------------------------------------------
# Builds


def test_debug_build_counts_its_references():
    # The debug interpreter counts every reference in sys.gettotalrefcount(); code built
    # against its headers does that through these functions. A debug variant that lacks
    # them was built with the release configuration, and the leak figures below would
    # drift by every reference it drops.
    build = find_build("debug")
    imported = set(imported_symbols(build.module_file))
    assert {"_Py_INCREF_IncRefTotal", "_Py_DECREF_DecRefTotal"} <= imported


@pytest.mark.slow
def test_build_without_the_spare_entry(tmp_path, make_project, run_module):
    # On a CPython whose traceback object layout was not verified, the module is built
    # without its spare traceback entry, and the build says so once; INVOKE_REGRESS_NO_SPARE_ENTRY
    # makes that build here.
    if sanitized():
        pytest.skip("a build of its own, not the sanitized one")
    release = find_build("release")
    folder = tmp_path / "build"
    configure = subprocess.run(
        ["cmake", "--preset", "cp314", "-S", str(REPO), "-B", str(folder)]
        + [f"-DPython_EXECUTABLE={shutil.which(release.python)}"]
        + ["-DCMAKE_CXX_FLAGS=-DINVOKE_REGRESS_NO_SPARE_ENTRY"],
        capture_output=True,
        text=True,
    )
    assert configure.returncode == 0, configure.stdout + configure.stderr
    built = subprocess.run(
        ["cmake", "--build", str(folder), "--target", "invoke_markup_regress", "-j", str(CPUS)],
        capture_output=True,
        text=True,
    )
    assert built.returncode == 0, built.stdout + built.stderr
    said = (built.stdout + built.stderr).count("built without the spare traceback entry")
    assert said == 1, built.stdout + built.stderr
    module = next(folder.glob("invoke_markup_regress.*.so"))
    build = release._replace(module_file=module)
    project = make_project(tmp_path, build=build)
    assert run_module(project).stdout[-3:] == PASSING_END
    # Where the spare entry would be used, the exception leaves without the module's entry.
    project = make_project(
        tmp_path,
        {"agents/main_agent.py": AGENT_SOURCE + SPARE_AGENT},
        name="exhausting",
        build=build,
    )
    found, printed = last_json(run_module(project, SNIPPET_HELPERS + SPARE_CODE))
    assert [exc[0] for exc in found] == ["MemoryError", "MemoryError"]
    assert all(exc[1:] == [[], []] for exc in found) and printed == []


# ---------------------------------------------------------------------------------------
# Reference leaks
#
# A driver interpreter (python3.14-dbg) imports the module again and again in one
# project and reads sys.gettotalrefcount() and sys.getallocatedblocks() after a full
# collection every CASE_SAMPLE_EVERY runs. The parent changes the project between
# cases (the cases of test_broken_apps that end with an exception, and a few of our
# own for statements that no file can make fail), and the driver forgets the
# application's modules so that the next run imports the changed ones.
#
# The interpreter keeps more per import while it warms up: the control module grows by
# about 2 references and 2 blocks per import over its first few hundred imports and by
# about 0.2 after a thousand, and a full run of the module settles over a few hundred
# runs in the same way (down to 0.3 after two thousand imports). None of it is kept for
# good. So each driver first warms up with WARM_UP_SHORT runs that end at the first read
# of the agent source and WARM_UP_FULL complete runs, and each case is judged by its
# slope against the control's, measured after the same warm-up. A path that keeps
# anything of a run grows by at least one reference and one block per run for as long
# as it runs; what is left of the warm-up stays below the tolerance. (More runs would
# settle it further, at a minute of CPU per thousand complete runs.)
#
# A run is one entry of ENTRIES: the ways the interpreter lets an application reach the
# module's creation and execution steps while no run is current, each measured against
# the control module reached the same way.

WARM_UP_SHORT = 1000
WARM_UP_FULL = 800
CASE_WARM_UP = 40
CASE_RUNS = 80
CASE_SAMPLE_EVERY = 10
LEAK_TOLERANCE = 0.75  # per run, beyond the control's growth
# Cases whose path the interpreter settles on more slowly: a byte-compilation that fails
# with a syntax error grows by over a reference per run for a few hundred runs on 3.15
# (0.7 per run over runs 200 to 600, 0.06 after 1000), and by nothing after that.
SETTLING = {"broken-source-rewritten-by-its-import": 600}

# How a run reaches the module: id -> the statements of one run in the driver (`spec()`:
# the module's spec). A module object executed once is never executed again: the
# interpreter skips its execution step from then on (its state is allocated), so that
# order is measured only with a run current, in CALL_CASES.
ENTRIES = {
    # The import statement of the application's own code.
    "import": "__import__(Q)",
    # Imported under its own name, scripts/ on sys.path: the run puts itself into
    # sys.modules under its qualified name and takes itself out when it ends.
    "import-under-its-own-name": 'sys.path.insert(0, "scripts")\n__import__("invoke_markup_regress")',
    # Both steps through the import system's own functions, nothing in sys.modules.
    "created-then-executed": "_imp.exec_dynamic(_imp.create_dynamic(spec()))",
    # A module object made before another one, and executed after it was made.
    "earlier-creation-executed": (
        "_earlier = _imp.create_dynamic(spec())\n"
        "_imp.create_dynamic(spec())\n"
        "_imp.exec_dynamic(_earlier)"
    ),
    # A module object made and dropped unexecuted before each import.
    "unexecuted-creation-then-import": "_imp.create_dynamic(spec())\n__import__(Q)",
}

LEAK_DRIVER = r"""
import _imp, gc, importlib, importlib.util, io, json, sys

Q = "scripts.invoke_markup_regress"
INIT = ("scripts/invoke_markup_regress", "init scripts.invoke_markup_regress")
OUT = sys.stdout
_found = []


def spec():
    if not _found:
        _found.append(importlib.util.find_spec(Q))
    return _found[0]


def ending(exc):
    # [type, source lines of the module's own entries]
    lines = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if (code.co_filename, code.co_name) == INIT:
            lines.append(tb.tb_lineno)
        tb = tb.tb_next
    return [type(exc).__name__, lines]


def run(setup, cleanup, entry):
    path = sys.path
    saved = list(path)
    env = {"sys": sys, "_imp": _imp, "Q": Q, "spec": spec}
    exec(setup, env)
    sys.stdout = io.StringIO()
    try:
        exec(entry, env)
    except BaseException as e:
        end = ending(e)
    else:
        end = None
        sys.modules.pop(Q, None)
        sys.modules.pop("invoke_markup_regress", None)
    finally:
        sys.stdout = OUT
        exec(cleanup, env)
        sys.path = path
        path[:] = saved
    return end


def slope(values):
    n = len(values)
    mx, my = (n - 1) / 2, sum(values) / n
    return sum((x - mx) * (y - my) for x, y in enumerate(values)) / sum(
        (x - mx) ** 2 for x in range(n))


def measure(case):
    for name in [m for m in sys.modules if m.split(".")[0] in ("agents", "core")]:
        del sys.modules[name]
    importlib.invalidate_caches()
    setup, cleanup, entry = case.get("setup", ""), case.get("cleanup", ""), case["entry"]
    first = run(setup, cleanup, entry)
    for _ in range(case["warm"]):
        run(setup, cleanup, entry)
    refs, blocks, ends = [], [], []
    for i in range(case["runs"] + 1):
        if i % case["every"] == 0:
            gc.collect()
            refs.append(sys.gettotalrefcount())
            blocks.append(sys.getallocatedblocks())
        if i < case["runs"]:
            end = run(setup, cleanup, entry)
            if end not in ends:
                ends.append(end)
    result = {"first": first, "ends": ends}
    if len(refs) > 2:
        result.update(refs=slope(refs) / case["every"], blocks=slope(blocks) / case["every"])
    return result


while True:
    line = sys.stdin.readline()
    if not line:
        break
    print(json.dumps(measure(json.loads(line))), file=OUT, flush=True)
"""


class Driver:
    """A driver interpreter over its own project; `measure` runs one case in it."""

    def __init__(self, folder, module_file, python):
        self.project = new_project(folder, module_file)
        self.stderr = open(Path(folder) / "driver.stderr", "w+b")
        self.proc = subprocess.Popen(
            [python, "-c", LEAK_DRIVER],
            cwd=self.project,
            env=clean_env(),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.stderr,
            text=True,
            encoding="utf-8",
        )

    def measure(self, case, warm=CASE_WARM_UP, runs=CASE_RUNS, every=CASE_SAMPLE_EVERY):
        reset_application(self.project)
        write_files(self.project, case.files)
        if case.setup:
            case.setup(self.project)
        command = {
            "warm": warm,
            "runs": runs,
            "every": every,
            "setup": case.code,
            "cleanup": case.cleanup,
            "entry": ENTRIES[case.entry],
        }
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            self.stderr.seek(0)
            raise AssertionError(
                f"driver ended (status {self.proc.wait()}) in case {case.id}:\n"
                + self.stderr.read().decode("utf-8", "replace")[-3000:]
            )
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.stderr.close()


class LeakCase:
    """A way for a run to end: files of the project (as in make_project), a function of
    the project folder, statements run before and after each run in the driver, and the
    entry (of ENTRIES) through which each run reaches the module."""

    def __init__(self, id, files=None, setup=None, code="", cleanup="", ends=None, entry="import"):
        self.id, self.files, self.setup = id, files, setup
        self.code, self.cleanup = textwrap.dedent(code), textwrap.dedent(cleanup)
        self.ends = ends  # [type, [line]] of the first run, or None: SystemExit at 224
        self.entry = entry

    @classmethod
    def from_broken(cls, case):
        return cls(
            "broken-" + case.id,
            case.files,
            case.setup,
            ends=[case.error.type, [case.error.line]] if case.error else None,
        )


def _broken_app_cases():
    """Every case of the broken-application table whose run ends with an exception."""
    cases, seen = [], set()
    for case in BROKEN_APP_CASES:
        if case.error and case.id not in seen:
            seen.add(case.id)
            cases.append(LeakCase.from_broken(case))
    return cases


# The print function that the module finds at start-up raises for lines that start
# with `prefix`.
PRINT_RAISING = """
import builtins
_print = builtins.print
def _raising(*args, **kwargs):
    if str(args[0]).startswith({prefix!r}):
        raise LookupError("print refused")
    return _print(*args, **kwargs)
builtins.print = _raising
"""
PRINT_RESTORED = "builtins.print = _print"
TRUTHLESS_AGENT = """

class _Truthless:
    def __bool__(self):
        raise LookupError("no truth value")


class _ComparesTruthless(list):
    def __eq__(self, other):
        return _Truthless()


_real_extract = MainAgent._extract_invoke_markup_calls


def _extract(text):
    calls, cleaned = _real_extract(text)
    if "```xml" in text:
        return _ComparesTruthless(calls), cleaned
    return calls, cleaned


MainAgent._extract_invoke_markup_calls = staticmethod(_extract)
"""
# The application calls the module's functions by keyword, so that each run makes their
# binders, which clearing or freeing the functions must release.
KEYWORD_CALLING_AGENT = """

import sys as _sys

_plain_extract = MainAgent._extract_invoke_markup_calls


def _extract_after_keyword_calls(text):
    module = _sys.modules["scripts.invoke_markup_regress"]
    module.check("关键字调用", cond=True)
    module._ver_tuple(v="1.53.4")
    return _plain_extract(text)


MainAgent._extract_invoke_markup_calls = staticmethod(_extract_after_keyword_calls)
"""
FAILING_VERSION = {"package.json": json.dumps({"name": "agent-app", "version": "1.53.3"})}

OWN_LEAK_CASES = [
    LeakCase("reference"),
    LeakCase("one-failing-check", FAILING_VERSION),
    LeakCase(
        "json-not-importable",
        code='_json = sys.modules["json"]\nsys.modules["json"] = None',
        cleanup='sys.modules["json"] = _json',
        ends=["ModuleNotFoundError", [31]],
    ),
    LeakCase(
        "sys.path-a-tuple",
        code="sys.path = tuple(sys.path)",
        ends=["AttributeError", [37]],
    ),
    LeakCase(
        "banner-not-printed",
        code=PRINT_RAISING.format(prefix=RULE),
        cleanup=PRINT_RESTORED,
        ends=["LookupError", [70]],
    ),
    LeakCase(
        "pass-line-not-printed",
        code=PRINT_RAISING.format(prefix="  ok  "),
        cleanup=PRINT_RESTORED,
        ends=["LookupError", [73]],
    ),
    LeakCase(
        "fail-line-not-printed",
        FAILING_VERSION,
        code=PRINT_RAISING.format(prefix="  FAIL "),
        cleanup=PRINT_RESTORED,
        ends=["LookupError", [87]],
    ),
    LeakCase(
        "result-line-not-printed",
        code=PRINT_RAISING.format(prefix="RESULT:"),
        cleanup=PRINT_RESTORED,
        ends=["LookupError", [222]],
    ),
    LeakCase(
        "truth-test-raises-in-check",
        {"agents/main_agent.py": AGENT_SOURCE + TRUTHLESS_AGENT},
        ends=["LookupError", [145]],
    ),
    LeakCase(
        "keyword-calls-by-the-application",
        {"agents/main_agent.py": AGENT_SOURCE + KEYWORD_CALLING_AGENT},
    ),
    LeakCase(
        "compile-refused",
        code="""
            import py_compile
            _compile = py_compile.compile
            def _refuse(*args, **kwargs):
                raise PermissionError("no compiling")
            py_compile.compile = _refuse
            """,
        cleanup="py_compile.compile = _compile",
        ends=["PermissionError", [217]],
    ),
    LeakCase(
        "exit-raises",
        code="""
            _exit = sys.exit
            def _refuse(*args):
                raise LookupError("no exit")
            sys.exit = _refuse
            """,
        cleanup="sys.exit = _exit",
        ends=["LookupError", [224]],
    ),
]

# Every other entry, on a complete run and on a run that ends at its first statement.
ENTRY_LEAK_CASES = [
    case
    for entry in ENTRIES
    if entry != "import"
    for case in (
        LeakCase(f"{entry}-complete", entry=entry),
        LeakCase(
            f"{entry}-json-not-importable",
            code='_json = sys.modules["json"]\nsys.modules["json"] = None',
            cleanup='sys.modules["json"] = _json',
            ends=["ModuleNotFoundError", [31]],
            entry=entry,
        ),
    )
]

LEAK_CASES = OWN_LEAK_CASES + ENTRY_LEAK_CASES + _broken_app_cases()


def control_id(entry):
    return "control" if entry == "import" else f"control-{entry}"


@pytest.fixture(scope="module")
def leak_figures(leg, tmp_path_factory):
    """Growth per run of each leak case and of the control, from parallel drivers."""
    build = find_build("debug", leg)
    control = find_control(build)
    base = tmp_path_factory.mktemp("leaks")
    warm_ups = [
        (LeakCase("warm-up-short", {"agents/main_agent.py": None}), WARM_UP_SHORT),
        (LeakCase("warm-up"), WARM_UP_FULL),
    ]
    workers = CPUS
    shares = [LEAK_CASES[i::workers] for i in range(workers)]
    figures, lock = {}, threading.Lock()

    def drive(job):
        index, cases = job
        if index < 0:
            driver = Driver(base / "control", control, build.python)
            cases = [LeakCase(control_id(entry), entry=entry) for entry in ENTRIES]
        else:
            driver = Driver(base / f"driver-{index}", build.module_file, build.python)
        try:
            for case, runs in warm_ups:
                driver.measure(case, warm=runs, runs=0)
            for case in cases:
                result = driver.measure(case, warm=SETTLING.get(case.id, CASE_WARM_UP))
                with lock:
                    figures[case.id] = result
        finally:
            driver.close()

    in_parallel(drive, [(-1, None), *enumerate(shares)], workers=workers + 1)
    print(
        f"\ncontrol: {figures['control']['refs']:+.2f} refs, "
        f"{figures['control']['blocks']:+.2f} blocks per import"
    )
    return figures


@pytest.mark.parametrize("case", LEAK_CASES, ids=lambda case: case.id)
def test_no_reference_or_block_kept_per_run(case, leak_figures):
    found, control = leak_figures[case.id], leak_figures[control_id(case.entry)]
    print(
        f"\n{case.id}: {found['refs']:+.2f} refs, {found['blocks']:+.2f} blocks per run "
        f"(ends {found['ends']}; control {control['refs']:+.2f} refs, "
        f"{control['blocks']:+.2f} blocks)"
    )
    # The case takes the path it was written for ...
    first = found["first"]
    assert first is not None, "the run returned instead of ending with an exception"
    assert first == (case.ends or ["SystemExit", [224]])
    # ... and every measured run ends the same way, in a statement of the module.
    assert len(found["ends"]) == 1, found["ends"]
    ((_, lines),) = found["ends"]
    assert len(lines) == 1 and lines[0] in STATEMENT_LINES
    assert found["refs"] <= control["refs"] + LEAK_TOLERANCE
    assert found["blocks"] <= control["blocks"] + LEAK_TOLERANCE


# The module's functions and its creation and execution steps, called on the module
# object that a run left behind: every call that fails and every one that does not must
# leave nothing behind. A driver calls each one CALLS times, reading the figures every
# CALL_SAMPLE_EVERY calls, in each state of CALL_STATES.
CALLS = 400
CALL_SAMPLE_EVERY = 50
# Calls before the first figure: the interpreter's free lists and caches fill while it
# warms up (a creation step makes a module, a dict, a frame and a traceback entry: about
# 0.1 references per call over the first thousand, and nothing after).
CALL_WARM_UP = 1000

CALL_DRIVER = r"""
import _imp, array, gc, importlib.util, io, json, sys

Q = "scripts.invoke_markup_regress"
OUT = sys.stdout
OURS = "scripts/invoke_markup_regress"
CASES = json.loads(sys.argv[1])
CALLS, EVERY, WARM_UP = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[6])

spec = importlib.util.find_spec(Q)
# Module objects made before the run: executing one of them later is refused.
others = [_imp.create_dynamic(spec) for _ in range(int(sys.argv[4]))]
sys.stdout = io.StringIO()
if sys.argv[5] == "returned":
    _exit = sys.exit
    sys.exit = lambda *args: None
    import scripts.invoke_markup_regress as mod
    sys.exit = _exit
else:
    mod = _imp.create_dynamic(spec)
    try:
        _imp.exec_dynamic(mod)
    except SystemExit:
        pass
sys.stdout = OUT
check, _ver_tuple = mod.check, mod._ver_tuple


class Sink:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


class Refusing(Sink):
    def write(self, text):
        raise LookupError("no writing")


class Truthless:
    def __bool__(self):
        raise LookupError("no truth value")


class Unformattable:
    def __format__(self, spec):
        raise LookupError("no text")


class BadText:
    def __str__(self):
        raise ValueError("no text")


class Interrupting:
    def __str__(self):
        raise KeyboardInterrupt


def entries(exc):
    found, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == OURS:
            found.append([code.co_name, tb.tb_lineno])
        tb = tb.tb_next
    return found


def attempt(fn):
    try:
        fn()
    except BaseException as e:
        return [type(e).__name__, entries(e)]
    return None


def steady(values):
    # The median growth from one reading to the next. What a call keeps shows in every
    # stretch of calls; a cache of the interpreter that fills at one moment (after a run
    # that exited, the creation step's count steps by 15 to 80 references now and then,
    # long after any warm-up) shows in one, and would tilt a fitted line.
    steps = sorted(b - a for a, b in zip(values, values[1:]))
    middle = len(steps) // 2
    return (steps[middle] + steps[~middle]) / 2


results = {}
for name, (expression, stdout) in CASES.items():
    fn = eval("lambda: " + expression)
    sys.stdout = Refusing() if stdout == "refusing" else Sink()
    first = attempt(fn)
    for _ in range(WARM_UP):
        attempt(fn)
    # Kept in arrays, so that the figures themselves are no objects.
    refs, blocks = array.array("q"), array.array("q")
    for i in range(CALLS + 1):
        if i % EVERY == 0:
            gc.collect()
            refs.append(sys.gettotalrefcount())
            blocks.append(sys.getallocatedblocks())
        if i < CALLS:
            attempt(fn)
    sys.stdout = OUT
    results[name] = {"first": first, "refs": steady(refs) / EVERY,
                     "blocks": steady(blocks) / EVERY}
print(json.dumps(results))
"""

CHECK = "scripts.invoke_markup_regress.check"
VER_TUPLE = "scripts.invoke_markup_regress._ver_tuple"
# id -> (call, what sys.stdout does, how it ends: None or [type, module entries])
CALL_CASES = {
    "check-pass": ("check('a', True)", "sink", None),
    "check-fail": ("check('a', False, 'd')", "sink", None),
    # Keyword calls, bound by the binder, with the default detail and without.
    "check-keyword-pass": ("check('a', cond=True)", "sink", None),
    "check-keyword-fail": ("check(name='a', cond=False)", "sink", None),
    "check-keyword-detail": ("check('a', False, detail='d')", "sink", None),
    "check-no-arguments": ("check()", "sink", ["TypeError", [[CHECK, 43]]]),
    "check-one-argument": ("check('a')", "sink", ["TypeError", [[CHECK, 43]]]),
    "check-four-arguments": ("check('a', True, '', 4)", "sink", ["TypeError", [[CHECK, 43]]]),
    "check-keyword-misspelt": (
        "check('a', True, detial='x')",
        "sink",
        ["TypeError", [[CHECK, 43]]],
    ),
    "check-keyword-unknown": ("check('a', True, zzz=1)", "sink", ["TypeError", [[CHECK, 43]]]),
    "check-name-twice": ("check('a', name='b')", "sink", ["TypeError", [[CHECK, 43]]]),
    "check-truth-test-raises": (
        "check('a', Truthless())",
        "sink",
        ["LookupError", [[CHECK, 45]]],
    ),
    "check-name-unformattable-pass": (
        "check(Unformattable(), True)",
        "sink",
        ["LookupError", [[CHECK, 47]]],
    ),
    "check-name-unformattable-fail": (
        "check(Unformattable(), False)",
        "sink",
        ["LookupError", [[CHECK, 50]]],
    ),
    "check-detail-unformattable": (
        "check('a', False, Unformattable())",
        "sink",
        ["LookupError", [[CHECK, 50]]],
    ),
    "check-pass-line-unwritable": ("check('a', True)", "refusing", ["LookupError", [[CHECK, 47]]]),
    "check-fail-line-unwritable": (
        "check('a', False)",
        "refusing",
        ["LookupError", [[CHECK, 50]]],
    ),
    "ver-tuple-readable": ("_ver_tuple('1.53.4')", "sink", None),
    "ver-tuple-keyword": ("_ver_tuple(v='1.53.4')", "sink", None),
    "ver-tuple-unreadable": ("_ver_tuple('1.x')", "sink", None),
    "ver-tuple-text-raises": ("_ver_tuple(BadText())", "sink", None),
    "ver-tuple-interrupted": (
        "_ver_tuple(Interrupting())",
        "sink",
        ["KeyboardInterrupt", [[VER_TUPLE, 84]]],
    ),
    "ver-tuple-no-arguments": ("_ver_tuple()", "sink", ["TypeError", [[VER_TUPLE, 82]]]),
    "ver-tuple-two-arguments": ("_ver_tuple(1, 2)", "sink", ["TypeError", [[VER_TUPLE, 82]]]),
    "ver-tuple-keyword-unknown": ("_ver_tuple(w=1)", "sink", ["TypeError", [[VER_TUPLE, 82]]]),
    "ver-tuple-v-twice": ("_ver_tuple(1, v=2)", "sink", ["TypeError", [[VER_TUPLE, 82]]]),
    "creation-again": ("_imp.create_dynamic(spec)", "sink", None),
    "execution-again": ("_imp.exec_dynamic(mod)", "sink", None),
    # Each of these drops one of the module objects made before the run; the refused
    # execution is judged against dropping one unexecuted.
    "other-module-dropped": ("others.pop()", "sink", None),
    "other-module-executed": (
        "_imp.exec_dynamic(others.pop())",
        "sink",
        ["RuntimeError", []],
    ),
}
CALL_BASELINE = {"other-module-executed": "other-module-dropped"}
CALL_TOLERANCE = 0.1  # per call: a kept object adds 1
# The states the calls are made in: state -> the cases of CALL_CASES left out there.
CALL_STATES = {
    # The run returned (sys.exit replaced): its module is the current one, the creation
    # step gives it again and its execution step returns at once.
    "returned": set(),
    # The run ended with SystemExit: no run is current, the functions outlive it, the
    # creation step makes a new module each time (dropped unexecuted), and the module's
    # own execution step is never called again (the interpreter skips a module object
    # whose state it allocated). Executing another module would run the whole test: that
    # is a leak case (ENTRIES) instead.
    "exited": {"other-module-dropped", "other-module-executed"},
}


@pytest.fixture(scope="module")
def call_figures(leg, tmp_path_factory):
    build = find_build("debug", leg)
    base = tmp_path_factory.mktemp("calls")

    def drive(state):
        project = new_project(base / state, build.module_file)
        cases = {
            name: [call, stdout]
            for name, (call, stdout, _) in CALL_CASES.items()
            if name not in CALL_STATES[state]
        }
        others = sum(1 for call, _ in cases.values() if "others" in call) * (
            CALLS + CALL_WARM_UP + 1
        )
        run = subprocess.run(
            [build.python, "-c", CALL_DRIVER, json.dumps(cases)]
            + [str(CALLS), str(CALL_SAMPLE_EVERY), str(others), state, str(CALL_WARM_UP)],
            cwd=project,
            env=clean_env(),
            capture_output=True,
            text=True,
            timeout=600,
        )
        assert run.returncode == 0, run.stderr
        return state, json.loads(run.stdout.splitlines()[-1])

    return dict(in_parallel(drive, list(CALL_STATES), workers=len(CALL_STATES)))


@pytest.mark.parametrize(
    "state, name",
    [
        (state, name)
        for state, left_out in CALL_STATES.items()
        for name in CALL_CASES
        if name not in CALL_BASELINE.values() and name not in left_out
    ],
)
def test_no_reference_or_block_kept_per_call(state, name, call_figures):
    figures = call_figures[state]
    found = figures[name]
    base = figures[CALL_BASELINE[name]] if name in CALL_BASELINE else {"refs": 0, "blocks": 0}
    refs, blocks = found["refs"] - base["refs"], found["blocks"] - base["blocks"]
    print(f"\n{state} {name}: {refs:+.3f} refs, {blocks:+.3f} blocks per call")
    assert found["first"] == CALL_CASES[name][2]
    assert abs(refs) <= CALL_TOLERANCE
    assert abs(blocks) <= CALL_TOLERANCE


# A restarted runtime: an application that embeds the interpreter (tests/embed, built
# beside the debug module) runs RESTART_ROUNDS rounds of Py_Initialize, one order of
# entries, Py_FinalizeEx. Each round first reads sys.gettotalrefcount() and
# sys.getallocatedblocks(), which count what the runtimes before it left behind as
# well; after the first RESTART_WARM_UP rounds they grow per runtime by no more for the
# module than for the control module given the same round.
RESTART_ROUNDS = 24
RESTART_WARM_UP = 4
RESTART_TOLERANCE = 0.75  # per runtime, beyond the control's growth
RESTART_ROUND = """
import _imp, gc, importlib.util, io, sys
gc.collect()
print("figures", sys.gettotalrefcount(), sys.getallocatedblocks(), flush=True)
sys.path.insert(0, {project!r})
Q = "scripts.invoke_markup_regress"
out, sys.stdout = sys.stdout, io.StringIO()
try:
{steps}
except SystemExit:
    pass
finally:
    sys.stdout = out
"""
# Order id -> the steps of each round (indented into RESTART_ROUND's try block).
RESTART_ORDERS = {
    # The run exits: nothing of it is current when the runtime ends.
    "run-exits": "__import__(Q)",
    # The run returns: its module is current until the runtime ends.
    "run-returns": "sys.exit = lambda *args: None\n__import__(Q)",
    # ... and its functions were called by keyword, so that they hold their binders.
    "run-returns-then-keyword-calls": (
        "sys.exit = lambda *args: None\n"
        "m = __import__(Q, fromlist=['*'])\n"
        "if hasattr(m, 'check'):\n"
        "    m.check(name='a', cond=True)\n"
        "    m._ver_tuple(v='1.53.4')"
    ),
    # A module made and never executed is the last one created when the runtime ends.
    "created-unexecuted": "kept = _imp.create_dynamic(importlib.util.find_spec(Q))",
    # A run exits, then a module is made and kept unexecuted.
    "run-exits-then-created": (
        "try:\n"
        "    __import__(Q)\n"
        "except SystemExit:\n"
        "    pass\n"
        "kept = _imp.create_dynamic(importlib.util.find_spec(Q))"
    ),
}


@pytest.fixture(scope="module")
def restart_figures(leg, tmp_path_factory):
    """Growth per runtime of each order, with the module and with the control."""
    build = find_build("debug", leg)
    embed = build.module_file.parent / "embed" / "embed"
    if not embed.exists():
        pytest.skip("debug: the embedding application was not built (no libpython?)")
    base = tmp_path_factory.mktemp("restarts")
    modules = {"module": build.module_file, "control": find_control(build)}

    def drive(job):
        order, which = job
        project = new_project(base / f"{order}-{which}", modules[which])
        steps = textwrap.indent(RESTART_ORDERS[order], "    ")
        code = RESTART_ROUND.format(project=str(project), steps=steps)
        run = subprocess.run(
            [str(embed)] + [code] * RESTART_ROUNDS,
            cwd=project,
            env=clean_env(),
            capture_output=True,
            text=True,
            timeout=600,
        )
        assert run.returncode == 0, run.stderr
        assert run.stdout.count("finalized 0") == RESTART_ROUNDS, run.stdout + run.stderr
        figures = [
            line.split()[1:] for line in run.stdout.splitlines() if line.startswith("figures")
        ]
        refs, blocks = ([int(f[i]) for f in figures[RESTART_WARM_UP:]] for i in (0, 1))
        return (order, which), {"refs": _slope(refs), "blocks": _slope(blocks)}

    jobs = [(order, which) for order in RESTART_ORDERS for which in modules]
    return dict(in_parallel(drive, jobs))


def _slope(values):
    n = len(values)
    mx, my = (n - 1) / 2, sum(values) / n
    return sum((x - mx) * (y - my) for x, y in enumerate(values)) / sum(
        (x - mx) ** 2 for x in range(n)
    )


@pytest.mark.parametrize("order", RESTART_ORDERS)
def test_no_reference_or_block_kept_per_restarted_runtime(order, restart_figures):
    found, control = restart_figures[order, "module"], restart_figures[order, "control"]
    print(
        f"\n{order}: {found['refs']:+.2f} refs, {found['blocks']:+.2f} blocks per runtime "
        f"(control {control['refs']:+.2f} refs, {control['blocks']:+.2f} blocks)"
    )
    assert found["refs"] <= control["refs"] + RESTART_TOLERANCE
    assert found["blocks"] <= control["blocks"] + RESTART_TOLERANCE


# ---------------------------------------------------------------------------------------
# Memory failure
#
# _testcapi.set_nomemory(k, stop) makes allocation k + 1 fail, and the ones after it up
# to allocation `stop` (all of them for 0). A worker interpreter (python3.14-dbg) calls
# it right before the module's execution step (_imp.exec_dynamic) for every k from 0 to
# the number of allocations of a whole run, in two sweeps:
#
# - exhaustion, set_nomemory(k, 0): the run must end with a Python exception (or
#   complete), never crash or abort. Once memory is gone the interpreter replaces an
#   exception that passes through a Python frame by a fresh MemoryError without
#   traceback (it cannot add the frame's entry) and keeps the replaced one as its
#   __context__; the worker's frame exists beforehand, so that the chain is kept, and
#   the exception that left the module must be in it with the module's entry.
# - one failing allocation, set_nomemory(k, k + 1): memory comes back at once, so the
#   exception that ends the run is the one that left the module, and it must carry the
#   module's entry at a statement of the test.
#
# The debug interpreter 3.14.10 itself aborts under set_nomemory in some Python code
# (an assertion in _Py_Dealloc when LIST_APPEND in a comprehension cannot grow its
# list), and the reference application's methods run into it. So the sweeps run the
# module against a replay application: its MainAgent answers every call of the test
# from a table recorded from the reference application, with nothing but dictionary
# lookups and attribute stores, so that every allocation under test is the module's or
# the interpreter's work for the module (imports, paths, json, byte-compilation). Its
# manifest holds version 1.53.3, so that one check fails and both outcomes of `check`
# are swept; its source carries the reference source as comments for the source checks.
#
# The first allocation or so of _imp.exec_dynamic is the interpreter's (the module
# state, allocated before the execution step is called); a run that ends before the
# step was entered is told apart by executing the same module object once more, which
# runs the test only if the interpreter never got to call the step.

RECORDER = r"""
import io, sys

out = sys.argv[1]
import agents.main_agent as main_agent

MainAgent = main_agent.MainAgent
tables = {"EXTRACT": {}, "STRIP": {}, "PARSE": {}, "RECOVER": {}}
real = {name: getattr(MainAgent, name) for name in (
    "_extract_invoke_markup_calls", "_strip_text_tool_calls", "_parse_text_tool_calls",
    "_recover_leaked_tool_call_markup")}


def extract(text):
    result = real["_extract_invoke_markup_calls"](text)
    tables["EXTRACT"][text] = result
    return result


def strip(self, text):
    result = real["_strip_text_tool_calls"](self, text)
    tables["STRIP"][text] = result
    return result


def parse(self, text):
    result = real["_parse_text_tool_calls"](self, text)
    tables["PARSE"][text] = result
    return result


def recover(self, response, task_id=None):
    key = (response.content, response.reasoning)
    assert key not in tables["RECOVER"], key
    real["_recover_leaked_tool_call_markup"](self, response, task_id=task_id)
    tables["RECOVER"][key] = (response.tool_calls, response.content, response.reasoning)


MainAgent._extract_invoke_markup_calls = staticmethod(extract)
MainAgent._strip_text_tool_calls = strip
MainAgent._parse_text_tool_calls = parse
MainAgent._recover_leaked_tool_call_markup = recover
sys.stdout = io.StringIO()
try:
    import scripts.invoke_markup_regress
except SystemExit as e:
    assert e.code == 0, sys.stdout.getvalue()
sys.stdout = sys.__stdout__
with open(out + "/agents/_replay.py", "w", encoding="utf-8") as f:
    for name, table in tables.items():
        f.write(f"{name} = {table!r}\n")
"""

# The replay application's agent; the reference source follows it as comments.
REPLAY_AGENT = '''"""MainAgent answering the regression test from a recorded table."""

from agents._replay import EXTRACT, PARSE, RECOVER, STRIP


class MainAgent:
    @staticmethod
    def _extract_invoke_markup_calls(text):
        return EXTRACT[text]

    def _strip_text_tool_calls(self, content):
        return STRIP[content]

    def _parse_text_tool_calls(self, content):
        return PARSE[content]

    def _recover_leaked_tool_call_markup(self, response, task_id=None):
        response.tool_calls, response.content, response.reasoning = RECOVER[
            response.content, response.reasoning
        ]


# The reference source, for the source checks:
'''

SWEEP_WORKER = r"""
import _imp, _testcapi, glob, importlib.util, io, json, os, sys, traceback

Q = "scripts.invoke_markup_regress"
OURS = "scripts/invoke_markup_regress"
OUT = sys.stdout
spec = importlib.util.find_spec(Q)


def attempt(k, stop, mod=None):
    path, saved = sys.path, list(sys.path)
    if mod is None:
        mod = _imp.create_dynamic(spec)
    out = io.StringIO()
    sys.stdout = out
    sys._getframe()  # the frame object of this call, made while memory lasts
    try:
        try:
            if k is not None:
                _testcapi.set_nomemory(k, stop)
            _imp.exec_dynamic(mod)
        finally:
            _testcapi.remove_mem_hooks()
    except BaseException as e:
        ended = e
    else:
        ended = None
    sys.stdout = OUT
    sys.path = path
    path[:] = saved
    sys.modules.pop(Q, None)
    # A byte-compilation cut short leaves its temporary file, which a later one with
    # the same name would refuse to replace.
    for name in glob.glob("agents/__pycache__/*.pyc.*"):
        os.unlink(name)
    return mod, ended, out.getvalue()


def chain(exc):
    # [type, the module's entries as [function, line]] of the exception and its
    # contexts, the lines as the traceback module reads them (what a printed traceback
    # shows); taken apart afterwards, so that no state of one run reaches the next.
    found, seen = [], set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        entries = [[entry.name, entry.lineno] for entry in traceback.extract_tb(exc.__traceback__)
                   if entry.filename == OURS]
        found.append([type(exc).__name__, entries])
        following = exc.__context__
        exc.__traceback__ = exc.__context__ = exc.__cause__ = None
        exc = following
    return found


_, base_end, base = attempt(None, 0)
assert isinstance(base_end, SystemExit), base_end


def completes(k, stop):
    _, ended, out = attempt(k, stop)
    chain(ended)
    return isinstance(ended, SystemExit) and out == base


mode = sys.argv[1]
if mode == "count":
    # The number of allocations of a whole run: the smallest k from which on nothing
    # fails any more.
    high = 1
    while not completes(high, 0):
        high *= 2
    low = high // 2
    while low < high:
        middle = (low + high) // 2
        if completes(middle, 0):
            high = middle
        else:
            low = middle + 1
    print(low)
    raise SystemExit(0)

for k in range(int(sys.argv[2]), int(sys.argv[3])):
    mod, ended, out = attempt(k, 0 if mode == "exhaustion" else k + 1)
    printed = out.count("\n")
    same = isinstance(ended, SystemExit) and out == base
    found = chain(ended)
    entered = True
    if not any(name == "init " + Q for _, entries in found for name, _ in entries):
        # Executing the same module object again runs the test only if the
        # interpreter failed before it called the execution step.
        _, again, out = attempt(None, 0, mod)
        chain(again)
        entered = out == ""
    print(json.dumps({"k": k, "chain": found, "same": same, "entered": entered,
                      "printed": printed}), file=OUT, flush=True)
"""


def make_replay(build, base):
    """The replay application in `base`/replay with the module of `build` in its scripts/
    folder, recorded with that build from the reference application."""
    recording = new_project(base / "recording", build.module_file)
    project = new_project(base / "replay", build.module_file)
    write_files(project, FAILING_VERSION)
    run = subprocess.run(
        [build.python, "-c", RECORDER, str(project)],
        cwd=recording,
        env=clean_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    source = AGENT_SOURCE.splitlines()
    agent = REPLAY_AGENT + "".join(f"# {line}\n" for line in source)
    write_files(project, {"agents/main_agent.py": agent})
    return project


@pytest.fixture(scope="module")
def replay_project(leg, tmp_path_factory):
    build = find_build("debug", leg)
    return build, make_replay(build, tmp_path_factory.mktemp("replay"))


def count_allocations(command, project):
    """How many allocations the execution step makes in a whole run of the replay app in
    `project`, on the interpreter that `command` starts."""
    run = subprocess.run(
        [*command, "-c", SWEEP_WORKER, "count"],
        cwd=project,
        env=clean_env(),
        capture_output=True,
        text=True,
        timeout=1200,
    )
    assert run.returncode == 0, run.stderr
    return int(run.stdout.split()[-1])


@pytest.fixture(scope="module")
def allocations(replay_project):
    build, project = replay_project
    return count_allocations([build.python], project)


def sweep(mode, command, project, allocations, folder):
    """Runs k = 0 .. allocations in chunks, each in its own copy of the project, on the
    interpreter that `command` starts; a worker that dies is noted and the chunk goes on
    after the k that killed it."""
    total = allocations + 1
    size = math.ceil(total / (CPUS * 4))

    def chunk(start, end=None):
        end = min(start + size, total) if end is None else end
        here = folder / f"{mode}-{start}"
        shutil.copytree(project, here, symlinks=True)
        results, deaths = {}, []
        while start < end:
            run = subprocess.run(
                [*command, "-c", SWEEP_WORKER, mode, str(start), str(end)],
                cwd=here,
                env=clean_env(),
                capture_output=True,
                text=True,
                timeout=1800,
            )
            for line in run.stdout.splitlines():
                found = json.loads(line)
                results[found["k"]] = found
            done = max((k for k in results if k >= start), default=start - 1)
            if run.returncode == 0 and done == end - 1:
                break
            deaths.append({"k": done + 1, "status": run.returncode, "stderr": run.stderr[-2000:]})
            start = done + 2
        return results, deaths

    results, deaths = {}, []
    for found, died in in_parallel(chunk, range(0, total, size)):
        results.update(found)
        deaths += died
    # The count comes from a worker with another history than the last chunk's, and a run
    # may need a few allocations more there: the sweep goes on, one chunk of the same
    # size at a time, until a k lets the run end as a whole run ends.
    lines = max(found["printed"] for found in results.values())
    while not deaths and not ended_whole(results[max(results)], lines):
        if max(results) >= total + 4 * size:
            break
        found, died = chunk(max(results) + 1, max(results) + 1 + size)
        results.update(found)
        deaths += died
    return results, deaths


def ended_whole(found, lines):
    return found["same"] or after_the_run(found, lines)


def module_entries(exc):
    return [line for name, line in exc[1] if name == INIT_ENTRY]


def after_the_run(found, lines):
    """The run ended as a whole run ends, with sys.exit at line 224 and all its `lines`
    printed, and only then did an allocation of the importer's fail: its MemoryError
    carries the run's SystemExit with the module's entry. How many allocations a run makes
    changes by a few with what the runs before it in the same worker left in the
    interpreter's free lists and caches (so with where the chunks of the sweep begin), and
    the k that the count found may fall past the run's end in a chunk."""
    chain = found["chain"]
    return (
        len(chain) == 2
        and chain[0] == ["MemoryError", []]
        and chain[1] == ["SystemExit", [[INIT_ENTRY, 224]]]
        and found["printed"] == lines
    )


SWEEP_MODES = ["exhaustion", "one-failure"]


@pytest.mark.parametrize("mode", SWEEP_MODES)
def test_memory_failure_sweep(mode, replay_project, allocations, tmp_path):
    build, project = replay_project
    results, deaths = sweep(mode, [build.python], project, allocations, tmp_path)
    check_sweep(mode, results, deaths, allocations)


def check_sweep(mode, results, deaths, allocations, machine="x86_64"):
    """The checks of a sweep's `results` and `deaths` (see above); returns how the runs
    inside the execution step ended, ending -> number of runs."""
    assert deaths == [], "the interpreter died:\n" + "\n".join(
        f"k={d['k']} status {d['status']}:\n{d['stderr']}" for d in deaths
    )
    last = max(results)
    assert sorted(results) == list(range(last + 1))
    outside = sorted(k for k, found in results.items() if not found["entered"])
    inside = sorted(k for k, found in results.items() if found["entered"])
    endings = {}
    after = []
    printed = max(found["printed"] for found in results.values())
    for k in inside:
        found = results[k]
        chain = found["chain"]
        if after_the_run(found, printed):
            after.append(k)
            continue
        assert chain, f"k={k}: the execution step returned without an exception"
        # The exception that left the module: the one caught, or under exhaustion one
        # that the interpreter replaced on its way out.
        carriers = [exc for exc in chain if module_entries(exc)]
        if mode == "one-failure":
            # The failing allocation may also be the interpreter's, on the way out: a
            # MemoryError without the module's entry then replaced the exception that
            # left the module (3.15 allocates the caller's traceback entry there).
            replaced = chain[0][0] == "MemoryError" and not module_entries(chain[0])
            carriers = chain[: 2 if replaced else 1][-1:]
            carriers = [exc for exc in carriers if module_entries(exc)]
        assert len(carriers) == 1, f"k={k}: no exception with the module's entry: {chain}"
        lines = module_entries(carriers[0])
        assert len(lines) == 1, f"k={k}: {chain}"
        # Line 1 stands for the execution step's own work before the first statement.
        assert lines[0] in STATEMENT_LINES or (lines[0] == 1 and found["printed"] == 0), (
            f"k={k}: {chain}"
        )
        ending = "completed" if found["same"] else carriers[0][0]
        if lines[0] == 1:
            ending += " before the first statement"
        endings[ending] = endings.get(ending, 0) + 1
    # Only the first allocations can be the interpreter's, before it calls the step.
    assert outside == list(range(len(outside))) and len(outside) <= 2
    for k in outside:
        assert not any(module_entries(exc) for exc in results[k]["chain"])
    # The last k may fall past the run's end, where only the importer allocates, but not
    # before it.
    assert results[last]["same"] or last in after, "the sweep ends before the run's last allocation"
    print(
        f"\n{machine} {mode}: k = 0..{last} ({allocations} counted); {len(inside)} values inside the execution step "
        f"(k = {inside[0]}..{inside[-1]}), {len(outside)} before it, {len(after)} after it; "
        f"endings {endings}"
    )
    return endings


# The same sweeps on aarch64: the 3.14 release file that ./dist builds, run under
# qemu-aarch64 by Debian's arm64 debug interpreter from the arm64 userland that
# tools/arm64-sysroot makes (with its _testcapi). A debug interpreter of 3.14 loads a
# release module (the ABI is the same); it takes it by the plain name
# invoke_markup_regress.so. The file links the unwinder statically and finds its own
# frames through its own _dl_find_object, so every run that ends with an exception of a
# statement carrying the module's entry threw a C++ exception through the aarch64
# unwinder; the sweep must have such runs. Outside CI the test skips, saying why, where
# qemu-aarch64, the userland or its debug interpreter is missing; in CI it fails.

ARM64_TOOL = REPO / "tools" / "arm64-sysroot"
[ARM64_RELEASE] = [
    row for row in BUILDS if row.arch == "aarch64" and row.config == "release" and row.key == "3.14"
]
# The arm64 debug interpreter: the one of the x86_64 debug build of 3.14, by name.
ARM64_DEBUG = row_of(LEG_BUILDS["3.14"]["debug"]).python
IN_CI = os.environ.get("INVOKE_REGRESS_CI") == "1"
ARM64_PROBE = f"""
import importlib.util, os, platform, sys
origin = importlib.util.find_spec({QUALNAME!r}).origin
print(platform.machine(), sys.abiflags, os.path.basename(origin))
"""


def unavailable(reason):
    if IN_CI:
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason)


@pytest.fixture(scope="module")
def arm64_replay(leg, tmp_path_factory):
    """The command that runs the arm64 debug interpreter under qemu-aarch64, the replay
    application with the aarch64 release file, and the allocations of a whole run there."""
    if leg != "3.14":
        pytest.skip("the aarch64 sweep runs the 3.14 release file, in leg 3.14 only")
    if shutil.which("qemu-aarch64") is None:
        unavailable("qemu-aarch64 is not installed (Debian's qemu-user)")
    made = subprocess.run([str(ARM64_TOOL)], capture_output=True, text=True, timeout=1800)
    if made.returncode != 0:
        unavailable(f"no arm64 userland (tools/arm64-sysroot failed):\n{made.stderr}")
    sysroot = Path(made.stdout.strip())
    python = sysroot / "usr" / "bin" / ARM64_DEBUG
    if not os.access(python, os.X_OK):
        unavailable(f"the arm64 userland has no debug interpreter {python}")
    base = tmp_path_factory.mktemp("arm64")
    dist = subprocess.run(
        [str(REPO / "dist"), "--python-version", ARM64_RELEASE.key, str(base / "dist")],
        capture_output=True,
        text=True,
        timeout=1800,
    )
    assert dist.returncode == 0, f"./dist failed:\n{dist.stdout}\n{dist.stderr}"
    built = base / "dist" / f"{MODULE}.cpython-{ARM64_RELEASE.abi[2:]}-aarch64-linux-gnu.so"
    project = make_replay(find_build("debug", leg), base)
    for old in (project / "scripts").glob(f"{MODULE}.*"):
        old.unlink()
    shutil.copy2(built, project / "scripts" / f"{MODULE}.so")
    # Through the userland's tool, which holds it for as long as a worker uses it.
    command = [str(ARM64_TOOL), "qemu-aarch64", "-L", str(sysroot), str(python)]
    # The interpreter is the arm64 debug one, and it finds the aarch64 file.
    probe = subprocess.run(
        [*command, "-c", ARM64_PROBE],
        cwd=project,
        env=clean_env(),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert probe.returncode == 0, probe.stderr
    assert probe.stdout.split() == ["aarch64", "d", f"{MODULE}.so"], probe.stdout
    return command, project, count_allocations(command, project)


@pytest.mark.parametrize("mode", SWEEP_MODES)
def test_memory_failure_sweep_on_aarch64(mode, arm64_replay, tmp_path):
    command, project, allocations = arm64_replay
    results, deaths = sweep(mode, command, project, allocations, tmp_path)
    endings = check_sweep(mode, results, deaths, allocations, "aarch64")
    unwound = sum(runs for ending, runs in endings.items() if not ending.startswith("completed"))
    print(f"aarch64 {mode}: {unwound} runs ended with an exception unwound from the module")
    assert unwound > 0, f"no run ended with an exception of the module's: {endings}"


# The end of a run, one failing allocation at a time. The sweep above counts from the
# start of the execution step, and how many allocations a run makes moves by a few with
# what the runs before it left in the worker; here the count starts when the module
# writes the banner of its last group (TAIL_MARK), so that each of the run's last
# allocations fails in turn, TAIL allocations up to the end and a few past it. Each must
# end the run as a whole run ends (SystemExit at line 224 with the output unchanged), or
# with the exception of a statement carrying the module's entry; past the execution step
# only the importer allocates (its traceback entry for the frame that called the step: a
# MemoryError that carries the run's SystemExit), and nothing of the module comes after.

TAIL = 200
TAIL_MARK = "Part3 "
TAIL_PAST = 40  # runs in a row that come out whole: the sweep is past the run's end

TAIL_WORKER = r"""
import _imp, _testcapi, glob, importlib.util, io, json, os, sys, traceback

Q = "scripts.invoke_markup_regress"
OURS = "scripts/invoke_markup_regress"
OUT = sys.stdout
MARK = sys.argv[1]
spec = importlib.util.find_spec(Q)


class Marked(io.StringIO):
    # Makes allocation k + 1 after the mark fail (to `stop`, 0: all after it).
    def __init__(self, k, stop):
        super().__init__()
        self.k, self.stop = k, stop

    def write(self, text):
        written = super().write(text)
        if self.k is not None and text.startswith(MARK):
            k, self.k = self.k, None
            _testcapi.set_nomemory(k, self.stop)
        return written


def attempt(k, stop):
    path, saved = sys.path, list(sys.path)
    mod = _imp.create_dynamic(spec)
    out = Marked(k, stop)
    sys.stdout = out
    sys._getframe()  # the frame object of this call, made while memory lasts
    try:
        try:
            _imp.exec_dynamic(mod)
        finally:
            _testcapi.remove_mem_hooks()
    except BaseException as e:
        ended = e
    else:
        ended = None
    sys.stdout = OUT
    sys.path = path
    path[:] = saved
    sys.modules.pop(Q, None)
    for name in glob.glob("agents/__pycache__/*.pyc.*"):
        os.unlink(name)
    found, exc = [], ended
    while exc is not None:
        found.append([type(exc).__name__,
                      [[e.name, e.lineno] for e in traceback.extract_tb(exc.__traceback__)
                       if e.filename == OURS]])
        following = exc.__context__
        exc.__traceback__ = exc.__context__ = exc.__cause__ = None
        exc = following
    return found, out.getvalue()


_, base = attempt(None, 0)
# One failing allocation after the mark, for k = 0, 1, ... until the run has come out
# whole PAST times in a row: the allocations after the run's end.
results, k, whole = [], 0, 0
while whole < int(sys.argv[3]):
    chain, out = attempt(k, k + 1)
    same = out == base
    whole = whole + 1 if same and chain == [["SystemExit", [["init " + Q, 224]]]] else 0
    results.append({"k": k, "chain": chain, "same": same, "printed": out.count("\n")})
    k += 1
low = k - whole
results = results[max(0, low - int(sys.argv[2])):]
print(json.dumps({"after_mark": low, "lines": base.count("\n"), "results": results}))
"""


def test_memory_failure_at_the_end_of_the_run(replay_project):
    build, project = replay_project
    run = subprocess.run(
        [build.python, "-c", TAIL_WORKER, TAIL_MARK, str(TAIL), str(TAIL_PAST)],
        cwd=project,
        env=clean_env(),
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    found = json.loads(run.stdout.splitlines()[-1])
    results, lines = found["results"], found["lines"]
    assert found["after_mark"] >= TAIL, found["after_mark"]
    endings, importer = {}, []
    for result in results:
        k, chain = result["k"], result["chain"]
        if after_the_run(result, lines):
            importer.append(k)
            continue
        assert chain, f"k={k}: the execution step returned without an exception"
        if result["same"] and chain == [["SystemExit", [[INIT_ENTRY, 224]]]]:
            ending = "completed"
        else:
            assert not importer, f"k={k}: the module failed after the importer: {chain}"
            # One allocation failed: the exception that left the module is the first.
            ((kind, entries), *_) = chain
            lines_of = [line for name, line in entries if name == INIT_ENTRY]
            assert len(lines_of) == 1 and lines_of[0] in STATEMENT_LINES, f"k={k}: {chain}"
            ending = f"{kind} at {lines_of[0]}"
        endings[ending] = endings.get(ending, 0) + 1
    # The importer's own allocations on the way out (at most two), past all of the module's,
    # and the sweep goes beyond them.
    assert len(importer) <= 2, importer
    assert len(results) == TAIL + TAIL_PAST
    print(
        f"\nthe run's last {TAIL} allocations (after {TAIL_MARK!r}: {found['after_mark']}): "
        f"importer's at k = {importer}; endings {endings}"
    )


# The spare entry keeps what the exception carried before it. The agent's recovery of
# form B raises after making the allocation FAIL_AT + 1 from then on fail (one only), so
# that for some FAIL_AT the module cannot make its own entry and gives the exception its
# spare one; the entries of the application's frames below it must stay.

BELOW_AGENT = """

import _testcapi as _tc

FAIL_AT = None
_plain_recover = MainAgent._recover_leaked_tool_call_markup


def _recover_refusing(self, response, task_id=None):
    if task_id == "t-b":
        error = LookupError("recovery refused")
        if FAIL_AT is not None:
            _tc.set_nomemory(FAIL_AT, FAIL_AT + 1)
        raise error
    _plain_recover(self, response, task_id=task_id)


MainAgent._recover_leaked_tool_call_markup = _recover_refusing
"""

BELOW_WORKER = (
    SNIPPET_HELPERS
    + f"""
import _imp, _testcapi, importlib.util, io, sys
spec = importlib.util.find_spec({QUALNAME!r})
OURS = "scripts/invoke_markup_regress"

def attempt(fail_at):
    mod = _imp.create_dynamic(spec)
    if fail_at is not None:
        sys.modules["agents.main_agent"].FAIL_AT = fail_at
    sys.stdout = io.StringIO()
    ended = None
    try:
        _imp.exec_dynamic(mod)
    except BaseException as e:
        ended = e
    _testcapi.remove_mem_hooks()  # one allocation fails: memory is back by now
    sys.stdout = sys.__stdout__
    sys.modules.pop({QUALNAME!r}, None)
    if not isinstance(ended, LookupError):
        return None
    entries, tb, spare = [], ended.__traceback__, False
    while tb is not None:
        code = tb.tb_frame.f_code
        entries.append([code.co_filename, tb.tb_lineno, code.co_name])
        # The spare entry's frame was made in advance, for no particular line.
        spare |= code.co_filename == OURS and code.co_firstlineno != tb.tb_lineno
        tb = tb.tb_next
    ours = [i for i, entry in enumerate(entries) if entry[0] == OURS]
    return [spare, entries[ours[0]:] if ours else entries]

report({{"plain": attempt(None), "failing": [attempt(k) for k in range(SWEEP)]}})
"""
)


@pytest.mark.parametrize("variant", ["release", "debug"])
def test_spare_entry_keeps_the_entries_below_it(variant, build, tmp_path, make_project, run_module):
    project = make_project(tmp_path, {"agents/main_agent.py": AGENT_SOURCE + BELOW_AGENT})
    found = last_json(run_module(project, "SWEEP = 30\n" + BELOW_WORKER))
    spare, plain = found["plain"]
    assert not spare and [entry[1:] for entry in plain[:2]] == [
        [161, INIT_ENTRY],
        [plain[1][1], "_recover_refusing"],
    ]
    with_spare = [entries for entries in found["failing"] if entries and entries[0]]
    assert with_spare, "no allocation left the module without its own entry"
    for _, entries in with_spare:
        assert entries == plain


# The spare entry, read back as the interpreter's traceback printing reads it. The agent's
# extractor exhausts memory and returns None: the module's unpacking of it at line 104
# cannot make its TypeError and raises MemoryError, and no new entry can be made for it,
# so the spare one is used (a frame whose code starts at line 1).
SPARE_AGENT = """

import _testcapi


def _exhausting(text):
    _testcapi.set_nomemory(0)


MainAgent._extract_invoke_markup_calls = staticmethod(_exhausting)
"""
SPARE_CODE = f"""
import _imp, _testcapi, importlib.util, io, sys, traceback
spec = importlib.util.find_spec({QUALNAME!r})
mod = _imp.create_dynamic(spec)
sys.stdout = io.StringIO()
sys._getframe()  # the frame object of this call, made while memory lasts
try:
    try:
        _imp.exec_dynamic(mod)
    finally:
        _testcapi.remove_mem_hooks()
except BaseException as e:
    ended = e
sys.stdout = sys.__stdout__
found, exc = [], ended
while exc is not None:
    ours = [tb for tb in traceback.walk_tb(exc.__traceback__)
            if tb[0].f_code.co_filename == {SCRIPT_FILE!r}]
    found.append([type(exc).__name__,
                  [[frame.f_code.co_firstlineno, line] for frame, line in ours],
                  [[entry.name, entry.lineno] for entry in traceback.extract_tb(exc.__traceback__)
                   if entry.filename == {SCRIPT_FILE!r}]])
    exc = exc.__context__
sys.stderr = io.StringIO()
sys.excepthook(type(ended), ended, ended.__traceback__)
printed = [line for line in sys.stderr.getvalue().splitlines() if {SCRIPT_FILE!r} in line]
sys.stderr = sys.__stderr__
report([found, printed])
"""


@pytest.mark.parametrize("variant", ["release", "debug", "py313", "py315", "py315-debug"])
def test_spare_entry_reads_back_its_line(variant, tmp_path, make_project, run_module):
    project = make_project(tmp_path, {"agents/main_agent.py": AGENT_SOURCE + SPARE_AGENT})
    found, printed = last_json(run_module(project, SNIPPET_HELPERS + SPARE_CODE))
    # The module's entry is the spare one: tb_lineno 104 on a frame of line 1 ...
    carriers = [exc for exc in found if exc[1]]
    assert carriers == [["MemoryError", [[1, 104]], carriers[0][2]]], found
    # ... and what the traceback module and sys.excepthook show is line 104.
    assert carriers[0][2] == [[INIT_ENTRY, 104]]
    assert printed == [f'  File "{SCRIPT_FILE}", line 104, in {INIT_ENTRY}']


# ---------------------------------------------------------------------------------------
# Sanitizers and valgrind
#
# The tests that load the module run a second time against the ASan and UBSan build
# (the sanitized leg, see support.LEGS); run_module fails any of them whose interpreter reports.
# Here: one whole run of the release module under valgrind's memcheck, with the
# interpreter's allocations going through malloc and no suppressions.


def test_valgrind_run_has_no_invalid_access(tmp_path, make_project, run_module):
    if sanitized():
        pytest.skip("valgrind does not run sanitized code")
    if free_threaded():
        pytest.skip(NO_MALLOC)
    if shutil.which("valgrind") is None:
        pytest.skip("valgrind is not installed")
    project = make_project(tmp_path)
    log = tmp_path / "memcheck.log"
    run = run_module(
        project,
        python="valgrind",
        args=[
            "--tool=memcheck",
            "--error-exitcode=99",
            "--leak-check=no",
            f"--log-file={log}",
            find_build("release").python,
        ],
        env={"PYTHONMALLOC": "malloc"},
    )
    report = log.read_text(encoding="utf-8", errors="replace")
    summary = [line for line in report.splitlines() if "ERROR SUMMARY" in line]
    print("\nvalgrind:", summary[-1].split("==", 2)[-1].strip() if summary else "no summary")
    assert "Invalid read" not in report and "Invalid write" not in report, report
    assert run.returncode == 0, report[-3000:]
    assert run.stdout[-3:] == PASSING_END
    assert summary and " 0 errors from 0 contexts" in summary[-1]


# ---------------------------------------------------------------------------------------
# Interpreters

# Imports the module in the main interpreter or in a new one of `config` ("legacy":
# shared GIL; "isolated": own GIL), each time with its output captured.
INTERPRETERS_CODE = f"""
import io, json, sys
import _interpreters

SUB = {SUBINTERPRETER_IMPORT!r}


def in_main():
    buf = io.StringIO()
    sys.stdout = buf
    try:
        import {QUALNAME}
    except BaseException as e:
        ended = [type(e).__name__, str(e)]
    else:
        ended = None
    sys.stdout = sys.__stdout__
    return [buf.getvalue(), ended]


def in_new(config, result):
    interp = _interpreters.create(config)
    try:
        failed = _interpreters.exec(interp, SUB.format(root=sys.path[0], result=result))
    finally:
        _interpreters.destroy(interp)
    assert failed is None, failed
    with open(result, encoding="utf-8") as f:
        return json.load(f)


report([in_main() if step == "main" else in_new(step, f"sub-{{i}}.json")
        for i, step in enumerate(STEPS)])
"""


@pytest.mark.parametrize(
    "steps",
    [["main", "legacy", "main"], ["main", "isolated", "main"], ["isolated", "main"]],
    ids="-then-".join,
)
@pytest.mark.parametrize("variant", ["release", "debug"])
def test_other_interpreter_is_refused(variant, steps, tmp_path, make_project, run_module):
    project = make_project(tmp_path)
    fresh = run_module(project)
    run = run_module(project, f"STEPS = {steps!r}\n" + SNIPPET_HELPERS + INTERPRETERS_CODE)
    found = last_json(run)
    assert run.returncode == 0, run.stderr
    full = "\n".join(fresh.stdout) + "\n"
    for step, (output, ended) in zip(steps, found, strict=True):
        if step == "main":
            # Every import in the main interpreter runs the whole test.
            assert output == full
            assert ended == ["SystemExit", "0"]
        else:
            assert output == ""
            assert ended is not None and ended[0] == "ImportError"
            if step == "legacy":
                assert ended[1] == INTERPRETER_CHANGE


@pytest.mark.parametrize("variant", ["release", "debug"])
def test_finished_module_is_created_again_and_not_run_again(
    variant, tmp_path, make_project, run_module
):
    # A run whose sys.exit returns leaves its module loaded: a second creation step gives
    # the same object, and a second execution step runs nothing of it.
    code = (
        SNIPPET_HELPERS
        + f"""
import _imp, importlib.util, io, sys
sys.exit = lambda *args: None
spec = importlib.util.find_spec({QUALNAME!r})
mod = _imp.create_dynamic(spec)
first = io.StringIO()
sys.stdout = first
status = _imp.exec_dynamic(mod)
counters = [mod.PASS, mod.FAIL]
again = _imp.create_dynamic(spec)
second = io.StringIO()
sys.stdout = second
second_status = [_imp.exec_dynamic(mod), _imp.exec_dynamic(again)]
sys.stdout = sys.__stdout__
report({{
    "status": status, "printed": first.getvalue().count("\\n"), "same": again is mod,
    "second": [second_status, second.getvalue(), [mod.PASS, mod.FAIL] == counters],
}})
"""
    )
    found = last_json(run_module(make_project(tmp_path), code))
    assert found["status"] == 0 and found["printed"] > 0
    assert found["same"] is True
    assert found["second"] == [[0, 0], "", True]


# ---------------------------------------------------------------------------------------
# Stress: a thousand imports in one process

STRESS_IMPORTS = 1000
STRESS_SETTLE = 50  # imports before the first reading of the resident memory
RSS_GROWTH_LIMIT = 16 << 20

STRESS_CODE = f"""
import gc, hashlib, io, sys, sysconfig
# The free-threaded interpreter's collector runs far less often (its threshold grows with
# the heap): there each round's cyclic garbage is collected at once, so that only memory
# kept, not garbage not yet collected, reads as growth.
free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

outputs, endings, readings = {{}}, {{}}, []
first = None
for i in range({STRESS_IMPORTS}):
    if i == {STRESS_SETTLE}:
        readings.append(rss())
    path, saved = sys.path, list(sys.path)
    buf = io.StringIO()
    sys.stdout = buf
    try:
        import {QUALNAME}
    except BaseException as e:
        ending = repr(e)
    else:
        ending = None
    sys.stdout = sys.__stdout__
    path[:] = saved
    text = buf.getvalue()
    first = text if first is None else first
    digest = hashlib.sha256(text.encode()).hexdigest()
    outputs[digest] = outputs.get(digest, 0) + 1
    endings[ending] = endings.get(ending, 0) + 1
    if free_threaded:
        gc.collect()
readings.append(rss())
report({{"first": first, "outputs": outputs, "endings": endings, "rss": readings}})
"""


def test_thousand_imports_in_one_process(tmp_path, make_project, run_module):
    if sanitized():
        pytest.skip("the sanitizer runtime keeps freed memory on purpose")
    project = make_project(tmp_path)
    fresh = run_module(project)
    found = last_json(run_module(project, SNIPPET_HELPERS + STRESS_CODE))
    before, after = found["rss"]
    print(
        f"\n{STRESS_IMPORTS} imports: resident memory {before / 2**20:.1f} MiB after "
        f"{STRESS_SETTLE}, {after / 2**20:.1f} MiB at the end ({(after - before) / 2**10:+.0f} KiB)"
    )
    # Each import printed the whole test, counters from zero, exactly as a fresh process.
    assert found["first"] == "\n".join(fresh.stdout) + "\n"
    assert found["first"].splitlines()[-3:] == PASSING_END
    assert list(found["outputs"].values()) == [STRESS_IMPORTS]
    assert found["endings"] == {"SystemExit(0)": STRESS_IMPORTS}
    assert after - before <= RSS_GROWTH_LIMIT
