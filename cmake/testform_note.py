"""Writes the C++ source of the module's test-form note: the fingerprint of the test's
Python form the module is built from (its cases in run order with their banner titles,
labels and lines, the line of the byte-compilation, the line of the last statement, the
module-level imports), as one JSON text in the section .invoke_regress_testform of the
module file. The runner reads it from the module that runs and judges the run by it.

    python3 cmake/testform_note.py OUTPUT.cpp
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from runner import testform  # noqa: E402

text = testform.note_text()
# A C string of the JSON text: ASCII only (json escapes the rest), quotes and backslashes
# escaped.
literal = text.replace("\\", "\\\\").replace('"', '\\"')
Path(sys.argv[1]).write_text(
    "// Made by cmake/testform_note.py from sketch/invoke_markup_regress.py: do not edit.\n"
    '__attribute__((used, retain, section(".invoke_regress_testform")))\n'
    f'extern const char invoke_regress_testform[] = "{literal}";\n',
    encoding="ascii",
)
