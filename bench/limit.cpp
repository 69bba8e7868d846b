// The limit of the benchmark: the least that any native module doing this test can cost.
// A minimal extension module put in the place of the test module: its execution step runs
// the floor (bench/floor.py, compiled when the benchmark wrote bench/limit_lines.hpp, and
// unmarshalled as the interpreter does for a module's cached byte code), then makes the
// eight search texts and the lines of a run from code units prepared at compile time,
// searches the agent source for each text and prints each line with one call of the
// built-in print. No checks, no constants beyond those, and a failure only handed on.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <marshal.h>

#include "limit_lines.hpp"

#include <cstring>

namespace {

// A new text of `text`'s code units, allocated for its largest code point and filled with
// one copy, as the test module makes its texts.
PyObject* make_text(const limit_text& text) noexcept {
    PyObject* made = PyUnicode_New(text.size, text.largest);
    if (made != nullptr) {
        std::memcpy(PyUnicode_DATA(made), text.units,
                    static_cast<std::size_t>(text.size) * static_cast<std::size_t>(text.kind));
    }
    return made;
}

int exec_limit(PyObject* module) noexcept {
    PyObject* globals = PyModule_GetDict(module);
    PyObject* code = PyMarshal_ReadObjectFromString(floor_code, sizeof(floor_code));
    PyObject* done = code != nullptr ? PyEval_EvalCode(code, globals, globals) : nullptr;
    Py_XDECREF(code);
    if (done == nullptr) {
        return -1;
    }
    Py_DECREF(done);
    PyObject* source = PyDict_GetItemString(globals, "source");
    if (source == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the floor read no agent source");
        return -1;
    }
    for (const limit_text& fragment : fragments) {
        PyObject* text = make_text(fragment);
        const int found = text != nullptr ? PySequence_Contains(source, text) : -1;
        Py_XDECREF(text);
        if (found < 0) {
            return -1;
        }
    }
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* print = builtins != nullptr ? PyDict_GetItemString(builtins, "print") : nullptr;
    if (print == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "no built-in print");
        return -1;
    }
    for (const limit_text& line : lines) {
        PyObject* text = make_text(line);
        PyObject* printed = text != nullptr ? PyObject_CallOneArg(print, text) : nullptr;
        Py_XDECREF(text);
        if (printed == nullptr) {
            return -1;
        }
        Py_DECREF(printed);
    }
    return 0;
}

PyModuleDef_Slot slots[] = {
    {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(exec_limit)},
    {.slot = 0, .value = nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "invoke_markup_regress",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_invoke_markup_regress() {
    return PyModuleDef_Init(&definition);
}
