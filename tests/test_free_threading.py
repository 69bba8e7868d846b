"""The module without the GIL: built for a free-threaded CPython 3.14 (python3.14t), it
declares that it runs without the GIL, and its process-wide state holds when imports under
two names race each other and when its functions are called from many threads at once.

The interpreter is INVOKE_REGRESS_PYTHON_314T, or else the table's cp314t build (its 3.14t
made from CPython's source by tools/cpython); without one these tests are skipped."""

import os
import shutil
import subprocess

import pytest
from conftest import clean_env, project_with_module
from support import (
    BUILD,
    KEEP_MODULE,
    MODULE,
    QUALNAME,
    REPO,
    SNIPPET_HELPERS,
    Build,
    Run,
    find_build,
    last_json,
)


def free_threaded_python():
    named = os.environ.get("INVOKE_REGRESS_PYTHON_314T") or shutil.which("python3.14t")
    if not named:
        pytest.skip("no free-threaded CPython 3.14 (INVOKE_REGRESS_PYTHON_314T, python3.14t)")
    found = shutil.which(named) or named
    if not os.access(found, os.X_OK):
        pytest.fail(f"INVOKE_REGRESS_PYTHON_314T: {named} is not an interpreter", pytrace=False)
    return found


@pytest.fixture(scope="module")
def ft_build():
    """The module built for the free-threaded interpreter: the cp314t build, or for
    INVOKE_REGRESS_PYTHON_314T one under build/free-threaded."""
    if not os.environ.get("INVOKE_REGRESS_PYTHON_314T"):
        return find_build("release", "3.14t")
    python = free_threaded_python()
    folder = BUILD / "free-threaded"
    made = subprocess.run(
        [str(REPO / "tools" / "build"), "--python", python, "--build-dir", str(folder)],
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert made.returncode == 0, f"tools/build --python {python} failed:\n{made.stderr}"
    found = sorted(folder.glob(f"*/{MODULE}.cpython-314t-*.so"))
    assert found, f"tools/build made no cpython-314t module under {folder}"
    return Build("free-threaded", python, max(found, key=lambda p: p.stat().st_mtime), "3.14")


def run_ft(build, project, code, gil="0", timeout=600):
    proc = subprocess.run(
        [build.python, "-c", code],
        cwd=project,
        env=clean_env({"PYTHON_GIL": gil}),
        capture_output=True,
        timeout=timeout,
    )
    out = proc.stdout.decode("utf-8", "replace").split("\n")
    if out and out[-1] == "":
        out.pop()
    return Run(proc.returncode, out, proc.stderr.decode("utf-8", "replace"))


def test_import_leaves_the_gil_off(ft_build, tmp_path):
    # Imported with warnings as errors, the module runs the whole test: no warning that
    # the GIL was enabled for it, and the GIL is still off at the end.
    project = project_with_module(ft_build, tmp_path)
    code = f"""
import sys
sys.path.insert(0, {str(project)!r})
try:
    import {QUALNAME}
except SystemExit as e:
    print("exit", e.code, sys._is_gil_enabled(), file=sys.stderr)
"""
    proc = subprocess.run(
        [ft_build.python, "-W", "error", "-c", code],
        cwd=project,
        env=clean_env({"PYTHON_GIL": None}),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == "exit 0 False\n"
    assert proc.stdout.splitlines()[-1] == "INVOKE_REGRESS: PASS"


# Rounds of two threads importing the module at once, one under its qualified name and
# one under its own name (scripts/ on sys.path). Under the GIL one of them runs the test
# and the other gets the module the first one runs, or the refusal of a second module, or
# runs the test again once the first run ended; the output is always whole runs, one
# after another. Reports the outcomes seen and every round that broke that rule.
RACING_IMPORTS = (
    SNIPPET_HELPERS
    + """
import importlib, importlib.util, io, sys, threading
NAMES = ("scripts.invoke_markup_regress", "invoke_markup_regress")
sys.path[:0] = [PROJECT, PROJECT + "/scripts"]
base_path = list(sys.path)
SPECS = {name: importlib.util.find_spec(name) for name in NAMES}

def forget():
    for name in NAMES:
        sys.modules.pop(name, None)
    sys.path[:] = base_path

def outcome(name):
    try:
        if VIA == "import":
            importlib.import_module(name)
        else:  # what the import does, with the spec found beforehand: less time between
            mod = importlib.util.module_from_spec(SPECS[name])
            SPECS[name].loader.exec_module(mod)
        return "module"
    except SystemExit as e:
        return f"SystemExit({e.code})"
    except BaseException as e:
        return f"{type(e).__name__}: {e}"

def one_run():
    out = io.StringIO()
    sys.stdout = out
    try:
        got = outcome(NAMES[0])
    finally:
        sys.stdout = sys.__stdout__
    forget()
    return got, out.getvalue()

got, transcript = one_run()
assert got == "SystemExit(0)", got
seen, broken = {}, []
for round in range(ROUNDS):
    out = io.StringIO()
    sys.stdout = out
    barrier = threading.Barrier(2)
    got = [None, None]

    def imp(i):
        barrier.wait()
        got[i] = outcome(NAMES[i])

    threads = [threading.Thread(target=imp, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sys.stdout = sys.__stdout__
    forget()
    runs = got.count("SystemExit(0)")
    if runs == 0 or out.getvalue() != transcript * runs:
        broken.append([round, got, out.getvalue()[-300:]])
    seen[" | ".join(got)] = seen.get(" | ".join(got), 0) + 1
report({"seen": seen, "broken": broken[:5], "gil": sys._is_gil_enabled()})
"""
)

# What an import can end with when another one races it.
RAN = "SystemExit(0)"
GOT_THE_RUNNING_MODULE = "module"
REFUSED = (
    "RuntimeError: Module 'invoke_markup_regress' has already been imported. "
    "Re-initialisation is not supported."
)


def racing_imports(build, project, rounds, gil, via):
    code = f"ROUNDS, PROJECT, VIA = {rounds}, {str(project)!r}, {via!r}\n" + RACING_IMPORTS
    run = run_ft(build, project, code, gil=gil)
    assert run.returncode == 0, f"status {run.returncode}\nstderr:\n{run.stderr[-3000:]}"
    return last_json(run)


@pytest.mark.parametrize("via", ["import", "spec"])
@pytest.mark.parametrize("gil", ["0", "1"])
def test_imports_under_two_names_at_once(ft_build, tmp_path, gil, via):
    project = project_with_module(ft_build, tmp_path)
    found = racing_imports(ft_build, project, 2000, gil, via)
    assert found["gil"] is (gil == "1")
    assert found["broken"] == []
    outcomes = {o for pair in found["seen"] for o in pair.split(" | ")}
    assert outcomes <= {RAN, GOT_THE_RUNNING_MODULE, REFUSED}, found["seen"]


# Rounds of a fresh run kept (it ends with SystemExit), then THREADS threads that call its
# `check` and `_ver_tuple` at once, by position and by keyword (the first keyword call of
# each function makes its binder). Every call is counted in PASS or FAIL and printed.
CALLS_FROM_THREADS = (
    SNIPPET_HELPERS
    + KEEP_MODULE.replace("import importlib.util as _ilu", "import importlib.util as _ilu, sys")
    + """
import threading
errors, counts = [], []
lines = []

class Lines:
    def write(self, text):
        lines.append(text)

for round in range(ROUNDS):
    if round:
        mod = _ilu.module_from_spec(_spec)
        try:
            _spec.loader.exec_module(mod)
        except SystemExit:
            pass
    assert mod.FAIL == 0
    mod.PASS = mod.FAIL = 0
    del lines[:]
    sys.stdout = Lines()
    barrier = threading.Barrier(THREADS)

    def calls(k, check=mod.check, ver=mod._ver_tuple):
        barrier.wait()
        try:
            for i in range(CALLS):
                if (i + k) % 3 == 0:
                    check(name="a", cond=[0])
                    assert ver(v="1.53.4") == (1, 53, 4)
                elif (i + k) % 3 == 1:
                    check("b", "", "d")
                    assert ver("x.1") == (0, 0, 0)
                else:
                    check("a", 1)
                    assert ver(2) == (2,)
        except BaseException as e:
            errors.append(repr(e))

    threads = [threading.Thread(target=calls, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sys.stdout = sys.__stdout__
    counts.append([mod.PASS, mod.FAIL, lines.count("  ok  a"), lines.count("  FAIL b d")])
    del mod, calls
report({"counts": sorted(set(map(tuple, counts))), "errors": errors[:5]})
"""
)


@pytest.mark.parametrize("gil", ["0", "1"])
def test_functions_called_from_threads_after_the_run(ft_build, tmp_path, gil):
    # No call is lost: every one counts once and prints its line.
    threads, calls = 8, 300
    code = f"ROUNDS, THREADS, CALLS = 100, {threads}, {calls}\n" + CALLS_FROM_THREADS
    run = run_ft(ft_build, project_with_module(ft_build, tmp_path), code, gil=gil)
    assert run.returncode == 0, f"status {run.returncode}\nstderr:\n{run.stderr[-3000:]}"
    found = last_json(run)
    failing = sum(1 for k in range(threads) for i in range(calls) if (i + k) % 3 == 1)
    passing = threads * calls - failing
    assert found == {"counts": [[passing, failing, passing, failing]], "errors": []}
