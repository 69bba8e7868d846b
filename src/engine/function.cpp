#include "engine/function.hpp"
#include "py/error_path.hpp"

#include <cstddef>

namespace engine {
namespace {

// The binder that `self` holds (a new reference), null when it has none yet.
PyObject* held_binder(function_object& self) noexcept {
    const py::critical_section section(reinterpret_cast<PyObject*>(&self));
    return Py_XNewRef(self.binder);
}

// The Python binder of `self` (a new reference), made on first need: the function that
// `binder_source` defines, with the defaults of `self`. Running the definition may let
// another thread in, which may make and store a binder of its own meanwhile: the first one
// stored is kept. `self.binder` is read and written in critical sections on `self`.
PyObject* binder(function_object& self) noexcept {
    if (PyObject* held = held_binder(self)) {
        return held;
    }
    PyObject* code = ERROR_PATH(Py_CompileStringExFlags)(self.spec->binder_source, source_file,
                                                         Py_file_input, nullptr, -1);
    if (code == nullptr) {
        return nullptr;
    }
    PyObject* names = PyDict_New();
    PyObject* done = names != nullptr ? ERROR_PATH(PyEval_EvalCode)(code, names, names) : nullptr;
    Py_DECREF(code);
    Py_XDECREF(done);
    PyObject* function = nullptr;
    if (done != nullptr &&
        ERROR_PATH(PyDict_GetItemStringRef)(names, self.spec->name, &function) == 0) {
        ERROR_PATH(PyErr_SetString)(ERROR_PATH_OBJECT(PyExc_SystemError),
                                    "the binder does not define the function");
    }
    Py_XDECREF(names);
    if (function == nullptr) {
        return nullptr;
    }
    if (ERROR_PATH(PyFunction_SetDefaults)(
            function, PyTuple_GET_SIZE(self.defaults) != 0 ? self.defaults : Py_None) < 0) {
        Py_DECREF(function);
        return nullptr;
    }
    PyObject* kept = nullptr;
    {
        const py::critical_section section(reinterpret_cast<PyObject*>(&self));
        if (self.binder == nullptr) {
            self.binder = Py_NewRef(function);
        }
        kept = Py_NewRef(self.binder);
    }
    Py_DECREF(function);
    return kept;
}

// The parameters that the binder bound: a tuple of one value per parameter. The binder is
// an ordinary Python function that anyone may reach and change (its code, say), so what
// it gives is checked before its values are used.
PyObject* bind(function_object& self, PyObject* const* args, size_t nargsf,
               PyObject* kwnames) noexcept {
    // Held for the call, which may clear `self`, binder included.
    PyObject* function = binder(self);
    if (function == nullptr) {
        return nullptr;
    }
    PyObject* bound = PyObject_Vectorcall(function, args, nargsf, kwnames);
    Py_DECREF(function);
    if (bound == nullptr) {
        return nullptr;
    }
    if (!PyTuple_CheckExact(bound)) {
        ERROR_PATH(PyErr_Format)(ERROR_PATH_OBJECT(PyExc_SystemError),
                                 "the argument binder of %s() returned %T, not a tuple",
                                 self.spec->name, bound);
        Py_DECREF(bound);
        return nullptr;
    }
    if (PyTuple_GET_SIZE(bound) != self.spec->parameters) {
        ERROR_PATH(PyErr_Format)(ERROR_PATH_OBJECT(PyExc_SystemError),
                                 "the argument binder of %s() returned %zd values, not %d",
                                 self.spec->name, PyTuple_GET_SIZE(bound), self.spec->parameters);
        Py_DECREF(bound);
        return nullptr;
    }
    return bound;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
    auto& self = *reinterpret_cast<function_object*>(callable);
    const function_spec& spec = *self.spec;
    if (self.globals() == nullptr) {
        ERROR_PATH(PyErr_Format)(ERROR_PATH_OBJECT(PyExc_ReferenceError),
                                 "%s() was cleared with its module", spec.name);
        return nullptr;
    }
    PyObject* bound[max_parameters] = {};
    PyObject* bound_tuple = nullptr;
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t required = spec.parameters - spec.defaults;
    if (kwnames == nullptr && given >= required && given <= spec.parameters) {
        for (Py_ssize_t i = 0; i < spec.parameters; ++i) {
            bound[i] = i < given ? args[i] : PyTuple_GET_ITEM(self.defaults, i - required);
        }
    } else {
        bound_tuple = bind(self, args, nargsf, kwnames);
        if (bound_tuple == nullptr) {
            add_traceback(self.site, spec.def_line.value());
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < spec.parameters; ++i) {
            bound[i] = PyTuple_GET_ITEM(bound_tuple, i);
        }
    }
    source_line line = spec.def_line;
    PyObject* result = py::guarded([&] { return spec.body(self, bound, line); });
    Py_XDECREF(bound_tuple);
    if (result == nullptr) {
        add_traceback(self.site, line.value());
    }
    return result;
}

int function_traverse(PyObject* op, visitproc visit, void* arg) noexcept {
    auto* self = reinterpret_cast<function_object*>(op);
    // Each instance owns a reference to its heap type, dropped in `function_dealloc`, so the
    // collector has to count it.
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->defaults);
    Py_VISIT(self->builtins);
    Py_VISIT(self->binder);
    Py_VISIT(self->dict);
    if (const int found = self->site.traverse(visit, arg); found != 0) {
        return found;
    }
    return self->state != nullptr ? self->state->traverse(visit, arg) : 0;
}

// Leaves `spec` and the state object in place, so a cleared function can still give its name or
// refuse a call. `Py_CLEAR` nulls a field before releasing it, so code run by the release sees
// null and a second clear finds the field empty.
int function_clear(PyObject* op) noexcept {
    auto* self = reinterpret_cast<function_object*>(op);
    Py_CLEAR(self->defaults);
    Py_CLEAR(self->builtins);
    Py_CLEAR(self->binder);
    Py_CLEAR(self->dict);
    self->site.clear();
    if (self->state != nullptr) {
        self->state->clear();
    }
    return 0;
}

void function_dealloc(PyObject* op) noexcept {
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    PyObject_ClearWeakRefs(op);
    function_clear(op);
    delete reinterpret_cast<function_object*>(op)->state;
    PyObject_GC_Del(op);
    Py_DECREF(type);
}

const function_spec& spec_of(PyObject* op) noexcept {
    return *reinterpret_cast<function_object*>(op)->spec;
}

PyObject* function_repr(PyObject* op) noexcept {
    return ERROR_PATH(PyUnicode_FromFormat)("<function %s at %p>", spec_of(op).name, op);
}

PyObject* get_name(PyObject* op, void*) noexcept {
    return PyUnicode_FromString(spec_of(op).name);
}

PyObject* get_doc(PyObject* op, void*) noexcept {
    const char* doc = spec_of(op).doc;
    return doc != nullptr ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
}

PyObject* get_text_signature(PyObject* op, void*) noexcept {
    return PyUnicode_FromString(spec_of(op).text_signature);
}

// None without defaults, as for functions written in Python.
PyObject* get_defaults(PyObject* op, void*) noexcept {
    PyObject* defaults = reinterpret_cast<function_object*>(op)->defaults;
    return Py_NewRef(defaults != nullptr && PyTuple_GET_SIZE(defaults) != 0 ? defaults : Py_None);
}

PyObject* get_globals(PyObject* op, void*) noexcept {
    PyObject* globals = reinterpret_cast<function_object*>(op)->globals();
    if (globals == nullptr) {
        ERROR_PATH(PyErr_SetString)(ERROR_PATH_OBJECT(PyExc_AttributeError),
                                    "__globals__: the function was cleared");
        return nullptr;
    }
    return Py_NewRef(globals);
}

PyObject* get_none(PyObject*, void*) noexcept {
    Py_RETURN_NONE;
}

// The interpreter's own __dict__ and call through tp_call, looked up when first used (a
// passing run uses neither).
PyObject* get_dict(PyObject* op, void* closure) noexcept {
    return ERROR_PATH(PyObject_GenericGetDict)(op, closure);
}

int set_dict(PyObject* op, PyObject* value, void* closure) noexcept {
    return ERROR_PATH(PyObject_GenericSetDict)(op, value, closure);
}

PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept {
    return ERROR_PATH(PyVectorcall_Call)(callable, args, kwargs);
}

// The special members that the type's machinery reads: where a call finds the vectorcall
// function, and where the instance's `__dict__` is.
PyMemberDef function_members[] = {
    {.name = "__vectorcalloffset__",
     .type = Py_T_PYSSIZET,
     .offset = offsetof(function_object, vectorcall),
     .flags = Py_READONLY,
     .doc = nullptr},
    {.name = "__dictoffset__",
     .type = Py_T_PYSSIZET,
     .offset = offsetof(function_object, dict),
     .flags = Py_READONLY,
     .doc = nullptr},
    {.name = nullptr, .type = 0, .offset = 0, .flags = 0, .doc = nullptr},
};

// Read-only attributes, except `__dict__`.
PyGetSetDef function_getset[] = {
    {.name = "__name__", .get = get_name, .set = nullptr, .doc = nullptr, .closure = nullptr},
    {.name = "__qualname__", .get = get_name, .set = nullptr, .doc = nullptr, .closure = nullptr},
    {.name = "__doc__", .get = get_doc, .set = nullptr, .doc = nullptr, .closure = nullptr},
    {.name = "__globals__", .get = get_globals, .set = nullptr, .doc = nullptr, .closure = nullptr},
    {.name = "__text_signature__",
     .get = get_text_signature,
     .set = nullptr,
     .doc = nullptr,
     .closure = nullptr},
    {.name = "__defaults__",
     .get = get_defaults,
     .set = nullptr,
     .doc = nullptr,
     .closure = nullptr},
    {.name = "__kwdefaults__", .get = get_none, .set = nullptr, .doc = nullptr, .closure = nullptr},
    {.name = "__dict__", .get = get_dict, .set = set_dict, .doc = nullptr, .closure = nullptr},
    {.name = nullptr, .get = nullptr, .set = nullptr, .doc = nullptr, .closure = nullptr},
};

PyType_Slot function_slots[] = {
    {.slot = Py_tp_dealloc, .pfunc = reinterpret_cast<void*>(function_dealloc)},
    {.slot = Py_tp_traverse, .pfunc = reinterpret_cast<void*>(function_traverse)},
    {.slot = Py_tp_clear, .pfunc = reinterpret_cast<void*>(function_clear)},
    {.slot = Py_tp_repr, .pfunc = reinterpret_cast<void*>(function_repr)},
    {.slot = Py_tp_call, .pfunc = reinterpret_cast<void*>(function_call)},
    {.slot = Py_tp_members, .pfunc = function_members},
    {.slot = Py_tp_getset, .pfunc = function_getset},
    {.slot = 0, .pfunc = nullptr},
};

// The type's name gives it its `__module__`, the module's qualified name, a text that its
// functions show as theirs too (a function's own `__dict__` may hold another one).
PyType_Spec function_type_spec = {
    .name = "scripts.invoke_markup_regress.function",
    .basicsize = sizeof(function_object),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
             Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
             Py_TPFLAGS_MANAGED_WEAKREF,
    .slots = function_slots,
};

}  // namespace

