// The module definition, its creation and execution steps, and the start-up statements.
//
// Importing the module runs the whole regression test inside the execution step: one
// straight sequence of statements that ends with sys.exit(). The step is the boundary
// between C++ and the interpreter: whatever fails inside it leaves as a pending Python
// exception with one traceback entry naming the line of the failing statement.
#include "checks/checks.hpp"
#include "engine/script.hpp"
#include "engine/traceback.hpp"
#include "entry/docstring.hpp"
#include "harness/harness.hpp"
#include "py/error_path.hpp"

#include <cstdint>
#include <utility>

namespace entry {
namespace {

using engine::script;
using namespace engine::literals;

constexpr const char* init_name = "init scripts.invoke_markup_regress";

// Process-wide state. The module runs in one interpreter per process, so there is one of
// these, living from the first creation step until the runtime is finalised (Py_FinalizeEx):
// - `interpreter`: the interpreter that loaded the module, set by the first creation step
//   and kept while the runtime lives, also after that interpreter ended;
// - `runtime_end_watched`: the function that forgets `interpreter` when the runtime is
//   finalised is registered;
// - `current`: the module whose run goes on or ended normally, a strong reference taken
//   when its execution step starts and dropped when the run fails, so that a finished
//   module is never run again and a failed one can be imported afresh;
// - `created` and `created_site`: the module the last creation step made (borrowed, only
//   compared) and the traceback site made for it there, with its spare entry, so that the
//   execution step can report a failure even when its very first allocation fails; the
//   site is dropped when that module's run fails or the next creation step replaces it;
// - `ended_run` and `exit_function_registered`: a weak reference to a function of the last
//   run that failed, by which the interpreter's exit function (`release_ended_run`,
//   registered with its atexit module by the first failed run) finds that run's namespace,
//   if it is still alive then, and frees it before the collector's last pass;
// When `interpreter` ends, everything it holds of that interpreter is dropped, and when the
// runtime is finalised `interpreter` is forgotten: a runtime initialised again (an
// embedding application's Py_Initialize after Py_FinalizeEx) loads and runs the module as
// a fresh process does, and never sees an object of an interpreter that is gone.
//
// Threads of the interpreter may run the creation and execution steps at once: without
// the GIL truly at once, and under the GIL interleaved wherever a step calls Python code.
// `lock` guards every read and write of the state. It is held only for those, never
// while the module calls code that may run Python code (the application, an import spec,
// a finaliser of an object released): what a step takes out of the state it releases
// after letting go of the lock.
struct process_state {
    PyMutex lock{};
    std::int64_t interpreter = -1;
    bool runtime_end_watched = false;
    PyObject* current = nullptr;
    PyObject* created = nullptr;
    engine::traceback_site created_site;
    PyObject* ended_run = nullptr;
    bool exit_function_registered = false;
};
process_state process;

// Called while the interpreter that loaded the module ends, from its exit callbacks, which
// run while it can still release objects.
void release_interpreter_objects(void*) noexcept {
    PyObject* current = nullptr;
    PyObject* ended_run = nullptr;
    engine::traceback_site site;
    {
        py::mutex_lock held(process.lock);
        current = std::exchange(process.current, nullptr);
        process.created = nullptr;
        site = std::exchange(process.created_site, {});
        ended_run = std::exchange(process.ended_run, nullptr);
        process.exit_function_registered = false;  // the interpreter's atexit module is gone
    }
    Py_XDECREF(current);
    Py_XDECREF(ended_run);
    site.clear();
    engine::release_kept_constants();
}

#ifndef Py_GIL_DISABLED
// The interpreter's exit function: the namespace of the last failed run, with all that run
// left in it, is freed now if nothing but its own functions holds it. A run's namespace
// and its functions (`check`, `_ver_tuple`) form a cycle, as a Python module's namespace
// and its functions do, which only the collector frees otherwise: in its last pass at
// exit, which the exit functions precede.
PyObject* release_ended_run(PyObject*, PyObject*) noexcept {
    PyObject* ended_run = nullptr;
    {
        py::mutex_lock held(process.lock);
        ended_run = std::exchange(process.ended_run, nullptr);
    }
    if (ended_run != nullptr) {
        PyObject* function = nullptr;
        if (PyWeakref_GetRef(ended_run, &function) > 0) {
            engine::release_namespace_of(function);
        }
        Py_DECREF(ended_run);
    }
    return Py_NewRef(Py_None);
}

PyMethodDef release_ended_run_definition = {
    .ml_name = "release_ended_run",
    .ml_meth = release_ended_run,
    .ml_flags = METH_NOARGS,
    .ml_doc =
        "Free the namespace of the last failed run of scripts.invoke_markup_regress, if "
        "nothing but its functions holds it.",
};

// Registers `release_ended_run` with the interpreter's atexit module, taken from
// sys.modules or else imported as an import statement would, without binding it in the
// namespace; throws py::error.
void register_exit_function(script& s) {
    const py::object name = s.name("atexit"_id);
    PyObject* found = nullptr;
    py::check_status(PyDict_GetItemRef(PyImport_GetModuleDict(), name.get(), &found));
    py::object atexit =
        found != nullptr
            ? py::steal(found)
            : py::steal(PyImport_ImportModuleLevelObject(name.get(), nullptr, nullptr, nullptr, 0));
    py::object function =
        py::steal(PyCFunction_NewEx(&release_ended_run_definition, nullptr, nullptr));
    s.call_method(atexit, "register"_id, function);
}

#endif

// The run failed: a function of its namespace is noted, weakly, for the exit function,
// which the first failed run registers. When either cannot be done, the namespace is left
// to the collector, as it would be anyway. Not without the GIL, where the exit function
// would do nothing (engine::release_namespace_of).
void note_ended_run(script& s) noexcept {
#ifdef Py_GIL_DISABLED
    static_cast<void>(s);
#else
    const py::error_scope pending;  // the run's failure stays pending
    PyObject* weak = nullptr;
    try {
        // `check`, when the run got as far as making it.
        PyObject* function = nullptr;
        py::check_status(PyDict_GetItemRef(s.globals(), s.name("check"_id).get(), &function));
        const py::object check = function != nullptr ? py::steal(function) : py::object{};
        if (check && engine::is_function_of(check.get(), s.globals())) {
            weak = py::check(PyWeakref_NewRef(check.get(), nullptr));
        }
    } catch (...) {
        PyErr_Clear();
    }
    if (weak == nullptr) {
        return;
    }
    PyObject* replaced = nullptr;
    bool registered = false;
    {
        py::mutex_lock held(process.lock);
        replaced = std::exchange(process.ended_run, weak);
        registered = std::exchange(process.exit_function_registered, true);
    }
    Py_XDECREF(replaced);
    if (registered) {
        return;
    }
    try {
        register_exit_function(s);
    } catch (...) {
        PyErr_Clear();
        py::mutex_lock held(process.lock);
        process.exit_function_registered = false;
    }
#endif
}

// Called by Py_FinalizeEx when no interpreter is left; no Python API may be used here.
// The lock is free then (no thread of the runtime runs), so taking it does not wait.
void forget_interpreter() noexcept {
    py::mutex_lock held(process.lock);
    process.interpreter = -1;
    process.runtime_end_watched = false;
}

// Makes `interp` the interpreter that loaded the module, with the callbacks above; false
// with an exception pending when they cannot be registered. Called with the lock held.
bool latch_interpreter(PyInterpreterState* interp, std::int64_t id) noexcept {
    if (!process.runtime_end_watched) {
        if (Py_AtExit(forget_interpreter) < 0) {
            ERROR_PATH(PyErr_SetString)(
                ERROR_PATH_OBJECT(PyExc_ImportError),
                "no room for another exit function (Py_AtExit) of the interpreter");
            return false;
        }
        process.runtime_end_watched = true;
    }
    if (PyUnstable_AtExit(interp, release_interpreter_objects, nullptr) < 0) {
        return false;
    }
    process.interpreter = id;
    return true;
}

// Copies `attribute` of the import spec to `target` of the module; a spec without the
// attribute is skipped, and so is None when `skip_none` is set.
int copy_from_spec(PyObject* spec, PyObject* dict, const char* attribute, const char* target,
                   bool skip_none) noexcept {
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

// The module's __doc__, made here from code units decoded at compile time (the
// definition leaves m_doc null, so the interpreter sets none of its own).
int set_docstring(PyObject* dict) noexcept {
    PyObject* doc = make_docstring();
    if (doc == nullptr) {
        return -1;
    }
    const int status = PyDict_SetItemString(dict, "__doc__", doc);
    Py_DECREF(doc);
    return status;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
    PyInterpreterState* interp = PyInterpreterState_Get();
    std::int64_t id = PyInterpreterState_GetID(interp);
    if (id < 0) {
        return nullptr;
    }
    PyObject* running = nullptr;
    {
        py::mutex_lock held(process.lock);
        if (process.interpreter == -1) {
            if (!latch_interpreter(interp, id)) {
                return nullptr;
            }
        } else if (process.interpreter != id) {
            ERROR_PATH(PyErr_SetString)(
                ERROR_PATH_OBJECT(PyExc_ImportError),
                "Interpreter change detected - this module can only be loaded into "
                "one interpreter per process.");
            return nullptr;
        }
        running = Py_XNewRef(process.current);
    }
    if (running != nullptr) {
        return running;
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
    engine::traceback_site site{init_name, Py_NewRef(dict), nullptr};
    if (copy_from_spec(spec, dict, "loader", "__loader__", false) < 0 ||
        copy_from_spec(spec, dict, "origin", "__file__", false) < 0 ||
        copy_from_spec(spec, dict, "parent", "__package__", false) < 0 ||
        copy_from_spec(spec, dict, "submodule_search_locations", "__path__", true) < 0 ||
        set_docstring(dict) < 0 || !engine::make_spare_entry(site)) {
        site.clear();
        Py_DECREF(module);
        return nullptr;
    }
    engine::traceback_site replaced;
    {
        py::mutex_lock held(process.lock);
        replaced = std::exchange(process.created_site, site);
        process.created = module;
    }
    replaced.clear();
    return module;
}

// Warns when the running interpreter is not the 3.14 that the module is written for.
void warn_on_other_version() {
    const unsigned long major = (Py_Version >> 24) & 0xFF;
    const unsigned long minor = (Py_Version >> 16) & 0xFF;
    if (major != 3 || minor != 14) {
        py::check_status(ERROR_PATH(PyErr_WarnFormat)(
            ERROR_PATH_OBJECT(PyExc_RuntimeWarning), 1,
            "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", 3, 14,
            engine::qualified_name, "does not match", static_cast<int>(major),
            static_cast<int>(minor)));
    }
}

// Puts the module into sys.modules under its qualified name when it was imported under
// another one, so that the application's own imports of it find it; `added` tells that it
// did. An entry that is there, or that another thread puts there meanwhile, is kept.
void register_in_sys_modules(PyObject* module, bool& added) {
    PyObject* modules = PyImport_GetModuleDict();
    py::object key = py::text(engine::qualified_name);
    PyObject* found = nullptr;
    added = py::check_status(PyDict_SetDefaultRef(modules, key.get(), module, &found)) == 0;
    Py_XDECREF(found);
}

// After a failed run: takes the module out of sys.modules again if the run put it there
// and it is still there, so that a later import runs the test afresh. Keeps the pending
// exception. The entry is read and removed in one critical section on sys.modules, so
// that an entry another thread puts there meanwhile is never removed.
void unregister_from_sys_modules(PyObject* module) noexcept {
    const py::error_scope pending;  // a failure of the lookup or removal is dropped
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* found = nullptr;
    {
        const py::critical_section section(modules);
        if (ERROR_PATH(PyDict_GetItemStringRef)(modules, engine::qualified_name, &found) > 0 &&
            found == module &&
            ERROR_PATH(PyDict_DelItemString)(modules, engine::qualified_name) < 0) {
            PyErr_Clear();
        }
    }
    Py_XDECREF(found);
}

// Lines 31 to 43: the standard modules, the project root on sys.path, the counters and
// the check recorder.
void start_up(script& s) {
    s.at(31);
    s.import("json"_id);
    s.at(32);
    s.import("py_compile"_id);
    s.at(33);
    s.import("sys"_id);
    s.at(34);
    s.import_from("pathlib"_id, "Path"_id);

    s.at(36);
    py::object path_class = s.g("Path"_id);
    py::object file = py::call(path_class, s.g("__file__"_id));
    py::object resolved = s.call_method(file, "resolve"_id);
    s.set("ROOT"_id, s.attr(s.attr(resolved, "parent"_id), "parent"_id));
    s.at(37);
    py::object insert = s.attr(s.attr(s.g("sys"_id), "path"_id), "insert"_id);
    py::call(insert, s.num(0), py::str(s.g("ROOT"_id)));

    s.at(39);
    s.set("PASS"_id, s.num(0));
    s.at(40);
    s.set("FAIL"_id, s.num(0));
    s.at(43);
    s.set("check"_id, harness::make_check(s));
}

// Runs the whole script; false with the exception pending when it ended by sys.exit.
// `added_to_sys_modules` tells whether the run put the module into sys.modules.
bool run(script& s, bool& added_to_sys_modules) {
    warn_on_other_version();
    register_in_sys_modules(s.module(), added_to_sys_modules);
    // Line 30 of the Python form, `print = print`, just above the first start-up
    // statement: a failure to find the built-ins or print there reports that line.
    s.at(30);
    // The built-ins of the frame that imports the module, the interpreter's own as for a
    // module written in Python: never what sys.modules holds under "builtins", which
    // anyone may replace.
    PyObject* builtins = PyEval_GetFrameBuiltins();
    if (builtins == nullptr || !PyDict_Check(builtins)) {
        if (builtins != nullptr) {
            ERROR_PATH(PyErr_Format)(ERROR_PATH_OBJECT(PyExc_TypeError),
                                     "the importing frame's built-ins are %T, not a dict",
                                     builtins);
            Py_DECREF(builtins);
        } else if (!PyErr_Occurred()) {
            ERROR_PATH(PyErr_SetString)(ERROR_PATH_OBJECT(PyExc_SystemError),
                                        "the importing frame has no built-ins");
        }
        throw py::error{};
    }
    s.builtins() = py::steal(builtins);
    s.print_function() =
        engine::lookup_global(s.builtins().get(), s.builtins().get(), s.name("print"_id).get());
    s.function_type() = engine::make_function_type();

    start_up(s);
    checks::run_all(s);
    return harness::end_of_run(s);
}

int exec_module(PyObject* module) noexcept {
    engine::traceback_site site;
    engine::traceback_site other_site;  // of a module that another creation step made
    bool refused = false;
    {
        py::mutex_lock held(process.lock);
        if (process.current == module) {
            return 0;
        }
        if (process.current != nullptr) {
            refused = true;
        } else {
            process.current = Py_NewRef(module);
            (process.created == module ? site : other_site) =
                std::exchange(process.created_site, {});
            process.created = nullptr;
        }
    }
    other_site.clear();
    if (refused) {
        ERROR_PATH(PyErr_SetString)(ERROR_PATH_OBJECT(PyExc_RuntimeError),
                                    "Module 'invoke_markup_regress' has already been imported. "
                                    "Re-initialisation is not supported.");
        return -1;
    }
    if (site.globals == nullptr) {
        site = {init_name, Py_NewRef(PyModule_GetDict(module)), nullptr};
    }
    bool added_to_sys_modules = false;
    {
        script s(module);
        try {
            // A module that another creation step made has no spare entry yet.
            if ((site.spare != nullptr || engine::make_spare_entry(site)) &&
                run(s, added_to_sys_modules)) {
                site.clear();
                return 0;
            }
        } catch (...) {
            py::set_pending_from_current_exception(ERROR_PATH_OBJECT(PyExc_ImportError), init_name);
        }
        if (!PyErr_Occurred()) {
            ERROR_PATH(PyErr_SetString)(ERROR_PATH_OBJECT(PyExc_ImportError), init_name);
        }
        engine::add_traceback(site, s.line());
        note_ended_run(s);
    }
    site.clear();
    if (added_to_sys_modules) {
        unregister_from_sys_modules(module);
    }
    PyObject* ended = nullptr;
    {
        py::mutex_lock held(process.lock);
        if (process.current == module) {
            ended = std::exchange(process.current, nullptr);
        }
    }
    Py_XDECREF(ended);
    return -1;
}

PyModuleDef_Slot slots[] = {
    {.slot = Py_mod_create, .value = reinterpret_cast<void*>(create_module)},
    {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    // Safe without the GIL: the process-wide state is guarded by its lock, and the
    // module's functions by critical sections where they change shared objects.
    {.slot = Py_mod_gil, .value = Py_MOD_GIL_NOT_USED},
#endif
    {.slot = 0, .value = nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "invoke_markup_regress",
    .m_doc = nullptr,      // the docstring: set by the creation step
    .m_size = 0,           // no per-module state
    .m_methods = nullptr,  // check and _ver_tuple are made by the run
    .m_slots = slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace entry

// The interpreter finds the module by this exact name.
// NOLINTNEXTLINE(readability-identifier-naming)
PyMODINIT_FUNC PyInit_invoke_markup_regress() noexcept {
    return PyModuleDef_Init(&entry::definition);
}
