"""The exit statuses of a run, in one table: what ./run and the runner end with, and
what each means. A cancel ends with 128 + the signal's number, as a shell reports a
command ended by that signal.
"""

import enum
import signal


class Status(enum.IntEnum):
    PASSED = 0  # the test ran to its verdict, with 43 passes and no failure
    FAILED = 1  # a check failed, the run ended before its verdict, or it timed out
    USAGE = 2  # a mistake on the command line
    SETUP = 3  # the environment failed: the run could not be set up


# The signals that cancel a run.
CANCELS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def cancelled(signum: int) -> int:
    """The status of a run cancelled by signal `signum`."""
    return 128 + signum
