#include "harness/function.hpp"
#include "harness/harness.hpp"
#include "module/traceback.hpp"

#include <cstdint>

namespace harness {
namespace {

enum ver_state : std::uint8_t { dot, unreadable, state_size };

// tuple(int(part) for part in str(v).split("."))
py::object parse(const function_object& self, PyObject* value) {
    py::object text = py::steal(PyObject_Str(value));
    py::object parts =
        py::steal(PyUnicode_Split(text.get(), PyTuple_GET_ITEM(self.state, dot), -1));
    const Py_ssize_t n = PyList_GET_SIZE(parts.get());
    py::object result = py::steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* number = py::check(PyLong_FromUnicodeObject(PyList_GET_ITEM(parts.get(), i), 10));
        PyTuple_SET_ITEM(result.get(), i, number);
    }
    return result;
}

py::object ver_tuple_body(function_object& self, PyObject* const* args) {
    int line = 84;
    return module::traced([&] { report_error(self, line); },
                          [&] {
                              try {
                                  return parse(self, args[0]);
                              } catch (const py::error&) {
                                  // Any error of the Exception family means "unreadable"; others
                                  // pass through.
                                  if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                                      throw;
                                  }
                                  PyErr_Clear();
                                  return py::borrow(PyTuple_GET_ITEM(self.state, unreadable));
                              }
                          });
}

const function_spec ver_tuple_spec = {
    "_ver_tuple",
    "scripts.invoke_markup_regress._ver_tuple",
    {"v", nullptr, nullptr, nullptr},
    0,
    "(v)",
    "Turn a version value into a tuple of integers, one per dotted part; (0, 0, 0) when it "
    "does not parse.",
    82,
    ver_tuple_body,
};

}  // namespace

py::object make_ver_tuple(module::script& s) {
    py::object zero = py::steal(PyTuple_Pack(3, s.num(0).get(), s.num(0).get(), s.num(0).get()));
    py::object state = py::steal(PyTuple_Pack(state_size, s.lit(".").get(), zero.get()));
    py::object no_defaults = py::steal(PyTuple_New(0));
    return make_function(s.function_type(), ver_tuple_spec, s.lit(module::qualified_name),
                         no_defaults, py::borrow(s.globals()), s.builtins(), state);
}

}  // namespace harness
