// Source lines and traceback entries for the module's own code.
//
// An entry for line n of a function is an entry of a frame whose code object, made by the
// interpreter for that name and line, starts at line n. When memory runs out and no new
// entry can be made, a site's spare entry, made in advance for line 1, is pointed at line
// n and put in front of the entries that the exception already carries. Only the
// execution step has a spare entry, one per run: the first failure that cannot make an
// entry there uses it up, and the module's functions have none, so their own entries are
// left out when memory runs out.
#pragma once

#include "py/object.hpp"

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

}  // namespace engine
