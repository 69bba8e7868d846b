"""The application's planned behaviour in a differential run (tests/test_differential.py).

The differential test copies this file into both projects of a run, the one holding the
native module and the one holding the test's Python form, with PLAN appended. The
reference application is changed to call `tap` for every call that the test makes into it
(`tap_agent` at the end of agents/main_agent.py, `tap_response` at the end of core/llm.py),
and the prologue of a run may put tapped copies of standard modules, a tapped print or a
tapped standard output in place. PLAN maps (operation, n) to a Python expression that
gives the result of the n-th call of that operation made by the test: evaluated here, with
`real()` the real call's result (made once, on first use) and `args`, `kwargs` the
arguments. Calls without an entry go through unchanged; calls made from inside a tapped
call (the stripper calling the extractor) are not counted.

What the test passed and every method of a planned object that it called are noted in
EVENTS, in order; `report` writes them, the end of the run and the module's globals to a
file, as a Python literal, so that the two runs can be compared.
"""

import builtins
import sys

# The built-ins this file needs, taken before the prologue and the run can change them.
_repr = repr
_type = type
_isinstance = isinstance
_len = len
_open = open
_object = object
_iter = iter
_list = list
_print = print
_BaseException = BaseException
_ModuleType = type(sys)
_builtins = vars(builtins)

QUALNAME = "scripts.invoke_markup_regress"
ROOT = __file__.rpartition("/")[0]
PLAN = {}
EVENTS = []
_counts = {}
_depth = 0

# A small piece of markup, for values that the application could have given.
MARKUP = '<invoke name="command"><parameter name="command">ls</parameter></invoke>'


# ---------------------------------------------------------------------------------------
# Values for the plan


class Boom(BaseException):
    """An exception outside the Exception family, with an attribute of its own."""

    def __init__(self, *args):
        super().__init__(*args)
        self.detail = "boom"


class Raise:
    """A planned method that raises `kind(*args)`, made afresh at each call."""

    def __init__(self, kind, *args):
        self.kind = kind
        self.args = args


class Then:
    """A planned method that first calls `effect()` and then gives `value`."""

    def __init__(self, effect, value):
        self.effect = effect
        self.value = value


def _act(spec):
    if _isinstance(spec, Raise):
        raise spec.kind(*spec.args)
    if _isinstance(spec, Then):
        spec.effect()
        return _act(spec.value)
    return spec


# Planned method names: the keyword of Odd and like -> the method it defines.
METHODS = {
    "bool": "__bool__",
    "len": "__len__",
    "iter": "__iter__",
    "eq": "__eq__",
    "ne": "__ne__",
    "format": "__format__",
    "str": "__str__",
    "repr": "__repr__",
    "radd": "__radd__",
    "add": "__add__",
    "getitem": "__getitem__",
    "contains": "__contains__",
    "hash": "__hash__",
    "index": "__index__",
    "int": "__int__",
    "call": "__call__",
    "getattr": "__getattr__",
    "strip": "strip",
    "get": "get",
    "split": "split",
    "lower": "lower",
    "startswith": "startswith",
}


def _method(class_name, method, spec):
    protocol = _PROTOCOL_OF.get(method, method)

    def planned(self, *args):
        EVENTS.append(f"{class_name}.{method}{describe(args)}")
        frame = _sketch_frame()
        SITES.append(["planned", protocol, _span(frame) if frame is not None else None, False])
        if method == "__getitem__" and args and _type(args[0]) is int and args[0] >= 3:
            # Ends the iteration of objects iterated by their items.
            raise IndexError(args[0])
        value = _act(spec)
        if method == "__iter__" and _type(value) is list:
            return _iter(value)
        return value

    planned.__name__ = method
    return planned


# The protocol that each method of a planned object is, as the sites name it.
_PROTOCOL_OF = {method: key for key, method in METHODS.items()}
_PROTOCOL_OF["__getattr__"] = "getattribute"


def _planned_class(name, base, behaviour):
    methods = {METHODS[key]: _method(name, METHODS[key], spec) for key, spec in behaviour.items()}
    methods["_planned"] = True
    return _type(name, base, methods)


