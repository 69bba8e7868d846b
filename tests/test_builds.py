"""Tests of the table of builds (tools/builds.table): its two readers (tools/builds for the
scripts, support.read_table for the tests) agree, CMakePresets.json is made from it, and a
version added as rows to a copy of the checkout is offered by every command."""

import json
import subprocess
import sys

import pytest
from conftest import clean_env
from support import BUILDS, REPO, SUPPORTED_VERSIONS, TABLE, checkout_copy, read_table

BUILDS_TOOL = REPO / "tools" / "builds"
COLUMNS = "name version config threading arch abi python from leg aliases".split()


def builds(*args, checkout=REPO):
    return subprocess.run(
        [str(checkout / "tools" / "builds"), *args], capture_output=True, text=True, check=True
    ).stdout


def test_both_readers_read_the_same_rows():
    lines = builds(*COLUMNS).splitlines()
    assert [line.split("\t") for line in lines] == [
        [*row[:-1], ",".join(row.aliases) or "-"] for row in BUILDS
    ]
    # The versions ./run offers: the x86_64 release rows', 3.14t for the free-threaded one.
    offered = builds("--where", "arch=x86_64", "--where", "config=release", "key").split()
    assert tuple(offered) == SUPPORTED_VERSIONS
    assert {"3.13", "3.14", "3.14t", "3.15"} <= set(offered)


@pytest.mark.parametrize(
    "wheres, expected",
    [
        (["name=py315-debug"], "cp315d"),  # a former name
        (["name=release"], "cp314"),
        (["key=3.14t", "arch=aarch64"], "cp314t-aarch64"),
        (["config=sanitize"], "cp314-sanitize"),
        (["name=py31"], ""),  # no part of an alias
        (["version=3.1"], ""),
    ],
)
def test_rows_are_picked_by_column_or_former_name(wheres, expected):
    args = [arg for where in wheres for arg in ("--where", where)]
    assert builds(*args).strip() == expected


def test_the_cmake_presets_are_the_tables():
    assert json.loads((REPO / "CMakePresets.json").read_text()) == json.loads(builds("--presets"))
    presets = json.loads(builds("--presets"))["configurePresets"]
    names = [preset["name"] for preset in presets if not preset.get("hidden")]
    assert names == [row.name for row in BUILDS if row.arch == "x86_64"]
    [free] = [preset for preset in presets if preset["name"] == "cp314t"]
    # The source build's interpreter has no fixed path: tools/build names it.
    assert "Python_EXECUTABLE" not in free["cacheVariables"]


def test_a_malformed_row_is_said():
    broken = subprocess.run(
        [str(BUILDS_TOOL), "--table", "/dev/stdin"],
        input="cp316 3.16 release gil x86_64\n",
        capture_output=True,
        text=True,
    )
    assert broken.returncode == 2
    assert "line 1 has 5 fields, not 10" in broken.stderr


NEW_ROWS = (
    "cp316           3.16    release  gil       x86_64  cp316   python3.16      debian 3.16      -\n"
    "cp316d          3.16    debug    gil       x86_64  cp316d  python3.16-dbg  debian 3.16      -\n"
    "cp316-aarch64   3.16    release  gil       aarch64 cp316   python3.16      debian -         -\n"
)


@pytest.fixture(scope="module")
def with_316(tmp_path_factory):
    """A copy of the checkout (without its builds) whose table has rows for CPython 3.16."""
    copy = checkout_copy(tmp_path_factory.mktemp("table"))
    with open(copy / TABLE.relative_to(REPO), "a") as table:
        table.write(NEW_ROWS)
    return copy


def said(checkout, *command, env=None):
    done = subprocess.run(
        [str(checkout / command[0]), *map(str, command[1:])],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )
    return done.returncode, done.stderr


# Each command, asked for a version it does not know, lists those it offers.
@pytest.mark.parametrize(
    "command",
    [
        ["run", "--python-version", "9.9"],
        ["dist", "--python-version", "9.9"],
        ["tools/with-python", "--python-version", "9.9", "true"],
    ],
    ids=lambda command: command[0],
)
def test_a_new_row_is_offered_by_every_command(with_316, command):
    status, err = said(with_316, *command)
    assert status == 2
    assert "3.13, 3.14, 3.14t, 3.15 and 3.16" in err
    status, err = said(REPO, *command)
    assert status == 2 and "3.16" not in err


