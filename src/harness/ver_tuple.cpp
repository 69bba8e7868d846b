#include "engine/function.hpp"
#include "harness/harness.hpp"
#include "py/error_path.hpp"

namespace harness {
namespace {

// What `_ver_tuple` holds besides its globals.
struct ver_tuple_state final : engine::function_state {
    PyObject* dot = nullptr;         // "."
    PyObject* split = nullptr;       // "split"
    PyObject* unreadable = nullptr;  // (0, 0, 0)

    ver_tuple_state() = default;
    ~ver_tuple_state() override { ver_tuple_state::clear(); }

    int traverse(visitproc visit, void* arg) const noexcept override {
        Py_VISIT(dot);
        Py_VISIT(split);
        Py_VISIT(unreadable);
        return 0;
    }
    void clear() noexcept override {
        Py_CLEAR(dot);
        Py_CLEAR(split);
        Py_CLEAR(unreadable);
    }
};

// tuple(int(part) for part in str(v).split(".")), each step the interpreter's own: the
// text's `split` is looked up on it (a subclass of str may have its own), whatever it gives
// is iterated, and each part goes through int() (so __int__ and __index__ count).
py::object parse(const ver_tuple_state& st, PyObject* value) {
    py::object text = py::steal(PyObject_Str(value));
    py::object parts = py::call_method(text, st.split, st.dot);
    py::object it = py::steal(PyObject_GetIter(parts.get()));
    py::object numbers = py::steal(PyList_New(0));
    while (PyObject* part = PyIter_Next(it.get())) {
        py::object owned = py::steal(part);
        py::object number = py::steal(PyNumber_Long(owned.get()));
        py::check_status(PyList_Append(numbers.get(), number.get()));
    }
    if (PyErr_Occurred()) {
        throw py::error{};
    }
    return py::steal(PyList_AsTuple(numbers.get()));
}

py::object ver_tuple_body(engine::function_object& self, PyObject* const* args,
                          engine::source_line& line) {
    const ver_tuple_state& st = self.state_as<ver_tuple_state>();
    line = 84;
    try {
        return parse(st, args[0]);
    } catch (const py::error&) {
        // Any error of the Exception family means "unreadable"; others pass through.
        if (!ERROR_PATH(PyErr_ExceptionMatches)(PyExc_Exception)) {
            throw;
        }
        PyErr_Clear();
        return py::borrow(st.unreadable);
    }
}

const engine::function_spec ver_tuple_spec = {
    .name = "_ver_tuple",
    .traceback_name = "scripts.invoke_markup_regress._ver_tuple",
    .parameters = 1,
    .defaults = 0,
    .text_signature = "(v)",
    .binder_source = "def _ver_tuple(v):\n    return (v,)\n",
    .doc =
        "Turn a version value into a tuple of integers, one per dotted part; (0, 0, 0) "
        "when it does not parse.",
    .def_line = 82,
    .body = ver_tuple_body,
};

}  // namespace

py::object make_ver_tuple(engine::script& s) {
    auto state = std::make_unique<ver_tuple_state>();
    state->dot = s.lit("."_t).release();
    state->split = s.name("split"_id).release();
    state->unreadable = s.ints<0, 0, 0>().release();
    py::object no_defaults = py::steal(PyTuple_New(0));
    return engine::make_function(s.function_type(), ver_tuple_spec, no_defaults, s.globals(),
                                 s.builtins().get(), std::move(state));
}

}  // namespace harness