def Odd(**behaviour):
    """An object of a class of its own whose planned methods give or raise what is given."""
    return _planned_class("Odd", (), behaviour)()


def like(value, **behaviour):
    """`value` as an object of a subclass of its own type with the planned methods (an
    instance with the same attributes, for a class of the application); an object of a
    type that cannot be subclassed so becomes an Odd."""
    base = _type(value)
    if base is bool:
        base, value = int, int(value)
    if base in (str, int, float, bytes, tuple, list, dict):
        return _planned_class(base.__name__, (base,), behaviour)(value)
    try:
        made = _planned_class(base.__name__, (base,), behaviour)
        copy = _object.__new__(made)
        vars(copy).update(vars(value))
    except Exception:
        return Odd(**behaviour)
    return copy


def gen(items):
    """A generator of `items`: iterable once, without a length."""
    yield from items


def record(name="command", arguments='{"command": "ls"}', id="call_1"):
    """A tool-call record."""
    return {"id": id, "type": "function", "function": {"name": name, "arguments": arguments}}


def poison(root, path, replace):
    """`root` with the value at `path` (indexes, keys, and '.name' for attributes) replaced
    by `replace(value)`; a path that is not there leaves `root` as it is. Lists, dicts and
    attributes are changed in place, tuples rebuilt."""
    if not path:
        return replace(root)
    step, rest = path[0], path[1:]
    try:
        if _isinstance(step, str) and step.startswith("."):
            setattr(root, step[1:], poison(getattr(root, step[1:]), rest, replace))
            return root
        inner = root[step]
    except Exception:
        return root
    if _type(root) is tuple:
        return root[:step] + (poison(inner, rest, replace),) + root[step + 1 :]
    try:
        root[step] = poison(inner, rest, replace)
    except Exception:
        pass
    return root


# ---------------------------------------------------------------------------------------
# Effects for the plan


def seq(*values):
    """The last of `values`: the ones before are effects, evaluated in order."""
    return values[-1]


def raise_(kind, *args):
    raise kind(*args)


def _module_dict():
    return vars(sys.modules[QUALNAME])


def g(name):
    """The module global `name` of the running test."""
    return _module_dict()[name]


def setg(name, value):
    """Rebinds the module global `name` of the running test."""
    _module_dict()[name] = value


def delg(name):
    _module_dict().pop(name, None)


def setb(name, value):
    """Binds the built-in `name`."""
    _builtins[name] = value


def warn(category, text):
    import warnings

    warnings.warn(text, category, stacklevel=1)


def rewrite(relative, text):
    """Writes `text` over the project's file `relative`."""
    with _open(f"{ROOT}/{relative}", "w", encoding="utf-8") as f:
        f.write(text)


def set_stdout(value):
    sys.stdout = value


# ---------------------------------------------------------------------------------------
# Sites of the sketch, and watched values
#
# When the test running is the sketch, every protocol call of a watched value and every
# tapped operation notes where in the sketch it was made: the span (line, end line,
# column, end column) of the instruction of the sketch's frame that made it, as the
# interpreter's positions give it. The native module has no frame, so its run notes
# none; its EVENTS are compared with the sketch's as they are.

SKETCH_FILE = "scripts/invoke_markup_regress.py"
SITES = []  # [tag, protocol, span or None (a call from elsewhere), raised]
TIMELINE = []  # [operation#n, line of the sketch's module-level statement running]
_positions = {}


def _sketch_frame():
    """The frame that called into this file, when it is one of the sketch's."""
    frame = sys._getframe(1)
    while frame is not None and frame.f_code.co_filename == __file__:
        frame = frame.f_back
    if frame is not None and frame.f_code.co_filename.endswith(SKETCH_FILE):
        return frame
    return None


