// Traceback entries for the module's own code, and the boundary where a C++ failure turns
// back into a pending Python exception.
//
// Each function of the module that reports source lines has a traceback site: a frame
// whose code object puts its n-th instruction on line n, so that one frame serves every
// line, and a spare traceback entry made in advance. An entry for line n is an entry of
// that frame at instruction n. When memory runs out and no new entry can be made, the
// spare one is used, so an exception that leaves the module always carries its entry.
#pragma once

#include "py/object.hpp"

#include <new>

namespace module {

// The file name that the module's traceback entries carry.
inline constexpr const char* source_file = "scripts/invoke_markup_regress";

// The highest source line a site can report.
inline constexpr int max_source_line = 256;

// Makes the traceback site of function `function`, whose frame sees `globals`; with a
// spare entry when `spare` is set.
py::object make_traceback_site(const char* function, PyObject* globals, bool spare);

// Adds one entry for `line` of `site` to the pending exception.
void add_traceback(PyObject* site, int line) noexcept;

// The same for a site made only when first needed, in `slot`: if it cannot be made, the
// exception is left as it was.
void add_traceback_lazily(PyObject*& slot, const char* function, PyObject* globals,
                          int line) noexcept;

// Makes sure that an exception is pending after a failure caught at a boundary: a
// `std::bad_alloc` becomes `MemoryError`, any other C++ exception `SystemError`, and a
// `py::error` with nothing pending `fallback_type` with `fallback_message`.
void set_pending_from_current_exception(
    PyObject* fallback_type = PyExc_SystemError,
    const char* fallback_message = "native code failed without an exception") noexcept;

// Runs `body`; when it fails, makes sure an exception is pending, lets `report` add the
// traceback entry, and throws `py::error`.
template <class Report, class Body>
auto traced(Report&& report, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const py::error&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "native code failed without an exception");
        }
    } catch (...) {
        set_pending_from_current_exception();
    }
    report();
    throw py::error{};
}

}  // namespace module
