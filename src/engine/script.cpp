/*
 * Gives natively written script code the steps a Python module body performs: reading and binding
 * globals, imports, printing, comparisons, unpacking and building containers. State lives in the
 * module's dict: `set`, `unpack2` and both imports write names there, and `g` reads them back,
 * falling back to the built-ins. Results travel as owning `py::object` values. A failing step
 * throws `py::error` with the Python exception pending, so the steps after it do not run.
 */
#include "engine/script.hpp"
#include "py/error_path.hpp"

namespace engine {

// Globals come first, so a global shadows a built-in of the same name. A status of 0 means the key
// is absent with no exception set, which is what lets the search go on to the next dict. The
// result is a strong reference and outlives a later rebinding of the name.
py::object lookup_global(PyObject* globals, PyObject* builtins, PyObject* name) {
    PyObject* value = nullptr;
    if (py::check_status(PyDict_GetItemRef(globals, name, &value)) == 0) {
        if (py::check_status(PyDict_GetItemRef(builtins, name, &value)) == 0) {
            ERROR_PATH(PyErr_Format)(ERROR_PATH_OBJECT(PyExc_NameError), "name '%U' is not defined",
                                     name);
            // The exception is taken out of the thread state while the attribute is set, since
            // running more Python code with one pending could lose or confuse it.
            PyObject* exc = PyErr_GetRaisedException();
            // The name lets the traceback printer offer a close match.
            if (ERROR_PATH(PyObject_SetAttrString)(exc, "name", name) < 0) {
                // Failing to attach the name costs only the hint; the NameError itself is still
                // raised.
                PyErr_Clear();
            }
            // This hands the reference to `exc` back to the interpreter, so it must not be
            // released here.
            PyErr_SetRaisedException(exc);
            throw py::error{};
        }
    }
    return py::steal(value);
}

// `PyModule_GetDict` gives a borrowed reference, so `globals_` is usable only while the module's
// dict is alive.
script::script(PyObject* module) noexcept : module_(module), globals_(PyModule_GetDict(module)) {}

// Searches anew on every call, so a value rebound since the last read is seen.
py::object script::g(name_ref global) {
    return lookup_global(globals_, builtins_.get(), constants_.name(global));
}

// The dict takes its own reference, so the caller keeps `value`; an earlier binding of the name is
// replaced.
void script::set(name_ref global, const py::object& value) {
    py::check_status(PyDict_SetItem(globals_, constants_.name(global), value.get()));
}

void script::print(const py::object& line) {
    py::call(print_, line);
}

// Moves the line before each print, so that a failing print is reported at its own line: with
// `first_line` 40, the rule is at 40, the title at 41 and the closing rule at 42.
void script::banner(source_line first_line, text_ref title) {
    static constexpr text_ref rule =
        "============================================================"_t;
    at(first_line);
    print(rule);
    at(first_line.below(1));
    print(title);
    at(first_line.below(2));
    print(rule);
}

py::object script::attr(const py::object& target, name_ref attribute) {
    return py::attr(target, name(attribute));
}

py::object script::item(const py::object& target, text_ref key) {
    return py::item(target, lit(key));
}

py::object script::item(const py::object& target, small_int index) {
    return py::item(target, num(index));
}

py::object script::len(const py::object& value) {
    return py::steal(PyLong_FromSsize_t(py::length(value)));
}

// The result is whatever object the comparison gives, not necessarily a bool, so test its truth
// before branching on it.
py::object script::eq(const py::object& a, const py::object& b) {
    return py::compare(a, b, Py_EQ);
}

py::object script::ne(const py::object& a, const py::object& b) {
    return py::compare(a, b, Py_NE);
}

// The operands follow Python's `needle in haystack`, while `py::contains` takes the container
// first.
py::object script::in(text_ref needle, const py::object& haystack) {
    return py::boolean(py::contains(haystack, lit(needle)));
}

py::object script::not_in(text_ref needle, const py::object& haystack) {
    return py::boolean(!py::contains(haystack, lit(needle)));
}

py::object script::strip(const py::object& text) {
    return call_method(text, "strip"_id);
}

// Formats the value as an f-string would, so 3 gives "got 3".
py::object script::got(const py::object& value) {
    return py::concat(lit("got "_t), py::format(value));
}

// Works as Python's `or`: a false value such as None or 0 gives way to the literal, and a true one
// is returned as is, not converted to text.
py::object script::or_empty(const py::object& value) {
    return py::truth(value) ? value : lit(""_t);
}

py::object script::new_list(std::initializer_list<PyObject*> items) {
    py::object list = py::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* element : items) {
        // `PyList_SET_ITEM` steals a reference and the items are borrowed, hence the new reference
        // for each.
        PyList_SET_ITEM(list.get(), i++, Py_NewRef(element));
    }
    return list;
}

