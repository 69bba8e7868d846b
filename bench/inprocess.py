"""Time repeated imports of scripts.invoke_markup_regress in one interpreter.

    python3.14 inprocess.py COUNT WARMUP PROJECT...

Imports the module of each PROJECT/scripts in turn, WARMUP rounds untimed, then COUNT
rounds timed, so that the runs of the projects stand side by side in time. Before each
import the project is put first on sys.path; each import runs the whole test again: the
module leaves with SystemExit, which is caught, its entry is taken out of sys.modules and
sys.path is put back as it was. The application's modules are imported by the first run
and then shared, as in a process that runs the test again and again. Output goes to a
text buffer that is emptied after each run.

Prints one JSON object: for each project, in the order given, the per-run times in
nanoseconds, the exit code of its last run and the number of lines its first run printed.
"""

import importlib
import io
import json
import sys
import time

NAME = "scripts.invoke_markup_regress"


def main():
    count, warmup, projects = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    base_path = list(sys.path)
    real_stdout = sys.stdout
    sink = io.StringIO()
    clock = time.perf_counter_ns
    results = [{"times_ns": [], "exit": "not run", "lines": None} for _ in projects]
    for i in range(warmup + count):
        for project, result in zip(projects, results):
            sys.path[:] = [project, *base_path]
            sys.stdout = sink
            start = clock()
            try:
                importlib.import_module(NAME)
                code = None
            except SystemExit as end:
                code = end.code
            finally:
                elapsed = clock() - start
                sys.stdout = real_stdout
                sys.modules.pop(NAME, None)
                sys.path[:] = base_path
            result["exit"] = code
            if result["lines"] is None:
                result["lines"] = sink.getvalue().count("\n")
            sink.seek(0)
            sink.truncate()
            if i >= warmup:
                result["times_ns"].append(elapsed)
    json.dump(results, real_stdout)
    real_stdout.write("\n")


main()
