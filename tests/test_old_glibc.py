"""The files ./dist makes, on an old glibc: in the Debian bullseye root of tools/old-glibc
(glibc 2.31), every file is imported by the CPython it is for (built there from CPython's
source; the aarch64 ones cross-built and run under qemu-aarch64-static), from one scripts/
folder that holds all of them, plainly, with -X dev and with PYTHONMALLOC=debug, and runs
the test to 43 passes with the exit status and the warnings expected.

Making the root and its eight interpreters takes minutes, once (it is kept). Where it cannot
be made (no Debian archive, no CPython source) these tests skip, saying why, except in CI
(INVOKE_REGRESS_CI=1), where they fail.
"""

import json
import os
import re
import shutil
import subprocess

import pytest
from conftest import copy_reference
from support import BUILDS, MODULE, QUALNAME, REPO, version_warning

# One worker runs them all: the root, ./dist and the runs are made once.
pytestmark = pytest.mark.xdist_group("old-glibc")

OLD_GLIBC = REPO / "tools" / "old-glibc"
GLIBC = (2, 31)
IN_CI = os.environ.get("INVOKE_REGRESS_CI") == "1"
RELEASES = [row for row in BUILDS if row.config == "release"]
MODES = {
    "plain": ([], {}),
    "dev": (["-X", "dev"], {}),
    "malloc-debug": ([], {"PYTHONMALLOC": "debug"}),
}
GIL_ENABLED = "The global interpreter lock (GIL) has been enabled"


def file_name(row):
    return f"{MODULE}.cpython-{row.abi[2:]}-{row.arch}-linux-gnu.so"


def unavailable(reason):
    if IN_CI:
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason)


@pytest.fixture(scope="session")
def dist_files(tmp_path_factory):
    """The files of one ./dist run (every release build)."""
    out = tmp_path_factory.mktemp("old-glibc-dist")
    done = subprocess.run(
        [str(REPO / "dist"), str(out)], capture_output=True, text=True, timeout=3600
    )
    if done.returncode != 0:
        unavailable(f"./dist failed:\n{done.stderr[-4000:]}")
    return out


# Runs in the old root, under its CPython 3.14: each interpreter of
# INVOKE_REGRESS_OLD_PYTHONS imports the module in the project, in each mode, at once;
# prints {"NAME MODE": [status, stdout, stderr]} as JSON.
DRIVER = """
import json, os, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
project, modes = sys.argv[1], json.loads(sys.argv[2])
PICKED = sys.argv[3]
pythons = dict(line.split(" ", 1) for line in os.environ["INVOKE_REGRESS_OLD_PYTHONS"].splitlines())
base = {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "LC_ALL": "C.UTF-8", "PYTHONIOENCODING": "utf-8"}

def one(job):
    name, mode = job
    args, env = modes[mode]
    command = [pythons[name], *args, "-c", PICKED]
    if name.endswith("-aarch64"):
        command[:0] = ["qemu-aarch64-static", "-L", "/usr/aarch64-linux-gnu"]
    done = subprocess.run(command, cwd=project, env={**base, **env}, capture_output=True,
                          timeout=900)
    return f"{name} {mode}", [done.returncode, done.stdout.decode("utf-8", "replace"),
                              done.stderr.decode("utf-8", "replace")]

jobs = [(name, mode) for name in pythons for mode in modes]
with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
    print(json.dumps(dict(pool.map(one, jobs))))
"""

PICKED = (
    "import importlib.util, sys\n"
    f"print(importlib.util.find_spec({QUALNAME!r}).origin, file=sys.stderr)\n"
    f"import {QUALNAME}\n"
)


@pytest.fixture(scope="session")
def old_runs(dist_files, tmp_path_factory):
    """What each file did in the old root, by "NAME MODE": (status, stdout, stderr)."""
    folder = tmp_path_factory.mktemp("old-glibc")
    project = folder / "project"
    project.mkdir()
    copy_reference(project)
    (project / "scripts").mkdir()
    for path in dist_files.glob("*.so"):
        shutil.copy2(path, project / "scripts" / path.name)
    (folder / "driver.py").write_text(DRIVER)
    # The driver runs under the root's own CPython 3.14, which the tool names.
    script = 'exec "$(printf "%s\\n" "$INVOKE_REGRESS_OLD_PYTHONS" | awk \'$1 == "cp314" { print $2 }\')" "$@"'
    done = subprocess.run(
        [
            str(OLD_GLIBC),
            "bash",
            "-c",
            script,
            "old-glibc",
            str(folder / "driver.py"),
            str(project),
            json.dumps(MODES),
            PICKED,
        ],
        capture_output=True,
        text=True,
        timeout=3600,
    )
    if done.returncode != 0:
        unavailable(
            f"the old-glibc root could not run the files (tools/old-glibc):\n{done.stderr[-4000:]}"
        )
    return json.loads(done.stdout.splitlines()[-1])


def newer_symbols(path):
    """The symbols of file `path` that need a glibc newer than 2.31, with their versions."""
    dump = subprocess.run(["objdump", "-T", str(path)], capture_output=True, text=True, check=True)
    found = set()
    for line in dump.stdout.splitlines():
        version = re.search(r"GLIBC_(\d+)\.(\d+)", line)
        if version and tuple(map(int, version.groups())) > GLIBC:
            found.add(f"{line.split()[-1]} ({version.group(0)})")
    return sorted(found)


@pytest.mark.slow
@pytest.mark.parametrize("row", RELEASES, ids=[row.name for row in RELEASES])
def test_each_file_needs_nothing_newer_than_glibc_2_31(dist_files, row):
    if shutil.which("objdump") is None:
        pytest.skip("objdump is not installed (binutils)")
    newer = newer_symbols(dist_files / file_name(row))
    assert newer == [], f"{file_name(row)} needs a glibc newer than 2.31 for: {', '.join(newer)}"


@pytest.mark.slow
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("row", RELEASES, ids=[row.name for row in RELEASES])
def test_each_file_passes_on_glibc_2_31(old_runs, dist_files, row, mode):
    status, stdout, stderr = old_runs[f"{row.name} {mode}"]
    newer = newer_symbols(dist_files / file_name(row)) if shutil.which("objdump") else []
    assert status == 0, f"{stdout[-500:]}\n{stderr}\nsymbols newer than glibc 2.31: {newer}"
    assert stdout.splitlines()[-2:] == ["RESULT: PASS=43 FAIL=0", "INVOKE_REGRESS: PASS"]
    lines = stderr.splitlines()
    assert os.path.basename(lines[0]) == file_name(row)
    # Warnings: the version warning under any version but 3.14, nothing else (no GIL
    # enabled for the module on the free-threaded interpreter).
    assert (version_warning(row.version) in stderr) == (row.version != "3.14"), stderr
    assert GIL_ENABLED not in stderr
    rest = [line for line in lines[1:] if version_warning(row.version) not in line]
    assert rest == [], stderr
