"""The test form that a module file names: the JSON note in its ELF section
.invoke_regress_testform (written at build time by cmake/testform_note.py), read without
loading the file. A module built before modules carried the note names none.
"""

import json
import struct
from pathlib import Path

from . import testform

SECTION = b".invoke_regress_testform"


def section(path: Path, name: bytes = SECTION) -> bytes | None:
    """The bytes of section `name` of the ELF file at `path`, or None."""
    try:
        data = path.read_bytes()
    except OSError:
        return None
    if data[:4] != b"\x7fELF" or len(data) < 64:
        return None
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    try:
        if wide:
            (shoff,) = struct.unpack_from(order + "Q", data, 0x28)
            shentsize, shnum, shstrndx = struct.unpack_from(order + "HHH", data, 0x3A)
        else:
            (shoff,) = struct.unpack_from(order + "I", data, 0x20)
            shentsize, shnum, shstrndx = struct.unpack_from(order + "HHH", data, 0x2E)

        def header(index: int) -> tuple[int, int, int]:
            at = shoff + index * shentsize
            if wide:
                (name_at,) = struct.unpack_from(order + "I", data, at)
                offset, size = struct.unpack_from(order + "QQ", data, at + 0x18)
            else:
                (name_at,) = struct.unpack_from(order + "I", data, at)
                offset, size = struct.unpack_from(order + "II", data, at + 0x10)
            return name_at, offset, size

        _, names_at, names_size = header(shstrndx)
        names = data[names_at : names_at + names_size]
        for index in range(shnum):
            name_at, offset, size = header(index)
            if names[name_at : names.find(b"\0", name_at)] == name:
                return data[offset : offset + size]
    except struct.error:
        return None
    return None


def read(path: str | None) -> dict | None:
    """The note of the module file at `path` as data, or None when it has none; a note
    that is not JSON reads as {"format": None}."""
    if not path:
        return None
    raw = section(Path(path))
    if raw is None:
        return None
    try:
        note = json.loads(raw.rstrip(b"\0").decode("ascii"))
    except (ValueError, UnicodeDecodeError):
        return {"format": None}
    return note if isinstance(note, dict) else {"format": None}


def judged_by(note: dict | None, module: str | None) -> tuple[str | None, str | None]:
    """(the line said about the test form the run is judged by, or None; the set-up fault
    of a module whose form cannot be read here, or None). A module that names a form of
    its own is judged by it (testform.use), whatever this checkout's form is."""
    ours = testform.fingerprint(testform.note_data())
    if note is None:
        return (
            f"the module {module} names no test form (it was built before modules carried "
            f"one): the run is judged by this tool's test form {ours}",
            None,
        )
    theirs = note.get("fingerprint")
    if note.get("format") != testform.NOTE_FORMAT or not isinstance(theirs, str):
        return None, (
            f"the module {module} names its test form in a way this tool cannot read (note "
            f"format {note.get('format')!r}; this tool reads format {testform.NOTE_FORMAT}, "
            f"its own test form is {ours}). Run the module with the tool of the commit it "
            "was built with, or build and install it with this tool (./run without "
            "--installed) and commit it"
        )
    if theirs == ours:
        return None, None
    try:
        testform.use(note)
    except (KeyError, TypeError, ValueError):
        return None, (
            f"the module {module} was built from test form {theirs}, whose note this tool "
            f"cannot use; this tool's test form is {ours}. Run the module with the tool of "
            "the commit it was built with, or build and install it with this tool and "
            "commit it"
        )
    return (
        f"the module was built from test form {theirs}, this tool's is {ours}: the run is "
        "judged by the module's form, and its failed checks are explained without values "
        "(the re-run needs that form's source)",
        None,
    )
