"""Shared fixtures: the built module variants, throw-away projects and fresh interpreters.

The module runs its whole test once per process, so every case runs in a new interpreter
started with its working directory at a project folder made for the test.
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest
from support import (
    LEG,
    LEG_FILES,
    QUALNAME,
    REFERENCE,
    SANITIZED,
    SANITIZER_REPORT,
    VARIANTS_314,
    Run,
    find_build,
    sanitizer_env,
    version_env,
)


def _in_leg(item):
    if item.path.name not in LEG_FILES:
        return False
    callspec = getattr(item, "callspec", None)
    return callspec is None or callspec.params.get("variant", "release") in VARIANTS_314


def pytest_collection_modifyitems(config, items):
    """Under the sanitized build only the tests that load the module run again; in the 3.15
    leg only the files of that leg, without the tests of builds named by their version."""
    keep = items
    if SANITIZED:
        keep = [item for item in keep if "build" in getattr(item, "fixturenames", ())]
    if LEG != "3.14":
        keep = [item for item in keep if _in_leg(item)]
    if len(keep) < len(items):
        kept = set(map(id, keep))
        config.hook.pytest_deselected(items=[item for item in items if id(item) not in kept])
        items[:] = keep


# Parts of the reference application copied into every project.
REFERENCE_PARTS = ["agents", "core", "package.json"]


def copy_reference(project):
    """Copies the parts of the reference application into the folder `project`."""
    for part in REFERENCE_PARTS:
        source = REFERENCE / part
        if source.is_dir():
            shutil.copytree(source, project / part, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy2(source, project / part)


@pytest.fixture
def variant():
    """The build variant a test runs against; override with parametrize("variant", ...)."""
    return "release"


@pytest.fixture
def build(variant):
    return find_build(variant)


def write_files(project, files):
    """Overrides files of `project`: path -> text, bytes, or None to delete it."""
    for rel, content in (files or {}).items():
        path = project / rel
        if content is None:
            if path.is_dir():
                shutil.rmtree(path)
            elif path.exists():
                path.unlink()
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8")


@pytest.fixture
def make_project(build):
    """make_project(tmp_path, files=None, *, name="project", build=None) -> project path.

    Copies the reference application into tmp_path/name, puts the built module into its
    scripts/ folder and applies `files` (see write_files).
    """

    def make(tmp_path, files=None, *, name="project", build=build):
        project = Path(tmp_path) / name
        project.mkdir(parents=True)
        copy_reference(project)
        (project / "scripts").mkdir()
        shutil.copy2(build.module_file, project / "scripts" / build.module_file.name)
        write_files(project, files)
        return project

    return make


def clean_env(env=None):
    """The environment of a child interpreter: none of our PYTHON* settings leak in."""
    base = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    base["PYTHONIOENCODING"] = "utf-8"
    for key, value in (env or {}).items():
        if value is None:
            base.pop(key, None)
        else:
            base[key] = value
    return base


@pytest.fixture
def run_module(build):
    """run_module(project, code=..., python=None, env=None, args=(), command=None) -> Run.

    Runs `code` with `python -c` (default: the interpreter of the variant), or the command
    line `command`, in a fresh process whose working directory is `project`.
    """

    def run(project, code=f"import {QUALNAME}", python=None, env=None, args=(), command=None):
        proc = subprocess.run(
            command or [python or build.python, *args, "-c", code],
            cwd=project,
            env=clean_env({**sanitizer_env(build), **version_env(build), **(env or {})}),
            capture_output=True,
            timeout=300,
        )
        out = proc.stdout.decode("utf-8", "replace").split("\n")
        if out and out[-1] == "":
            out.pop()
        stderr = proc.stderr.decode("utf-8", "replace")
        assert not SANITIZER_REPORT.search(stderr), f"sanitizer report:\n{stderr}"
        return Run(proc.returncode, out, stderr)

    return run
