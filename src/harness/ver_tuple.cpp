/*
 * Turns a version value into a tuple of integers by taking its text, splitting it at the dots and
 * reading each part in base 10. `make_ver_tuple` builds the two constants once and hands them to
 * the function's state, where the body finds them on each call. A parse that fails is answered
 * with the stored fallback tuple.
 */
#include "engine/function.hpp"
#include "harness/harness.hpp"

namespace harness {
namespace {

// What `_ver_tuple` holds besides its globals.
struct ver_tuple_state final : engine::function_state {
    PyObject* dot = nullptr;         // "."
    PyObject* unreadable = nullptr;  // (0, 0, 0)

    ver_tuple_state() = default;
    ~ver_tuple_state() override { ver_tuple_state::clear(); }

    int traverse(visitproc visit, void* arg) const noexcept override {
        Py_VISIT(dot);
        Py_VISIT(unreadable);
        return 0;
    }
    // Py_CLEAR nulls each field as it drops the reference, so a second call, such as the
    // destructor's after a collection, does nothing.
    void clear() noexcept override {
        Py_CLEAR(dot);
        Py_CLEAR(unreadable);
    }
};

// tuple(int(part) for part in str(v).split("."))
py::object parse(const ver_tuple_state& st, PyObject* value) {
    py::object text = py::steal(PyObject_Str(value));
    py::object parts = py::steal(PyUnicode_Split(text.get(), st.dot, -1));
    const Py_ssize_t n = PyList_GET_SIZE(parts.get());
    py::object result = py::steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // For "3.14rc1" the first part gives 3, then "14rc1" throws here and the tuple is freed
        // with its second slot still null.
        PyObject* number = py::check(PyLong_FromUnicodeObject(PyList_GET_ITEM(parts.get(), i), 10));
        PyTuple_SET_ITEM(result.get(), i, number);
    }
    return result;
}

py::object ver_tuple_body(engine::function_object& self, PyObject* const* args,
                          engine::source_line& line) {
    const ver_tuple_state& st = self.state_as<ver_tuple_state>();
    line = 84;
    try {
        return parse(st, args[0]);
    } catch (const py::error&) {
        // Any error of the Exception family means "unreadable"; others pass through.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw;
        }
        // Returning a value while an exception is pending would itself be an error.
        PyErr_Clear();
        return py::borrow(st.unreadable);
    }
}

const engine::function_spec ver_tuple_spec = {
    "_ver_tuple",
    "scripts.invoke_markup_regress._ver_tuple",
    1,
    0,
    "(v)",
    "def _ver_tuple(v):\n    return (v,)\n",
    "Turn a version value into a tuple of integers, one per dotted part; (0, 0, 0) when it "
    "does not parse.",
    82,
    ver_tuple_body,
};

}  // namespace

py::object make_ver_tuple(engine::script& s) {
    auto state = std::make_unique<ver_tuple_state>();
    // `release` hands each reference to the state, whose destructor drops it if a later step
    // throws.
    state->dot = s.lit("."_t).release();
    state->unreadable = s.ints<0, 0, 0>().release();
    py::object no_defaults = py::steal(PyTuple_New(0));
    return engine::make_function(s.function_type(), ver_tuple_spec, no_defaults, s.globals(),
                                 s.builtins().get(), std::move(state));
}

}  // namespace harness
