// The running script: the module's namespace, its constants, the source line of the
// statement that runs, and the expressions that its statements are made of.
//
// The test's Python form, sketch/invoke_markup_regress.py, is the module's sketch: every
// source line written in the engine, the harness and the check groups is the line of the
// same statement there (tests/test_sketch_lines.py holds them to it), and the benchmark
// runs it as the plain-Python baseline.
//
// Check groups are written as straight sequences of statements over a `script`:
//
//     s.at(104);
//     s.unpack2(call(s.attr(s.g("MainAgent"), "_extract_invoke_markup_calls"),
//                    s.g("REAL_LEAK")), "calls", "cleaned");
//     s.check(105, "...", [&] { return s.eq(s.len(s.g("calls")), 1); });
//
// Every global that a statement names (`s.g`) is looked up afresh at each use: first in
// the module's namespace, then among the interpreter's built-ins, those of the frame that
// imports the module. Two kinds of built-in names of the Python form are not looked up:
// `print` is found once at start-up, so that every line of a run goes through the same
// function even when the application replaces the built-in; and `len`, `str`, `repr`,
// `int`, `tuple` and `Exception` are the interpreter's own operations and types here
// (PyObject_Length, PyObject_Str, ...), called directly as compiled code calls them, so a
// replaced built-in of those names changes nothing.
#pragma once

#include "engine/constants.hpp"
#include "engine/function.hpp"
#include "engine/traceback.hpp"
#include "py/object.hpp"

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace engine {

// Looks `name` up in `globals`, then in `builtins`; raises NameError when neither has it.
py::object lookup_global(PyObject* globals, PyObject* builtins, PyObject* name);

class script {
  public:
    explicit script(PyObject* module) noexcept;
    script(const script&) = delete;
    script& operator=(const script&) = delete;

    // The line of the statement that runs now, the one a failure reports.
    void at(source_line line) noexcept { line_ = line.value(); }
    [[nodiscard]] int line() const noexcept { return line_; }

    PyObject* module() const noexcept { return module_; }
    PyObject* globals() const noexcept { return globals_; }
    // The built-ins searched after the module's namespace, and the print function that
    // writes every line; set once at start-up.
    py::object& builtins() noexcept { return builtins_; }
    py::object& print_function() noexcept { return print_; }
    // The type of the script's own functions.
    py::object& function_type() noexcept { return function_type_; }

    // Constants, each made once per run and then shared by every statement that uses it.
    py::object lit(const char* utf8) { return py::borrow(constants_.text(utf8)); }
    py::object name(const char* utf8) { return py::borrow(constants_.name(utf8)); }
    py::object num(long value) { return py::borrow(constants_.number(value)); }
    // A tuple of keyword names, for calls with keyword arguments.
    template <std::size_t N>
    py::keywords<N> names(const char* const (&keywords)[N]) {
        return {constants_.names(keywords, N)};
    }

    // Module globals.
    py::object g(const char* name);
    void set(const char* name, const py::object& value);

    // One output line through the built-in print found at start-up.
    void print(const py::object& line);
    void print(const char* line) { print(lit(line)); }
    void banner(source_line first_line, const char* title);  // rule, title, rule on three lines

    // Expressions.
    py::object attr(const py::object& target, const char* attribute);
    // target.method(*args), looked up and called in one step as the interpreter does for a
    // method call; given keyword names, the last values are passed by them.
    template <class... Args>
    py::object call_method(const py::object& target, const char* method, const Args&... args) {
        return py::call_method(target, constants_.name(method), args...);
    }
    py::object item(const py::object& target, const char* key);
    py::object item(const py::object& target, int index);
    py::object len(const py::object& value);  // len(value), an int
    py::object eq(const py::object& a, const py::object& b);
    py::object eq(const py::object& a, const char* b) { return eq(a, lit(b)); }
    py::object eq(const py::object& a, int b) { return eq(a, num(b)); }
    py::object ne(const py::object& a, const py::object& b);
    py::object in(const char* needle, const py::object& haystack);      // needle in haystack
    py::object not_in(const char* needle, const py::object& haystack);  // needle not in haystack
    py::object strip(const py::object& text);                           // text.strip()
    py::object head(const py::object& value, long count);               // value[:count]
    py::object got(const py::object& value);                            // "got " + format(value)
    py::object concat(const py::object& a, const char* b) { return py::concat(a, lit(b)); }
    py::object concat(const char* a, const py::object& b) { return py::concat(lit(a), b); }
    // a + b as the interpreter's `+` does it: a global joined to a text may be any object,
    // whose own addition (or reflected addition) decides.
    py::object add(const py::object& a, const char* b) { return py::add(a, lit(b)); }
    py::object add(const char* a, const py::object& b) { return py::add(lit(a), b); }
    py::object or_empty(const py::object& value);  // value or ""
    py::object new_list(std::initializer_list<PyObject*> items = {});
    py::object new_dict(std::initializer_list<std::pair<const char*, PyObject*>> entries);
    py::object empty_dict() { return new_dict({}); }

    // `first, second = value`, the two bound only when both were taken apart.
    void unpack2(const py::object& value, const char* first, const char* second);

    // `from module import name`, bound as a global of the same name.
    void import_from(const char* module, const char* name);
    // `import module`, bound as a global of the same name.
    void import(const char* module);

    // check(label, condition) and check(label, condition, detail): `check` is looked up
    // first, then the condition computed, then the detail; the call itself reports `line`.
    template <class Cond>
    void check(source_line line, const char* label, Cond&& cond) {
        at(line);
        py::object check_fn = g("check");
        py::object c = cond();
        at(line);
        py::call(check_fn, lit(label), c);
    }
    template <class Cond, class Detail>
    void check(source_line line, const char* label, Cond&& cond, Detail&& detail) {
        at(line);
        py::object check_fn = g("check");
        py::object c = cond();
        py::object d = detail();
        at(line);
        py::call(check_fn, lit(label), c, d);
    }

  private:
    PyObject* module_;   // borrowed: the module outlives the run
    PyObject* globals_;  // borrowed: the module's dict
    py::object builtins_;
    py::object print_;
    py::object function_type_;
    int line_ = 1;
    constants constants_;
};

// `a and b and ...`: each part a callable giving a value; evaluation stops at the first
// false part, whose value is the result; otherwise the result is the last part's value.
// The interpreter's `and`, not Python's all(): it gives a value, not a bool.
template <class First>
py::object all(First&& first) {
    return first();
}
template <class First, class... Rest>
py::object all(First&& first, Rest&&... rest) {
    py::object value = first();
    if (!py::truth(value)) {
        return value;
    }
    return all(std::forward<Rest>(rest)...);
}

}  // namespace engine
