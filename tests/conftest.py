"""Shared fixtures: the built module variants, throw-away projects and fresh interpreters.

The module runs its whole test once per process, so every case runs in a new interpreter
started with its working directory at a project folder made for the test.
"""

import base64
import hashlib
import inspect
import os
import shutil
import signal
import subprocess
import zipfile
from pathlib import Path

import pytest
import support
from support import (
    DEP,
    LEG_BUILDS,
    LEG_FILES,
    LEG_VERSIONS,
    QUALNAME,
    REFERENCE,
    RULE,
    SANITIZER_REPORT,
    VERSIONS,
    Run,
    find_build,
    run,
    sanitizer_env,
    version_env,
)

TESTS = Path(__file__).resolve().parent


def _ignored_signals_caught():
    """The processes of the tests start with the default handling of SIGINT, SIGQUIT and
    SIGHUP, however the suite was started: a process started with one of them ignored (as
    nohup or a shell's background job starts it) keeps it ignored across exec, so a shell
    of a test could not trap it and a cancel by it would do nothing. A signal caught here
    by a handler that does nothing is as ignored in this process, and its handling goes
    back to the default in every program this process starts."""
    for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP):
        if signal.getsignal(number) == signal.SIG_IGN:
            signal.signal(number, lambda *_: None)


_ignored_signals_caught()


@pytest.fixture(scope="session")
def leg():
    """The leg a test runs in (support.LEGS); pytest_generate_tests parametrizes it."""
    return "3.14"


@pytest.fixture(autouse=True)
def _leg_in_effect(leg):
    support._current_leg[0] = leg
    yield
    support._current_leg[0] = None


def pytest_generate_tests(metafunc):
    """Every test runs in leg 3.14; a test that loads the module also in the sanitized leg,
    and a test of LEG_FILES also in the legs of the other versions (3.15, 3.14t: those
    under test). The parameter is module-wide, so that a fixture of a test file can take
    the leg too."""
    legs = ["3.14"]
    if "build" in metafunc.fixturenames:
        legs.append("sanitized")
    if metafunc.definition.path.name in LEG_FILES:
        legs += [leg for leg in LEG_VERSIONS if leg not in legs and LEG_VERSIONS[leg] in VERSIONS]
    if len(legs) > 1:
        metafunc.parametrize("leg", legs, scope="module")


def _leg_applies(item):
    """False for a test whose variant has no build in its leg: only the release module has
    a sanitized build, and the 3.15 leg only renames the two 3.14 variants."""
    params = getattr(item, "callspec", None)
    params = params.params if params else {}
    leg, variant = params.get("leg", "3.14"), params.get("variant", "release")
    return leg == "3.14" or variant in LEG_BUILDS[leg]


def _shared_fixtures(item):
    """The fixtures wider than one test that the test file of `item` or this file
    defines."""
    shared = []
    for name, defs in item._fixtureinfo.name2fixturedefs.items():
        fixture = defs[-1]
        if name == "leg" or fixture.scope == "function":
            continue
        source = Path(inspect.getsourcefile(fixture.func) or "")
        if source.parent == TESTS and source.name.startswith(("test_", "conftest")):
            shared.append(name)
    return sorted(shared)


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    """Leaves out the legs that do not apply; keeps the tests of one file that share a
    fixture wider than a test (one computation for them all, often a costly one) on one
    pytest-xdist worker, per leg; and starts the slow tests first, so that they do not
    finish last."""
    keep = [item for item in items if _leg_applies(item)]
    if len(keep) < len(items):
        kept = set(map(id, keep))
        config.hook.pytest_deselected(items=[item for item in items if id(item) not in kept])
        items[:] = keep
    # Tests are joined when they share one such fixture: a group is a set of joined tests.
    owner = {}

    def find(key):
        while owner.setdefault(key, key) != key:
            key = owner[key]
        return key

    keys = {}
    for item in items:
        params = getattr(item, "callspec", None)
        leg = params.params.get("leg", "3.14") if params else "3.14"
        keys[item] = [(item.path.stem, name, leg) for name in _shared_fixtures(item)]
        for key in keys[item][1:]:
            owner[find(key)] = find(keys[item][0])
    for item in items:
        if keys[item]:
            stem, name, leg = find(keys[item][0])
            item.add_marker(pytest.mark.xdist_group(f"{stem}-{name}-{leg}"))
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)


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
def build(variant, leg):
    return find_build(variant, leg)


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


def project_with_module(build, tmp_path, files=None, *, name="project"):
    """Copies the reference application into tmp_path/name, puts the module of `build`
    into its scripts/ folder and applies `files` (see write_files); returns the folder."""
    project = Path(tmp_path) / name
    project.mkdir(parents=True)
    copy_reference(project)
    (project / "scripts").mkdir()
    shutil.copy2(build.module_file, project / "scripts" / build.module_file.name)
    write_files(project, files)
    return project


@pytest.fixture
def make_project(build):
    """make_project(tmp_path, files=None, *, name="project", build=None) -> project path:
    project_with_module with the test's build, or the one given."""

    def make(tmp_path, files=None, *, name="project", build=build):
        return project_with_module(build, tmp_path, files, name=name)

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


# ---------------------------------------------------------------------------------------
# ./run's fixtures (support.run runs it)


@pytest.fixture
def app(tmp_path):
    """app(files=None, name=...) -> a copy of the reference application (without scripts/)
    in tmp_path/name, with `files` applied (see write_files)."""

    def make(files=None, name="my app ü"):
        project = tmp_path / name
        project.mkdir()
        copy_reference(project)
        write_files(project, files)
        return project

    return make


@pytest.fixture(scope="module")
def reference_cases(tmp_path_factory):
    """(class name, name) of every case of a complete run, from the lines that a passing
    run of the reference application prints: banners and pass lines."""
    tmp = tmp_path_factory.mktemp("reference")
    result = run(tmp, "--", REFERENCE)
    assert result.returncode == 0, result.stderr
    cases, lines = [], result.stdout
    for i, line in enumerate(lines):
        if line.startswith("  ok  "):
            group = next(lines[j - 1] for j in range(i, 1, -1) if lines[j] == lines[j - 2] == RULE)
            cases.append((support.REPORT_GROUPS.get(group, group), line[len("  ok  ") :]))
    assert len(cases) == 43
    return cases


@pytest.fixture
def wheels(tmp_path):
    """A folder holding a wheel of a tiny package made here (no index needed)."""
    folder = tmp_path / "wheels"
    folder.mkdir()
    info = f"{DEP}-1.0.dist-info"
    files = {
        f"{DEP}/__init__.py": "VALUE = 1\n",
        f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {DEP}\nVersion: 1.0\n",
        f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for name, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=")
        record.append(f"{name},sha256={digest.decode()},{len(text.encode())}")
    record.append(f"{info}/RECORD,,")
    with zipfile.ZipFile(folder / f"{DEP}-1.0-py3-none-any.whl", "w") as wheel:
        for name, text in files.items():
            wheel.writestr(name, text)
        wheel.writestr(f"{info}/RECORD", "\n".join(record) + "\n")
    return folder
