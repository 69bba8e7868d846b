/*
 * Prints the summary of the run and then calls `sys.exit` with 0 when FAIL equals 0 and with 1
 * otherwise, noting the source line before each statement so that a failure can be reported there.
 */
#include "harness/harness.hpp"

namespace harness {

bool end_of_run(engine::script& s) {
    s.at(221);
    s.print("============================================================"_t);

    s.at(222);
    py::object result = s.concat("RESULT: PASS="_t, py::format(s.g("PASS"_id)));
    result = s.concat(result, " FAIL="_t);
    s.print(py::concat(result, py::format(s.g("FAIL"_id))));

    s.at(223);
    s.print(py::truth(s.eq(s.g("FAIL"_id), 0)) ? "INVOKE_REGRESS: PASS"_t
                                               : "INVOKE_REGRESS: FAIL"_t);

    s.at(224);
    py::object exit = s.attr(s.g("sys"_id), "exit"_id);
    const py::object status = py::truth(s.eq(s.g("FAIL"_id), 0)) ? s.num(0) : s.num(1);
    PyObject* args[] = {status.get()};
    PyObject* returned = PyObject_Vectorcall(exit.get(), args, 1, nullptr);
    // Null means that the call raised; its exception stays pending for the caller.
    Py_XDECREF(returned);
    return returned != nullptr;
}

}  // namespace harness
