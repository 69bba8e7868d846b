"""Tests of the root the commands run in (tools/with-python, tools/root.sh) and of the
cache of requirement environments (tools/app-venv): the build without root, the locks
that keep a root or an environment from going while a command uses it, --check, the
removal of a root and of what a killed build left, the choice of one's own root, and the
messages of a set-up fault or a cancelled install.

The build without root runs here on a small archive of real Debian packages, those that
the root the tests run in keeps in its download folder, so its stages are the real ones
in a few seconds; the whole build from the Debian archive is tests/test_run_end.py's
test_user_builds_a_root_without_root (marked slow).
"""

import contextlib
import fcntl
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest
from conftest import copy_reference
from support import DEP, REPO, find_build, offline, real_root

WITH_PYTHON = REPO / "tools" / "with-python"
APP_VENV = REPO / "tools" / "app-venv"
# Where a root made with debootstrap keeps the packages it installed.
DEBS = Path("/var/cache/apt/archives")
# The small root: the essential packages and these, with what they depend on.
SMALL = "python3.14-dev python3.14-venv ca-certificates marker"
# The file that marks a folder as made by the tools, written first into each one.
STAMP = ".made-by-invoke-markup-regress"


def made_by_the_tool(folder):
    """Makes `folder` (and its parents) as the tools make theirs: stamped first."""
    folder.mkdir(parents=True)
    (folder / STAMP).write_text("made by the invoke_markup_regress tools; removed by them\n")
    return folder


def clean_env(**more):
    """The environment of a tool run here, as outside the root the tests may run in."""
    env = {
        k: v
        for k, v in os.environ.items()
        if not k.startswith(("PYTHON", "PIP_", "INVOKE_REGRESS_"))
    }
    env.update({k: str(v) for k, v in more.items() if v is not None})
    return env


def tool(*args, env=None, timeout=600, **kwargs):
    return subprocess.run(
        [str(a) for a in args], env=env, capture_output=True, text=True, timeout=timeout, **kwargs
    )


def marker_deb(folder, version):
    """A package "marker" of `version` whose one file says its version."""
    tree = folder / f"marker-{version}"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "usr" / "share" / "marker").mkdir(parents=True)
    (tree / "usr" / "share" / "marker" / "version").write_text(version + "\n")
    (tree / "DEBIAN" / "control").write_text(
        f"Package: marker\nVersion: {version}\nArchitecture: all\n"
        "Maintainer: nobody <nobody@localhost>\nDescription: marks the version unpacked\n"
    )
    deb = folder / f"marker_{version}_all.deb"
    subprocess.run(["dpkg-deb", "--build", str(tree), str(deb)], check=True, capture_output=True)
    return deb


@pytest.fixture(scope="session")
def archive(tmp_path_factory):
    """A Debian archive (suite sid, component main) in a folder: every package that the
    root's download folder holds, and "marker" 1.10; returns (folder, marker 1.9's .deb)."""
    debs = sorted(DEBS.glob("*.deb"))
    if not any(d.name.startswith("libc6_") for d in debs) or shutil.which("dpkg-deb") is None:
        pytest.skip(f"no Debian packages in {DEBS} to make an archive of")
    top = tmp_path_factory.mktemp("archive")
    pool = top / "pool"
    pool.mkdir()
    old = marker_deb(top, "1.9")
    debs.append(marker_deb(top, "1.10"))
    stanzas = []
    for deb in debs:
        control = subprocess.run(
            ["dpkg-deb", "-f", str(deb)], capture_output=True, text=True, check=True
        ).stdout.rstrip("\n")
        (pool / deb.name).symlink_to(deb)
        digest = hashlib.sha256(deb.read_bytes()).hexdigest()
        stanzas.append(
            f"{control}\nFilename: pool/{deb.name}\nSize: {deb.stat().st_size}\nSHA256: {digest}\n"
        )
    arch = subprocess.run(
        ["dpkg", "--print-architecture"], capture_output=True, text=True, check=True
    ).stdout.strip()
    lists = top / "dists" / "sid" / "main" / f"binary-{arch}"
    lists.mkdir(parents=True)
    packages = "\n".join(stanzas).encode()
    (lists / "Packages").write_bytes(packages)
    (top / "dists" / "sid" / "Release").write_text(
        f"Suite: sid\nCodename: sid\nComponents: main\nArchitectures: {arch} all\nSHA256:\n"
        f" {hashlib.sha256(packages).hexdigest()} {len(packages)} main/binary-{arch}/Packages\n"
    )
    return top, old


def root_env(root, **more):
    """A tool's environment for the root at `root` of the small package set, used even
    where python3.14 is at hand."""
    return clean_env(
        INVOKE_REGRESS_ROOT=root,
        INVOKE_REGRESS_ROOT_ONLY=1,
        INVOKE_REGRESS_ROOT_PACKAGES=SMALL,
        **more,
    )


@contextlib.contextmanager
def outside_folder():
    """A folder of the host that no command in the root sees unless it is shown (not
    /tmp, the checkout's parent or the current folder), removed afterwards."""
    folder = Path(tempfile.mkdtemp(dir="/var/tmp"))
    try:
        yield folder
    finally:
        shutil.rmtree(folder)


@pytest.fixture(scope="session")
def small_root(tmp_path_factory, archive):
    """A root built without debootstrap from `archive`, after an attempt that left marker
    1.9 in the download folder; returns (root, the build's stderr)."""
    if not real_root() and os.environ.get("INVOKE_REGRESS_IN_ROOT") == "1":
        pytest.skip("a user namespace cannot be made inside a chroot")
    folder, old = archive
    root = tmp_path_factory.mktemp("small") / "root"
    downloads = made_by_the_tool(Path(f"{root}.apt")) / "cache" / "archives"
    downloads.mkdir(parents=True)
    shutil.copy2(old, downloads / old.name)
    # Built with a TMPDIR of the host's that is no folder of the new root.
    with outside_folder() as temp:
        env = root_env(root, INVOKE_REGRESS_ARCHIVE=f"[trusted=yes] copy:{folder}", TMPDIR=temp)
        built = tool(WITH_PYTHON, "--rootless", "--build-root", env=env)
    assert built.returncode == 0, built.stderr + Path(f"{root}.log").read_text()
    return root, built.stderr