def test_a_new_row_is_a_target_and_a_version_under_test(with_316, monkeypatch):
    status, err = said(with_316, "tools/build", "cp999")
    assert status == 2 and "cp315d, cp316 and cp316d, or all" in err
    env = {"PATH": "/usr/bin:/bin", "INVOKE_REGRESS_VERSIONS": "9.9"}
    status, err = said(with_316, "test", env=env)
    assert status == 2 and "3.14t, 3.15 and 3.16" in err
    presets = json.loads(builds("--presets", checkout=with_316))["configurePresets"]
    [new] = [preset for preset in presets if preset["name"] == "cp316d"]
    assert new["cacheVariables"]["Python_EXECUTABLE"] == "/usr/bin/python3.16-dbg"
    assert new["cacheVariables"]["CMAKE_BUILD_TYPE"] == "Debug"
    assert [row.name for row in read_table(with_316 / "tools" / "builds.table")][-3:] == [
        "cp316",
        "cp316d",
        "cp316-aarch64",
    ]
    # The suite's view of the copy: 3.16 is a version and a leg of its own, with a debug
    # variant, and ./dist's files include it on both machines.
    shown = subprocess.run(
        [
            sys.executable,
            "-c",
            "import support; print(support.SUPPORTED_VERSIONS, support.LEG_BUILDS['3.16'])",
        ],
        cwd=with_316 / "tests",
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert shown.strip() == (
        "('3.13', '3.14', '3.14t', '3.15', '3.16') {'release': 'cp316', 'debug': 'cp316d'}"
    )
    dist = builds("--where", "config=release", "--where", "version=3.16", "arch", checkout=with_316)
    assert dist.split() == ["x86_64", "aarch64"]


def test_run_takes_the_new_version_and_looks_for_its_interpreter(with_316, tmp_path):
    # Past its options, ./run builds for python3.16, which is nowhere: a set-up fault
    # naming it (the run itself gets as far as any other version's).
    status, err = said(
        with_316, "run", "--python-version", "3.16", "--build-dir", tmp_path, with_316 / "reference"
    )
    assert status == 3
    assert "python3.16" in err


PUBLISHED = "CPython's source releases are published at https://www.python.org/downloads/source/"


def sources_case(tmp_path, kind):
    """A folder of source tarballs that lacks something, by `kind`."""
    folder = tmp_path / "sources"
    folder.mkdir()
    if kind == "no folder":
        folder.rmdir()
    elif kind == "wrong checksum":
        (folder / "cpython-3.14.7.tar.xz").write_bytes(b"not the release\n")
        (folder / "SHA256SUMS").write_text(f"{'0' * 64}  cpython-3.14.7.tar.xz\n")
    elif kind == "no tarball":
        (folder / "SHA256SUMS").write_text(f"{'0' * 64}  cpython-3.13.15.tar.xz\n")
    return folder


# Without the sources (and no build made before), what needs them says what is missing and
# where CPython's releases are, with status 3, and builds nothing.
@pytest.mark.parametrize(
    "kind, message",
    [
        ("no folder", "has no SHA256SUMS"),
        ("no tarball", "holds no cpython-3.14.Z.tar.xz listed in its SHA256SUMS"),
        ("wrong checksum", "cpython-3.14.7.tar.xz does not match its line in SHA256SUMS"),
    ],
)
def test_missing_sources_are_said(tmp_path, kind, message):
    env = clean_env(
        {
            "INVOKE_REGRESS_CPYTHON": str(tmp_path / "builds"),
            "INVOKE_REGRESS_CPYTHON_SOURCES": str(sources_case(tmp_path, kind)),
        }
    )
    if kind != "wrong checksum":
        status, err = said(REPO, "tools/cpython", "--check", "cp314t", env=env)
        assert status == 3 and message in err and PUBLISHED in err, err
    status, err = said(REPO, "tools/cpython", "cp314t", env=env)
    assert status == 3 and message in err, err
    assert not (tmp_path / "builds" / "cp314t").exists()


def test_run_without_the_sources_is_a_set_up_fault(tmp_path):
    env = clean_env(
        {"INVOKE_REGRESS_CPYTHON": str(tmp_path / "builds"), "INVOKE_REGRESS_CPYTHON_SOURCES": ""}
    )
    checkout = checkout_copy(tmp_path)  # no ../shared/cpython beside it
    status, err = said(
        checkout, "run", "--python-version", "3.14t", checkout / "reference", env=env
    )
    assert status == 3
    assert "cp314t (CPython 3.14t) is built from CPython's source release" in err
    assert "set INVOKE_REGRESS_CPYTHON_SOURCES" in err and PUBLISHED in err