// Entries are inserted in order; a repeated key keeps its first position and takes the last value.
py::object script::new_dict(std::initializer_list<std::pair<text_ref, PyObject*>> entries) {
    py::object dict = py::steal(PyDict_New());
    for (const auto& [key, value] : entries) {
        py::check_status(PyDict_SetItem(dict.get(), lit(key).get(), value));
    }
    return dict;
}

// Both values are obtained, and the count checked, before either name is bound, so a wrong count
// leaves both globals untouched.
void script::unpack2(const py::object& value, name_ref first, name_ref second) {
    auto too_many = [] {
        ERROR_PATH(PyErr_Format)(ERROR_PATH_OBJECT(PyExc_ValueError),
                                 "too many values to unpack (expected %zd)", Py_ssize_t{2});
        throw py::error{};
    };
    auto too_few = [](Py_ssize_t got) {
        ERROR_PATH(PyErr_Format)(ERROR_PATH_OBJECT(PyExc_ValueError),
                                 "need more than %zd value%.1s to unpack", got,
                                 got == 1 ? "" : "s");
        throw py::error{};
    };
    py::object a;
    py::object b;
    PyObject* v = value.get();
    // Exact lists and tuples are read by index; subclasses go through the iterator, since they may
    // override iteration.
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
        if (size != 2) {
            size > 2 ? too_many() : too_few(size);
        }
        a = py::borrow(PySequence_Fast_GET_ITEM(v, 0));
        b = py::borrow(PySequence_Fast_GET_ITEM(v, 1));
    } else {
        py::object it = py::steal(PyObject_GetIter(v));
        auto next = [&](Py_ssize_t index) {
            PyObject* x = PyIter_Next(it.get());
            if (x == nullptr) {
                // `PyIter_Next` returns null both at the end and on failure; only a pending
                // exception tells them apart. An end at index 1 means one value was found.
                if (PyErr_Occurred()) {
                    throw py::error{};
                }
                too_few(index);
            }
            return py::steal(x);
        };
        a = next(0);
        b = next(1);
        // A third item is requested just to prove there is none; an endless iterator therefore
        // fails here instead of being drained.
        PyObject* extra = PyIter_Next(it.get());
        if (extra != nullptr) {
            Py_DECREF(extra);
            too_many();
        }
        if (PyErr_Occurred()) {
            throw py::error{};
        }
    }
    set(first, a);
    set(second, b);
}

// Level 0 makes the import absolute.
void script::import(name_ref module) {
    py::object m = py::steal(
        PyImport_ImportModuleLevelObject(name(module).get(), globals_, nullptr, nullptr, 0));
    set(module, m);
}

