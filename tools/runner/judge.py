"""The judgement of one run: from the record of how the import ended and the
interpreter's own status (never from the output, which the application can print into as
well), the run's status and the line said about it; a fault of the set-up (3) with what
to do; an end before the verdict with where it happened; the report's error case.

  0  the import left with SystemExit(0) raised by the module's last statement (the
     sys.exit after the verdict) and the interpreter ended with status 0;
  1  anything else the run or the application did: SystemExit(1) from that statement
     (a failed check), an exception, an end before the verdict of any kind, a test that
     ran longer than --timeout;
  3  a set-up fault: something the test imports (the application's modules, its
     scripts/__init__.py, a package imported by a method under test) imports a module
     that is not part of the project and is not installed; the byte-code cache cannot be
     written; a warnings setting turns a warning raised before the first check (the
     module's version warning, say) into an error.
"""

import errno
import re
import signal
from collections.abc import Iterator
from pathlib import Path

from . import catalog, testform
from .cases import ident
from .output import ModuleWrites, Printed, exception_of, line_arrivals, parse_output
from .record import NONE, EndRecord
from .statuses import CANCELS, Status, cancelled
from .testform import IMPORTS, ORDER, Step

SUITE = "invoke_markup_regress"
MODULE = "scripts.invoke_markup_regress"
# The report's last case, for the verdict: (group, label).
VERDICT_CASE = (SUITE, "verdict")

# The module's warning under another interpreter than the one it is written for.
VERSION_WARNING = re.compile(r"compile time Python version \S+ of module .* does not match runtime")
VERSION_FILTER = "ignore:compile time Python version:RuntimeWarning"
# The errno of a byte-code cache that cannot be written.
NOT_WRITABLE = (errno.EACCES, errno.EPERM, errno.EROFS)
# A frame of the stacks that faulthandler writes, innermost first.
STACK_FRAME = re.compile(r'^  File "(.*)", line (\d+) in (.*)$', re.M)
# Folders of installed packages, also when they are inside the project (a .venv).
INSTALLED = {"site-packages", "dist-packages"}


def how_it_ended(status: int) -> str:
    if status < 0:
        name = signal.Signals(-status).name if -status in signal.valid_signals() else "?"
        return f"the interpreter was ended by signal {-status} ({name})"
    return f"the interpreter ended with status {status}"


def first_line(text: str | None, limit: int = 300) -> str:
    line = str(text or "").strip().split("\n")[0]
    return line if len(line) <= limit else line[: limit - 3] + "..."


def case_named(step: Step) -> str:
    """How ./run's lines name a case: its line, its ASCII id and its label."""
    return f"line {step.line} {ident(step.label)} ({step.label})"


def check_named(case: Step | None) -> str:
    """How ./run's lines name a case of ORDER (None: the end of the run)."""
    if case is None:
        return "the end"
    return f"the check {case_named(case)}"


def what_it_checks(case: Step | None) -> str:
    """The English sentence of the case, to close a line that names it."""
    entry = catalog.ENTRIES.get(case.label) if case is not None else None
    return f" That check: {entry[1]}" if entry else ""


def error_action(option: str) -> bool:
    """True when a warnings option (action:message:category:module:line) makes errors."""
    action = option.split(":", 1)[0].strip().lower()
    return bool(action) and "error".startswith(action)


