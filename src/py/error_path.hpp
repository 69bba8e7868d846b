// The interpreter's functions and objects that the module uses only when something has
// failed, resolved on first use instead of when the module is loaded.
//
// The interpreter loads an extension module with every import bound at once (RTLD_NOW):
// each function or object the module imports costs a symbol lookup at every load, some six
// hundred instructions, whether the run ever uses it or not. A passing run uses none of
// these; a failing one looks each up once, through dlsym in the module's own lookup scope
// (where the loader would have found it), and keeps the address.
//
// Written as ERROR_PATH(PyErr_Format)(PyExc_..., ...) for a function and
// ERROR_PATH_OBJECT(PyExc_TypeError) for an object; a name that is not in the table below
// does not compile. tools/lint keeps the error-raising functions and the exception types out
// of the rest of the sources, so that a new error path goes through here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string_view>

namespace py::error_path {

// The table: the interpreter's functions, its objects (exception types), and the C
// library's functions.
inline constexpr const char* names[] = {
    "PyDict_DelItemString",
    "PyDict_GetItemStringRef",
    "PyErr_ExceptionMatches",
    "PyErr_Format",
    "PyErr_GivenExceptionMatches",
    "PyErr_NoMemory",
    "PyErr_SetImportError",
    "PyErr_SetString",
    "PyErr_WarnFormat",
    "PyEval_EvalCode",
    "PyException_SetTraceback",
    "PyFunction_SetDefaults",
    "PyImport_GetModule",
    "PyModule_GetFilenameObject",
    "PyObject_GenericGetDict",
    "PyObject_GenericSetDict",
    "PyObject_SetAttrString",
    "PyUnicode_FromFormat",
    "PyVectorcall_Call",
    "Py_CompileStringExFlags",
    "PyExc_AttributeError",
    "PyExc_ImportError",
    "PyExc_NameError",
    "PyExc_ReferenceError",
    "PyExc_RuntimeError",
    "PyExc_RuntimeWarning",
    "PyExc_SystemError",
    "PyExc_TypeError",
    "PyExc_ValueError",
    // The C library's, for the unwinder and the runtime (src/py/runtime.cpp).
    "memcpy",
    "memmove",
    "memset",
    "memcmp",
    "strlen",
    "strcmp",
    "strchr",
    "strtoul",
    "pthread_once",
    "pthread_mutex_lock",
    "pthread_mutex_unlock",
    "pthread_cond_wait",
    "pthread_cond_broadcast",
};
inline constexpr std::size_t count = sizeof(names) / sizeof(names[0]);

// The place of `name` in the table; a name not in it does not compile.
consteval std::size_t index_of(std::string_view name) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::string_view(names[i]) == name) {
            return i;
        }
    }
    throw "not in the table of error-path symbols (src/py/error_path.hpp)";
}

// The addresses found so far (null until first used), read and written atomically: every
// lookup of one name finds the same address, so threads that race on one only store it
// twice. (The compiler's atomic operations, which check nothing at run time, rather than
// std::atomic, whose checked builds would pull the library's assertion handler and stdio
// into the module.)
inline void* addresses[count] = {};

// Looks the symbol up and keeps its address. A symbol the interpreter lacks ends the
// process: the module was compiled against this interpreter's headers, and the loader
// would have refused to load a module whose import it could not bind.
void* resolve(std::size_t index) noexcept;

inline void* address(std::size_t index) noexcept {
    void* found = __atomic_load_n(&addresses[index], __ATOMIC_RELAXED);
    return found != nullptr ? found : resolve(index);
}

// The function or the object named, as its own type. (Unevaluated, `decltype(&name)` does
// not refer to the symbol: the module does not import it.)
template <class Pointer>
Pointer function(std::size_t index) noexcept {
    return reinterpret_cast<Pointer>(address(index));
}
template <class Pointer>
auto& object(std::size_t index) noexcept {
    return *static_cast<Pointer>(address(index));
}

}  // namespace py::error_path

// NOLINTBEGIN(bugprone-macro-parentheses): the argument is a name, pasted as one
#define ERROR_PATH(name)                            \
    (::py::error_path::function<decltype(&::name)>( \
        std::integral_constant<std::size_t, ::py::error_path::index_of(#name)>::value))
#define ERROR_PATH_OBJECT(name)                   \
    (::py::error_path::object<decltype(&::name)>( \
        std::integral_constant<std::size_t, ::py::error_path::index_of(#name)>::value))
// NOLINTEND(bugprone-macro-parentheses)
