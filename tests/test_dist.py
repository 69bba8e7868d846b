"""Tests of ./dist, which builds the files a project commits into its scripts/ folder: one
./dist run into a folder, the manylinux floor that auditwheel gives each file, a run of
each file on its own interpreter and architecture from one scripts/ folder, and a second
build from a copy of the checkout elsewhere, which must give the same bytes.

The aarch64 files run under qemu-aarch64 with Debian's arm64 interpreters, from the arm64
userland that tools/arm64-sysroot makes once. Making it needs the Debian archive; where
that fails these tests skip, saying why, except in CI (INVOKE_REGRESS_CI=1), where they
fail.
"""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest
from conftest import clean_env, copy_reference
from support import BUILD, BUILDS, MODULE, QUALNAME, REPO, VERSIONS, version_warning

DIST = REPO / "dist"
SYSROOT_TOOL = REPO / "tools" / "arm64-sysroot"
CPYTHON_TOOL = REPO / "tools" / "cpython"
ARCHES = ("x86_64", "aarch64")
IN_CI = os.environ.get("INVOKE_REGRESS_CI") == "1"


def can_build(row):
    """True when the interpreter of `row` is at hand or can be made: a Debian one always,
    one built from CPython's source when the sources (or a build made before) are there."""
    if row.source != "source":
        return True
    return (
        subprocess.run([str(CPYTHON_TOOL), "--check", row.name], capture_output=True).returncode
        == 0
    )


# The files ./dist builds here: the release rows of the table of builds, of the versions
# under test (3.14 always), those of an interpreter that cannot be made left out (outside
# CI: its tests are skipped, saying why).
RELEASES = [row for row in BUILDS if row.config == "release" and row.key in VERSIONS]
DIST_VERSIONS = sorted({row.key for row in RELEASES if IN_CI or can_build(row)})
# ELF e_machine of each architecture.
MACHINES = {"x86_64": 62, "aarch64": 183}
FLOOR = "manylinux_2_17"


def file_name(arch, version):
    """The file of the build for `version` ("3.14t") on `arch`: its ABI tag's name."""
    [row] = [row for row in RELEASES if row.arch == arch and row.key == version]
    return f"{MODULE}.cpython-{row.abi[2:]}-{arch}-linux-gnu.so"


FILES = [(row.arch, row.key) for row in RELEASES]
FILE_IDS = [f"{arch}-{version}" for arch, version in FILES]
GIL_ENABLED = "The global interpreter lock (GIL) has been enabled"


def built(version):
    """Skips a test of a file that ./dist cannot build here, saying why."""
    if version not in DIST_VERSIONS:
        [row] = [row for row in RELEASES if row.arch == "x86_64" and row.key == version]
        why = subprocess.run(
            [str(CPYTHON_TOOL), "--check", row.name], capture_output=True, text=True
        )
        pytest.skip(f"CPython {version} cannot be made here: {why.stderr.strip()}")


def interpreter(arch, version, sysroot):
    """The command that runs the interpreter of `version` on `arch`."""
    [row] = [row for row in RELEASES if row.arch == arch and row.key == version]
    if row.source == "source":
        made = subprocess.run([str(CPYTHON_TOOL), row.name], capture_output=True, text=True)
        assert made.returncode == 0, made.stderr
        python = made.stdout.strip()
    elif arch == "x86_64":
        python = row.python
    else:
        python = str(sysroot / "usr" / "bin" / row.python)
    if arch == "x86_64":
        return [python]
    # Through the userland's tool, which holds it for as long as the run uses it.
    return [str(SYSROOT_TOOL), "qemu-aarch64", "-L", str(sysroot), python]