def test_rootless_build_is_a_configured_root(small_root, tmp_path, wheels):
    root, said = small_root
    stages = [
        line.removeprefix("with-python: ")
        for line in said.splitlines()
        if not line.startswith("with-python: building")
    ]
    assert stages == [
        "fetching the package lists",
        "downloading the packages",
        "unpacking the packages",
        "configuring the packages",
        "the root is made",
        f"the root {root} is complete",
    ]
    # The version of the lists, not the one an earlier attempt left behind.
    assert (root / "usr" / "share" / "marker" / "version").read_text() == "1.10\n"
    assert not Path(f"{root}.apt").exists() and not Path(f"{root}.tmp").exists()
    # What the maintainer scripts would have made.
    assert (root / "etc" / "ssl" / "certs" / "ca-certificates.crt").stat().st_size > 10000
    assert (root / "etc" / "ld.so.cache").is_file()
    assert re.search(r"^root:[^:]*:0:0:", (root / "etc" / "passwd").read_text(), re.M)
    assert list((root / "usr" / "lib" / "python3.14" / "__pycache__").glob("os.cpython-314.pyc"))
    # pip starts in it (it loads the CA bundle) and a local wheel installs.
    venv = tmp_path / "venv"
    made = tool(
        WITH_PYTHON,
        "sh",
        "-c",
        f'python3.14 -m venv "$1" && "$1/bin/python" -m pip install -q --no-index '
        f'--find-links "$2" {DEP} && "$1/bin/python" -c "import {DEP}, ssl; '
        'print(ssl.create_default_context().cert_store_stats()[\\"x509_ca\\"] > 0)"',
        "sh",
        venv,
        wheels,
        env=root_env(root),
    )
    assert made.returncode == 0, made.stderr
    assert made.stdout.splitlines()[-1] == "True"


@pytest.mark.parametrize("path", ["/usr/bin:/bin", "/usr/local/bin:/usr/bin:/bin:/usr/games"])
def test_a_path_without_sbin_runs_in_the_root(small_root, path):
    root, _ = small_root
    env = root_env(root, PATH=path)
    checked = tool(WITH_PYTHON, "--check", env=env)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert checked.stdout.startswith(f"root: {root} (chosen by INVOKE_REGRESS_ROOT) exists")
    ran = tool(WITH_PYTHON, "python3.14", "-c", "print(6 * 7)", env=env)
    assert (ran.returncode, ran.stdout) == (0, "42\n"), ran.stderr


