"""The interpreter that runs the test, as it says itself: its version, debug or release
build, executable, and the file it imports as the module from the project's scripts/
folder (the extension suffixes are its own). Asked once, before the run.
"""

import json
import subprocess
from pathlib import Path
from typing import NamedTuple

ASK = (
    "import importlib.machinery as m, json, platform, sys, sysconfig\n"
    "found = m.PathFinder.find_spec('invoke_markup_regress', [sys.argv[1]])\n"
    "print(json.dumps([platform.python_version(), bool(sysconfig.get_config_var('Py_DEBUG')), "
    "sys.executable, found.origin if found else None]))"
)


class Interpreter(NamedTuple):
    version: str  # "3.14.2"
    build: str  # "debug" or "release"
    executable: str
    module: str | None  # the module file it imports, or None when it finds none


def ask(python: str, project: Path) -> Interpreter | None:
    """What `python` says of itself and of the module in `project`, or None."""
    try:
        out = subprocess.run(
            [python, "-I", "-c", ASK, str(project / "scripts")],
            capture_output=True,
            text=True,
            errors="surrogateescape",
            timeout=30,
        )
        version, debug, executable, module = json.loads(out.stdout)
    except (OSError, ValueError, TypeError, subprocess.TimeoutExpired):
        return None
    return Interpreter(str(version), "debug" if debug else "release", str(executable), module)


def said(project: Path, python: str, found: Interpreter | None) -> str:
    """The run's first line: the project tested, the module file, the interpreter."""
    if found is None:
        return f"testing the project '{project}' in {python} (it did not say what it is)"
    module = f"the module {found.module}" if found.module else "no module file it finds"
    return (
        f"testing the project '{project}' with {module}, in {python} = {found.executable} "
        f"(CPython {found.version}, {found.build})"
    )