class Outcome:
    """How one run ended: its cases, the record of the import, and what ./run makes of
    it (status, the line it says on stderr, the error case of the report).

    The status comes from the record and the interpreter's status alone; standard
    output gives the report's cases and the check that was running."""

    def __init__(
        self,
        stdout: str,
        stderr: str,
        status: int,
        end: EndRecord | None,
        project: Path | str,
        requirements_skipped: bool = False,
        *,
        raw: bytes | None = None,
        arrivals: list[tuple[int, float]] | tuple = (),
        started: float | None = None,
        timed_out: str | None = None,
        module: ModuleWrites | None = None,
        stacks: str = "",
    ) -> None:
        # The interpreter's Python stacks when the time limit ran out ("" without).
        self.stacks = stacks
        self.cases: list[Printed]
        # The cases come from the module's own writes where they were told apart from the
        # application's; from standard output where they were not (then the application's
        # own lines of the module's shape can stand for the module's, which is said).
        self.read_from = "the module's own writes"
        replaced = module is not None and module.replaced
        self.untrusted: str | None = None
        if module is not None and not module.replaced:
            self.cases, self.ending = parse_output(module.text)
        else:
            self.cases, self.ending = parse_output(stdout)
            module = None
            self.read_from = "standard output"
        self.status, self.stderr = status, stderr
        self.end: EndRecord = end if isinstance(end, EndRecord) else NONE
        self.project = Path(project)
        self.line, self.kind = self.end.line, self.end.kind
        # Arrival times of the output: (bytes of stdout so far, time.monotonic()) per
        # chunk read, the interpreter's start, and per line of stdout its arrival.
        self.arrivals, self.started = list(arrivals), started
        if module is not None:
            self.line_times = line_arrivals(module.text, module.arrivals)
        else:
            self.line_times = line_arrivals(raw, self.arrivals) if raw is not None else []
        self.timed_out = timed_out
        position = len(self.cases)
        # The case that was running when the run ended (None: the end of the run).
        self.at: Step | None = ORDER[position] if position < len(ORDER) else None
        self.running: tuple[str, str] = self.at[:2] if self.at else VERDICT_CASE
        # The module's own end: SystemExit raised by sys.exit in its last statement, with
        # no code of the application's in between.
        self.finished = (
            self.kind == "SystemExit"
            and self.end.builtin
            and self.line == testform.EXIT_LINE
            and self.end.after == 0
        )
        code = self.end.code_int if self.finished else None
        self.clean = self.finished and code in (0, 1) and status == code
        if self.clean and code == 0:
            # The verdict PASS: the module counted a pass for every case, whatever the
            # output shows (a fail line naming the check due was the application's own
            # printing; a case that the application's output hid was passed all the same).
            found = {case.name: case for case in self.cases}
            self.cases = [
                Printed(step.label, step.group, None, getattr(found.get(step.label), "at", None))
                for step in ORDER
            ]
        elif self.read_from == "standard output" and replaced:
            self.untrusted = (
                "the module's lines could not be told apart from the application's (it "
                "replaced sys.stdout), so the cases were read from standard output, where "
                "lines the application printed can stand for the module's"
            )
        self.exit: int
        self.said: str | None
        if self.clean:
            self.exit, self.said = Status(code), None
        else:
            self.exit, self.said = self.judge(requirements_skipped)

    def judge(self, requirements_skipped: bool) -> tuple[int, str]:
        fault = self.setup_fault(requirements_skipped)
        if fault is not None:
            return Status.SETUP, fault
        if self.timed_out is not None and not self.finished:
            return (
                Status.FAILED,
                f"the test timed out after {self.timed_out} s in {check_named(self.at)}"
                + self.hang_place()
                + "."
                + what_it_checks(self.at),
            )
        if self.timed_out is not None:
            return Status.FAILED, (
                f"the test timed out after {self.timed_out} s after its verdict: the "
                "interpreter did not end once the module's last statement raised SystemExit"
            )
        cancel = -self.status if self.status < 0 and -self.status in CANCELS else None
        if cancel is not None:
            # Not ./run's own cancel (that one ends the runner before it judges): a signal
            # sent to the interpreter from outside, which cancels the run as well.
            return cancelled(cancel), (
                f"{how_it_ended(self.status)}, which did not come through ./run: the run "
                "counts as cancelled"
            )
        if self.finished:
            return (
                Status.FAILED,
                f"the run printed its verdict, but then {how_it_ended(self.status)}",
            )
        if self.end.returned:
            return Status.FAILED, (
                f"the run printed its verdict, but then {how_it_ended(self.status)} "
                "(sys.exit returned instead of ending the import)"
            )
        return Status.FAILED, self.early_end()

    def hang_place(self) -> str:
        """ ", at FILE line N in FUNCTION": the innermost frame of the stacks written at the
        timeout that is in the application's own files ("" without one)."""
        root = self.project.resolve()
        blocks = self.stacks.split("\n\n")
        # The thread that runs the import (the driver's "<string>" is its outermost frame).
        main = next((b for b in blocks if 'File "<string>"' in b), blocks[0])
        for file, line, function in STACK_FRAME.findall(main):
            path = Path(file)
            try:
                rel = (path if path.is_absolute() else root / path).relative_to(root)
            except ValueError:
                continue
            if rel.parts and rel.parts[0] != "scripts" and not INSTALLED & set(rel.parts):
                return f", at {rel.as_posix()} line {line} in {function}"
        return ""

    # -- the traceback recorded

    def frames(self) -> Iterator[tuple[tuple[str | None, str], int | None, str | None, str | None]]:
        """((file relative to the project or None, file), line, function, module) of the
        recorded traceback entries, outermost first."""
        root = self.project.resolve()
        for frame in self.end.frames:
            file = frame.file
            try:
                rel = Path(file).relative_to(root).as_posix() if file.startswith("/") else None
            except ValueError:
                rel = None
            yield (rel, file), frame.line, frame.function, frame.module

    def own_frame(self) -> tuple[str, int | None, str | None] | None:
        """(file in the project, line, module) of the innermost traceback entry in the
        application's own files, or None."""
        found = None
        for (rel, _), line, _, module in self.frames():
            if rel is not None and not INSTALLED & set(Path(rel).parts):
                found = rel, line, module
        return found

    def inside(self, path: str) -> bool:
        try:
            Path(path).relative_to(self.project.resolve())
        except (ValueError, TypeError):
            return False
        return True

    # -- faults of the set-up

    def setup_fault(self, requirements_skipped: bool) -> str | None:
        builtin = self.end.builtin
        if self.kind == "ModuleNotFoundError" and builtin:
            return self.missing_module(requirements_skipped)
        message = self.end.message
        # A warning that a warnings setting made an error before the first check stops
        # the test before it tested anything, the set-up's fault: raised by the module
        # itself at its start (its version warning), or by the import before the module
        # ran (the GIL enabled for it on a free-threaded build), or any other.
        if (
            self.kind is not None
            and self.kind.endswith("Warning")
            and builtin
            and not self.cases
            and (self.line is None or self.end.after == 0)
            and message is not None
        ):
            return self.warning_is_error(message)
        if self.line == testform.COMPILE_LINE and self.end.errno in NOT_WRITABLE:
            return self.cache_not_writable()
        return None

    def own_import(self) -> str | None:
        """The message for the module itself not found by the import system (before the
        test started), or None."""
        name, package = self.end.name, self.end.package
        if self.line is not None or name not in ("scripts", MODULE):
            return None
        if name == MODULE and package is not None and package.paths:
            if any(self.inside(path) for path in package.paths):
                return None
            folders = [p for p in package.paths if not p.endswith(".py")] or list(package.paths)
            return (
                f"the interpreter did not import the module: the name 'scripts' is the "
                f"package {', '.join(folders)} (on sys.path), which the import system takes "
                f"instead of the project's scripts/ folder '{self.project}/scripts' "
                "(ModuleNotFoundError: "
                f"{first_line(self.end.message)}). Rename or remove that package, or take "
                "its folder off sys.path (PYTHONPATH, a .pth file)"
            )
        if name == "scripts":
            return (
                "the interpreter did not import the module: it did not find the project's "
                f"scripts/ folder, since the project's folder '{self.project}' is not on "
                "sys.path (PYTHONSAFEPATH set, or -P, drops the current folder). Unset "
                "PYTHONSAFEPATH for the run"
            )
        return None

    def missing_module(self, requirements_skipped: bool) -> str | None:
        """The message for a module that is neither the project's nor installed, or None
        when the module missing is one of the project's own."""
        name = self.end.name
        if not name:
            return None
        own_import = self.own_import()
        if own_import is not None:
            return own_import
        package = self.end.package
        if package is not None:
            # A part of the name is imported: the module is missing from that package.
            if any(self.inside(path) for path in package.paths):
                return None
        else:
            top = name.partition(".")[0]
            if (self.project / top).is_dir() or (self.project / f"{top}.py").is_file():
                return None
        own = self.own_frame()
        during = f"in the test's line {self.line}" if self.line else "before the test started"
        if own is not None:
            importer = own[2] or own[0]
            where = f"{own[0]} line {own[1]}, {during}"
        else:
            importer = IMPORTS.get(self.line, "the application")
            where = f"line {self.line}" if self.line else during
        hint = "; with --python the project's requirements.txt is not read"
        return (
            f"{importer} imports '{name}', which is not part of the project and is not "
            f"installed (ModuleNotFoundError at {where}). Give it one of two ways: declare "
            "the package that provides it in requirements.txt at the project root (or "
            "--requirements FILE) and ./run installs it, or give --python PATH, an "
            f"interpreter or virtual environment that has it{hint if requirements_skipped else ''}"
        )

    def warning_is_error(self, message: str) -> str:
        """The message for a warnings setting that turns a warning into an error before
        the first check of the test."""
        version = VERSION_WARNING.match(message) is not None
        if version:
            ignore = VERSION_FILTER
        else:
            # A filter's message field is the text the warning starts with, up to a colon.
            start = " ".join(message.split(":")[0].split()[:6])
            ignore = f"ignore:{start}:{self.kind}"
        env = self.end.pythonwarnings
        env_options = [o for o in env.split(",") if o.strip()] if env is not None else []
        options = list(self.end.warnoptions)
        given = options[len(env_options) :] if options[: len(env_options)] == env_options else []
        if any(error_action(o) for o in env_options):
            setting = f"PYTHONWARNINGS={env}"
            fix = f"PYTHONWARNINGS={env},{ignore}"
        elif any(error_action(o) for o in given):
            setting = f"-W {next(o for o in reversed(given) if error_action(o))}"
            fix = f"-W {ignore} after it"
        else:
            setting = "a warnings filter set before the test started (not PYTHONWARNINGS or -W)"
            fix = f"the filter {ignore} after it"
        if not version:
            return (
                f"the warnings setting {setting} turns a warning into an error, so the test "
                f"stopped before its first check ({self.kind}: {message}). What works: drop "
                f"that setting, or add an ignore filter for that warning ({fix})"
            )
        return (
            f"the warnings setting {setting} turns the module's version warning into an "
            f"error, so the test stopped before its first line (RuntimeWarning: {message}). "
            "The module is written for CPython 3.14 and warns under any other version. "
            f"What works: drop that setting, or add an ignore filter for that warning "
            f"({fix}), or run on 3.14 (--python-version 3.14)"
        )

    def cache_not_writable(self) -> str:
        number = self.end.errno
        folder = self.end.cache
        if folder is None:
            folder = f"{self.project}/agents/__pycache__"
        prefix = self.end.prefix
        why = f"({self.kind} at line {self.line}: {errno.errorcode.get(number, number)})"
        cannot = f"cannot write the byte-code cache of '{self.project}/agents/main_agent.py'"
        if prefix is not None:
            return (
                f"{cannot} into '{folder}', under the byte-code cache prefix '{prefix}' "
                f"(PYTHONPYCACHEPREFIX or -X pycache_prefix) {why}; make '{prefix}' "
                "writable, or set the prefix to a folder that is"
            )
        return f"{cannot} into '{folder}' {why}; make '{folder}' writable"

    # -- an end before the verdict

    def early_end(self) -> str:
        """The line that says how the run ended before its verdict."""
        end, own = self.end, self.own_frame()
        started = self.line is not None
        if self.kind == "SystemExit":
            what = f"SystemExit({end.code if end.code is not None else '?'})"
        elif self.kind is not None:
            what = f"{self.kind}: {first_line(end.message)}"
        elif end.unrecorded:
            what = "an exception that could not be recorded"
        else:
            what = how_it_ended(self.status) + " without an exception"
        if self.kind is not None:
            what += f" at line {self.line}" if started else " before the test started"
            if own is not None:
                what += f", raised at {own[0]} line {own[1]}"
            elif started and end.after == 0 and self.kind != "SystemExit":
                what += ", raised in the test's own statement"
        # The check that was running: none when the test had not started.
        running = self.at if started or self.kind is None else None
        where = "in " + (check_named(running) if running or self.at is None else "its start")
        if running is ORDER[0] and self.kind is not None and self.line < running.line:
            # A statement of the start-up (the reads of the project's files, the imports
            # before the first banner) serves no one check: none is said as its cause.
            where, running = "in the test's start-up", None
        last = ORDER[len(self.cases) - 1] if 0 < len(self.cases) <= len(ORDER) else None
        after = f", after {case_named(last)}" if last else ", before the first check"
        left = len(ORDER) - len(self.cases) - (1 if running else 0)
        return (
            f"the test did not reach its verdict: {what}, {where}{after}; "
            f"{left} of {len(ORDER)} checks not reached." + what_it_checks(running)
        )

    def error(self) -> tuple[str | None, str | None, str] | None:
        """(type, message, text) of the report's error case, or None."""
        if self.clean:
            return None
        tail = "\n".join(self.stderr.rstrip("\n").split("\n")[-20:])
        if self.kind not in (None, "SystemExit"):
            found = exception_of(self.stderr)
            if found is not None:
                return found[0].split(":")[0], found[0], found[1]
        if self.timed_out and self.stacks:
            return self.kind or "timeout", self.said, self.stacks.rstrip("\n")
        if self.said is not None:
            return self.kind or ("timeout" if self.timed_out else "exit"), self.said, tail
        return self.kind, self.kind, tail

    def not_reached(self) -> str:
        """The text of a skipped case."""
        if self.timed_out is not None and self.kind is None:
            return f"not reached: the run timed out after {self.timed_out} s"
        if self.kind is None and not self.end.returned:
            ended = how_it_ended(self.status).removeprefix("the interpreter ")
            last = ORDER[len(self.cases) - 1].line if self.cases else None
            return f"not reached: the run {ended}" + (f" after line {last}" if last else "")
        if self.line is None:
            return f"not reached: the run ended ({self.kind or 'the import returned'})"
        return f"not reached: the run ended at line {self.line} ({self.kind})"