def holds(lock, kind):
    """True when someone holds a lock on file `lock` that a lock of `kind` must wait for."""
    with open(lock) as f:
        try:
            fcntl.flock(f, kind | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        fcntl.flock(f, fcntl.LOCK_UN)
        return False


def test_a_command_in_the_root_holds_it(small_root, tmp_path):
    root, _ = small_root
    go = tmp_path / "go"
    proc = subprocess.Popen(
        [
            str(WITH_PYTHON),
            "sh",
            "-c",
            'echo started; while [ ! -e "$1" ]; do sleep 0.1; done',
            "sh",
            go,
        ],
        env=root_env(root),
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout.readline() == "started\n"
        lock = f"{root}.lock"
        # Others may run in it too, but nobody changes or removes it meanwhile.
        assert holds(lock, fcntl.LOCK_EX) and not holds(lock, fcntl.LOCK_SH)
        go.touch()
        assert proc.wait(timeout=30) == 0
        assert not holds(lock, fcntl.LOCK_EX)
    finally:
        proc.kill()
        proc.wait()


def fake_root(folder):
    """A complete root of the package list "x", as far as the tools can tell."""
    root = folder / "root"
    root.mkdir(parents=True)
    (root / ".provisioned").write_text("x\n")
    (root / "usr").mkdir()
    return root


def fake_env(root, **more):
    more = {"INVOKE_REGRESS_ROOT_PACKAGES": "x", **more}
    return clean_env(INVOKE_REGRESS_ROOT=root, INVOKE_REGRESS_ROOT_ONLY=1, **more)


# Spellings of one root: each names the same lock ROOT.lock beside it.
SPELLINGS = {
    "canonical": lambda root: str(root),
    "trailing-slash": lambda root: f"{root}/",
    "double-slash": lambda root: str(root).replace("/root", "//root"),
    "dot-dot": lambda root: f"{root.parent}/x/../root",
    "linked-parent": lambda root: f"{root.parent.parent / 'link'}/root",
}


@pytest.mark.parametrize("spelling", SPELLINGS)
def test_removing_a_root_waits_for_the_commands_in_it(tmp_path, spelling):
    root = fake_root(tmp_path / "top")
    (tmp_path / "link").symlink_to(tmp_path / "top")
    lock = open(f"{root}.lock", "a+")
    fcntl.flock(lock, fcntl.LOCK_SH)  # what a command running in the root holds
    proc = subprocess.Popen(
        [str(WITH_PYTHON), "--remove-root"],
        env=fake_env(SPELLINGS[spelling](root)),
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        said = proc.stderr.readline()
        assert (
            said
            == f"with-python: waiting for the commands running in {root} to end, to remove it\n"
        )
        time.sleep(0.5)
        assert proc.poll() is None and (root / ".provisioned").exists()
        lock.close()
        assert proc.wait(timeout=30) == 0
        said = proc.stderr.read()
        assert f"with-python: removed {root} (" in said
        # No requirements environments were there to keep.
        assert said.endswith(")\n") and "were kept" not in said, said
        assert not root.exists() and sorted(os.listdir(root.parent)) == ["root.lock"]
    finally:
        proc.kill()
        proc.wait()


def test_check_names_leftovers_and_remove_root_takes_them(tmp_path):
    # What a build that was killed leaves: a half-made root and apt's downloads.
    root = tmp_path / "root"
    half = made_by_the_tool(Path(f"{root}.tmp")) / "usr"
    half.mkdir()
    (half / "big").write_bytes(b"x" * 3_000_000)
    (made_by_the_tool(Path(f"{root}.apt")) / "cache").mkdir()
    # The requirements environments beside it, which a removal keeps.
    venvs = made_by_the_tool(Path(f"{root}.venvs"))
    env = fake_env(root, PATH="/usr/bin:/bin", INVOKE_REGRESS_VENVS=venvs)
    checked = tool(WITH_PYTHON, "--check", env=env)
    size = r"\(\d[.\d]*[KMG]\)"
    left = rf"{root}\.tmp {size} {root}\.apt {size}"
    assert f"root: {root} (chosen by INVOKE_REGRESS_ROOT) does not exist" in checked.stdout
    assert re.search(
        rf"^root: a build that did not finish left {left}; "
        "tools/with-python --remove-root removes them$",
        checked.stdout,
        re.M,
    ), checked.stdout
    assert re.search(r"\(2\.[89]M|3\.0M\)", checked.stdout)
    removed = tool(WITH_PYTHON, "--remove-root", env=env)
    assert removed.returncode == 0, removed.stderr
    assert re.search(
        rf"^with-python: removed {left}; the requirements environments in {venvs} were kept$",
        removed.stderr,
        re.M,
    ), removed.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["root.lock", "root.venvs"]
    assert (venvs / STAMP).is_file()


@pytest.mark.parametrize("variable", ["INVOKE_REGRESS_VENVS", "INVOKE_REGRESS_BUILD_DIR"])
def test_check_tries_the_folders_a_run_writes(tmp_path, variable):
    root = fake_root(tmp_path)
    blocked = tmp_path / "file"
    blocked.write_text("")
    checked = tool(WITH_PYTHON, "--check", env=fake_env(root, **{variable: blocked / "sub"}))
    assert checked.returncode == 3
    assert f"root: cannot run: {blocked}/sub: cannot be made" in checked.stdout
    assert "What works" in checked.stderr


def test_config_file_chooses_the_root(tmp_path):
    root = fake_root(tmp_path / "mine")
    config = tmp_path / "home" / ".config" / "invoke-markup-regress" / "config"
    config.parent.mkdir(parents=True)
    config.write_text(f"# my root\nINVOKE_REGRESS_ROOT={root}\n")
    env = fake_env(root, HOME=tmp_path / "home", PATH="/usr/bin:/bin")
    del env["INVOKE_REGRESS_ROOT"]
    checked = tool(WITH_PYTHON, "--check", env=env)
    assert checked.stdout.startswith(f"root: {root} (chosen by {config}) exists"), checked.stdout
    # The variable still wins.
    other = tmp_path / "other"
    checked = tool(WITH_PYTHON, "--check", env={**env, "INVOKE_REGRESS_ROOT": str(other)})
    assert checked.stdout.startswith(f"root: {other} (chosen by INVOKE_REGRESS_ROOT) does not")
    config.write_text(f"root={root}\n")
    wrong = tool(WITH_PYTHON, "--check", env=env)
    assert wrong.returncode == 2 and f"{config}: cannot read the line 'root={root}'" in wrong.stderr


def test_setup_fault_is_noted(tmp_path):
    note = tmp_path / "note"
    note.write_text("earlier\n")
    blocked = tmp_path / "file"
    blocked.write_text("")
    env = fake_env(blocked / "root", INVOKE_REGRESS_SETUP_NOTE=note)
    result = tool(WITH_PYTHON, "true", env=env)
    assert result.returncode == 3
    said = result.stderr.removeprefix("with-python: ").rstrip("\n")
    lines = note.read_text().split("\n")
    assert lines[0] == "earlier" and lines[1] == said.replace("\n", " ") and lines[2:] == [""]


@pytest.mark.parametrize("script", [WITH_PYTHON, APP_VENV])
def test_help_is_the_whole_header(script):
    helped = tool(script, "--help")
    assert helped.returncode == 0
    header = tool(REPO / "tools" / "usage", script).stdout
    assert helped.stdout == header
    # Up to the block's last line, and no code.
    last = script.read_text().split("\nset -euo pipefail")[0].splitlines()[-1]
    assert header.rstrip("\n").endswith(last.removeprefix("# ")) and "set -e" not in header


# ---------------------------------------------------------------------------------------
# The cache of requirement environments


def app_venv(tmp_path, requirements, *command, env=None, **kwargs):
    """tools/app-venv with python3.14, the cache tmp_path/venvs and the project folder of
    `requirements`."""
    return tool(
        APP_VENV,
        "python3.14",
        requirements,
        Path(requirements).parent,
        *(("--", *command) if command else ()),
        env=clean_env(INVOKE_REGRESS_VENVS=tmp_path / "venvs", **(env or {})),
        **kwargs,
    )


# The tests of tools/app-venv make environments of python3.14 here.
needs_python = pytest.mark.skipif(
    shutil.which("python3.14") is None, reason="python3.14 is not on PATH here"
)


def made(result):
    return "app-venv: installing" in result.stderr


@needs_python
def test_include_two_levels_down_is_read_from_its_own_folder(tmp_path, wheels):
    project = tmp_path / "project"
    (project / "more" / "deeper").mkdir(parents=True)
    (project / "requirements.txt").write_text(f"{DEP}\n-r more/base.txt\n")
    (project / "more" / "base.txt").write_text("-r deeper/pins.txt\n")
    pins = project / "more" / "deeper" / "pins.txt"
    pins.write_text(f"{DEP}>=0.1\n")
    # Where a path relative to the first file, or to the project, would lead.
    (project / "deeper").mkdir()
    (project / "deeper" / "pins.txt").write_text(f"{DEP}>=0.1\n")
    env = offline(wheels)
    first = app_venv(tmp_path, project / "requirements.txt", env=env)
    assert first.returncode == 0 and made(first), first.stderr
    assert not made(app_venv(tmp_path, project / "requirements.txt", env=env))
    pins.write_text(f"{DEP}==1.0\n")
    assert made(app_venv(tmp_path, project / "requirements.txt", env=env))


def requirements_folder(folder, text):
    """Makes `folder` with a requirements.txt holding `text`; returns the folder."""
    folder.mkdir()
    (folder / "requirements.txt").write_text(text)
    return folder


@needs_python
def test_pip_config_file_changed_in_place(tmp_path, wheels):
    project = requirements_folder(tmp_path / "project", f"{DEP}\n")
    config = tmp_path / "pip.conf"
    config.write_text(f"[global]\nno-index = true\nfind-links = {wheels}\n")
    env = {"PIP_CONFIG_FILE": config}
    assert made(app_venv(tmp_path, project / "requirements.txt", env=env))
    assert not made(app_venv(tmp_path, project / "requirements.txt", env=env))
    config.write_text(f"[global]\nno-index = true\nfind-links = {wheels}\nprefer-binary = true\n")
    again = app_venv(tmp_path, project / "requirements.txt", env=env)
    assert again.returncode == 0 and made(again), again.stderr


def old_environments(cache, names, stamped=True):
    """Environments in `cache` that were last used 31 days ago (stamped as the tool's, or
    a folder of the same name of someone else's)."""
    then = time.time() - 31 * 86400
    for name in names:
        if stamped:
            made_by_the_tool(cache / name)
        (cache / name / "bin").mkdir(parents=True)
        os.utime(cache / name, (then, then))


@needs_python
def test_pruning_leaves_environments_in_use(tmp_path, wheels):
    cache = tmp_path / "venvs"
    # Named as the tool names its environments, by their key; and a folder of the user's.
    unused, in_use, being_made, theirs = "a" * 16, "b" * 16, "c" * 16, "d" * 16
    old_environments(cache, [unused, in_use, being_made, "my own env"])
    old_environments(cache, [theirs], stamped=False)
    held = open(cache / f"{in_use}.lock", "a+")
    fcntl.flock(held, fcntl.LOCK_SH)  # a run using it
    making = open(cache / f"{being_made}.lock", "a+")
    fcntl.flock(making, fcntl.LOCK_EX)  # a run installing into it, or reusing it
    project = requirements_folder(tmp_path / "project", f"{DEP}\n")
    result = app_venv(tmp_path, project / "requirements.txt", env=offline(wheels))
    assert result.returncode == 0, result.stderr
    left = sorted(p.name for p in cache.iterdir() if p.is_dir())
    assert unused not in left and {in_use, being_made, theirs, "my own env"} <= set(left)
    assert len(left) == 5
    held.close()
    making.close()


@needs_python
def test_environment_held_while_its_command_runs(tmp_path, wheels):
    project = requirements_folder(tmp_path / "project", f"{DEP}\n")
    other = requirements_folder(tmp_path / "other", f"{DEP}==1.0\n")
    go = tmp_path / "go"
    # The run's command: the application's interpreter imports its package, then waits.
    proc = subprocess.Popen(
        [
            str(APP_VENV),
            "python3.14",
            str(project / "requirements.txt"),
            str(project),
            "--",
            "sh",
            "-c",
            f'"$INVOKE_REGRESS_APP_PYTHON" -c "import {DEP}" && echo ready && '
            'while [ ! -e "$0" ]; do sleep 0.1; done && "$INVOKE_REGRESS_APP_PYTHON" -c "import '
            f'{DEP}"',
            str(go),
        ],
        env=clean_env(INVOKE_REGRESS_VENVS=tmp_path / "venvs", **offline(wheels)),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout.readline() == "ready\n", proc.stderr.read()
        [mine] = [p for p in (tmp_path / "venvs").iterdir() if p.is_dir()]
        then = time.time() - 31 * 86400
        os.utime(mine, (then, then))
        # Another run prunes: the environment in use is old, but stays.
        assert app_venv(tmp_path, other / "requirements.txt", env=offline(wheels)).returncode == 0
        assert mine.is_dir()
        go.touch()
        assert proc.wait(timeout=60) == 0, proc.stderr.read()
    finally:
        proc.kill()
        proc.wait()
    os.utime(mine, (then, then))
    # Once it has ended, the next run's pruning takes it.
    assert app_venv(tmp_path, other / "requirements.txt", env=offline(wheels)).returncode == 0
    assert not mine.exists()


@pytest.fixture
def silent_index():
    """An index on the loopback address that accepts connections and never answers."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    held = []
    stop = threading.Event()

    def accept():
        server.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(server.accept()[0])
            except TimeoutError:
                continue
            except OSError:
                return

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.getsockname()[1]}/simple"
    stop.set()
    thread.join()
    for conn in held:
        conn.close()
    server.close()


@needs_python
@pytest.mark.parametrize("name", ["SIGTERM", "SIGINT"])
def test_cancelled_install_is_said_as_cancelled(tmp_path, silent_index, name):
    project = requirements_folder(tmp_path / "project", f"{DEP}\n")
    note = tmp_path / "note"
    proc = subprocess.Popen(
        [str(APP_VENV), "python3.14", str(project / "requirements.txt"), str(project)],
        env=clean_env(
            INVOKE_REGRESS_VENVS=tmp_path / "venvs",
            INVOKE_REGRESS_SETUP_NOTE=note,
            PIP_INDEX_URL=silent_index,
            PIP_TIMEOUT=120,
            PIP_RETRIES=0,
        ),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        deadline = time.monotonic() + 120
        while not any(p.name.endswith(".lock") for p in (tmp_path / "venvs").glob("*")):
            assert time.monotonic() < deadline
            time.sleep(0.1)
        assert proc.stderr.readline().startswith("app-venv: installing the packages of")
        time.sleep(3)  # pip is waiting for the index
        os.killpg(proc.pid, getattr(signal, name))
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 128 + getattr(signal, name), err
    assert (
        f"app-venv: installing the packages of {project}/requirements.txt was cancelled ({name})\n"
        in err
    )
    assert "could not install" not in err and out == ""
    assert [p for p in (tmp_path / "venvs").iterdir() if p.is_dir()] == []
    assert not note.exists()


@needs_python
def test_failed_install_is_a_noted_setup_fault(tmp_path, wheels):
    project = requirements_folder(tmp_path / "project", "no-such-package-here\n")
    note = tmp_path / "note"
    result = app_venv(
        tmp_path,
        project / "requirements.txt",
        env={**offline(wheels), "INVOKE_REGRESS_SETUP_NOTE": note},
    )
    assert result.returncode == 3
    # The reason stands on its own where the rest of stderr is not shown: pip's own
    # ERROR: lines are in it.
    errors = [line for line in result.stderr.splitlines() if line.startswith("ERROR: ")]
    assert errors and any("no-such-package-here" in line for line in errors)
    message = f"pip could not install the packages of {project}/requirements.txt:\n" + "\n".join(
        dict.fromkeys(errors)
    )
    # The note holds a message as one line.
    assert f"app-venv: {message}\n" in result.stderr
    assert note.read_text() == message.replace("\n", " ") + "\n"
    assert [p for p in (tmp_path / "venvs").iterdir() if p.is_dir()] == []


@pytest.mark.skipif(
    Path("/usr/bin/python3.14").exists(),
    reason="here /usr/bin/python3.14 is the host's own: a virtual environment of it is one of the host",
)
def test_venv_of_the_roots_interpreter_runs_in_the_root(tmp_path):
    env = clean_env()
    checked = tool(WITH_PYTHON, "--check", env=env)
    if checked.returncode or not checked.stdout.startswith("root: "):
        pytest.skip("no root to run in here")
    venv = tmp_path / "venv"
    made = tool(WITH_PYTHON, "python3.14", "-m", "venv", "--without-pip", venv, env=env)
    assert made.returncode == 0, made.stderr
    # Its interpreter links to one that is only in the root.
    assert not (venv / "bin" / "python").exists()
    given = {**env, "INVOKE_REGRESS_PYTHON": str(venv / "bin" / "python")}
    checked = tool(WITH_PYTHON, "--check", env=given)
    assert (
        checked.returncode == 0
        and "a virtual environment of the root's interpreters" in checked.stdout
    )
    ran = tool(WITH_PYTHON, "python3.14", "-c", "import sys; print(sys.prefix)", env=given)
    assert (ran.returncode, ran.stdout) == (0, f"{venv}\n"), ran.stderr


@pytest.mark.parametrize("locale", ["C.UTF-8", "C"])
def test_interpreter_given_by_any_path_is_on_path(tmp_path, locale):
    # The name python3.X on PATH runs the interpreter given, whatever its path holds.
    folder = tmp_path / "it's an ü"
    folder.mkdir()
    (folder / "python").symlink_to(sys.executable)
    env = clean_env(INVOKE_REGRESS_PYTHON=folder / "python", LC_ALL=locale)
    name = "python{}.{}".format(*sys.version_info[:2])
    ran = tool(WITH_PYTHON, name, "-c", "import sys; print(sys.executable)", env=env)
    assert (ran.returncode, ran.stdout) == (0, f"{folder / 'python'}\n"), ran.stderr


def test_checkout_parent_holding_the_root_is_seen(small_root):
    # A clone beside the root, as with the default root ~/.cache/... and a clone in ~.
    root, _ = small_root
    parent = root.parent
    checkout = parent / "checkout"
    if not checkout.exists():
        shutil.copytree(REPO / "tools", checkout / "tools")
    note = parent / "from-inside"
    ran = tool(
        checkout / "tools" / "with-python",
        "sh",
        "-c",
        'ls "$0" && echo seen >"$0/from-inside"',
        parent,
        env=root_env(root),
        cwd="/",
    )
    assert ran.returncode == 0, ran.stderr
    assert {"checkout", "root"} <= set(ran.stdout.split()) and note.read_text() == "seen\n"


def test_job_summary_outside_the_visible_folders_reaches_the_host(small_root, tmp_path):
    # A runner keeps the job summary's file in a folder of its own, none that a run sees
    # otherwise (not /tmp, the project, the current folder or the checkout's parent).
    root, _ = small_root
    module = find_build("release", "3.14").module_file
    project = tmp_path / "app"
    project.mkdir()
    copy_reference(project)
    (project / "scripts").mkdir()
    shutil.copy2(module, project / "scripts" / module.name)
    runner = Path(tempfile.mkdtemp(dir="/var/tmp"))
    try:
        summary = runner / "step_summary"
        env = root_env(root, GITHUB_ACTIONS="true", GITHUB_STEP_SUMMARY=summary)
        ran = tool(REPO / "run", "--installed", project, env=env, cwd=project)
        assert ran.returncode == 0, ran.stderr
        assert "**INVOKE\\_REGRESS: PASS, 43 of 43 passed**" in summary.read_text(encoding="utf-8")
    finally:
        shutil.rmtree(runner)


@pytest.mark.parametrize(
    "how, change, failed",
    [
        (["--rootless"], "build it again", "failed at fetching the package lists"),
        ([], "change it", "could not install packages into"),
    ],
    ids=["rebuilt", "packages-added"],
)
def test_changing_a_root_waits_for_the_commands_in_it(tmp_path, how, change, failed):
    if not real_root() and not how:
        pytest.skip("only root adds packages to a root in place")
    root = fake_root(tmp_path)
    lock = open(f"{root}.lock", "a+")
    fcntl.flock(lock, fcntl.LOCK_SH)  # a command running in it
    # The package list grew; the archive to build from again is not there.
    env = fake_env(
        root,
        INVOKE_REGRESS_ROOT_PACKAGES="x y",
        INVOKE_REGRESS_ARCHIVE=f"[trusted=yes] copy:{tmp_path}/nowhere",
    )
    proc = subprocess.Popen(
        [str(WITH_PYTHON), *how, "--build-root"], env=env, stderr=subprocess.PIPE, text=True
    )
    try:
        said = proc.stderr.readline()
        assert (
            said == f"with-python: waiting for the commands running in {root} to end, to {change}\n"
        )
        time.sleep(0.5)
        assert proc.poll() is None and (root / ".provisioned").read_text() == "x\n"
        lock.close()
        assert proc.wait(timeout=60) == 3
        assert failed in proc.stderr.read()
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize(
    "files",
    [
        ["notes.txt"],
        # A folder with a usr/ of its own, a Debian chroot or image made by other means.
        ["usr/local/bin/tool", "notes/thesis.tex"],
        ["usr/bin/sh", "etc/debian_version", "debootstrap/debootstrap.log"],
    ],
    ids=["files", "usr-and-files", "other-chroot"],
)
@pytest.mark.parametrize("how", [["--rootless", "--build-root"], ["--remove-root"]])
def test_a_folder_of_files_named_as_the_root_is_kept(tmp_path, how, files):
    # A folder of the user's, named as the root by mistake: no build or removal empties it.
    folder = tmp_path / "my files"
    for name in files:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text("keep\n")
    env = fake_env(folder, INVOKE_REGRESS_ARCHIVE=f"[trusted=yes] copy:{tmp_path}/nowhere")
    result = tool(WITH_PYTHON, *how, env=env)
    assert result.returncode == 3
    assert f"{folder} (chosen by INVOKE_REGRESS_ROOT) holds files of its own" in result.stderr
    assert all((folder / name).read_text() == "keep\n" for name in files)


@pytest.mark.parametrize("root", ["/", "//", "/.."])
def test_a_root_of_fewer_than_two_components_is_refused(tmp_path, root):
    # Only --check here: a tool that took "/" for a root would build or remove it.
    checked = tool(WITH_PYTHON, "--check", env=fake_env(root))
    assert checked.returncode == 2
    assert checked.stderr.startswith(
        "with-python: the root / (chosen by INVOKE_REGRESS_ROOT) is a folder of fewer than two components"
    )
    assert checked.stdout == ""


def test_run_with_a_root_of_fewer_than_two_components_is_refused(tmp_path):
    # Before anything runs: no module is built or installed; the run ends as for an
    # unusable interpreter, a set-up fault with its one-case report.
    project = tmp_path / "app"
    copy_reference(project)
    report = tmp_path / "report.xml"
    ran = tool(REPO / "run", "--junit", report, project, env=fake_env("/"), timeout=120)
    assert ran.returncode == 3, ran.stderr
    assert ran.stderr.startswith(
        "with-python: the root / (chosen by INVOKE_REGRESS_ROOT) is a folder of fewer than two"
    )
    assert not list((project / "scripts").glob("*.so"))
    assert 'name="set-up"' in report.read_text()


LIB = REPO / "tools" / "lib.sh"


def remove_made(path, *stamps, namespace=()):
    """Runs the tools' one removal of a folder on `path`."""
    return tool(*namespace, "bash", "-c", '. "$0" && remove_made "$@"', LIB, path, *stamps)


@pytest.mark.parametrize(
    "path, said",
    [
        ("/", "fewer than two components"),
        ("/tmp", "fewer than two components"),
        ("{tmp}/link", "is a symbolic link"),
        ("{tmp}/link/", "is not a canonical path"),
        ("{tmp}/link/inner", "is not a canonical path"),
        ("{tmp}/theirs", "holds files that these tools did not make"),
        ("{tmp}/file", "is not a folder"),
    ],
)
def test_only_a_stamped_or_empty_folder_is_removed(tmp_path, path, said):
    theirs = tmp_path / "theirs"
    (theirs / "inner").mkdir(parents=True)
    (theirs / "keep").write_text("keep\n")
    (tmp_path / "link").symlink_to(theirs)
    (tmp_path / "file").write_text("keep\n")
    removed = remove_made(path.format(tmp=tmp_path))
    assert removed.returncode == 3 and said in removed.stderr, removed.stderr
    assert (theirs / "keep").read_text() == "keep\n" and (theirs / "inner").is_dir()
    assert (tmp_path / "file").read_text() == "keep\n"


def test_a_stamped_folder_goes_without_following_its_links(tmp_path):
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    (theirs / "keep").write_text("keep\n")
    made = made_by_the_tool(tmp_path / "made")
    (made / "sub").mkdir()
    (made / "sub" / "link").symlink_to(theirs)
    (made / "file-link").symlink_to(theirs / "keep")
    empty = tmp_path / "empty"
    empty.mkdir()
    assert remove_made(made).returncode == 0 and not made.exists()
    assert remove_made(empty).returncode == 0 and not empty.exists()
    assert (theirs / "keep").read_text() == "keep\n"


@pytest.mark.skipif(not real_root(), reason="needs root, to bind a folder")
@pytest.mark.parametrize("left", ["root.tmp", "root"])
def test_removing_a_half_made_root_unmounts_what_is_bound_in_it(tmp_path, left):
    # A half-made root under a path with a blank, with a folder of the same file system
    # bound into it: the folder is unmounted, never emptied.
    top = tmp_path / "with blank"
    root = top / "root"
    half = made_by_the_tool(top / left)
    (half / "usr").mkdir()
    (half / "mnt").mkdir()
    bound = tmp_path / "bound"
    bound.mkdir()
    (bound / "keep").write_text("keep\n")
    script = 'mount --bind "$1" "$2" && exec "$3" --remove-root'
    removed = tool(
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        script,
        "sh",
        bound,
        half / "mnt",
        WITH_PYTHON,
        env=fake_env(root),
    )
    assert removed.returncode == 0, removed.stderr
    assert (bound / "keep").read_text() == "keep\n"
    assert not half.exists()


def test_a_lock_whose_file_was_replaced_is_taken_again(tmp_path):
    # A remover unlinks the lock file while a command waits on it and a new file takes
    # its name: the lock the waiter then gets on the old file locks nothing, so it locks
    # the new one.
    path = tmp_path / "thing.lock"
    old = open(path, "a+")
    fcntl.flock(old, fcntl.LOCK_EX)
    script = '. "$0" && lock_shared 7 "$1" "the thing" && echo locked && read -r _'
    proc = subprocess.Popen(
        ["bash", "-c", script, REPO / "tools" / "lock.sh", path],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stderr.readline() == "lock.sh: waiting for the thing\n"
        path.unlink()
        path.touch()
        old.close()
        assert proc.stdout.readline() == "locked\n"
        assert holds(path, fcntl.LOCK_EX) and not holds(path, fcntl.LOCK_SH)
    finally:
        proc.kill()
        proc.wait()


def test_a_build_waits_for_a_reader_of_its_folder(tmp_path):
    # A build changes its folder: it takes the exclusive lock, which waits for a command
    # that holds the shared one (and for another build).
    builds = tmp_path / "builds"
    builds.mkdir()
    reader = open(builds / "cp314.lock", "a+")
    fcntl.flock(reader, fcntl.LOCK_SH)
    proc = subprocess.Popen(
        [str(REPO / "tools" / "build"), "--build-dir", str(builds), "release"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        said = proc.stderr.readline()
        assert said == f"build: waiting for another build of {builds}/cp314 to finish\n"
        assert not (builds / "cp314" / "CMakeCache.txt").exists()
    finally:
        proc.kill()
        proc.wait()
        reader.close()


@pytest.mark.parametrize("relative", [False, True], ids=["absolute", "relative"])
def test_interpreter_given_is_absolute_and_its_shim_goes(tmp_path, relative):
    # The interpreter given by a path relative to the current folder is still that one
    # where the command moves elsewhere (a run goes into the project folder); the folder
    # of its python3.X name goes when the command ends.
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "py").symlink_to(sys.executable)
    temp = tmp_path / "temp"
    temp.mkdir()
    given = "bin/py" if relative else tmp_path / "bin" / "py"
    env = clean_env(INVOKE_REGRESS_PYTHON=given, TMPDIR=temp)
    name = "python{}.{}".format(*sys.version_info[:2])
    script = f'cd / && "$INVOKE_REGRESS_PYTHON" -c "print(1)" && {name} -c "print(2)"'
    ran = tool(WITH_PYTHON, "sh", "-c", script, env=env, cwd=tmp_path)
    assert (ran.returncode, ran.stdout) == (0, "1\n2\n"), ran.stderr
    assert list(temp.iterdir()) == []


# The arm64 userland's package list, as tools/arm64-sysroot has it today.
ARM64_LIST = (
    "python3.13 python3.14 python3.15 libpython3.13-dev libpython3.14-dev libpython3.15-dev"
    " python3.14-dbg"
)


@pytest.mark.parametrize("first_line, remade", [(ARM64_LIST, False), ("python3.13", True)])
def test_arm64_userland_is_made_again_when_its_list_changes(tmp_path, first_line, remade):
    cache = tmp_path / "arm64"
    sysroot = cache / "sysroot"
    sysroot.mkdir(parents=True)
    (sysroot / ".packages").write_text(f"{first_line}\npython3.13 3.13.0-1\n")
    # An apt with no source at all: a remake fails at once, offline.
    (tmp_path / "sources").mkdir()
    config = tmp_path / "apt.conf"
    config.write_text(
        f'Dir::Etc::SourceList "{tmp_path}/none.list";\n'
        f'Dir::Etc::SourceParts "{tmp_path}/sources";\n'
    )
    env = clean_env(INVOKE_REGRESS_ARM64=cache, APT_CONFIG=config)
    ran = tool(REPO / "tools" / "arm64-sysroot", "true", env=env)
    if remade:
        assert ran.returncode == 3
        assert f"arm64-sysroot: making the arm64 userland in {sysroot}" in ran.stderr
        assert "fetching the arm64 package lists failed" in ran.stderr
        assert not sysroot.exists()
    else:
        assert (ran.returncode, ran.stderr) == (0, "")


@needs_python
def test_a_wheel_replaced_in_a_find_links_folder_makes_a_new_environment(tmp_path, wheels):
    project = requirements_folder(tmp_path / "project", f"{DEP}\n")
    env = offline(wheels)
    assert made(app_venv(tmp_path, project / "requirements.txt", env=env))
    assert not made(app_venv(tmp_path, project / "requirements.txt", env=env))
    # The same name, other bytes (and another time).
    [wheel] = wheels.glob("*.whl")
    wheel.write_bytes(wheel.read_bytes() + b"\0")
    later = time.time() + 5
    os.utime(wheel, (later, later))
    again = app_venv(tmp_path, project / "requirements.txt", env=env)
    assert again.returncode == 0 and made(again), again.stderr


def test_a_file_argument_outside_the_visible_folders_is_seen(small_root):
    # A file named by an argument is shown through its folder, wherever that is.
    root, _ = small_root
    outside = Path(tempfile.mkdtemp(dir="/var/tmp"))
    try:
        (outside / "data.txt").write_text("seen\n")
        ran = tool(WITH_PYTHON, "cat", outside / "data.txt", env=root_env(root), cwd="/")
        assert (ran.returncode, ran.stdout) == (0, "seen\n"), ran.stderr
    finally:
        shutil.rmtree(outside)


@pytest.mark.parametrize("where", ["outside", "root's own"])
def test_a_command_in_the_root_has_its_temporary_folder(small_root, where):
    # TMPDIR is shown in the root where it can be, and is the root's /tmp where not.
    root, _ = small_root
    with outside_folder() as outside:
        temp = outside if where == "outside" else Path("/etc")
        ran = tool(WITH_PYTHON, "sh", "-c", "mktemp", env=root_env(root, TMPDIR=temp), cwd="/")
        assert ran.returncode == 0, ran.stderr
        made = Path(ran.stdout.strip())
        try:
            assert made.parent == (temp if where == "outside" else Path("/tmp"))
            assert made.is_file()
        finally:
            made.unlink()


def test_a_virtual_environment_is_seen_whole(small_root):
    # Its interpreter and its own pip, named by their paths, find its pyvenv.cfg and
    # lib/ one folder up.
    root, _ = small_root
    with outside_folder() as outside:
        venv = outside / "venv"
        env = root_env(root)
        made = tool(WITH_PYTHON, "python3.14", "-m", "venv", venv, env=env)
        assert made.returncode == 0, made.stderr
        ran = tool(
            WITH_PYTHON,
            venv / "bin" / "python",
            "-c",
            "import sys; print(sys.prefix)",
            env=env,
            cwd="/",
        )
        assert (ran.returncode, ran.stdout) == (0, f"{venv}\n"), ran.stderr
        pip = tool(WITH_PYTHON, venv / "bin" / "pip", "--version", env=env, cwd="/")
        assert pip.returncode == 0 and f"from {venv}/lib/" in pip.stdout, pip.stderr


def test_what_the_requirements_name_is_seen(small_root, tmp_path, wheels):
    # A wheel named by a file URL, in a folder no command in the root sees otherwise.
    root, _ = small_root
    with outside_folder() as outside:
        [wheel] = wheels.glob("*.whl")
        shutil.copy2(wheel, outside / wheel.name)
        requirements = tmp_path / "requirements.txt"
        requirements.write_text(f"{DEP} @ file://{outside / wheel.name}\n")
        venv = tmp_path / "venv"
        script = (
            'python3.14 -m venv "$0" && "$0/bin/python" -m pip install -q --no-index -r "$1"'
            f' && "$0/bin/python" -c "import {DEP}"'
        )
        ran = tool(
            WITH_PYTHON,
            "--requirements",
            requirements,
            "sh",
            "-c",
            script,
            venv,
            requirements,
            env=root_env(root),
            cwd="/",
        )
        assert ran.returncode == 0, ran.stderr


def test_a_named_path_the_root_cannot_see_is_said(small_root, tmp_path):
    root, _ = small_root
    requirements = tmp_path / "requirements.txt"
    requirements.write_text("--find-links /etc/ssl\n")
    # It is noted as well, as the reason of a set-up fault that may follow (pip's).
    note = tmp_path / "note"
    env = {**root_env(root), "INVOKE_REGRESS_SETUP_NOTE": str(note)}
    ran = tool(WITH_PYTHON, "--requirements", requirements, "true", env=env, cwd="/")
    assert ran.returncode == 0, ran.stderr
    said = ran.stderr
    assert "with-python: /etc/ssl, named in the requirements, is not seen in the root" in said
    assert "/tmp" in said and "INVOKE_REGRESS_BIND" in said
    [noted] = note.read_text().splitlines()
    assert noted.startswith("/etc/ssl, named in the requirements, is not seen in the root")
    assert "INVOKE_REGRESS_BIND" in noted


def test_clean_leaves_the_folder_of_a_command_that_runs(tmp_path):
    # with-python's folder of a python3.X name, older than the clean-up's limit, goes only
    # when its command has ended; a stamped one that nothing holds goes at once.
    (tmp_path / "py").symlink_to(sys.executable)
    temp = tmp_path / "temp"
    temp.mkdir()
    left = made_by_the_tool(temp / "with-python.left0")
    fresh = made_by_the_tool(temp / "with-python.fresh")  # of a command just started
    # Another user's, stamped as well (where this test may give it away).
    theirs = made_by_the_tool(temp / "with-python.theirs")
    if real_root():
        os.chown(theirs, 65534, 65534)
    else:
        shutil.rmtree(theirs)
    env = clean_env(INVOKE_REGRESS_PYTHON=tmp_path / "py", TMPDIR=temp)
    proc = subprocess.Popen(
        [str(WITH_PYTHON), "sh", "-c", "echo started; read -r _"],
        env=env,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout.readline() == "started\n"
        [held] = [p for p in temp.iterdir() if p not in (left, theirs, fresh)]
        then = time.time() - 600
        for folder in (held, left, theirs):
            if folder.exists():
                os.utime(folder, (then, then))
        cleaned = tool(WITH_PYTHON, "--clean", env=env)
        assert cleaned.returncode == 0, cleaned.stderr
        kept = [held, fresh, theirs] if real_root() else [held, fresh]
        assert sorted(temp.iterdir()) == sorted(kept)
        proc.communicate("\n", timeout=30)
        assert proc.returncode == 0 and held not in list(temp.iterdir())
        shutil.rmtree(fresh)
    finally:
        proc.kill()
        proc.wait()


def test_clean_removes_the_views_no_run_uses(tmp_path):
    # What runs of a user who is not root leave in their views' folder: empty view
    # folders, and the empty files that two clean-ups racing on one view left.
    views = tmp_path / "cache" / "invoke-markup-regress" / "views"
    views.mkdir(parents=True, mode=0o700)
    for name in ("view.emptyfile", "view.fresh", "view.notempty"):
        (views / name).write_text("x" if name == "view.notempty" else "")
    (views / "view.folder").mkdir()
    (views / "view.held").mkdir()
    (views / "view.justended").mkdir()  # of a run that ended a moment ago
    (views / "other").write_text("")
    then = time.time() - 600
    for name in ("view.emptyfile", "view.notempty", "view.folder", "view.held", "other"):
        os.utime(views / name, (then, then))
    held = os.open(views / "view.held", os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_SH)  # a run using it
    try:
        env = clean_env(XDG_CACHE_HOME=tmp_path / "cache", TMPDIR=tmp_path)
        env.pop("XDG_RUNTIME_DIR", None)
        cleaned = tool(WITH_PYTHON, "--clean", env=env)
        assert cleaned.returncode == 0, cleaned.stderr
        assert sorted(os.listdir(views)) == ["other", "view.fresh", "view.held", "view.notempty"]
    finally:
        os.close(held)


def test_a_view_removed_before_its_lock_is_made_again(tmp_path):
    # A clean-up may remove a run's view between its making and its lock (an empty view
    # that no run holds goes at once): the run makes another one and runs in that.
    cache = tmp_path / "cache"
    script = (
        '. "$0" && eval "$(declare -f lock_folder | sed 1s/lock_folder/real_lock_folder/)" && '
        'lock_folder() { [ -e "$RACED" ] || { touch "$RACED"; rmdir -- "$2"; }; '
        'real_lock_folder "$@"; } && private_view && '
        '[ -d "$view" ] && ! /usr/bin/flock -n -x "$view" true && echo "$view"'
    )
    env = clean_env(XDG_CACHE_HOME=cache, TMPDIR=tmp_path, RACED=tmp_path / "raced")
    env.pop("XDG_RUNTIME_DIR", None)
    made = tool("bash", "-c", script, REPO / "tools" / "root.sh", env=env, timeout=30)
    assert made.returncode == 0, made.stderr
    views = cache / "invoke-markup-regress" / "views"
    assert sorted(p.name for p in views.iterdir()) == [Path(made.stdout.strip()).name]


@pytest.mark.parametrize("how", ["try_folder 7", "lock_folder 7"])
def test_a_lock_on_a_folder_gone_makes_no_file(tmp_path, how):
    # A view folder removed by another clean-up just before this one locks it: nothing of
    # its name is made (an empty file would stay there for good).
    gone = tmp_path / "view.gone"
    script = f'. "$0" && {how} "$1" it'
    locked = tool("bash", "-c", script, REPO / "tools" / "lock.sh", gone)
    assert locked.returncode != 0 and not gone.exists() and not gone.is_symlink()


def test_a_command_of_a_venv_of_the_roots_interpreters_runs_in_the_root(small_root):
    # Its interpreter links to one that only the root has: on the host it would not start
    # (127), even where the host has an interpreter of its own.
    root, _ = small_root
    only_there = root / "usr" / "local" / "bin" / "python-of-the-root"
    only_there.parent.mkdir(parents=True, exist_ok=True)
    only_there.symlink_to("/usr/bin/python3.14")
    try:
        with outside_folder() as outside:
            venv = outside / "venv"
            (venv / "bin").mkdir(parents=True)
            (venv / "pyvenv.cfg").write_text("home = /usr/bin\n")
            (venv / "bin" / "python").symlink_to("/usr/local/bin/python-of-the-root")
            env = clean_env(INVOKE_REGRESS_ROOT=root, INVOKE_REGRESS_ROOT_PACKAGES=SMALL)
            script = "import sys; print(sys.prefix)"
            ran = tool(WITH_PYTHON, venv / "bin" / "python", "-c", script, env=env, cwd="/")
            assert (ran.returncode, ran.stdout) == (0, f"{venv}\n"), ran.stderr
    finally:
        only_there.unlink()


@pytest.mark.parametrize(
    "line, named",
    [
        (
            "agentkit @ file:///srv/wheels/agentkit-0.1-py3-none-any.whl",
            "/srv/wheels/agentkit-0.1-py3-none-any.whl",
        ),
        ("agentkit @ file://localhost/srv/a.whl ; python_version > '3'", "/srv/a.whl"),
        ("/srv/wheels/b.whl", "/srv/wheels/b.whl"),
        ("-f /srv/links", "/srv/links"),
        ("--find-links=file:///srv/more", "/srv/more"),
        ("--find-links /srv/spaced", "/srv/spaced"),
        ("-f/srv/glued", "/srv/glued"),
        ("-f local", "{folder}/local"),
        ("agentkit==1.0 --hash=sha256:00 -c pins.txt", "{folder}/pins.txt"),
        ("--requirement=more.txt", "{folder}/more.txt"),
        ("agentkit  # a comment naming /srv/not", None),
        ("# -r /srv/not.txt", None),
        ("-r requirements.txt", None),
        ("agentkit @ https://example.invalid/a.whl", None),
    ],
)
def test_the_paths_a_requirements_file_names(tmp_path, line, named):
    folder = tmp_path / "project"
    folder.mkdir()
    (folder / "requirements.txt").write_text(f"{line}\n")
    for name in ("pins.txt", "more.txt"):
        (folder / name).write_text("")
    script = '. "$0" && requirement_paths "$1"'
    found = tool(
        "bash", "-c", script, REPO / "tools" / "root.sh", folder / "requirements.txt", timeout=30
    )
    assert found.returncode == 0, found.stderr
    paths = found.stdout.splitlines()
    assert paths[0] == str(folder / "requirements.txt")
    assert paths[1:] == ([named.format(folder=folder)] if named else [])


def test_lint_where_its_tools_are_missing_says_where_they_are(tmp_path):
    # On a host without them (their versions are the root's), tools/lint says so once and
    # names the way that has them, instead of bash's "command not found" or findings of
    # another version's rules.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("dirname", "find", "sort", "grep", "head"):
        (bin_dir / name).symlink_to(shutil.which(name))
    env = clean_env(PATH=bin_dir)
    linted = tool("/bin/bash", REPO / "tools" / "lint", env=env, timeout=60)
    assert (linted.returncode, linted.stdout) == (3, ""), linted.stderr
    assert linted.stderr == (
        "lint: clang-format, clang-tidy, ruff and shellcheck are not installed here"
        " (the root has them): run tools/with-python tools/lint\n"
    )
