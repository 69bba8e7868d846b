// Native functions that look and bind their arguments like functions written in Python.
//
// A `py::function` object has `__name__`, `__qualname__`, `__module__`, `__defaults__`,
// `__doc__`, `__globals__` and `__text_signature__`, and binds positional and keyword
// arguments to named parameters exactly as the interpreter binds them for
// `def name(p1, p2, p3=default)`, with the same `TypeError` messages on a mismatch.
#pragma once

#include "py/object.hpp"

namespace harness {

struct function_object;

// What a function does once its arguments are bound: `args` holds one borrowed value per
// parameter, defaults filled in. Throws `py::error` with the exception pending.
using function_body = py::object (*)(function_object& self, PyObject* const* args);

struct function_spec {
    const char* name;            // also the qualified name
    const char* traceback_name;  // the name of its traceback entries
    const char* parameters[4];   // names, in order; null-terminated
    int defaults;                // how many trailing parameters have defaults
    const char* text_signature;  // e.g. "(name, cond, detail='')"
    const char* doc;
    int def_line;  // source line reported for argument errors
    function_body body;
};

struct function_object {
    PyObject_HEAD vectorcallfunc vectorcall;
    const function_spec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* defaults;  // tuple
    PyObject* doc;
    PyObject* globals;   // dict the body reads its globals from
    PyObject* builtins;  // dict of built-ins, searched after `globals`
    PyObject* state;     // whatever else the body needs, a tuple
    PyObject* site;      // where its traceback entries point
    PyObject* dict;      // __dict__, for attributes set on the function
};

// Makes the type of these functions; one per module execution.
py::object make_function_type();

// Makes a function of that type.
py::object make_function(const py::object& type, const function_spec& spec,
                         const py::object& module_name, const py::object& defaults,
                         const py::object& globals, const py::object& builtins,
                         const py::object& state);

// Adds the function's traceback entry for `line` to the pending exception.
void report_error(function_object& self, int line) noexcept;

// Binds the arguments of a vectorcall to the parameters, as the interpreter does.
int bind_arguments(function_object& self, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                   PyObject** bound);

}  // namespace harness
