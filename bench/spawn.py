"""Start fresh interpreters that import the test module and report what each one cost.

    python3.14 -I -S spawn.py ROUNDS WARMUP PYTHON PROJECT...

Every round starts `PYTHON -c "import scripts.invoke_markup_regress"` once in each PROJECT
folder, in an order that rotates from round to round, with output to /dev/null; WARMUP
rounds go first, untimed. Prints one JSON object: for each project, in the order given,
the wall times (ns) and peak resident sizes (KiB, ru_maxrss of that child), and this
process's own peak size.

This runs as a small process of its own because the kernel carries a process's peak
resident size across exec: a child forked from a big parent reports at least the parent's
size. Forked from here, that is a few MiB, below what any run of the test reaches.
"""

import json
import os
import sys
import time

CODE = "import scripts.invoke_markup_regress"


def start(python, project):
    begin = time.perf_counter_ns()
    pid = os.fork()
    if pid == 0:
        try:
            os.chdir(project)
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.dup2(null, 2)
            os.execv(python, [python, "-c", CODE])
        finally:
            os._exit(127)
    # wait4 gives this child's own resource usage (getrusage of the children, one child).
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter_ns() - begin
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        sys.exit(f"spawn: {project} ended with status {status}")
    return elapsed, usage.ru_maxrss


def own_peak_kib():
    """The peak of this process's own memory (its ru_maxrss would include its parent's)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    rounds, warmup, python, projects = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    walls = [[] for _ in projects]
    peaks = [[] for _ in projects]
    n = len(projects)
    for i in range(warmup + rounds):
        for k in range(n):
            j = (i + k) % n
            wall, peak = start(python, projects[j])
            if i >= warmup:
                walls[j].append(wall)
                peaks[j].append(peak)
    json.dump({"wall_ns": walls, "maxrss_kib": peaks, "own_maxrss_kib": own_peak_kib()}, sys.stdout)
    sys.stdout.write("\n")


main()
