// Source lines and traceback entries for the module's own code, and the boundary where a
// C++ failure turns back into a pending Python exception.
//
// An entry for line n of a function is an entry of a frame whose code object, made by the
// interpreter for that name and line, starts at line n. When memory runs out and no new
// entry can be made, a spare entry made in advance is used instead, so that an exception
// that leaves the execution step always carries the module's entry.
#pragma once

#include "py/object.hpp"

#include <new>

namespace engine {

// The qualified name of the module, the prefix of its functions' traceback names.
inline constexpr const char* qualified_name = "scripts.invoke_markup_regress";

// The file name that the module's traceback entries carry.
inline constexpr const char* source_file = "scripts/invoke_markup_regress";

// The last line of the test's Python form (sketch/invoke_markup_regress.py).
inline constexpr int last_source_line = 224;

// A line of the test's Python form. Written as a literal, it is checked at compile time to
// lie inside the file: a line outside it does not compile.
class source_line {
  public:
    // NOLINTNEXTLINE(google-explicit-constructor): written as a plain number on purpose.
    consteval source_line(int line) : value_(line) {
        if (line < 1 || line > last_source_line) {
            line_outside_the_python_form();
        }
    }
    [[nodiscard]] constexpr int value() const noexcept { return value_; }
    // The line `count` lines below, for statements that span several lines; the caller
    // keeps it inside the file.
    [[nodiscard]] constexpr source_line below(int count) const noexcept {
        return source_line(value_ + count, unchecked{});
    }

  private:
    struct unchecked {};
    constexpr source_line(int line, unchecked) noexcept : value_(line) {}
    // Not constexpr: calling it from the constructor above stops the compilation.
    static void line_outside_the_python_form() noexcept {}
    int value_;
};

// What the traceback entries of one function need: its name, the globals its frames see,
// and a spare entry for when memory runs out (null when it has none).
struct traceback_site {
    const char* function = nullptr;
    PyObject* globals = nullptr;  // strong
    PyObject* spare = nullptr;    // strong, a traceback object with nothing after it

    int traverse(visitproc visit, void* arg) const noexcept;
    void clear() noexcept;
};

// Makes the spare entry of `site`; false with the exception pending when it cannot.
bool make_spare_entry(traceback_site& site) noexcept;

// Adds one entry for `line` of `site` to the pending exception. When the entry cannot be
// made, the spare one is used if there is one (it is used up); otherwise the exception is
// left as it was.
void add_traceback(traceback_site& site, int line) noexcept;

// Makes sure that an exception is pending after a failure caught at a boundary: a
// `std::bad_alloc` becomes `MemoryError`, any other C++ exception `SystemError`, and a
// `py::error` with nothing pending `fallback_type` with `fallback_message`.
void set_pending_from_current_exception(
    PyObject* fallback_type = PyExc_SystemError,
    const char* fallback_message = "native code failed without an exception") noexcept;

// Runs `body` at a boundary: its result, or null with an exception pending.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body().release();
    } catch (...) {
        set_pending_from_current_exception();
        return nullptr;
    }
}

}  // namespace engine
