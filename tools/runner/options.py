"""The runner's command line, in one argparse parser: what ./run hands down once the
interpreter exists (the report's path, the time limit, the grace of a stop, the project
and the interpreter), and the runner's two other uses (the views of a run that could not be set
up, the table of cases for the documentation).

./run checks its own options first, in shell, where no interpreter exists yet; every
value handed down here has been checked there, and is checked again here for a caller
that is not ./run (a usage error: status 2).
"""

import argparse
import math
from pathlib import Path

PROG = "runner"


def seconds(text: str) -> float:
    """A positive, finite number of seconds."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 < value < 1e9:
        raise argparse.ArgumentTypeError(f"{text}: not a number of seconds")
    return value


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        """A usage error: one line, status 2 (argparse's own status for it)."""
        self.exit(2, f"{self.prog}: {message}\n{self.format_usage()}")


def parser() -> Parser:
    made = Parser(
        prog=PROG,
        description="Runs the module's test in an interpreter and judges the run "
        "(the last step of ./run).",
    )
    made.add_argument("--junit", metavar="FILE", type=Path, help="write the JUnit report here")
    made.add_argument(
        "--requirements-skipped",
        action="store_true",
        help="the project's requirements.txt was not read (an interpreter was given)",
    )
    made.add_argument(
        "--timeout", metavar="SECONDS", type=seconds, help="stop a test that runs longer"
    )
    made.add_argument(
        "--grace",
        metavar="SECONDS",
        type=seconds,
        help="what a stopped process gets after SIGTERM or the cancel signal, before "
        "SIGKILL (./run's rule, which it hands down)",
    )
    made.add_argument(
        "--setup-fault",
        action="store_true",
        help="the run could not be set up: its note is standard input; write the one-case "
        "report (with --junit) and, under GitHub Actions, its annotation and job summary, "
        "and run nothing",
    )
    made.add_argument(
        "--cases-table",
        action="store_true",
        help="print the Markdown table of the cases (line, id, label, sentence) and run nothing",
    )
    made.add_argument("project", nargs="?", type=Path, help="the application's project folder")
    made.add_argument("python", nargs="?", help="the interpreter that runs the test")
    return made


def parse(argv: list[str]) -> argparse.Namespace:
    made = parser()
    args = made.parse_args(argv)
    if not (args.setup_fault or args.cases_table):
        if args.project is None or args.python is None:
            made.error("PROJECT and PYTHON are needed")
        if args.grace is None:
            made.error("--grace is needed (./run hands it down)")
    return args