bool is_function_of(PyObject* value, PyObject* globals) noexcept {
    return Py_TYPE(value)->tp_clear == function_clear &&
           reinterpret_cast<function_object*>(value)->globals() == globals;
}

void release_namespace_of(PyObject* function) noexcept {
    PyObject* globals = Py_XNewRef(reinterpret_cast<function_object*>(function)->globals());
    Py_DECREF(function);
    if (globals == nullptr) {
        return;
    }
#ifndef Py_GIL_DISABLED
    // Found first, cleared after: clearing may run finalizers, which may change the dict.
    // The run makes two functions; more than a few is someone else's doing, left alone.
    constexpr Py_ssize_t most = 4;
    PyObject* found[most] = {};
    Py_ssize_t count = 0;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool alone = true;
    while (alone && PyDict_Next(globals, &position, &key, &value)) {
        if (!is_function_of(value, globals)) {
            continue;
        }
        alone = Py_REFCNT(value) == 1 && count < most;
        if (alone) {
            found[count++] = value;
        }
    }
    // Held here and by each function's globals, and by nothing else.
    if (alone && Py_REFCNT(globals) == 1 + count) {
        for (Py_ssize_t i = 0; i < count; ++i) {
            Py_INCREF(found[i]);
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            function_clear(found[i]);
            Py_DECREF(found[i]);
        }
    }
#endif
    Py_DECREF(globals);
}

py::object make_function_type() {
    return py::steal(PyType_FromSpec(&function_type_spec));
}

// `spec` is kept by address and must outlive the function. `defaults` must hold at least
// `spec.defaults` values, as the direct path indexes it unchecked. If allocation fails, the
// `unique_ptr` still owns `state` and frees it.
py::object make_function(const py::object& type, const function_spec& spec,
                         const py::object& defaults, PyObject* globals, PyObject* builtins,
                         std::unique_ptr<function_state> state) {
    auto* self = PyObject_GC_New(function_object, reinterpret_cast<PyTypeObject*>(type.get()));
    if (self == nullptr) {
        throw py::error{};
    }
    // The allocation runs no constructor, so the fields are set before tracking lets the collector
    // visit the object.
    self->vectorcall = function_vectorcall;
    self->spec = &spec;
    self->defaults = Py_NewRef(defaults.get());
    self->builtins = Py_NewRef(builtins);
    self->binder = nullptr;
    self->dict = nullptr;
    self->site = traceback_site{spec.traceback_name, Py_NewRef(globals), nullptr};
    self->state = state.release();
    PyObject_GC_Track(self);
    return py::steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace engine
