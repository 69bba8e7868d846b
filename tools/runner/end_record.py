"""The record of how the test's import ended, made inside the interpreter that ran it.

The runner (runner/supervise.py) runs the import in a try block that, on any exception,
runs this file and calls record(exception, project) before raising the exception again;
runner/record.py reads the result back. The result is
one JSON object as bytes: the exception's type, its message, the line of the module's
traceback entry, every traceback entry (file, line, function, module), and what decides
a fault of the set-up (a missing module's name and where its nearest imported package
lives, the errno and file of an OSError, the warning options). Nothing in it may fail:
every value of the application's is turned into text by a guarded repr, and numbers are
kept only when they are plain integers.
"""

import json
import os
import sys

# The module's own traceback entry for the statement that raised.
ENTRY = ("scripts/invoke_markup_regress", "init scripts.invoke_markup_regress")
LIMIT = 2000
# Traceback entries kept: the outermost few and the innermost ones.
OUTER, INNER = 10, 60


def text(value, limit=LIMIT):
    """`value` as text, whatever it is: itself when it is a str, else its repr."""
    try:
        made = value if type(value) is str else repr(value)
        return str.__str__(made)[:limit] if isinstance(made, str) else "<unprintable>"
    except BaseException:
        return "<unprintable>"


def shown(value, limit=LIMIT):
    """The repr of `value`, whatever it is."""
    try:
        return text(repr(value), limit)
    except BaseException:
        return "<unprintable>"


def number(value):
    return value if type(value) is int else None


def type_name(exc):
    """The exception's type as a traceback prints it (module-qualified but for builtins)."""
    kind = type(exc)
    module, name = text(getattr(kind, "__module__", "")), text(getattr(kind, "__qualname__", ""))
    return name if module in ("builtins", "__main__") else f"{module}.{name}"


def entries(exc):
    """(module's line, entries after the module's last one, entries) of the traceback."""
    found, line, after = [], None, 0
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if (code.co_filename, code.co_name) == ENTRY:
            line, after = number(tb.tb_lineno), 0
        else:
            after += 1
        try:
            module = tb.tb_frame.f_globals.get("__name__")
        except BaseException:
            module = None
        found.append([text(code.co_filename, 500), number(tb.tb_lineno), text(code.co_name, 200)])
        found[-1].append(text(module, 200) if module is not None else None)
        tb = tb.tb_next
    if len(found) > OUTER + INNER:
        found = found[:OUTER] + found[-INNER:]
    return line, after, found


def places(module):
    """The real paths that a module was loaded from (its file and package folders)."""
    paths = []
    for value in [
        getattr(module, "__file__", None),
        *list(getattr(module, "__path__", None) or []),
    ]:
        if isinstance(value, str):
            paths.append(text(os.path.realpath(value), 1000))
    return paths


def nearest_package(name):
    """[package, its paths] of the longest leading part of a dotted module name that is
    imported, or None when none is."""
    parts = name.split(".")
    for n in range(len(parts) - 1, 0, -1):
        module = sys.modules.get(".".join(parts[:n]))
        if module is not None:
            return [".".join(parts[:n]), places(module)]
    return None


def cache_folder(project):
    """The folder where this interpreter caches the byte code of the agent source."""
    try:
        import importlib.util

        source = os.path.join(project, "agents", "main_agent.py")
        return text(os.path.dirname(importlib.util.cache_from_source(source)), 1000)
    except Exception:
        return None


def record(exc, project):
    end = {"type": type_name(exc), "builtin": type(exc).__module__ == "builtins"}
    try:
        end["message"] = text(str(exc))
    except BaseException:
        end["message"] = "<unprintable>"
    end["line"], end["after"], end["frames"] = entries(exc)
    if isinstance(exc, SystemExit):
        end["code"], end["code_int"] = shown(exc.code, 200), number(exc.code)
    if isinstance(exc, ImportError):
        # The name of the module not found; anything but a str is shown, not used.
        name = getattr(exc, "name", None)
        end["name"] = name[:500] if type(name) is str else None
        if type(name) is not str and name is not None:
            end["name_shown"] = shown(name, 500)
        if type(name) is str and name:
            end["package"] = nearest_package(name)
    if isinstance(exc, OSError):
        end["errno"], end["filename"] = number(exc.errno), text(exc.filename, 1000)
        end["cache"], end["prefix"] = cache_folder(project), None
        if sys.pycache_prefix:
            end["prefix"] = text(sys.pycache_prefix, 1000)
    if isinstance(exc, Warning):
        end["warnoptions"] = [text(option, 500) for option in list(sys.warnoptions)[:50]]
        setting = os.environ.get("PYTHONWARNINGS")
        end["pythonwarnings"] = text(setting, 1000) if setting is not None else None
    return json.dumps(end).encode()
