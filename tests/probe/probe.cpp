// A probe of the run's constants for the tests. `constants_probe.run()` makes a set of
// constants, takes them from two units (this one and probe_other.cpp, which write the
// same literals again), clears the set, makes a second one and returns a dict:
// - "values": the objects of a few literals, for the test to compare with what they say;
// - "same": for each of those checks, whether the two objects are one;
// - "fresh": whether the second set made new objects rather than handing out the first's;
// - "released": how many references the first set gave back when it was cleared (1);
// - "kept": whether a name and a tuple of names outlived the first set, the second set
//   handing out the same objects;
// - "dropped": whether releasing the kept constants (the interpreter's end) let them go.
#include "probe.hpp"

namespace {

using namespace engine::literals;

PyObject* run(PyObject*, PyObject*) noexcept {
    try {
        py::object values;
        py::object same;
        py::object first_a;
        Py_ssize_t held_before = 0;
        {
            engine::constants c;
            py::object other = probe::other_unit(c);
            PyObject* a = c.text("ab"_t);
            first_a = py::borrow(a);
            values = py::steal(Py_BuildValue("{sOsOsOsOsOsOsOsO}", "ab", a, "latin-1",
                                             c.text("café ÿ"_t), "astral", c.text("a😀b"_t),
                                             "escapes", c.text("中文 \"q\" \\ \n"_t), "nul",
                                             c.text("a\0b"_t), "first", c.name("first"_id), "names",
                                             c.get(engine::names_constant<"first", "second">::slot),
                                             "slice", c.get(engine::slice_constant<80>::slot)));
            auto one = [](PyObject* x, PyObject* y) { return x == y ? Py_True : Py_False; };
            PyObject* names = c.get(engine::names_constant<"first", "second">::slot);
            same = py::steal(Py_BuildValue(
                "{sOsOsOsOsOsO}", "every use", one(a, c.text("ab"_t)), "two units",
                one(a, PyTuple_GET_ITEM(other.get(), 0)), "joined literal",
                one(c.text("pro"
                           "be"_t),
                    PyTuple_GET_ITEM(other.get(), 1)),
                "name in two units", one(c.name("first"_id), PyTuple_GET_ITEM(other.get(), 2)),
                "keyword names in two units", one(names, PyTuple_GET_ITEM(other.get(), 3)),
                "keyword name is the name", one(PyTuple_GET_ITEM(names, 0), c.name("first"_id))));
            other = py::object{};
            held_before = Py_REFCNT(a);
        }
        const Py_ssize_t released = held_before - Py_REFCNT(first_a.get());
        engine::constants second;
        PyObject* fresh = second.text("ab"_t) != first_a.get() ? Py_True : Py_False;
        // Names and their tuples outlive the run, until the interpreter ends.
        auto& name_slot = engine::name_constant<"first">::slot;
        auto& names_slot = engine::names_constant<"first", "second">::slot;
        PyObject* kept = name_slot.value != nullptr && names_slot.value != nullptr &&
                                 second.name("first"_id) == PyTuple_GET_ITEM(names_slot.value, 0)
                             ? Py_True
                             : Py_False;
        engine::release_kept_constants();
        PyObject* dropped =
            name_slot.value == nullptr && names_slot.value == nullptr ? Py_True : Py_False;
        return Py_BuildValue("{sOsOsOsnsOsO}", "values", values.get(), "same", same.get(), "fresh",
                             fresh, "released", released, "kept", kept, "dropped", dropped);
    } catch (...) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "the probe failed");
        }
        return nullptr;
    }
}

PyMethodDef methods[] = {
    {"run", run, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "constants_probe",
    nullptr,
    0,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming)
PyMODINIT_FUNC PyInit_constants_probe() noexcept {
    return PyModuleDef_Init(&definition);
}
