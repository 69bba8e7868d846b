"""The runner's main line: parses the options, runs the test under supervision, judges
how it ended, says so on stderr, explains the failed checks, writes the CI's views and the
report, and returns the status. The order of what is said is fixed: the module's output
as it came, the lines on how the run ended, the CI's views, then the closing summary
(whose last line is the last one on stderr), then the report.

No report is written for a set-up fault or a cancel (SIGINT, SIGTERM, SIGHUP): then the
output is no longer passed on and the process ends by the same signal once the
interpreter has ended. A set-up fault's message is also appended to the file that
INVOKE_REGRESS_SETUP_NOTE names.
"""

import datetime
import os
import signal
import sys
import time
from pathlib import Path

from . import ci_views, explain, interpreter, junit, module_form, options, supervise
from .cases import markdown_table
from .explain import Explanation
from .judge import Outcome
from .output import ModuleWrites
from .record import EndRecord
from .statuses import CANCELS, Status
from .supervise import Cancelled
from .testform import ORDER


def note_setup_fault(message: str) -> None:
    """Appends a set-up fault's message to the file INVOKE_REGRESS_SETUP_NOTE names."""
    path = os.environ.get("INVOKE_REGRESS_SETUP_NOTE")
    if not path:
        return
    try:
        # A path in the message keeps its bytes, UTF-8 or not, as the other tools' notes do.
        with open(path, "a", encoding="utf-8", errors="surrogateescape") as note:
            note.write(message + "\n")
    except OSError:
        pass


def explain_failures(
    outcome: Outcome, project: Path, python: str, seconds: float, timeout: float | None
) -> tuple[list[Explanation], str | None]:
    """The explanations of the run's failed checks, and a note on how their values were
    found; a fault of the explaining is said and never changes the run's status."""
    try:
        return explain.explain(outcome, ORDER, project, python, seconds, timeout=timeout)
    except Exception as e:  # the explanation is an aid: the run's status stands without it
        note = f"the values could not be found ({type(e).__name__}: {e})"
    try:
        explained, _ = explain.explain(outcome, ORDER, project, python, rerun_it=False)
    except Exception:  # likewise
        explained = []
    return explained, note


def setup_fault(report: Path | None, project: Path | None) -> int:
    """The views of a run that could not be set up, whose note is standard input: the
    one-case report, and under GitHub Actions an annotation and the job summary."""
    note = sys.stdin.buffer.read().decode("utf-8", "surrogateescape")
    status = Status.PASSED
    try:
        ci_views.setup_fault(note, project)
    except OSError as e:  # an aid: the report is written all the same
        print(f"run: cannot append the job summary to GITHUB_STEP_SUMMARY ({e})", file=sys.stderr)
    if report is not None:
        try:
            junit.write_report(junit.setup_report(note), report, tail=b"\n")
        except OSError as e:
            print(f"run: could not write the report '{report}' ({e.strerror})", file=sys.stderr)
            status = Status.SETUP
    return status


def main(argv: list[str]) -> int:
    args = options.parse(argv[1:])
    if args.cases_table:
        sys.stdout.write(markdown_table(ORDER))
        return Status.PASSED
    if args.setup_fault:
        return setup_fault(args.junit, args.project)
    project, python, grace, timeout = args.project, args.python, args.grace, args.timeout
    supervise.apart()
    supervise.become_subreaper()
    Cancelled.catch()
    signal.pthread_sigmask(signal.SIG_UNBLOCK, CANCELS)
    found = interpreter.ask(python, project)
    print(f"run: {interpreter.said(project, python, found)}", file=sys.stderr, flush=True)
    # The run is judged by the test form that the module file names, not by this checkout's.
    module_file = found.module if found else None
    form_said, form_fault = (None, None)
    if module_file:
        form_said, form_fault = module_form.judged_by(module_form.read(module_file), module_file)
    if form_fault:
        print(f"run: {form_fault}", file=sys.stderr, flush=True)
        note_setup_fault(form_fault)
        return Status.SETUP
    if form_said:
        print(f"run: {form_said}", file=sys.stderr, flush=True)
    # Under GitHub Actions, what the application prints while it runs cannot issue
    # workflow commands (a ::stop-commands:: of its own, a forged annotation).
    fence = ci_views.fence() if os.environ.get("GITHUB_ACTIONS") == "true" else None
    if fence:
        print(fence[0], file=sys.stderr, flush=True)
    began = datetime.datetime.now(datetime.UTC)
    ran = supervise.run(project, python, grace, timeout)
    ended = time.monotonic()
    if fence and Cancelled.signal is None:
        print(fence[1], file=sys.stderr, flush=True)
    Cancelled.end_if_cancelled()
    outcome = Outcome(
        ran.stdout.decode("utf-8", "replace"),
        ran.stderr.decode("utf-8", "replace"),
        ran.status,
        EndRecord.parse(ran.record),
        project,
        args.requirements_skipped,
        raw=ran.stdout,
        arrivals=ran.arrivals,
        started=ran.started,
        timed_out=f"{timeout:g}" if ran.timed_out else None,
        module=ModuleWrites.parse(ran.lines),
        stacks=ran.stacks.decode("utf-8", "replace"),
    )
    if ran.left:
        print(f"run: {supervise.left_running(ran.left)}", file=sys.stderr, flush=True)
    if outcome.said:
        print(f"run: {outcome.said}", file=sys.stderr, flush=True)
    if outcome.untrusted and outcome.exit != Status.SETUP:
        print(f"run: note: {outcome.untrusted}", file=sys.stderr, flush=True)
    if outcome.exit == Status.SETUP:
        note_setup_fault(outcome.said or "")
        return outcome.exit
    if form_said and "built from test form" in form_said:
        explained, note = [], "the module's test form is not this tool's"
    else:
        explained, note = explain_failures(outcome, project, python, ended - ran.started, timeout)
    # What the application started in the re-run goes with it.
    supervise.stop_all(grace)
    Cancelled.end_if_cancelled()
    ci_views.write(outcome, explained, project)
    # The summary comes last, so that its last line is the last one on stderr.
    sys.stderr.write(explain.summary(explained, len(ORDER), note))
    sys.stderr.flush()
    if args.junit is not None:
        facts = junit.run_facts(outcome, ended, began, found)
        tree = junit.report(outcome, explained, facts)
        junit.write_report(tree, args.junit, keep=lambda: Cancelled.signal is None)
        Cancelled.end_if_cancelled()
    return outcome.exit