def _span(frame):
    code = frame.f_code
    if code not in _positions:
        _positions[code] = _list(code.co_positions())
    return _list(_positions[code][frame.f_lasti // 2])


def _note_site(protocol, key):
    """Notes the site of the tapped operation `key` (OP#n: its call, or its lookup), and
    the sketch's module-level statement running when it came (TIMELINE)."""
    frame = _sketch_frame()
    SITES.append([key, protocol, _span(frame) if frame is not None else None, False])
    if frame is not None:
        top = frame
        while top.f_back is not None and top.f_back.f_code.co_filename.endswith(SKETCH_FILE):
            top = top.f_back
        TIMELINE.append([key, top.f_lineno])


class Watch:
    """What the values of one watched tree share: their tag, and the one protocol call
    that raises (the nth call of `fail`), if any."""

    def __init__(self, tag, fail=None, nth=1, depth=4):
        self.tag, self.fail, self.nth, self.depth, self.count = tag, fail, nth, depth, 0

    def call(self, protocol, name, function, args, depth):
        EVENTS.append(f"{self.tag}:{name}{describe(args)}")
        raising = False
        if protocol == self.fail:
            self.count += 1
            raising = self.count == self.nth
        frame = _sketch_frame()
        SITES.append([self.tag, protocol, _span(frame) if frame is not None else None, raising])
        if raising:
            raise LookupError(f"{self.tag} refuses {name}")
        value = function(*args)
        if protocol in ("eq", "ne", "ge") and _type(value) is bool:
            # A comparison's result of the application's own: its truth is a protocol too.
            return _WatchedObject(self, value, depth - 1)
        return value if protocol in _EXACT else _wrap(self, value, depth - 1)


# protocol -> method, for the watched subclasses of each base type
_PROTOCOLS = {
    "bool": "__bool__",
    "len": "__len__",
    "iter": "__iter__",
    "contains": "__contains__",
    "getitem": "__getitem__",
    "eq": "__eq__",
    "ne": "__ne__",
    "ge": "__ge__",
    "format": "__format__",
    "str": "__str__",
    "repr": "__repr__",
    "add": "__add__",
    "radd": "__radd__",
    "mul": "__mul__",
    "truediv": "__truediv__",
    "get": "get",
    "strip": "strip",
    "split": "split",
    "lower": "lower",
    "startswith": "startswith",
    "insert": "insert",
}
_TEXT = ["bool", "len", "iter", "contains", "getitem", "eq", "ne", "format", "str", "repr"]
_TEXT += ["add", "radd", "mul", "strip", "split", "lower", "startswith"]
_SEQUENCE = ["bool", "len", "iter", "contains", "getitem", "eq", "ne", "ge", "format"]
_SEQUENCE += ["str", "repr", "add", "radd", "mul"]
_LIST = [*_SEQUENCE, "insert"]
_NUMBER = ["bool", "eq", "ne", "ge", "format", "str", "repr", "add", "radd"]
_WATCHED = {
    str: _TEXT,
    list: _LIST,
    tuple: _SEQUENCE,
    dict: ["bool", "len", "iter", "contains", "getitem", "get", "eq", "ne", "format", "str"]
    + ["repr"],
    int: _NUMBER,
    float: _NUMBER,
}
_classes = {}
# The protocols whose result is used as it is: a truth value, a length, a text.
_EXACT = {"bool", "len", "contains", "format"}


def _plain_method(base, protocol):
    if protocol == "bool":
        return lambda self: (
            base.__len__(self) != 0 if base not in (int, float) else base.__bool__(self)
        )
    if protocol == "radd":
        return lambda self, other: (
            other + base(self) if base is not str else other + str.__str__(self)
        )
    return getattr(base, _PROTOCOLS[protocol])


def _watched_method(base, protocol):
    plain = _plain_method(base, protocol)
    name = f"{base.__name__}.{_PROTOCOLS[protocol]}"

    def method(self, *args):
        watch = _object.__getattribute__(self, "_watch")
        depth = _object.__getattribute__(self, "_depth")
        return watch.call(protocol, name, plain, (self, *args), depth)

    method.__name__ = _PROTOCOLS[protocol]
    return method


def _watched_class(base):
    if base not in _classes:
        methods = {_PROTOCOLS[p]: _watched_method(base, p) for p in _WATCHED[base]}
        methods["_planned"] = True
        if base in (str, int, float, tuple):
            methods["__hash__"] = base.__hash__
        made = _type(base.__name__, (base,), methods)
        _classes[base] = made
    return _classes[base]


class _WatchedIterator:
    _planned = True

    def __init__(self, watch, inner, depth):
        self._watch, self._inner, self._depth = watch, inner, depth

    def __iter__(self):
        return self

    def __next__(self):
        return self._watch.call("next", "iterator.__next__", _next, (self._inner,), self._depth)


class _WatchedObject:
    """Another object (a module, a class, a function, an instance): its attributes read
    and its calls watched."""

    _planned = True

    def __init__(self, watch, inner, depth):
        _object.__setattr__(self, "_w", (watch, inner, depth))

    def __getattribute__(self, name):
        watch, inner, depth = _object.__getattribute__(self, "_w")
        if name.startswith("__") and name.endswith("__"):
            return getattr(inner, name)
        return watch.call("getattribute", f"getattr {name}", getattr, (inner, name), depth)

    def __setattr__(self, name, value):
        _w = _object.__getattribute__(self, "_w")
        setattr(_w[1], name, value)

    def __call__(self, *args, **kwargs):
        watch, inner, depth = _object.__getattribute__(self, "_w")
        return watch.call("call", "call", lambda *a: inner(*a, **kwargs), args, depth)

    def __bool__(self):
        watch, inner, depth = _object.__getattribute__(self, "_w")
        return watch.call("bool", "bool", bool, (inner,), 0)

    def __str__(self):
        watch, inner, depth = _object.__getattribute__(self, "_w")
        return watch.call("str", "str", str, (inner,), depth)

    def __truediv__(self, other):
        watch, inner, depth = _object.__getattribute__(self, "_w")
        return watch.call("truediv", "truediv", lambda a, b: a / b, (inner, other), depth)

    def __fspath__(self):
        watch, inner, depth = _object.__getattribute__(self, "_w")
        return watch.call("fspath", "fspath", lambda a: a.__fspath__(), (inner,), 0)


def _next(iterator):
    return next(iterator)


def _wrap(watch, value, depth):
    """`value` watched, down to `depth` levels of what its protocols give."""
    if depth <= 0 or "_planned" in _type(value).__dict__:
        return value
    base = _type(value)
    if base in _WATCHED:
        made = _watched_class(base)(value)
        _object.__setattr__(made, "_watch", watch)
        _object.__setattr__(made, "_depth", depth)
        return made
    if value is None or base in (bool, bytes, type(Ellipsis)) or _isinstance(value, _BaseException):
        return value
    if _isinstance(value, _type(_iter([]))) or base.__name__.endswith("iterator"):
        return _WatchedIterator(watch, value, depth)
    return _WatchedObject(watch, value, depth)


def watch(value, tag, fail=None, nth=1):
    """`value` watched under `tag`: every protocol call of it, and of the values its
    protocols give, is noted in EVENTS and SITES; the `nth` call of protocol `fail`
    raises LookupError."""
    return _wrap(Watch(tag, fail, nth), value, 8)


# ---------------------------------------------------------------------------------------
# The taps


def tap(op, call, args=(), kwargs=None):
    """The result of the call `call()` of operation `op` as PLAN makes it."""
    global _depth
    if _depth:
        return call()
    n = _counts[op] = _counts.get(op, 0) + 1
    EVENTS.append(f"{op}#{n} {describe(args)} {describe(kwargs or {})}")
    _note_site("write" if op == "write" else "call", f"{op}#{n}")
    expr = PLAN.get((op, n))
    _depth += 1
    try:
        if expr is None:
            return call()
        made = []

        def real():
            if not made:
                made.append(call())
            return made[0]

        return eval(expr, {**globals(), "real": real, "args": args, "kwargs": kwargs})
    finally:
        _depth -= 1


def _tapped(op, function):
    def tapped(*args, **kwargs):
        return tap(op, lambda: function(*args, **kwargs), args, kwargs)

    tapped.__name__ = getattr(function, "__name__", op)
    return tapped


class _Looked:
    """An operation of the agent class whose lookups by the test are noted, in EVENTS as
    "lookup OP#n", and may have an effect: PLAN[("lookup OP", n)], evaluated at the n-th
    lookup, before the method is handed out (so before the test reads its arguments)."""

    def __init__(self, op, inner):
        self.key = f"lookup {op}"
        self.inner = inner

    def __get__(self, obj, owner=None):
        if not _depth:
            n = _counts[self.key] = _counts.get(self.key, 0) + 1
            EVENTS.append(f"{self.key}#{n}")
            _note_site("getattribute", f"{self.key}#{n}")
            expr = PLAN.get((self.key, n))
            if expr is not None:
                eval(expr, globals())
        return self.inner.__get__(obj, owner)


def tap_agent(agent_class):
    """Taps the operations of the agent class that the test calls, their lookups, and the
    agent module's import."""
    for op, name in (
        ("extract", "_extract_invoke_markup_calls"),
        ("strip", "_strip_text_tool_calls"),
        ("parse", "_parse_text_tool_calls"),
        ("recover", "_recover_leaked_tool_call_markup"),
    ):
        found = agent_class.__dict__.get(name)
        if _isinstance(found, staticmethod):
            setattr(agent_class, name, _Looked(op, staticmethod(_tapped(op, found.__func__))))
        elif callable(found):
            setattr(agent_class, name, _Looked(op, _tapped(op, found)))
    agent_class.__new__ = staticmethod(_tapped("new", _object.__new__))
    # Record ids the same in both runs: numbered, not random.
    import uuid

    numbers = _iter(range(1, 1 << 30))
    uuid.uuid4 = lambda: uuid.UUID(int=next(numbers) << 96)
    tap("import", lambda: None)


def tap_response(response_class):
    """The response class as the test calls it: made through the tap."""
    return _tapped("response", response_class)


def tapped_print(*args, **kwargs):
    return tap("print", lambda: _print(*args, **kwargs), args, kwargs)


class Writer:
    """A standard output whose writes go through the tap."""

    def __init__(self, target):
        self._target = target

    def write(self, text):
        return tap("write", lambda: self._target.write(text), (text,))

    def flush(self):
        return self._target.flush()


def module(name, **attributes):
    """A new module object named `name` with `attributes`."""
    made = _ModuleType(name)
    vars(made).update(attributes)
    return made


def copy_module(name, *tapped):
    """A copy of the standard module `name` whose functions `tapped` go through the tap."""
    real = __import__(name, fromlist=["*"])
    made = _ModuleType(name)
    vars(made).update(vars(real))
    for attribute in tapped:
        setattr(made, attribute, _tapped(f"{name}.{attribute}", getattr(real, attribute)))
    return made


def fake_builtins():
    """A module named builtins holding the built-ins with a tapped print."""
    return module("builtins", **{**_builtins, "print": tapped_print})


class Initializing:
    """A module spec that says its module is being initialised."""

    _initializing = True


# ---------------------------------------------------------------------------------------
# The report


def describe(value, depth=0):
    """A text for `value` that calls none of its methods: the repr of plain data, the type
    name of other objects (with the attributes of plain instances), the text of planned
    subclasses of str."""
    kind = _type(value)
    if depth > 4:
        return "..."
    if kind in (str, int, float, bool, bytes, type(None)):
        return _repr(value)
    if kind in (list, tuple):
        inner = ", ".join(describe(item, depth + 1) for item in value)
        if kind is tuple and _len(value) == 1:
            inner += ","
        return f"[{inner}]" if kind is list else f"({inner})"
    if kind is dict:
        return (
            "{"
            + ", ".join(
                f"{describe(k, depth + 1)}: {describe(v, depth + 1)}" for k, v in value.items()
            )
            + "}"
        )
    if kind is _ModuleType:
        return f"<module {_repr(vars(value).get('__name__'))}>"
    name = kind.__name__
    if "_planned" in kind.__dict__:
        return f"<planned {name} {describe(_plain(value), depth + 1)}>"
    if kind.__name__ in ("PosixPath", "function", "builtin_function_or_method"):
        return f"<{name}>"
    try:
        attributes = _object.__getattribute__(value, "__dict__")
    except _BaseException:
        return f"<{name}>"
    if _type(attributes) is dict and attributes and kind is not type:
        return f"<{name} {describe(attributes, depth + 1)}>"
    return f"<{name}>"


def _plain(value):
    """The value of a planned object as its base type holds it, read without its methods."""
    base = _type(value).__mro__[1]
    if base in (list, tuple):
        return base(list.__iter__(value) if base is list else tuple.__iter__(value))
    if base is dict:
        return dict(dict.items(value))
    if base is str:
        return str.__str__(value)
    if base in (int, float, bytes):
        return base.__repr__(value)
    if base is _object:
        return None
    return _object.__getattribute__(value, "__dict__")


def _text(exc):
    try:
        return str(exc)
    except _BaseException as e:
        return f"<str raised {_type(e).__name__}>"


# Attributes of exceptions that their printing or their handlers read.
ATTRIBUTES = (
    "args",
    "name",
    "path",
    "name_from",
    "code",
    "errno",
    "strerror",
    "filename",
    "filename2",
    "msg",
    "doc",
    "pos",
    "lineno",
    "colno",
    "encoding",
    "object",
    "start",
    "end",
    "reason",
    "offset",
    "text",
    "end_lineno",
    "end_offset",
    "value",
    "__notes__",
    "__suppress_context__",
)


def entries(tb):
    found = []
    while tb is not None:
        code = tb.tb_frame.f_code
        found.append((code.co_filename, tb.tb_lineno, code.co_name))
        tb = tb.tb_next
    return found


def describe_exception(exc, depth=0):
    if exc is None or depth > 3:
        return None
    kind = _type(exc)
    found = {}
    for attribute in ATTRIBUTES:
        try:
            found[attribute] = describe(getattr(exc, attribute))
        except AttributeError:
            pass
        except _BaseException as e:
            found[attribute] = f"<{_type(e).__name__}>"
    if _isinstance(exc, (NameError, AttributeError)):
        found["obj"] = _type(getattr(exc, "obj", None)).__name__
    try:
        found["__dict__"] = describe(vars(exc))
    except _BaseException:
        pass
    return {
        "type": f"{kind.__module__}.{kind.__qualname__}",
        "text": _text(exc),
        "attributes": found,
        "entries": entries(exc.__traceback__),
        "cause": describe_exception(exc.__cause__, depth + 1),
        "context": describe_exception(exc.__context__, depth + 1),
    }


def _globals_of_run(ended):
    tb = ended.__traceback__ if ended is not None else None
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename.endswith(("scripts/invoke_markup_regress", "invoke_markup_regress.py")):
            return tb.tb_frame.f_globals
        tb = tb.tb_next
    found = sys.modules.get(QUALNAME)
    return vars(found) if _type(found) is _ModuleType else None


ENDINGS = []  # how each import of the run ended, described
AFTER = []  # what each call of the module's functions after the run gave


def note_end(ended):
    """Notes how one import ended."""
    ENDINGS.append(describe_exception(ended))


def after_run(calls, ended):
    """Calls the functions of the module that the last import left (`check`, `_ver_tuple`)
    with each of `calls`, expressions in them and in this file's helpers, and notes what
    each gave or raised."""
    namespace = _globals_of_run(ended) or {}
    env = {**globals(), **{name: namespace.get(name) for name in ("check", "_ver_tuple")}}
    # The run's own globals, read and rebound by the calls.
    env["gn"], env["setn"] = namespace.get, namespace.__setitem__
    for call in calls:
        EVENTS.append(f"after {call}")
        try:
            value = eval(call, env)
        except _BaseException as e:
            AFTER.append({"raised": describe_exception(e)})
        else:
            AFTER.append({"value": describe(value)})


def report(path, ended):
    """Writes the end of the run, the events and the module's globals to `path`."""
    namespace = _globals_of_run(ended)
    shown = None
    if namespace is not None:
        shown = {
            name: describe(value)
            for name, value in namespace.items()
            if not (name.startswith("__") and name.endswith("__"))
        }
    found = {
        "ended": describe_exception(ended),
        "rounds": ENDINGS,
        "after": AFTER,
        "events": EVENTS,
        "globals": shown,
        "in_sys_modules": QUALNAME in sys.modules,
        "sites": SITES,
        "timeline": TIMELINE,
    }
    with _open(path, "w", encoding="utf-8") as f:
        f.write(_repr(found))