def run_dist(*args, cwd=REPO, dist=DIST):
    return subprocess.run(
        [str(dist), *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=1800
    )


def version_args():
    return [arg for version in DIST_VERSIONS for arg in ("--python-version", version)]


@pytest.fixture(scope="session")
def sysroot():
    """The arm64 userland, made if it is not there yet."""
    made = subprocess.run([str(SYSROOT_TOOL)], capture_output=True, text=True, timeout=1800)
    if made.returncode != 0:
        reason = f"no arm64 userland (tools/arm64-sysroot failed):\n{made.stderr}"
        if os.environ.get("INVOKE_REGRESS_CI") == "1":
            pytest.fail(reason)
        pytest.skip(reason)
    return Path(made.stdout.strip())


@pytest.fixture(scope="session")
def dist_dir(sysroot, tmp_path_factory):
    """A folder that one ./dist run wrote, and what it printed."""
    out = tmp_path_factory.mktemp("dist")
    done = run_dist(*version_args(), out)
    assert done.returncode == 0, f"./dist failed:\n{done.stdout}\n{done.stderr}"
    return out, done.stdout


@pytest.mark.slow
def test_dist_writes_each_file_for_its_machine_with_checksums(dist_dir):
    out, printed = dist_dir
    made = [(arch, version) for arch, version in FILES if version in DIST_VERSIONS]
    names = {file_name(arch, version) for arch, version in made}
    assert {path.name for path in out.glob("*.so")} == names
    for arch, version in made:
        header = (out / file_name(arch, version)).read_bytes()[:20]
        assert header[:4] == b"\x7fELF"
        assert int.from_bytes(header[18:20], "little") == MACHINES[arch], (arch, version)
        assert str(out / file_name(arch, version)) in printed
    listed = (out / "SHA256SUMS").read_text().splitlines()
    assert sorted(line.split("  ", 1)[1] for line in listed) == sorted(names)
    check = subprocess.run(
        ["sha256sum", "-c", "SHA256SUMS"], cwd=out, capture_output=True, text=True
    )
    assert check.returncode == 0, check.stdout + check.stderr


def wheel_of(module_file, folder, arch, version):
    """A throw-away wheel that holds only `module_file`, for auditwheel to judge."""
    tag = f"cp{version.replace('.', '')}"
    py = tag.rstrip("t")
    wheel = folder / f"probe-0-{py}-{tag}-linux_{arch}.whl"
    files = {
        f"probe/{module_file.name}": module_file.read_bytes(),
        "probe-0.dist-info/METADATA": b"Metadata-Version: 2.1\nName: probe\nVersion: 0\n",
        "probe-0.dist-info/WHEEL": (
            "Wheel-Version: 1.0\nGenerator: test_dist\nRoot-Is-Purelib: false\n"
            f"Tag: {py}-{tag}-linux_{arch}\n"
        ).encode(),
    }
    record = ""
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        record += f"{path},sha256={digest.decode()},{len(data)}\n"
    record += "probe-0.dist-info/RECORD,,\n"
    with zipfile.ZipFile(wheel, "w") as archive:
        for path, data in files.items():
            archive.writestr(path, data)
        archive.writestr("probe-0.dist-info/RECORD", record)
    return wheel


@pytest.mark.slow
@pytest.mark.parametrize(("arch", "version"), FILES, ids=FILE_IDS)
def test_each_file_is_manylinux2014(dist_dir, tmp_path, arch, version):
    # auditwheel's verdict covers both halves of the policy: every symbol version within
    # glibc 2.17 (and libgcc_s's allowed ones), and only libraries the policy allows.
    if shutil.which("auditwheel") is None:
        pytest.skip("auditwheel is not installed (python3-auditwheel)")
    built(version)
    out, _ = dist_dir
    wheel = wheel_of(out / file_name(arch, version), tmp_path, arch, version)
    shown = subprocess.run(
        ["auditwheel", "show", str(wheel)], capture_output=True, text=True, timeout=300
    )
    assert shown.returncode == 0, shown.stdout + shown.stderr
    verdict = re.search(r'platform\s+tag:\s+"([^"]+)"', shown.stdout)
    assert verdict, shown.stdout
    assert verdict.group(1) == f"{FLOOR}_{arch}", shown.stdout


@pytest.fixture(scope="session")
def dist_project(dist_dir, tmp_path_factory):
    """A project made from the reference application with all the files in its scripts/."""
    out, _ = dist_dir
    project = tmp_path_factory.mktemp("dist-project") / "project"
    project.mkdir()
    copy_reference(project)
    (project / "scripts").mkdir()
    for path in out.glob("*.so"):
        shutil.copy2(path, project / "scripts" / path.name)
    return project


# Says which file the interpreter picked, then runs the test. (On a line of its own: the
# arm64 userland's tool writes to stderr before it when it has to make the userland again.)
PICKED = (
    "import importlib.util, sys\n"
    f"print('picked:', importlib.util.find_spec({QUALNAME!r}).origin, file=sys.stderr)\n"
    f"import {QUALNAME}\n"
)


@pytest.mark.slow
@pytest.mark.parametrize(("arch", "version"), FILES, ids=FILE_IDS)
def test_each_file_runs_the_test_on_its_interpreter(dist_project, sysroot, arch, version):
    built(version)
    command = [*interpreter(arch, version, sysroot), "-c", PICKED]
    done = subprocess.run(
        command, cwd=dist_project, env=clean_env(), capture_output=True, timeout=600
    )
    stdout = done.stdout.decode("utf-8", "replace").splitlines()
    stderr = done.stderr.decode("utf-8", "replace")
    assert done.returncode == 0, f"{stdout[-5:]}\n{stderr}"
    assert stdout[-2:] == ["RESULT: PASS=43 FAIL=0", "INVOKE_REGRESS: PASS"]
    [picked] = [line for line in stderr.splitlines() if line.startswith("picked: ")]
    assert Path(picked.removeprefix("picked: ")).name == file_name(arch, version)
    assert (version_warning(version) in stderr) == (version.rstrip("t") != "3.14"), stderr
    # The free-threaded interpreter keeps the GIL off: the module says it needs none.
    assert GIL_ENABLED not in stderr


@pytest.mark.slow
@pytest.mark.parametrize("arch", ARCHES)
def test_a_failing_statement_unwinds_on_each_architecture(dist_dir, sysroot, tmp_path, arch):
    # A passing run throws no C++ exception; a failing statement does, and the module's
    # boundary catches it. The unwinder is linked into each file, with a _dl_find_object of
    # the file's own: here it must find the module's frames on both architectures. Without
    # the agent source, the first statement of the source checks fails, before any output.
    out, _ = dist_dir
    project = tmp_path / "project"
    project.mkdir()
    copy_reference(project)
    (project / "agents" / "main_agent.py").unlink()
    (project / "scripts").mkdir()
    shutil.copy2(out / file_name(arch, "3.14"), project / "scripts" / file_name(arch, "3.14"))
    code = f"import {QUALNAME}"
    if arch == "x86_64":
        command = ["python3.14", "-c", code]
    else:
        command = [str(SYSROOT_TOOL), "qemu-aarch64", "-L", str(sysroot),
                   str(sysroot / "usr" / "bin" / "python3.14"), "-c", code]  # fmt: skip
    done = subprocess.run(command, cwd=project, env=clean_env(), capture_output=True, timeout=600)
    stderr = done.stderr.decode("utf-8", "replace")
    assert done.returncode == 1, stderr
    assert done.stdout == b""
    assert (
        'File "scripts/invoke_markup_regress", line 53, in init scripts.invoke_markup_regress'
        in stderr
    )
    assert stderr.splitlines()[-1].startswith("FileNotFoundError: "), stderr


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def copy_checkout(target):
    """The checkout's files as they are now, without builds and caches, with new times."""
    caches = {"__pycache__", ".pytest_cache", ".hypothesis"}

    def skip(folder, names):
        left = caches | ({".git", "build"} if Path(folder) == REPO else set())
        return [name for name in names if name in left]

    shutil.copytree(REPO, target, ignore=skip, copy_function=shutil.copy, symlinks=True)
    return target


@pytest.mark.slow
def test_a_build_elsewhere_gives_the_same_bytes(dist_dir, tmp_path):
    # Another folder, of another length, built later: a path of the checkout or of a
    # build folder, a build ID or a time stamp in a file would show here.
    out, _ = dist_dir
    clone = copy_checkout(tmp_path / "another-checkout-folder" / "invoke-markup-regress")
    again = tmp_path / "again"
    done = run_dist("--python-version", "3.14", again, cwd=clone, dist=clone / "dist")
    assert done.returncode == 0, f"./dist failed:\n{done.stdout}\n{done.stderr}"
    for arch in ARCHES:
        name = file_name(arch, "3.14")
        assert digest(again / name) == digest(out / name), name


@pytest.mark.slow
def test_links_planted_in_the_folder_are_not_written_through(dist_dir, tmp_path):
    # Names another user could plant in a shared folder, as links to a file of ours: the
    # files are written through partial files that ./dist alone made.
    victim = tmp_path / "victim"
    victim.write_text("keep\n")
    out = tmp_path / "out"
    out.mkdir()
    names = [file_name(arch, "3.14") for arch in ARCHES] + ["SHA256SUMS"]
    for name in names:
        (out / f".{name}.tmp").symlink_to(victim)
    done = run_dist("--python-version", "3.14", out)
    assert done.returncode == 0, f"./dist failed:\n{done.stdout}\n{done.stderr}"
    assert victim.read_text() == "keep\n"
    assert all((out / f".{name}.tmp").is_symlink() for name in names)
    assert sorted(p.name for p in out.iterdir() if not p.name.startswith(".")) == sorted(names)


@pytest.mark.slow
def test_the_suite_tests_the_file_that_ships(dist_dir):
    # The release build that the rest of the suite loads is the x86_64 3.14 file ./dist
    # writes, byte for byte: the same flags, whatever the build folder.
    out, _ = dist_dir
    name = file_name("x86_64", "3.14")
    built = BUILD / "cp314" / name
    if not built.exists():
        pytest.skip("release module not built (run: tools/build cp314)")
    assert digest(built) == digest(out / name)


@pytest.mark.parametrize(
    ("args", "said"),
    [
        (["--bogus"], "unknown option '--bogus'"),
        (["--python-version", "3.12"], "--python-version 3.12"),
        (["--python-version"], "--python-version needs a version"),
        (["one", "two"], "one folder at most"),
        ([""], "the folder given is empty"),
        ([REPO / "README.md"], "is not a folder"),
    ],
    ids=["option", "version", "no-version", "two-folders", "empty", "a-file"],
)
def test_usage_errors_build_nothing(args, said, tmp_path):
    done = run_dist(*args, cwd=tmp_path)
    assert done.returncode == 2
    assert said in done.stderr
    assert list(tmp_path.iterdir()) == []


def test_arm64_userland_without_the_archive_is_a_set_up_fault(tmp_path):
    # apt-get update ends with 0 even when it fetched nothing; the tool must say that the
    # lists could not be fetched, end with 3, and leave no userland behind.
    config = tmp_path / "apt.conf"
    config.write_text(
        'Acquire::http::Proxy "http://127.0.0.1:9";\nAcquire::https::Proxy "http://127.0.0.1:9";\n'
    )
    cache = tmp_path / "arm64"
    env = {**os.environ, "INVOKE_REGRESS_ARM64": str(cache), "APT_CONFIG": str(config)}
    done = subprocess.run([str(SYSROOT_TOOL)], env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 3, done.stderr
    assert "fetching the arm64 package lists failed" in done.stderr
    assert not (cache / "sysroot").exists()
