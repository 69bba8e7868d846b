// A control for the leak tests: a module with the same name and the same multi-phase
// loading whose execution step does nothing but raise SystemExit. Whatever the import
// machinery keeps per import shows up on it as well, so the module is judged against it.
#include <Python.h>

namespace {

int exec_module(PyObject*) {
    PyErr_SetNone(PyExc_SystemExit);
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "invoke_markup_regress",
    nullptr,
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_invoke_markup_regress() {
    return PyModuleDef_Init(&definition);
}
