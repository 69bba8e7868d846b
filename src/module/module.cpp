// The module definition, its creation and execution steps, and the start-up statements.
//
// Importing the module runs the whole regression test inside the execution step: one
// straight sequence of statements that ends with sys.exit(). The step is the boundary
// between C++ and the interpreter: whatever fails inside it leaves as a pending Python
// exception with one traceback entry naming the line of the failing statement.
#include "checks/checks.hpp"
#include "harness/function.hpp"
#include "harness/harness.hpp"
#include "module/docstring.hpp"
#include "module/script.hpp"
#include "module/traceback.hpp"

#include <cstdint>

namespace module {
namespace {

constexpr const char* init_name = "init scripts.invoke_markup_regress";

// Process-wide state: the interpreter that loaded the module, the module object of the
// current run (a strong reference, cleared when a run fails), and the traceback site of
// the module that the creation step made last, made there so that the execution step
// can report a failure even when its very first allocation fails.
std::int64_t loaded_interpreter = -1;
PyObject* current_module = nullptr;
struct {
    PyObject* module = nullptr;  // borrowed, only compared
    PyObject* site = nullptr;
} created;

// Copies `attribute` of the import spec to `target` of the module; a spec without the
// attribute is skipped, and so is None when `skip_none` is set.
int copy_from_spec(PyObject* spec, PyObject* dict, const char* attribute, const char* target,
                   bool skip_none) {
    PyObject* value = nullptr;
    int found = PyObject_GetOptionalAttrString(spec, attribute, &value);
    if (found <= 0) {
        return found;
    }
    int status = 0;
    if (!(skip_none && value == Py_None)) {
        status = PyDict_SetItemString(dict, target, value);
    }
    Py_DECREF(value);
    return status;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) {
        return nullptr;
    }
    if (loaded_interpreter == -1) {
        loaded_interpreter = id;
    } else if (loaded_interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (current_module != nullptr) {
        return Py_NewRef(current_module);
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) {
        return nullptr;
    }
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (module == nullptr) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module);
    if (copy_from_spec(spec, dict, "loader", "__loader__", false) < 0 ||
        copy_from_spec(spec, dict, "origin", "__file__", false) < 0 ||
        copy_from_spec(spec, dict, "parent", "__package__", false) < 0 ||
        copy_from_spec(spec, dict, "submodule_search_locations", "__path__", true) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    try {
        py::object site = make_traceback_site(init_name, dict, true);
        Py_XSETREF(created.site, site.release());
        created.module = module;
    } catch (...) {
        set_pending_from_current_exception();
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

// Warns when the running interpreter is not the 3.14 that the module is written for.
void warn_on_other_version() {
    const unsigned long major = (Py_Version >> 24) & 0xFF;
    const unsigned long minor = (Py_Version >> 16) & 0xFF;
    if (major != 3 || minor != 14) {
        py::check_status(PyErr_WarnFormat(
            PyExc_RuntimeWarning, 1,
            "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", 3, 14,
            qualified_name, "does not match", static_cast<int>(major), static_cast<int>(minor)));
    }
}

void register_in_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    py::object key = py::text(qualified_name);
    if (py::check_status(PyDict_Contains(modules, key.get())) == 0) {
        py::check_status(PyDict_SetItem(modules, key.get(), module));
    }
}

// Lines 31 to 43: the standard modules, the project root on sys.path, the counters and
// the check recorder.
void start_up(script& s) {
    s.at(31);
    s.import("json");
    s.at(32);
    s.import("py_compile");
    s.at(33);
    s.import("sys");
    s.at(34);
    s.import_from("pathlib", "Path");

    s.at(36);
    py::object path_class = s.g("Path");
    py::object file = py::call(path_class, s.g("__file__"));
    py::object resolved = s.call_method(file, "resolve");
    s.set("ROOT", s.attr(s.attr(resolved, "parent"), "parent"));
    s.at(37);
    py::object insert = s.attr(s.attr(s.g("sys"), "path"), "insert");
    py::call(insert, s.num(0), py::str(s.g("ROOT")));

    s.at(39);
    s.set("PASS", s.num(0));
    s.at(40);
    s.set("FAIL", s.num(0));
    s.at(43);
    s.set("check", harness::make_check(s));
}

// Runs the whole script; false with the exception pending when it ended by sys.exit.
bool run(script& s) {
    warn_on_other_version();
    register_in_sys_modules(s.module());
    py::object builtins = py::steal(PyImport_ImportModule("builtins"));
    s.builtins() = py::borrow(PyModule_GetDict(builtins.get()));
    s.print_function() =
        lookup_global(s.builtins().get(), s.builtins().get(), s.name("print").get());
    s.function_type() = harness::make_function_type();

    start_up(s);
    checks::run_all(s);
    return harness::end_of_run(s);
}

int exec_module(PyObject* module) {
    if (current_module != nullptr) {
        if (current_module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'invoke_markup_regress' has already been imported. "
                        "Re-initialisation is not supported.");
        return -1;
    }
    current_module = Py_NewRef(module);
    script s(module);
    py::object site;
    try {
        if (created.module == module) {
            site = py::borrow(created.site);
        } else {
            site = make_traceback_site(init_name, s.globals(), true);
        }
        if (run(s)) {
            return 0;
        }
    } catch (...) {
        set_pending_from_current_exception(PyExc_ImportError, init_name);
    }
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, init_name);
    }
    if (site) {
        add_traceback(site.get(), s.line());
    }
    created.module = nullptr;
    Py_CLEAR(created.site);
    Py_CLEAR(current_module);
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "invoke_markup_regress",
    docstring,
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace module

// The interpreter finds the module by this exact name.
// NOLINTNEXTLINE(readability-identifier-naming)
PyMODINIT_FUNC PyInit_invoke_markup_regress() {
    return PyModuleDef_Init(&module::definition);
}
