"""Supervising the interpreter and every process it starts: the test's import run as
`PYTHON -c` in a try block that writes the record of how it ended to a pipe; its output
copied through as it comes and kept; a time limit; a cancel passed on; and, once the
interpreter has ended, whatever it left running stopped. One grace rule holds for every
stop: the processes get the grace (./run hands it down, --grace) after SIGTERM or the
cancel signal, then SIGKILL.

The run goes on in a child of the runner's process, in a session of its own and the
subreaper of everything the interpreter starts, so that daemons of the application
(setsid ones too) are found and stopped; the runner's process stays in ./run's process
group, passes the cancel signals on, and should it be killed with the group, the kernel
tells the child (SIGTERM), which takes it as a cancel.
"""

import contextlib
import ctypes
import os
import selectors
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

from .statuses import CANCELS

# The import, run in a try block; {fd} is the pipe that gets the record of how it ended,
# made by runner/end_record.py (or a bare one should that fail). Before it, the first line
# puts runner/module_lines.py in front of sys.stdout, which sends the module's own writes
# to the pipe {lines}; the line "replaced" there says that sys.stdout was not the
# pass-through any more when the import ended (or never was).
RECORDER = Path(__file__).resolve().parent / "end_record.py"
MODULE_LINES = Path(__file__).resolve().parent / "module_lines.py"
SETUP = """try:
    with open({path!r}, "rb") as f:
        exec(compile(f.read(), {path!r}, "exec"), {{"__name__": {name!r}, "FD": {lines}}})
except Exception:
    pass
try:
    __import__("faulthandler").register(STACKS_SIGNAL, file={stacks}, all_threads=True)
except Exception:
    pass
""".replace("STACKS_SIGNAL", str(int(signal.SIGUSR1)))
# The signal that makes the interpreter write its Python stacks to the pipe {stacks} (as
# faulthandler does), sent when the time limit runs out, before anything is stopped.
STACKS_SIGNAL = signal.SIGUSR1
# How long the interpreter gets to write its stacks.
STACKS_WAIT = 2.0
LINES_MODULE = "invoke_regress_module_lines"
DRIVER = """exec({setup!r}, {{}})
try:
    import scripts.invoke_markup_regress
except BaseException as e:
    if type(__import__("sys").stdout).__module__ != {name!r}:
        try:
            __import__("os").write({lines}, b'"replaced"\\n')
        except OSError:
            pass
    try:
        with open({recorder!r}, "rb") as f:
            ns = {{"__name__": "invoke_regress_end_record"}}
            exec(compile(f.read(), {recorder!r}, "exec"), ns)
        end = ns["record"](e, {project!r})
    except BaseException:
        end = b'{{"type": null, "unrecorded": true}}'
    try:
        __import__("os").write({fd}, end)
    except OSError:
        pass
    raise
else:
    if type(__import__("sys").stdout).__module__ != {name!r}:
        try:
            __import__("os").write({lines}, b'"replaced"\\n')
        except OSError:
            pass
    try:
        __import__("os").write({fd}, b'{{"returned": true}}')
    except OSError:
        pass
"""


class Cancelled:
    """The cancel signal received, if any; from then on nothing is passed on or written."""

    signal: int | None = None
    # The interpreter, which gets the cancel signal passed on; while there is none (the
    # re-run that explains the failed checks runs), every process below this one gets it.
    target: int | None = None

    @classmethod
    def catch(cls) -> None:
        def note(signum: int, _frame: object) -> None:
            cls.signal = cls.signal or signum
            for pid in [cls.target] if cls.target is not None else below():
                try:
                    os.kill(pid, signum)
                except OSError:
                    pass

        for signum in CANCELS:
            signal.signal(signum, note)

    @classmethod
    def end_if_cancelled(cls) -> None:
        if cls.signal is not None:
            end_by(cls.signal)


def end_by(signum: int) -> None:
    """Ends this process by signal `signum`, as the process it stands for did."""
    if signum not in (signal.SIGKILL, signal.SIGSTOP):
        signal.signal(signum, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)


