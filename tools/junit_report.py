"""Runs the module's test command, passes its output and exit status through unchanged,
and writes a JUnit XML report made from that output.

    python3.14 tools/junit_report.py FILE COMMAND [ARG...]

The report holds one test case per check and one for the byte-compilation, in run order,
named by the label and classed by the banner of the group. A failed check is a failure
carrying its detail. A run that ends early (a statement raised, or the interpreter ended
some other way) gets the cases reported so far and one error case, named after the check
that was not reached, carrying the exception line and the traceback.
"""

import ast
import os
import re
import selectors
import signal
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

RULE = "=" * 60
PASS_LINE = "  ok  "
FAIL_LINE = "  FAIL "
SUITE = "invoke_markup_regress"

# The test's Python form: its module-level calls give the cases in run order.
SKETCH = Path(__file__).resolve().parent.parent / "sketch" / "invoke_markup_regress.py"


def cases_in_run_order(path=SKETCH):
    """(banner title, label) of every reported case, in run order: each check(...) call
    and each pass line printed by hand, under the title printed after a rule."""
    order, group, after_rule = [], "", False
    for node in ast.parse(path.read_text(encoding="utf-8")).body:
        call = node.value if isinstance(node, ast.Expr) else None
        if not (isinstance(call, ast.Call) and isinstance(call.func, ast.Name) and call.args):
            continue
        first = call.args[0]
        if not (isinstance(first, ast.Constant) and isinstance(first.value, str)):
            continue
        text = first.value
        if call.func.id == "check":
            order.append((group, text))
        elif call.func.id == "print":
            if text.startswith(PASS_LINE):
                order.append((group, text[len(PASS_LINE) :]))
            elif after_rule and text != RULE:
                group = text
            after_rule = text == RULE
    return order


# A fail line is the label, a blank and a detail, and labels hold blanks too, so a fail
# line is split at the known label.
ORDER = cases_in_run_order()
KNOWN = sorted({label for _, label in ORDER}, key=len, reverse=True)

# Characters that XML 1.0 cannot carry, shown as escapes instead.
NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")


def xml_text(text):
    return NOT_XML.sub(lambda m: f"\\x{ord(m.group()):02x}", text)


def split_fail(rest, expected):
    """(label, detail) of a fail line's text after "  FAIL "."""
    for label in ([expected] if expected else []) + KNOWN:
        if rest == label or rest.startswith(label + " "):
            return label, rest[len(label) + 1 :]
    return rest, ""


def parse_output(text):
    """The cases of a run's standard output as dicts (name, classname, and failure
    detail or None), and whether the run reached its verdict line."""
    lines = text.split("\n")
    cases, group, finished, i = [], "", False, 0
    while i < len(lines):
        line = lines[i]
        position = len(cases)
        expected = ORDER[position] if position < len(ORDER) else None
        if line == RULE and i + 2 < len(lines) and lines[i + 2] == RULE:
            group = lines[i + 1]
            i += 3
            continue
        if line.startswith(PASS_LINE):
            cases.append({"name": line[len(PASS_LINE) :], "classname": group, "failure": None})
        elif line.startswith(FAIL_LINE):
            name, detail = split_fail(line[len(FAIL_LINE) :], expected and expected[1])
            cases.append({"name": name, "classname": group, "failure": detail})
        elif line.startswith("INVOKE_REGRESS: "):
            finished = True
        elif line and line != RULE and not line.startswith("RESULT: "):
            # Output that is no report line (a detail's further lines, or the
            # application's own printing) goes with the failure before it.
            if cases and cases[-1]["failure"] is not None:
                cases[-1].setdefault("more", []).append(line)
        i += 1
    return cases, finished


def exception_of(stderr):
    """(exception line, traceback text) of the last traceback on stderr, or None."""
    start = stderr.rfind("Traceback (most recent call last):")
    if start < 0:
        return None
    block = stderr[start:].rstrip("\n").split("\n")
    for n, line in enumerate(block[1:], 1):
        if line and not line.startswith(" "):
            return line, "\n".join(block[: n + 1])
    return None


def how_it_ended(status):
    if status < 0:
        name = signal.Signals(-status).name if -status in signal.valid_signals() else "?"
        return f"the interpreter was ended by signal {-status} ({name})"
    return f"the interpreter ended with status {status}"


def add_case(suite, classname, name):
    return ET.SubElement(
        suite, "testcase", {"classname": xml_text(classname), "name": xml_text(name)}
    )


def report(stdout, stderr, status):
    """The JUnit XML tree of one run."""
    cases, finished = parse_output(stdout)
    error = None
    if not finished or status not in (0, 1):
        found = exception_of(stderr) if status == 1 else None
        if found is None:
            tail = "\n".join(stderr.rstrip("\n").split("\n")[-20:])
            kind, message, text = "exit", how_it_ended(status), tail
        else:
            message, text = found
            kind = message.split(":")[0]
        position = len(cases)
        if not finished and position < len(ORDER):
            group, name = ORDER[position]
        else:
            group, name = SUITE, "run"
        error = (group, name, kind, message, text)
    failures = sum(case["failure"] is not None for case in cases)
    counts = {
        "tests": str(len(cases) + (error is not None)),
        "failures": str(failures),
        "errors": str(int(error is not None)),
        "skipped": "0",
    }
    suites = ET.Element("testsuites", {"name": SUITE, **counts})
    suite = ET.SubElement(suites, "testsuite", {"name": SUITE, **counts})
    for case in cases:
        node = add_case(suite, case["classname"], case["name"])
        if case["failure"] is not None:
            failure = ET.SubElement(
                node, "failure", {"message": xml_text(case["failure"]), "type": "check"}
            )
            failure.text = xml_text("\n".join([case["failure"], *case.get("more", [])]))
    if error is not None:
        group, name, kind, message, text = error
        node = ET.SubElement(
            add_case(suite, group, name), "error", {"message": xml_text(message), "type": kind}
        )
        node.text = xml_text(text)
    ET.indent(suites)
    return ET.ElementTree(suites)


def relay(command):
    """Runs `command`, copying its standard output and error through as they come;
    returns (stdout bytes, stderr bytes, status)."""
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    got = {proc.stdout: bytearray(), proc.stderr: bytearray()}
    to = {proc.stdout: sys.stdout.buffer, proc.stderr: sys.stderr.buffer}
    with selectors.DefaultSelector() as sel:
        for pipe in got:
            sel.register(pipe, selectors.EVENT_READ)
        while sel.get_map():
            for key, _ in sel.select():
                chunk = os.read(key.fd, 65536)
                if not chunk:
                    sel.unregister(key.fileobj)
                    continue
                got[key.fileobj] += chunk
                to[key.fileobj].write(chunk)
                to[key.fileobj].flush()
    return bytes(got[proc.stdout]), bytes(got[proc.stderr]), proc.wait()


def main(argv):
    if len(argv) < 3:
        sys.exit("usage: junit_report.py FILE COMMAND [ARG...]")
    target, command = argv[1], argv[2:]
    stdout, stderr, status = relay(command)
    tree = report(stdout.decode("utf-8", "replace"), stderr.decode("utf-8", "replace"), status)
    partial = f"{target}.{os.getpid()}.tmp"
    tree.write(partial, encoding="utf-8", xml_declaration=True)
    os.replace(partial, target)
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
