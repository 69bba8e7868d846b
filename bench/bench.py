"""Benchmark of the native module against a plain-Python run of the same test and the floor.

Run through bench/run, which puts it where python3.14 and valgrind are. Three throw-away
copies of the application are made, each with its own scripts/ folder:

  native    the built module (build/cp314), as ./run installs it;
  baseline  sketch/invoke_markup_regress.py, the same test as a plain Python module;
  floor     bench/floor.py under the module's name: the unavoidable work of a run.

and, for callgrind only, the limit: a minimal native module in the test module's place
(bench/limit.cpp, compiled here with the floor's byte code and the lines the module
printed) that runs the floor, makes the eight searches of the agent source and prints the
same lines, one print call each. No native module can do the test for less than the
limit's own work.

All three are started the same way, python3.14 -c "import scripts.invoke_markup_regress"
in the project folder, with no PYTHON* variables in the environment (so byte code is cached
and output is buffered as usual); under callgrind, each run has a small library preloaded
that moves the interpreter's mappings and heap, and an environment and project path of its
own size (see PLACEMENT_STRIDE and ENVIRONMENT_PAD). Before measuring, the output of
native and baseline is compared byte for byte, with their exit status.
"""

import argparse
import collections
import json
import marshal
import os
import platform
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
REFERENCE = REPO / "reference"
MODULE = "invoke_markup_regress"
IMPORT_CODE = "import scripts.invoke_markup_regress"

# Under callgrind, a free of a small object costs more or less depending on where the
# interpreter's 1 MiB allocator arenas lie against 1 MiB boundaries, and that depends on how
# much was mapped before them: the native module's own mapping moves every later arena.
# Valgrind places mappings the same way every time, so one run measures one arbitrary
# placement; the difference between two placements reached 240,000 Ir, more than the
# module's own code. Outside valgrind, address randomization makes every placement as
# likely. So each run is started with bench/placement.cpp preloaded, which maps address
# space before the interpreter's main runs and so moves every mapping made after it, the
# arenas of start-up included. Run k moves them by PLACEMENT_BASE plus (k x
# PLACEMENT_STRIDE mod 256) pages: the offsets are page-granular and spread over the 1 MiB
# period for any number of runs (the stride is odd, about 256 over the golden ratio), so
# the low address bits vary as well. The base keeps the mapping out of the small holes that
# valgrind would otherwise fill with it. The figure is the mean over the runs.
PAGE = 4096
PERIOD_PAGES = (1 << 20) // PAGE
PLACEMENT_STRIDE = 159
PLACEMENT_BASE = 1 << 20
CALLGRIND_RUNS = 32


def placement_offset(run, shift=0):
    """Bytes the placement library maps before run `run` starts, less `shift`."""
    return PLACEMENT_BASE + (run * PLACEMENT_STRIDE % PERIOD_PAGES) * PAGE - shift


# The native module's own mapping comes before everything the run maps after the import:
# each of its runs would have its later arenas that much lower than the floor run it is
# paired with, and a placement of its own, with a cost of its own (the difference between
# two runs of the same build reached 400,000 Ir). What moves the cost most is where an
# arena begins against the allocator's 16 KiB pools (an arena that does not begin on a
# pool's boundary holds one pool less). So a native run maps less before the interpreter
# starts, by its module's mapping rounded to whole pools: the arenas mapped before the
# import begin where the floor's do against the pools, and those after it within a page of
# where the floor's begin. (Twelve runs of one build: the standard deviation of its own
# work 157,000 Ir unmoved, 135,000 moved by the mapping itself, 85,000 moved thus.) A run
# of the other variants maps what the table says.
POOL = 16 << 10


def placement_shift(so_file):
    """Bytes less that a run of `so_file` maps before the interpreter starts."""
    return round(mapped_size(so_file) / POOL) * POOL