# ---------------------------------------------------------------------------------------
# The processes below this one

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper() -> bool:
    """Makes this process the one that orphaned descendants are given to (Linux), so
    that whatever the interpreter starts stays below it; False where that fails."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def below() -> dict[int, tuple[str, str]]:
    """{pid: (state, name)} of every process below this one, read from /proc."""
    children = {}
    try:
        entries = os.listdir("/proc")
    except OSError:
        return {}
    for entry in entries:
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                data = stat.read()
        except OSError:
            continue
        close = data.rfind(b")")
        fields = data[close + 2 :].split() if close >= 0 else []
        if len(fields) < 2:
            continue
        name = data[data.find(b"(") + 1 : close].decode("utf-8", "replace")
        children.setdefault(int(fields[1]), []).append((int(entry), fields[0].decode(), name))
    found, todo = {}, [os.getpid()]
    while todo:
        for pid, state, name in children.get(todo.pop(), []):
            if pid not in found:
                found[pid] = (state, name)
                todo.append(pid)
    return found


def stop_all(grace: float, keep: subprocess.Popen | None = None, limit: float = 10.0) -> list[str]:
    """Stops every process below this one (SIGTERM, and SIGKILL to those still running
    after `grace` seconds) and collects them, waiting `limit` seconds at most for those
    that even SIGKILL does not end at once; returns the names of those that were running,
    in order of their process id."""
    start = time.monotonic()
    first = sorted((pid, name) for pid, (state, name) in below().items() if state != "Z")
    sent = {}
    while time.monotonic() - start < limit:
        if keep is not None:
            keep.poll()
        collect(keep)
        running = [pid for pid, (state, _) in below().items() if state != "Z"]
        if not running:
            break
        late = time.monotonic() - start >= grace
        for pid in running:
            signum = signal.SIGKILL if late else signal.SIGTERM
            if sent.get(pid) != signum:
                try:
                    os.kill(pid, signum)
                except OSError:
                    pass
                sent[pid] = signum
        time.sleep(0.02)
    collect(keep)
    return [name for _, name in first]


def collect(keep: subprocess.Popen | None = None) -> None:
    """Collects the ended children of this process but the Popen `keep`, which
    collects its own."""
    for pid, (state, _) in below().items():
        if state == "Z" and (keep is None or pid != keep.pid):
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass


def left_running(names: list[str]) -> str:
    """The line that says what the application left running and that it was stopped."""
    counts = {}
    for name in names:
        counts[name] = counts.get(name, 0) + 1
    listed = ", ".join(name if n == 1 else f"{name} x{n}" for name, n in counts.items())
    many = len(names) != 1
    return (
        f"the application left {len(names)} process{'es' if many else ''} running "
        f"({listed}); {'they were' if many else 'it was'} stopped"
    )


PR_SET_PDEATHSIG = 1


def apart() -> None:
    """Forks. The child goes into a session of its own, becomes the subreaper of all it
    starts, and returns to do the run. This process stays in the run's process group,
    passes the cancel signals it gets on to the child, and ends as the child ends; should
    it be killed (SIGKILL to the group cannot be passed on), the kernel sends the child
    SIGTERM, a cancel. So whatever the application starts, in a session of its own too,
    is stopped by the run however it ends. Where the fork fails, returns at once and the
    run goes on here. Returns with the cancel signals blocked."""
    signal.pthread_sigmask(signal.SIG_BLOCK, CANCELS)
    parent = os.getpid()
    try:
        pid = os.fork()
    except OSError:
        return
    if pid == 0:
        os.setsid()
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        except (OSError, AttributeError):
            pass
        if os.getppid() != parent:
            os.kill(os.getpid(), signal.SIGTERM)  # gone already: delivered once unblocked
        return
    for signum in CANCELS:
        signal.signal(signum, lambda signum, _frame: os.kill(pid, signum))
    signal.pthread_sigmask(signal.SIG_UNBLOCK, CANCELS)
    try:
        _, status = os.waitpid(pid, 0)
    except ChildProcessError:
        os._exit(1)
    if os.WIFSIGNALED(status):
        end_by(os.WTERMSIG(status))
    os._exit(os.waitstatus_to_exitcode(status))


# ---------------------------------------------------------------------------------------
# Running the test


@dataclass
class Ran:
    """What relay() saw: the output, the interpreter's status, the record of the end
    (bytes as written), the arrival of each stdout chunk, the start, whether the time
    limit ran out, and the names of the processes left running after the interpreter
    ended."""

    stdout: bytes
    stderr: bytes
    record: bytes
    status: int
    lines: bytes = b""  # the module's own writes, see runner/module_lines.py
    stacks: bytes = b""  # the interpreter's Python stacks, written when it timed out
    arrivals: list[tuple[int, float]] = field(default_factory=list)
    started: float = 0.0
    timed_out: bool = False
    left: list[str] = field(default_factory=list)


# What is read after the interpreter ended, at most, of output that is still coming.
DRAIN_LIMIT = 1 << 20


def relay(
    command: list[str],
    pass_fds: tuple[int, ...],
    record_fd: int,
    grace: float,
    timeout: float | None = None,
    lines_fd: int | None = None,
    stacks_fd: int | None = None,
) -> Ran:
    """Runs `command`, copying its standard output and error through as they come (until
    a cancel) and reading its record pipe `record_fd` (and the module's lines from
    `lines_fd`), until the interpreter ends or
    `timeout` seconds have passed (then it is stopped, with all it started); then reads
    what is already in the pipes and stops what the interpreter left running, each stop
    with `grace`. The
    parent's copies of `pass_fds` are closed once it runs. Returns a Ran."""
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    proc = subprocess.Popen(
        command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, pass_fds=pass_fds
    )
    started = time.monotonic()
    Cancelled.target = proc.pid
    if Cancelled.signal is not None:
        proc.send_signal(Cancelled.signal)
    for fd in pass_fds:
        os.close(fd)
    out, err = proc.stdout.fileno(), proc.stderr.fileno()
    got = {out: bytearray(), err: bytearray(), record_fd: bytearray()}
    for extra in (lines_fd, stacks_fd):
        if extra is not None:
            got[extra] = bytearray()
    to = {out: sys.stdout.buffer, err: sys.stderr.buffer}
    arrivals: list[tuple[int, float]] = []
    timed_out = False
    try:
        pidfd = os.pidfd_open(proc.pid)
    except (OSError, AttributeError):
        pidfd = None

    def take(fd: int) -> bool:
        """Reads one chunk of `fd`; False at its end."""
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return False
        if not chunk:
            return False
        got[fd] += chunk
        if fd == out:
            arrivals.append((len(got[out]), time.monotonic()))
        if fd in to and Cancelled.signal is None:
            to[fd].write(chunk)
            to[fd].flush()
        return True

    with selectors.DefaultSelector() as sel:
        for fd in got:
            sel.register(fd, selectors.EVENT_READ)
        if pidfd is not None:
            sel.register(pidfd, selectors.EVENT_READ)
        deadline = started + timeout if timeout else None
        while proc.poll() is None:
            if Cancelled.signal is not None:
                # The interpreter has the cancel signal; what has not ended of it within the
                # grace is killed.
                stop_all(grace, keep=proc)
                break
            wait = 0.5 if pidfd is not None else 0.05
            if deadline is not None and not timed_out:
                wait = max(0.0, min(wait, deadline - time.monotonic()))
            for key, _ in sel.select(wait):
                if key.fd != pidfd and not take(key.fd):
                    sel.unregister(key.fd)
            if deadline is not None and not timed_out and time.monotonic() >= deadline:
                timed_out = True
                if stacks_fd is not None:
                    # Where it hangs, before it is stopped.
                    with contextlib.suppress(OSError):
                        proc.send_signal(STACKS_SIGNAL)
                    until = time.monotonic() + STACKS_WAIT
                    while time.monotonic() < until and proc.poll() is None:
                        ready = [key.fd for key, _ in sel.select(0.2) if key.fd != pidfd]
                        for fd in ready:
                            if not take(fd):
                                sel.unregister(fd)
                        if got[stacks_fd] and stacks_fd not in ready:
                            break
                stop_all(grace, keep=proc)
        Cancelled.target = None
        # What the interpreter wrote before it ended is in the pipes: read it without
        # waiting for writers it left behind.
        for fd in list(got):
            os.set_blocking(fd, False)
            total = 0
            while total < DRAIN_LIMIT and take(fd):
                total += 65536
    status = proc.wait()
    left = [] if timed_out else stop_all(grace)
    proc.stdout.close()
    proc.stderr.close()
    for fd in (record_fd, lines_fd, stacks_fd, pidfd):
        if fd is not None:
            os.close(fd)
    return Ran(
        stdout=bytes(got[out]),
        stderr=bytes(got[err]),
        record=bytes(got[record_fd]),
        lines=bytes(got[lines_fd]) if lines_fd is not None else b"",
        stacks=bytes(got[stacks_fd]) if stacks_fd is not None else b"",
        status=status,
        arrivals=arrivals,
        started=started,
        timed_out=timed_out,
        left=left,
    )


def run(project: Path, python: str, grace: float, timeout: float | None = None) -> Ran:
    """Runs the test's import in `python`; returns what relay() saw."""
    read_end, write_end = os.pipe()
    lines_read, lines_write = os.pipe()
    stacks_read, stacks_write = os.pipe()
    setup = SETUP.format(
        path=str(MODULE_LINES), name=LINES_MODULE, lines=lines_write, stacks=stacks_write
    )
    code = DRIVER.format(
        fd=write_end,
        lines=lines_write,
        setup=setup,
        name=LINES_MODULE,
        recorder=str(RECORDER),
        project=str(project),
    )
    try:
        ran = relay(
            [python, "-c", code],
            (write_end, lines_write, stacks_write),
            read_end,
            grace,
            timeout,
            lines_fd=lines_read,
            stacks_fd=stacks_read,
        )
    except BaseException:
        for fd in (read_end, write_end, lines_read, lines_write, stacks_read, stacks_write):
            try:
                os.close(fd)
            except OSError:
                pass
        raise
    return ran
