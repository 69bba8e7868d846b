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
//     s.unpack2(call(s.attr(s.g("MainAgent"_id), "_extract_invoke_markup_calls"_id),
//                    s.g("REAL_LEAK"_id)), "calls"_id, "cleaned"_id);
//     s.check(105, "..."_t, [&] { return s.eq(s.len(s.g("calls"_id)), 1); });
//
// Every text and name is a constant resolved when the module is built (`"..."_t` and
// `"..."_id`, engine/constants.hpp).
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

using namespace literals;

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
    py::object lit(text_ref text) { return py::borrow(constants_.text(text)); }
    py::object name(name_ref name) { return py::borrow(constants_.name(name)); }
    static py::object num(small_int value) { return py::integer(value.value); }
    // A tuple of keyword names, for calls with keyword arguments.
    template <literal... Names>
    py::keywords<sizeof...(Names)> names() {
        return {constants_.get(names_constant<Names...>::slot)};
    }
    // Tuples of texts and of integers.
    template <literal... Texts>
    py::object texts() {
        return py::borrow(constants_.get(texts_constant<Texts...>::slot));
    }
    template <long... Values>
    py::object ints() {
        return py::borrow(constants_.get(ints_constant<Values...>::slot));
    }

    // Module globals.
    py::object g(name_ref name);
    void set(name_ref name, const py::object& value);

    // One output line through the built-in print found at start-up.
    void print(const py::object& line);
    void print(text_ref line) { print(lit(line)); }
    void banner(source_line first_line, text_ref title);  // rule, title, rule on three lines

    // Expressions.
    py::object attr(const py::object& target, name_ref attribute);
    // target.method(*args), looked up and called in one step as the interpreter does for a
    // method call; given keyword names, the last values are passed by them.
    template <class... Args>
    py::object call_method(const py::object& target, name_ref method, const Args&... args) {
        return py::call_method(target, constants_.name(method), args...);
    }
    py::object item(const py::object& target, text_ref key);
    py::object item(const py::object& target, small_int index);
    py::object len(const py::object& value);  // len(value), an int
    py::object eq(const py::object& a, const py::object& b);
    py::object eq(const py::object& a, text_ref b) { return eq(a, lit(b)); }
    py::object eq(const py::object& a, small_int b) { return eq(a, num(b)); }
    py::object ne(const py::object& a, const py::object& b);
    py::object in(text_ref needle, const py::object& haystack);      // needle in haystack
    py::object not_in(text_ref needle, const py::object& haystack);  // needle not in haystack
    py::object strip(const py::object& text);                        // text.strip()
    // value[:Stop]
    template <long Stop>
    py::object head(const py::object& value) {
        PyObject* slice = constants_.get(slice_constant<Stop>::slot);
        return py::steal(PyObject_GetItem(value.get(), slice));
    }
    py::object got(const py::object& value);  // "got " + format(value)
    py::object concat(const py::object& a, text_ref b) { return py::concat(a, lit(b)); }
    py::object concat(text_ref a, const py::object& b) { return py::concat(lit(a), b); }
    // a + b as the interpreter's `+` does it: a global joined to a text may be any object,
    // whose own addition (or reflected addition) decides.
    py::object add(const py::object& a, text_ref b) { return py::add(a, lit(b)); }
    py::object add(text_ref a, const py::object& b) { return py::add(lit(a), b); }
    py::object or_empty(const py::object& value);  // value or ""
    py::object new_list(std::initializer_list<PyObject*> items = {});
    py::object new_dict(std::initializer_list<std::pair<text_ref, PyObject*>> entries);
    py::object empty_dict() { return new_dict({}); }

    // `first, second = value`, the two bound only when both were taken apart.
    void unpack2(const py::object& value, name_ref first, name_ref second);

    // `from module import name`, bound as a global of the same name.
    void import_from(name_ref module, name_ref name);
    // `import module`, bound as a global of the same name.
    void import(name_ref module);

    // check(label, condition) and check(label, condition, detail): `check` is looked up
    // first, then the condition computed, then the detail; the call itself reports `line`.
    template <class Cond>
    void check(source_line line, text_ref label, Cond&& cond) {
        at(line);
        py::object check_fn = g("check"_id);
        py::object c = cond();
        at(line);
        py::call(check_fn, lit(label), c);
    }
    template <class Cond, class Detail>
    void check(source_line line, text_ref label, Cond&& cond, Detail&& detail) {
        at(line);
        py::object check_fn = g("check"_id);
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