def mapped_size(so_file):
    """Bytes the loader maps for `so_file`: its loadable segments, in whole pages."""
    data = so_file.read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        return 0
    phoff = int.from_bytes(data[32:40], "little")
    phentsize = int.from_bytes(data[54:56], "little")
    phnum = int.from_bytes(data[56:58], "little")
    end = 0
    for i in range(phnum):
        at = phoff + i * phentsize
        if int.from_bytes(data[at : at + 4], "little") == 1:  # PT_LOAD
            vaddr = int.from_bytes(data[at + 16 : at + 24], "little")
            memsz = int.from_bytes(data[at + 40 : at + 48], "little")
            end = max(end, vaddr + memsz)
    return -(-end // PAGE) * PAGE


# Below the page size, where the heap's blocks, the environment and the stack begin moves
# what memcpy and the string operations cost (their aligned and unaligned paths): one
# environment variable more or less, or a longer working folder, moved the own-work figure
# by 32,000 to 45,000 Ir. So each run varies all three, the same for every variant of the
# run: the C library's heap starts HEAP_STEP x (k x HEAP_STRIDE mod 256) bytes further on,
# the environment holds a variable of ENVIRONMENT_PAD x (k x PAD_STRIDE mod 256) bytes, and
# the project path is longer by k x 5 mod 16 characters; each spreads over the page.
HEAP_STEP = 16
HEAP_STRIDE = 97
ENVIRONMENT_PAD = 16
PAD_STRIDE = 41


def heap_offset(run):
    return HEAP_STEP * (run * HEAP_STRIDE % 256)


def environment_pad(run):
    return "x" * (ENVIRONMENT_PAD * (run * PAD_STRIDE % 256))


# The interpreter's method cache is indexed by a type's version tag mixed with the name's
# hash, and version tags are handed out in the order types are first looked up, so one
# environment variable more or less (os.environ is read at start-up) moves every later
# type's tag and so which lookups collide: a minimal environment moved the plain module's
# own work by 22,000 Ir and the native module's by 16,000, the other way. So before the
# import, run k makes TYPE_STEP x (k x TYPE_STRIDE mod 32) classes, the same for every
# variant of the run: each takes version tags, and the tags of the run's types move with
# them.
TYPE_STEP = 1
TYPE_STRIDE = 13


def import_code(run):
    """The code a callgrind run executes: the classes that move the version tags, then the
    import."""
    count = TYPE_STEP * (run * TYPE_STRIDE % 32)
    return f"for _ in range({count}): type('_', (), {{}}).__name__\n{IMPORT_CODE}"


# The project folder of a callgrind run: the path's length moves the interpreter's early
# allocations too, so the variants of one run get paths of one length (with the same hash
# seed and placement), and the length changes from run to run.
def project_dir_name(name, run):
    return name.ljust(16, "_") + "_" * (run * 5 % 16)


VARIANTS = ("native", "baseline", "floor")
SIZES = {"64K": 64 << 10, "1M": 1 << 20, "4M": 4 << 20}

# The aims of the benchmark.
OWN_WORK_SHARE = 0.75
LOADING_LIMIT = 75_000
FRESH_MARGIN = 0.02
LINEAR_FACTOR = 1.5


def parse_args():
    parser = argparse.ArgumentParser(
        prog="bench/run",
        description="Time and count the native module, a plain-Python run of the same test "
        "and the floor on the reference application; print one table.",
    )
    parser.add_argument(
        "--runs", type=int, default=60, metavar="N", help="fresh processes per variant (default 60)"
    )
    parser.add_argument(
        "--imports",
        type=int,
        default=300,
        metavar="N",
        help="timed imports per variant in one process, 0 to skip (default 300)",
    )
    parser.add_argument(
        "--warmup",
        type=int,
        default=20,
        metavar="N",
        help="untimed rounds of imports before those (default 20)",
    )
    parser.add_argument(
        "--callgrind-runs",
        type=int,
        default=CALLGRIND_RUNS,
        metavar="N",
        help="callgrind runs per variant, hash seeds 0..N-1, each with its placement of "
        f"the interpreter's mappings and its project-path length; 0 skips (default "
        f"{CALLGRIND_RUNS})",
    )
    parser.add_argument(
        "--min-time",
        type=float,
        default=0.2,
        metavar="S",
        help="least time per operation and text size in (4) (default 0.2 s)",
    )
    parser.add_argument(
        "--sizes",
        default="64K,1M,4M",
        metavar="LIST",
        help="text sizes for (4), from 64K, 1M, 4M (default all three); empty to skip",
    )
    parser.add_argument(
        "--app",
        type=Path,
        default=REFERENCE,
        metavar="DIR",
        help="the application to run against: a folder with agents/, core/ and "
        "package.json (default: reference/)",
    )
    parser.add_argument(
        "--no-build",
        action="store_true",
        help="use build/cp314 as it is instead of running tools/build cp314",
    )
    parser.add_argument(
        "--keep",
        action="store_true",
        help="keep the work folder (projects and callgrind files) and say where",
    )
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    try:
        args.size_list = [(name, SIZES[name]) for name in args.sizes.split(",") if name]
    except KeyError as unknown:
        parser.error(f"--sizes: unknown size {unknown}")
    return args


def child_env(**extra):
    """The environment of every measured process: ours without PYTHON* settings."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env.update(extra)
    return env


# --- set-up -----------------------------------------------------------------------------


def find_module(build):
    if build:
        subprocess.run([str(REPO / "tools" / "build"), "cp314"], check=True)
    found = sorted((REPO / "build" / "cp314").glob(f"{MODULE}.cpython-314*.so"))
    if not found:
        sys.exit("bench: no built module in build/cp314 (run tools/build cp314)")
    return found[0]


def find_placement_library():
    library = REPO / "build" / "cp314" / "bench" / "libbench_placement.so"
    if not library.is_file():
        sys.exit(f"bench: no {library.relative_to(REPO)} (run tools/build cp314)")
    return library


def make_project(app, root, name, module_file, target_name):
    project = root / name
    for part in ("agents", "core"):
        shutil.copytree(app / part, project / part, ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy2(app / "package.json", project / "package.json")
    (project / "scripts").mkdir()
    shutil.copy2(module_file, project / "scripts" / target_name)
    return project


def make_projects(app, root, so_file):
    return {
        "native": make_project(app, root, "native", so_file, so_file.name),
        "baseline": make_project(
            app, root, "baseline", REPO / "sketch" / f"{MODULE}.py", f"{MODULE}.py"
        ),
        "floor": make_project(app, root, "floor", HERE / "floor.py", f"{MODULE}.py"),
    }


def check_output(projects):
    """Native and baseline must print the same bytes and end the same way; the floor prints
    nothing. Returns a one-line summary and the lines printed, or stops the benchmark."""
    results = {}
    for name, project in projects.items():
        results[name] = subprocess.run(
            [sys.executable, "-c", IMPORT_CODE], cwd=project, env=child_env(), capture_output=True
        )
    native, baseline, floor = results["native"], results["baseline"], results["floor"]
    if (native.stdout, native.returncode) != (baseline.stdout, baseline.returncode):
        sys.stderr.write("bench: the baseline does not print what the native module prints\n")
        for label, done in (("native", native), ("baseline", baseline)):
            sys.stderr.write(f"--- {label} (exit {done.returncode})\n")
            sys.stderr.write(done.stdout.decode("utf-8", "replace"))
            sys.stderr.write(done.stderr.decode("utf-8", "replace"))
        sys.exit(1)
    if floor.stdout or floor.returncode != 0:
        sys.stderr.write(
            f"bench: the floor printed {len(floor.stdout)} bytes, exit {floor.returncode}\n"
        )
        sys.stderr.write(floor.stderr.decode("utf-8", "replace"))
        sys.exit(1)
    lines = native.stdout.count(b"\n")
    verdict = native.stdout.rstrip().rsplit(b"\n", 1)[-1].decode("utf-8", "replace")
    summary = (
        f"native and baseline print the same {lines} lines ({len(native.stdout):,} bytes, "
        f"{verdict!r}) and exit {native.returncode}; the floor prints nothing, exit 0"
    )
    return summary, native.stdout.decode("utf-8").splitlines()


# The source fragments that the test looks for in the agent source.
FRAGMENTS = [
    "_extract_invoke_markup_calls",
    "_recover_leaked_tool_call_markup",
    "_invoke_calls, content = self._extract_invoke_markup_calls(content)",
    "_, content = self._extract_invoke_markup_calls(content)",
    "self._recover_leaked_tool_call_markup(response, task_id=task_id)",
    "_cleaned_parts = self._strip_text_tool_calls(_joined_parts)",
    "_FENCE_SPAN_RE",
    '</invoke>" not in content[_m.start():].lower()',
]


def code_units(text):
    """The kind (1, 2 or 4 bytes), the largest code point and the code points of `text`: a
    text made with PyUnicode_New for that largest point holds them as units of that kind."""
    largest = max(map(ord, text), default=0)
    kind = 1 if largest < 0x100 else 2 if largest < 0x10000 else 4
    return kind, largest, [ord(c) for c in text]


def limit_header(lines):
    """bench/limit_lines.hpp for the limit module: the floor's byte code, the search texts
    and the lines."""
    floor = HERE / "floor.py"
    code = marshal.dumps(compile(floor.read_text(encoding="utf-8"), str(floor), "exec"))
    units = {1: "Py_UCS1", 2: "Py_UCS2", 4: "Py_UCS4"}
    out = [
        "// Written by bench/bench.py: the floor's byte code and the texts of bench/limit.cpp.",
        "#pragma once",
        "struct limit_text { Py_UCS4 largest; const void* units; Py_ssize_t size; int kind; };",
        f"static const char floor_code[] = {{{', '.join(str(b - 256 if b > 127 else b) for b in code)}}};",
    ]
    for table, texts in (("fragments", FRAGMENTS), ("lines", lines)):
        entries = []
        for i, text in enumerate(texts):
            kind, largest, points = code_units(text)
            out.append(
                f"static const {units[kind]} {table}_{i}[] = {{{', '.join(map(str, points)) or '0'}}};"
            )
            entries.append(f"{{{largest}, {table}_{i}, {len(points)}, {kind}}}")
        out.append(f"static const limit_text {table}[] = {{{', '.join(entries)}}};")
    return "\n".join(out) + "\n"


def make_limit(app, root, lines, so_file):
    """The limit module (bench/limit.cpp), compiled here with the floor's byte code and the
    lines the native module printed, in the place of the test module: what a native module
    costs that does the floor's work, the searches and the output, and nothing else."""
    build = root / "limit-build"
    build.mkdir()
    (build / "limit_lines.hpp").write_text(limit_header(lines), encoding="utf-8")
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        sys.exit("bench: no C++ compiler (c++) for the limit module")
    library = build / so_file.name
    subprocess.run(
        [compiler, "-O2", "-std=c++20", "-shared", "-fPIC", "-fvisibility=hidden",
         "-fno-exceptions", "-fno-rtti", "-nostartfiles", "-Wl,--as-needed",
         "-Wl,--build-id=none", f"-I{sysconfig.get_paths()['include']}", f"-I{build}",
         str(HERE / "limit.cpp"), "-o", str(library)],
        check=True,
    )  # fmt: skip
    project = make_project(app, root, "limit", library, library.name)
    done = subprocess.run(
        [sys.executable, "-c", IMPORT_CODE], cwd=project, env=child_env(), capture_output=True
    )
    if done.stdout.decode("utf-8").splitlines() != lines:
        sys.stderr.write("bench: the limit module does not print what the native module prints\n")
        sys.stderr.write(done.stderr.decode("utf-8", "replace"))
        sys.exit(1)
    return project


# --- (1) fresh processes ------------------------------------------------------------------


def fresh_processes(projects, runs):
    """Wall time and peak resident memory of fresh processes, the variants taking turns."""
    done = subprocess.run(
        [sys.executable, "-I", "-S", str(HERE / "spawn.py"), str(runs), "2", sys.executable]
        + [str(projects[name]) for name in VARIANTS],
        env=child_env(),
        capture_output=True,
        text=True,
        check=True,
    )
    data = json.loads(done.stdout)
    walls = dict(zip(VARIANTS, data["wall_ns"]))
    rss = dict(zip(VARIANTS, data["maxrss_kib"]))
    result = {"spawner_kib": data["own_maxrss_kib"]}
    for name in VARIANTS:
        q1, q3 = quartiles(walls[name])
        result[name] = {
            "wall_ms": statistics.median(walls[name]) / 1e6,
            "q1_ms": q1 / 1e6,
            "q3_ms": q3 / 1e6,
            # Against the floor of the same round, then the median over the rounds.
            "vs_floor": statistics.median(w / f for w, f in zip(walls[name], walls["floor"])),
            "rss_kib": statistics.median(rss[name]),
        }
    return result


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


# --- (2) in one process -------------------------------------------------------------------


def in_process(projects, count, warmup):
    """All three in one interpreter, import by import in turn, so that each run of the
    native module and of the baseline has a run of the floor right beside it."""
    done = subprocess.run(
        [sys.executable, str(HERE / "inprocess.py"), str(count), str(warmup)]
        + [str(projects[name]) for name in VARIANTS],
        env=child_env(),
        capture_output=True,
        text=True,
    )
    if done.returncode != 0:
        sys.exit(f"bench: the in-process runs failed:\n{done.stderr[-2000:]}")
    results = dict(zip(VARIANTS, json.loads(done.stdout)))
    for name, data in results.items():
        floor = name == "floor"
        if (data["exit"] is None) != floor or (data["lines"] == 0) != floor:
            sys.exit(
                f"bench: in-process run of {name} ended with {data['exit']!r} "
                f"after {data['lines']} lines"
            )
    floor_times = results["floor"]["times_ns"]
    return {
        name: {
            "median_ms": statistics.median(data["times_ns"]) / 1e6,
            "mean_ms": statistics.fmean(data["times_ns"]) / 1e6,
            "min_ms": min(data["times_ns"]) / 1e6,
            # Against the floor run of the same round, then the median over the rounds.
            "above_ms": statistics.median(
                t - f for t, f in zip(data["times_ns"], floor_times, strict=True)
            )
            / 1e6,
        }
        for name, data in results.items()
    }


# --- (3) callgrind ------------------------------------------------------------------------


# The native module's own work by part: the functions whose inclusive cost makes each part
# (a name is found where a function's name starts with it), above the floor run's. Loading
# is what ld.so costs above the floor; creation includes the interpreter's setting of a
# module docstring from its definition (PyModule_SetDocString); the checks are what is left
# of the own work.
PARTS = {
    "creation": (
        "PyInit_invoke_markup_regress",
        "entry::(anonymous namespace)::create_module(",
        "PyModule_SetDocString",
    ),
    "constants": ("engine::constants::make(", "engine::constants::clear("),
    "function type": ("engine::make_function_type(",),
    "finalisation": ("Py_FinalizeEx",),
}


def callgrind_self_costs(path):
    """Total Ir of a callgrind profile, the Ir spent in each object's own code, and the
    inclusive Ir of each part of PARTS.

    Cost lines count for the function they stand in, except the line right after a calls=
    line, which is the inclusive cost of that call and belongs to the callee. This is what
    callgrind_annotate shows per function, summed per object file. A part's inclusive cost
    is its functions' own lines and the calls they make (none of them calls itself).
    """
    kinds = {
        "ob": "ob",
        "cob": "ob",
        "fl": "fl",
        "fi": "fl",
        "fe": "fl",
        "cfi": "fl",
        "cfl": "fl",
        "fn": "fn",
        "cfn": "fn",
    }
    names = {"ob": {}, "fl": {}, "fn": {}}
    per_object = collections.Counter()
    parts = collections.Counter()
    current = None
    part = None
    after_call = False
    total = None
    with open(path, encoding="utf-8", errors="replace") as profile:
        for line in profile:
            first = line[:1]
            if first.isdigit() or first in "+-*":
                fields = line.split()
                cost = int(fields[1]) if len(fields) > 1 else 0
                if part is not None:
                    parts[part] += cost
                if after_call:
                    after_call = False
                else:
                    per_object[current] += cost
                continue
            key, sep, value = line.rstrip("\n").partition("=")
            if sep and key in kinds:
                # Names are compressed: "(id) name" defines an id, "(id)" uses it.
                value = value.strip()
                table = names[kinds[key]]
                if value.startswith("("):
                    close = value.index(")")
                    ident, name = value[1:close], value[close + 1 :].strip()
                    if name:
                        table[ident] = name
                    else:
                        name = table.get(ident, ident)
                else:
                    name = value
                if key == "ob":
                    current = name
                elif key == "fn":
                    part = next((p for p, starts in PARTS.items() if name.startswith(starts)), None)
            elif key == "calls":
                after_call = True
            elif line.startswith("summary:") or (total is None and line.startswith("totals:")):
                total = int(line.split()[1])
    return total, per_object, parts


def object_group(path, so_name):
    base = os.path.basename(path or "")
    if base == so_name:
        return "module"
    if base.startswith("ld-linux"):
        return "ld.so"
    if base.startswith("libc.so"):
        return "libc"
    if base.startswith("python3"):
        return "python"
    return "other"


def mean_and_error(values):
    """The mean of `values` and twice its standard error (about a 95 % interval)."""
    mean = statistics.fmean(values)
    if len(values) < 2:
        return mean, 0.0
    return mean, 2 * statistics.stdev(values) / len(values) ** 0.5


def callgrind_runs(projects, runs, work, so_file, placement_library):
    """Runs them all at once, each in a copy of its project: byte-compiling the agent source
    writes the same file names in every run (under valgrind even the temporary ones)."""
    jobs = []
    so_name = so_file.name
    # The native modules' own mappings (see mapped_size).
    shifts = {
        name: placement_shift(projects[name] / "scripts" / so_name)
        for name in ("native", "limit")
        if name in projects
    }
    names = [*VARIANTS, *(name for name in projects if name not in VARIANTS)]
    for seed in range(runs):
        for name in names:
            project = work / f"callgrind-{seed:02d}" / project_dir_name(name, seed)
            shutil.copytree(projects[name], project)
            out = work / f"callgrind.{name}.{seed}.out"
            cmd = [
                "valgrind",
                "--tool=callgrind",
                f"--callgrind-out-file={out}",
                sys.executable,
                "-c",
                import_code(seed),
            ]
            jobs.append((name, seed, project, out, cmd))

    def run(job):
        name, seed, project, out, cmd = job
        done = subprocess.run(
            cmd,
            cwd=project,
            env=child_env(
                PYTHONHASHSEED=str(seed),
                LD_PRELOAD=str(placement_library),
                INVOKE_BENCH_OFFSET=str(placement_offset(seed, shifts.get(name, 0))),
                INVOKE_BENCH_HEAP=str(heap_offset(seed)),
                INVOKE_BENCH_PAD=environment_pad(seed),
            ),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        if done.returncode not in (0, 1):
            sys.exit(f"bench: callgrind run of {name} failed:\n{done.stderr[-2000:]}")
        total, per_object, parts = callgrind_self_costs(out)
        groups = collections.Counter()
        for obj, cost in per_object.items():
            groups[object_group(obj, so_name)] += cost
        return name, seed, total, groups, parts

    with ThreadPoolExecutor(max(1, min(len(jobs), os.cpu_count() or 1))) as pool:
        results = list(pool.map(run, jobs))
    by = {(name, seed): (total, groups, parts) for name, seed, total, groups, parts in results}
    summary = {}
    for name in names:
        totals = [by[name, s][0] for s in range(runs)]
        # Above the floor run with the same hash seed, placement, heap offset, environment
        # and path length, then the mean over the runs (see PLACEMENT_STRIDE).
        above = [by[name, s][0] - by["floor", s][0] for s in range(runs)]
        groups = {
            g: statistics.mean(by[name, s][1][g] - by["floor", s][1][g] for s in range(runs))
            for g in ("module", "ld.so", "libc", "python", "other")
        }
        loading = [by[name, s][1]["ld.so"] - by["floor", s][1]["ld.so"] for s in range(runs)]
        parts = {
            part: [by[name, s][2][part] - by["floor", s][2][part] for s in range(runs)]
            for part in PARTS
        }
        parts["loading"] = loading
        parts["checks and the rest"] = [
            above[s] - sum(values[s] for values in parts.values()) for s in range(runs)
        ]
        summary[name] = {
            "total": statistics.mean(totals),
            "above": mean_and_error(above),
            "above_runs": above,
            "above_range": (min(above), max(above)),
            "spread": max(totals) - min(totals),
            "groups": groups,
            "loading": mean_and_error(loading),
            "parts": {part: mean_and_error(values) for part, values in parts.items()},
        }
    # The share of the baseline's own work, paired run by run: its error from the spread of
    # native - share x baseline over the runs.
    native, baseline = summary["native"]["above_runs"], summary["baseline"]["above_runs"]
    mean_b = statistics.fmean(baseline)
    share = statistics.fmean(native) / mean_b if mean_b > 0 else float("inf")
    residual = [n - share * b for n, b in zip(native, baseline, strict=True)]
    summary["share"] = (share, mean_and_error(residual)[1] / mean_b if mean_b > 0 else 0.0)
    return summary


# --- (4) linearity of the application ---------------------------------------------------


def linearity(project, sizes, min_time):
    done = subprocess.run(
        [sys.executable, str(HERE / "linear.py"), str(project), str(min_time)]
        + [str(size) for _, size in sizes],
        cwd=project,
        env=child_env(),
        capture_output=True,
        text=True,
    )
    if done.returncode != 0:
        sys.exit(f"bench: the application part failed:\n{done.stderr[-2000:]}")
    return json.loads(done.stdout)["rows"]


# --- the table ------------------------------------------------------------------------------


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def fmt_int(value):
    return f"{round(value):,}"


def signed_pct(ratio):
    return f"{(ratio - 1) * 100:+.1f}%"


def print_table(args, check_line, fresh, inproc, grind, rows):
    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    out = []

    def row(label, *cells):
        out.append(f"  {label:<28}" + "".join(f"{c:>16}" for c in cells))

    out.append(
        f"invoke_markup_regress benchmark: {cores} cores ({usable} usable), {cpu_model()}, "
        f"Python {platform.python_version()}, Linux {platform.release()}"
    )
    out.append(f"output check: {check_line}")
    out.append("")
    row("", *VARIANTS)
    out.append(f"(1) fresh process, median of {args.runs} runs")
    row("wall time", *(f"{fresh[n]['wall_ms']:.2f} ms" for n in VARIANTS))
    row(
        "  interquartile range",
        *(f"{fresh[n]['q1_ms']:.1f}-{fresh[n]['q3_ms']:.1f}" for n in VARIANTS),
    )
    row(
        "  against the floor, paired",
        *(signed_pct(fresh[n]["vs_floor"]) for n in VARIANTS[:2]),
        "-",
    )
    row("peak RSS (ru_maxrss)", *(f"{fresh[n]['rss_kib'] / 1024:.2f} MiB" for n in VARIANTS))
    row(
        "  against the floor",
        *(f"{fresh[n]['rss_kib'] - fresh['floor']['rss_kib']:+,.0f} KiB" for n in VARIANTS[:2]),
        "-",
    )
    out.append(
        f"    (each started from a {fresh['spawner_kib'] / 1024:.1f} MiB process: ru_maxrss "
        "also counts the parent's size up to exec)"
    )
    if inproc:
        out.append(
            f"(2) in one process, {args.imports} imports of each in turn, "
            f"after {args.warmup} untimed rounds"
        )
        row("time per run, median", *(f"{inproc[n]['median_ms']:.3f} ms" for n in VARIANTS))
        row("time per run, mean", *(f"{inproc[n]['mean_ms']:.3f} ms" for n in VARIANTS))
        row("time per run, minimum", *(f"{inproc[n]['min_ms']:.3f} ms" for n in VARIANTS))
        row(
            "  above the floor, paired",
            *(f"{inproc[n]['above_ms']:.3f} ms" for n in VARIANTS[:2]),
            "-",
        )
    if grind:
        runs = args.callgrind_runs
        out.append(
            f"(3) callgrind, Ir of one run, mean of {runs} (PYTHONHASHSEED 0..{runs - 1}, each "
            f"with its placement, heap offset, environment size and path length)"
        )
        row("total", *(fmt_int(grind[n]["total"]) for n in VARIANTS))
        row("  spread over the runs", *(fmt_int(grind[n]["spread"]) for n in VARIANTS))
        row(
            "own work: above the floor",
            *(fmt_int(grind[n]["above"][0]) for n in VARIANTS[:2]),
            "-",
        )
        row(
            "  +- (2 standard errors)",
            *(fmt_int(grind[n]["above"][1]) for n in VARIANTS[:2]),
            "-",
        )
        row(
            "  lowest-highest of the runs",
            *(
                f"{fmt_int(grind[n]['above_range'][0])}-{fmt_int(grind[n]['above_range'][1])}"
                for n in VARIANTS[:2]
            ),
            "-",
        )
        row("  in the module .so itself", fmt_int(grind["native"]["groups"]["module"]), "-", "-")
        row(
            "  in ld.so (loading)",
            *(fmt_int(grind[n]["groups"]["ld.so"]) for n in VARIANTS[:2]),
            "-",
        )
        row("  in libc", *(fmt_int(grind[n]["groups"]["libc"]) for n in VARIANTS[:2]), "-")
        row(
            "  in the interpreter",
            *(fmt_int(grind[n]["groups"]["python"]) for n in VARIANTS[:2]),
            "-",
        )
        limit = grind["limit"]["above"]
        row("  limit: a minimal module", fmt_int(limit[0]), "-", "-")
        row("  beyond the limit", fmt_int(grind["native"]["above"][0] - limit[0]), "-", "-")
        out.append(
            "    (limit: a minimal native module that runs the floor's byte code, makes the 8 "
            "searches of the agent source and prints the same lines, one print call each)"
        )
        out.append("  the native module's own work by part, mean +- 2 standard errors:")
        for part in (
            "loading",
            "creation",
            "constants",
            "function type",
            "checks and the rest",
            "finalisation",
        ):
            mean, error = grind["native"]["parts"][part]
            row(f"    {part}", f"{fmt_int(mean)} +- {fmt_int(error)}", "", "")
        out.append(
            "    (each above the floor's. loading: ld.so; creation: the entry point, the "
            "creation step and the docstring;\n     constants: made and cleared; function "
            "type: made; finalisation: Py_FinalizeEx;\n     checks and the rest: what is "
            "left, the execution step's checks and calls)"
        )
    worst = {}
    if rows:
        names = [name for name, _ in args.size_list]
        out.append(
            f"(4) the application on large texts, ms per MiB (median call, at least "
            f"{args.min_time} s per size)"
        )
        out.append(
            f"  {'text':<18}{'operation':<12}"
            + "".join(f"{n:>10}" for n in names)
            + f"{'largest/smallest':>18}"
        )
        table = collections.defaultdict(dict)
        for r in rows:
            table[r["kind"], r["op"]][r["size"]] = r["ns"] / 1e6 / (r["bytes"] / (1 << 20))
        for (kind, op), per_size in table.items():
            values = [per_size[size] for _, size in args.size_list]
            ratio = values[-1] / values[0]
            mark = "" if ratio <= LINEAR_FACTOR else "  <- not linear"
            out.append(
                f"  {kind:<18}{op:<12}"
                + "".join(f"{v:>10.1f}" for v in values)
                + f"{ratio:>17.2f}x{mark}"
            )
            if ratio > worst.get(op, (0, ""))[0]:
                worst[op] = (ratio, kind)
    out.append("")
    out.append("aims")
    if grind:
        n_own, b_own = grind["native"]["above"][0], grind["baseline"]["above"][0]
        share, share_error = grind["share"]
        out.append(
            f"  native own work <= {OWN_WORK_SHARE:.2f} of the baseline's (Ir): "
            f"{fmt_int(n_own)} / {fmt_int(b_own)} = {share:.3f} +- {share_error:.3f}  "
            f"{'met' if share <= OWN_WORK_SHARE else 'MISSED'}"
        )
        limit = grind["limit"]["above"][0]
        out.append(
            f"    no native module goes below the limit's {fmt_int(limit)} "
            f"({limit / b_own:.2f} of the baseline's); beyond it: native "
            f"{fmt_int(n_own - limit)}, baseline {fmt_int(b_own - limit)}"
        )
        loading, loading_error = grind["native"]["loading"]
        out.append(
            f"  native loading <= {LOADING_LIMIT:,} Ir (ld.so above the floor): "
            f"{fmt_int(loading)} +- {fmt_int(loading_error)}  "
            f"{'met' if loading <= LOADING_LIMIT else 'MISSED'}"
        )
    ratio = fresh["native"]["vs_floor"]
    out.append(
        f"  native fresh process within {FRESH_MARGIN:.0%} of the floor: {signed_pct(ratio)} "
        f"(paired median)  {'met' if ratio <= 1 + FRESH_MARGIN else 'MISSED'}"
    )
    if "extractor" in worst and len(args.size_list) > 1:
        factor, kind = worst["extractor"]
        out.append(
            f"  extractor ms/MiB within x1.5 over the sizes: worst x{factor:.2f} ({kind})"
            f"  {'met' if factor <= LINEAR_FACTOR else 'MISSED'}"
        )
        for op in ("stripper", "recovery"):
            if op in worst:
                factor, kind = worst[op]
                out.append(f"  (no aim) {op} ms/MiB over the sizes: worst x{factor:.2f} ({kind})")
    print("\n".join(out))


def main():
    args = parse_args()
    so_file = find_module(not args.no_build)
    work = Path(tempfile.mkdtemp(prefix="invoke-bench."))
    try:
        projects = make_projects(args.app.resolve(), work, so_file)
        check_line, lines = check_output(projects)
        fresh = fresh_processes(projects, args.runs)
        inproc = in_process(projects, args.imports, args.warmup) if args.imports > 0 else None
        grind = None
        if args.callgrind_runs > 0:
            if shutil.which("valgrind") is None:
                print("bench: valgrind not found; skipping (3)", file=sys.stderr)
            else:
                measured = dict(projects)
                measured["limit"] = make_limit(args.app.resolve(), work, lines, so_file)
                grind = callgrind_runs(
                    measured, args.callgrind_runs, work, so_file, find_placement_library()
                )
        rows = (
            linearity(projects["floor"], args.size_list, args.min_time) if args.size_list else None
        )
        print_table(args, check_line, fresh, inproc, grind, rows)
    finally:
        if args.keep:
            print(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
