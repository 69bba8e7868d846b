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
    {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(exec_module)},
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