namespace {

// Raises the ImportError of a failed `from module import name`, with the attributes the
// traceback printing reads: `name` and `path` of the module, and `name_from`, from which
// it words its "Did you mean" hint.
[[noreturn]] void raise_cannot_import(const py::object& message, const py::object& package,
                                      PyObject* path, PyObject* attribute) {
    ERROR_PATH(PyErr_SetImportError)(message.get(), package.get(), path);
    PyObject* exc = PyErr_GetRaisedException();
    // Creating the ImportError may itself have raised something else, which is then passed on
    // without `name_from`.
    if (ERROR_PATH(PyErr_GivenExceptionMatches)(exc, ERROR_PATH_OBJECT(PyExc_ImportError)) &&
        ERROR_PATH(PyObject_SetAttrString)(exc, "name_from", attribute) < 0) {
        Py_SETREF(exc, PyErr_GetRaisedException());
    }
    PyErr_SetRaisedException(exc);
    throw py::error{};
}

// The interpreter's `from module import name` after the import itself: the attribute, or
// a submodule of that name, or ImportError worded as the interpreter words it.
py::object import_name_from(const py::object& module, PyObject* attribute) {
    PyObject* value = nullptr;
    if (py::check_status(PyObject_GetOptionalAttr(module.get(), attribute, &value)) != 0) {
        return py::steal(value);
    }
    PyObject* package_name = nullptr;
    if (PyObject_GetOptionalAttrString(module.get(), "__name__", &package_name) < 0) {
        throw py::error{};
    }
    py::object pkg = py::steal(package_name != nullptr ? package_name : Py_NewRef(Py_None));
    if (PyUnicode_Check(pkg.get())) {
        py::object full =
            py::steal(ERROR_PATH(PyUnicode_FromFormat)("%U.%U", pkg.get(), attribute));
        // A submodule in a circular import may already be in `sys.modules` but not yet be an
        // attribute of its package: for `b` from `a`, "a.b" is looked up there.
        PyObject* sub = ERROR_PATH(PyImport_GetModule)(full.get());
        if (sub != nullptr) {
            return py::steal(sub);
        }
        if (PyErr_Occurred()) {
            throw py::error{};
        }
    }
    py::object shown = PyUnicode_Check(pkg.get()) ? pkg : py::text("<unknown module name>");
    PyObject* path = ERROR_PATH(PyModule_GetFilenameObject)(module.get());
    if (path == nullptr) {
        // A module without a usable file name is still reported, with an unknown location in place
        // of the path.
        PyErr_Clear();
        py::object message = py::steal(ERROR_PATH(PyUnicode_FromFormat)(
            "cannot import name %R from %R (unknown location)", attribute, shown.get()));
        raise_cannot_import(message, pkg, nullptr, attribute);
    }
    py::object location = py::steal(path);
    bool initializing = false;
    PyObject* spec = nullptr;
    if (PyObject_GetOptionalAttrString(module.get(), "__spec__", &spec) > 0) {
        PyObject* flag = nullptr;
        if (PyObject_GetOptionalAttrString(spec, "_initializing", &flag) > 0) {
            initializing = PyObject_IsTrue(flag) > 0;
            Py_DECREF(flag);
        }
        Py_DECREF(spec);
    }
    // Errors met while probing `__spec__` are dropped: they only decide the wording, and must not
    // be pending when the message is built.
    PyErr_Clear();
    const char* form = initializing ? "cannot import name %R from partially initialized module %R "
                                      "(most likely due to a circular import) (%S)"
                                    : "cannot import name %R from %R (%S)";
    py::object message =
        py::steal(ERROR_PATH(PyUnicode_FromFormat)(form, attribute, shown.get(), location.get()));
    raise_cannot_import(message, pkg, location.get(), attribute);
}

}  // namespace

void script::import_from(name_ref module, name_ref attribute) {
    py::object fromlist = py::steal(PyTuple_New(1));
    // `PyTuple_SET_ITEM` steals the reference, so the name is released into the tuple. A non-empty
    // fromlist makes the import of a dotted name return the last module, not the top-level
    // package.
    PyTuple_SET_ITEM(fromlist.get(), 0, name(attribute).release());
    py::object m = py::steal(
        PyImport_ImportModuleLevelObject(name(module).get(), globals_, nullptr, fromlist.get(), 0));
    set(attribute, import_name_from(m, name(attribute).get()));
}

}  // namespace engine
