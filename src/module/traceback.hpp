// Traceback entries for the module's own code, and the boundary where a C++ failure turns
// back into a pending Python exception.
#pragma once

#include "py/object.hpp"

#include <new>

namespace module {

// The file name that the module's traceback entries carry.
inline constexpr const char* source_file = "scripts/invoke_markup_regress";

// Adds one entry (function `function`, source line `line`) to the pending exception.
// When the entry cannot be made, the exception is left as it was.
void add_traceback(const char* function, int line, PyObject* globals) noexcept;

// Makes sure that an exception is pending after a failure caught at a boundary: a
// `std::bad_alloc` becomes `MemoryError`, any other C++ exception `SystemError`, and a
// `py::error` with nothing pending `fallback_type` with `fallback_message`.
void set_pending_from_current_exception(PyObject* fallback_type = PyExc_SystemError,
                                        const char* fallback_message =
                                            "native code failed without an exception") noexcept;

// Runs `body`; when it fails, adds an entry for `function` at the line that `line` holds
// at that moment and throws `py::error` with the exception pending.
template <class Body>
auto traced(const char* function, const int& line, PyObject* globals, Body&& body)
    -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        set_pending_from_current_exception();
    }
    add_traceback(function, line, globals);
    throw py::error{};
}

}  // namespace module
