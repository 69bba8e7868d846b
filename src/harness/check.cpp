#include "engine/function.hpp"
#include "harness/harness.hpp"

namespace harness {
namespace {

// What `check` holds besides its globals.
struct check_state final : engine::function_state {
    PyObject* print = nullptr;        // the built-in print found at start-up
    PyObject* ok_prefix = nullptr;    // "  ok  "
    PyObject* fail_prefix = nullptr;  // "  FAIL "
    PyObject* blank = nullptr;        // " "
    PyObject* one = nullptr;          // 1
    PyObject* pass_name = nullptr;    // "PASS"
    PyObject* fail_name = nullptr;    // "FAIL"

    check_state() = default;
    ~check_state() override { check_state::clear(); }

    // Must visit the same references that clear() drops: one left out here would hide a reference
    // cycle from the garbage collector.
    int traverse(visitproc visit, void* arg) const noexcept override {
        Py_VISIT(print);
        Py_VISIT(ok_prefix);
        Py_VISIT(fail_prefix);
        Py_VISIT(blank);
        Py_VISIT(one);
        Py_VISIT(pass_name);
        Py_VISIT(fail_name);
        return 0;
    }
    void clear() noexcept override {
        Py_CLEAR(print);
        Py_CLEAR(ok_prefix);
        Py_CLEAR(fail_prefix);
        Py_CLEAR(blank);
        Py_CLEAR(one);
        Py_CLEAR(pass_name);
        Py_CLEAR(fail_name);
    }
};

// `global NAME; NAME += 1`. The read, the addition and the rebinding are one critical
// section on the module's namespace, so that calls from several threads at once, without
// the GIL, each count once (an addition that runs Python code may let another thread in,
// as it may under the GIL).
void increment(const engine::function_object& self, PyObject* name) {
    const py::critical_section section(self.globals());
    py::object value = engine::lookup_global(self.globals(), self.builtins, name);
    py::object sum = py::steal(PyNumber_InPlaceAdd(value.get(), self.state_as<check_state>().one));
    py::check_status(PyDict_SetItem(self.globals(), name, sum.get()));
}

py::object check_body(engine::function_object& self, PyObject* const* args,
                      engine::source_line& line) {
    const check_state& st = self.state_as<check_state>();
    const py::object print = py::borrow(st.print);
    // `line` belongs to the caller and is set before each statement runs, so that an exception
    // leaving the body can be matched to its source line.
    line = 45;
    const py::object name = py::borrow(args[0]);
    if (py::truth(py::borrow(args[1]))) {
        line = 46;
        // Counted before printing: if print raises, the result is already in the counter.
        increment(self, st.pass_name);
        line = 47;
        py::call(print, py::concat(py::borrow(st.ok_prefix), py::format(name)));
    } else {
        line = 49;
        increment(self, st.fail_name);
        line = 50;
        // Both values are formatted before anything is joined, name first, so a failure in either
        // prints nothing. Name "a" with detail "b" gives "  FAIL a b".
        py::object name_text = py::format(name);
        py::object detail_text = py::format(py::borrow(args[2]));
        py::object text = py::concat(py::borrow(st.fail_prefix), name_text);
        text = py::concat(text, py::borrow(st.blank));
        py::call(print, py::concat(text, detail_text));
    }
    return py::none();
}

const engine::function_spec check_spec = {
    .name = "check",
    .traceback_name = "scripts.invoke_markup_regress.check",
    .parameters = 3,
    .defaults = 1,
    .text_signature = "(name, cond, detail='')",
    .binder_source = "def check(name, cond, detail=None):\n    return name, cond, detail\n",
    .doc =
        "Count one check in PASS or FAIL and print its line; the detail is shown on failure "
        "only.",
    .def_line = 43,
    .body = check_body,
};

}  // namespace

py::object make_check(engine::script& s) {
    // Filled in one member at a time: if a constant cannot be made, the state drops what it
    // holds.
    auto state = std::make_unique<check_state>();
    // Print, the built-ins and the function type must already be set in the script, as run() does
    // before start_up(). The state takes its own reference, so rebinding `print` later does not
    // change what check calls.
    state->print = Py_NewRef(s.print_function().get());
    state->ok_prefix = s.lit("  ok  "_t).release();
    state->fail_prefix = s.lit("  FAIL "_t).release();
    state->blank = s.lit(" "_t).release();
    state->one = s.num(1).release();
    state->pass_name = s.name("PASS"_id).release();
    state->fail_name = s.name("FAIL"_id).release();
    py::object defaults = s.texts<"">();
    return engine::make_function(s.function_type(), check_spec, defaults, s.globals(),
                                 s.builtins().get(), std::move(state));
}

}  // namespace harness
