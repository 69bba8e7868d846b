"""The module's own lines, told apart from the application's: run inside the interpreter
under test before the import, it puts a pass-through in front of sys.stdout. Every write
reaches the original stream unchanged, as it came; a write made by the module itself
(print called from the extension module's own code, with no Python frame of the
application's in between) is also sent, with its time, to the runner's pipe FD, one JSON
line each: [time.monotonic(), text]. The application's own printing, however it looks,
is not sent. Nothing of the runner is imported.
"""

import json
import os
import sys
import time

NAME = "scripts.invoke_markup_regress"


def _is_module(frame):
    """True when `frame` is the import system's frame that runs the module's own code."""
    code = frame.f_code
    if (
        code.co_name != "_call_with_frames_removed"
        or "importlib._bootstrap" not in code.co_filename
    ):
        return False
    args = frame.f_locals.get("args") or (None,)
    return getattr(args[0], "__name__", None) == NAME


class ModuleLines:
    """Stands for the original sys.stdout: everything but write is the original's."""

    def __init__(self, out, fd):
        object.__setattr__(self, "_out", out)
        object.__setattr__(self, "_fd", fd)

    def write(self, text):
        written = self._out.write(text)
        try:
            if _is_module(sys._getframe(1)):
                line = json.dumps([time.monotonic(), str.__str__(text)]) + "\n"
                os.write(self._fd, line.encode("utf-8", "surrogatepass"))
        except Exception:  # the pass-through must never change what the run does
            pass
        return written

    def __getattr__(self, name):
        return getattr(self._out, name)

    def __setattr__(self, name, value):
        setattr(self._out, name, value)


def install(fd):
    if sys.stdout is not None:
        sys.stdout = ModuleLines(sys.stdout, fd)


def kept():
    """True while the pass-through is still sys.stdout (the application did not replace it)."""
    return isinstance(sys.stdout, ModuleLines)


install(FD)  # noqa: F821 (given by the runner's driver)
