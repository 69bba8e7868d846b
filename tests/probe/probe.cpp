// A probe of the run's constants for the tests: `constants_probe.lookups(n)` makes a fresh
// set of constants, takes one text, then n integers (growing the table several times for
// large n), and then, in one expression, the first text again and a new one. It returns
// (the two texts joined, whether two equal literals at different addresses gave one
// object, whether the first text is still the object taken before the integers).
#include "engine/constants.hpp"

namespace {

// Two arrays with equal contents: distinct addresses, equal texts.
constexpr char first_text[] = {'a', '\0'};
constexpr char same_text[] = {'a', '\0'};
constexpr char second_text[] = {'b', '\0'};

PyObject* lookups(PyObject*, PyObject* arg) noexcept {
    const long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    try {
        engine::constants c;
        PyObject* taken = c.text(first_text);
        for (long i = 0; i < n; ++i) {
            c.number(1000 + i);
        }
        py::object joined = py::steal(PyUnicode_Concat(c.text(first_text), c.text(second_text)));
        const bool merged = c.text(first_text) == c.text(same_text);
        const bool kept = taken == c.text(first_text);
        return Py_BuildValue("(OOO)", joined.get(), merged ? Py_True : Py_False,
                             kept ? Py_True : Py_False);
    } catch (...) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "the probe failed");
        }
        return nullptr;
    }
}

PyMethodDef methods[] = {
    {"lookups", lookups, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "constants_probe",
    nullptr,
    0,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming)
PyMODINIT_FUNC PyInit_constants_probe() noexcept {
    return PyModuleDef_Init(&definition);
}
