#include "harness/function.hpp"
#include "harness/harness.hpp"
#include "module/traceback.hpp"

#include <cstdint>

namespace harness {
namespace {

// What `check` holds besides its globals, in its state tuple.
enum check_state : std::uint8_t {
    print_fn,
    ok_prefix,
    fail_prefix,
    blank,
    one,
    pass_name,
    fail_name,
    state_size
};

PyObject* state_item(const function_object& self, check_state index) {
    return PyTuple_GET_ITEM(self.state, index);
}

// `global NAME; NAME += 1`
void increment(const function_object& self, check_state counter) {
    PyObject* name = state_item(self, counter);
    py::object value = module::lookup_global(self.globals, self.builtins, name);
    py::object sum = py::steal(PyNumber_InPlaceAdd(value.get(), state_item(self, one)));
    py::check_status(PyDict_SetItem(self.globals, name, sum.get()));
}

void print(const function_object& self, const py::object& line) {
    py::call(py::borrow(state_item(self, print_fn)), line);
}

py::object check_body(function_object& self, PyObject* const* args) {
    int line = 45;
    return module::traced(
        [&] { report_error(self, line); },
        [&] {
            const py::object name = py::borrow(args[0]);
            if (py::truth(py::borrow(args[1]))) {
                line = 46;
                increment(self, pass_name);
                line = 47;
                print(self, py::concat(py::borrow(state_item(self, ok_prefix)), py::format(name)));
            } else {
                line = 49;
                increment(self, fail_name);
                line = 50;
                py::object name_text = py::format(name);
                py::object detail_text = py::format(py::borrow(args[2]));
                py::object text = py::concat(py::borrow(state_item(self, fail_prefix)), name_text);
                text = py::concat(text, py::borrow(state_item(self, blank)));
                print(self, py::concat(text, detail_text));
            }
            return py::none();
        });
}

const function_spec check_spec = {
    "check",
    "scripts.invoke_markup_regress.check",
    {"name", "cond", "detail", nullptr},
    1,
    "(name, cond, detail='')",
    "Count one check in PASS or FAIL and print its line; the detail is shown on failure only.",
    43,
    check_body,
};

}  // namespace

py::object make_check(module::script& s) {
    py::object state = py::steal(PyTuple_Pack(
        state_size, s.print_function().get(), s.lit("  ok  ").get(), s.lit("  FAIL ").get(),
        s.lit(" ").get(), s.num(1).get(), s.name("PASS").get(), s.name("FAIL").get()));
    py::object defaults = py::steal(PyTuple_Pack(1, s.lit("").get()));
    return make_function(s.function_type(), check_spec, s.lit(module::qualified_name), defaults,
                         py::borrow(s.globals()), s.builtins(), state);
}

}  // namespace harness
