"""The record of how the test's import ended, as the runner reads it: the JSON object that
runner/end_record.py wrote inside the interpreter, checked once, field by field, into an
EndRecord. A field of the wrong type (the record is made from the application's objects)
counts as absent; a record that is not a JSON object is no record.
"""

import json
from dataclasses import dataclass, field
from typing import Any


@dataclass(frozen=True)
class Frame:
    """One traceback entry, outermost first."""

    file: str
    line: int | None
    function: str | None
    module: str | None


@dataclass(frozen=True)
class Package:
    """The longest leading part of a missing module's name that was imported."""

    name: str
    paths: tuple[str, ...]


@dataclass(frozen=True)
class EndRecord:
    kind: str | None = None  # the exception's type as a traceback names it
    builtin: bool = False  # the type is a built-in one
    message: str | None = None
    line: int | None = None  # the line of the module's traceback entry
    after: int | None = None  # traceback entries after the module's last one
    frames: tuple[Frame, ...] = ()
    code: str | None = None  # SystemExit: the repr of its code
    code_int: int | None = None  # SystemExit: its code when it is a plain integer
    name: str | None = None  # ImportError: the module not found
    package: Package | None = None
    errno: int | None = None  # OSError
    filename: str | None = None
    cache: str | None = None  # the byte-code cache folder of the agent source
    prefix: str | None = None  # the byte-code cache prefix
    warnoptions: tuple[str, ...] = ()  # Warning: the -W options and PYTHONWARNINGS
    pythonwarnings: str | None = None
    unrecorded: bool = False  # the recorder itself failed
    returned: bool = False  # the import returned instead of raising
    has_frames: bool = field(default=False, compare=False)  # a traceback was recorded

    @classmethod
    def parse(cls, data: bytes | None) -> "EndRecord | None":
        """The record in `data`, or None when there is none."""
        if not data:
            return None
        try:
            raw = json.loads(data)
        except ValueError:
            return None
        return cls.of(raw) if isinstance(raw, dict) else None

    @classmethod
    def of(cls, raw: dict[str, Any]) -> "EndRecord":
        def text(key: str) -> str | None:
            value = raw.get(key)
            return value if isinstance(value, str) else None

        def integer(key: str) -> int | None:
            value = raw.get(key)
            return value if type(value) is int else None

        def flag(key: str) -> bool:
            return raw.get(key) is True

        frames = []
        listed = raw.get("frames")
        for frame in listed if isinstance(listed, list) else []:
            if isinstance(frame, list) and len(frame) == 4 and isinstance(frame[0], str):
                file, line, function, module = frame
                frames.append(
                    Frame(
                        file,
                        line if type(line) is int else None,
                        function if isinstance(function, str) else None,
                        module if isinstance(module, str) else None,
                    )
                )
        package = raw.get("package")
        found = None
        if isinstance(package, list) and len(package) == 2 and isinstance(package[1], list):
            name = package[0] if isinstance(package[0], str) else ""
            found = Package(name, tuple(p for p in package[1] if isinstance(p, str)))
        options = raw.get("warnoptions")
        return cls(
            kind=text("type"),
            builtin=flag("builtin"),
            message=text("message"),
            line=integer("line"),
            after=integer("after"),
            frames=tuple(frames),
            code=text("code"),
            code_int=integer("code_int"),
            name=text("name"),
            package=found,
            errno=integer("errno"),
            filename=text("filename"),
            cache=text("cache"),
            prefix=text("prefix"),
            warnoptions=tuple(o for o in options if isinstance(o, str))
            if isinstance(options, list)
            else (),
            pythonwarnings=text("pythonwarnings"),
            unrecorded=flag("unrecorded"),
            returned=flag("returned"),
            has_frames=bool(listed),
        )


# The record of a run that left none.
NONE = EndRecord()
