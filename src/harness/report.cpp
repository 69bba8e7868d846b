#include "harness/harness.hpp"

namespace harness {

bool end_of_run(engine::script& s) {
    s.at(221);
    s.print("============================================================");

    s.at(222);
    py::object result = s.concat("RESULT: PASS=", py::format(s.g("PASS")));
    result = s.concat(result, " FAIL=");
    s.print(py::concat(result, py::format(s.g("FAIL"))));

    s.at(223);
    s.print(py::truth(s.eq(s.g("FAIL"), 0)) ? "INVOKE_REGRESS: PASS" : "INVOKE_REGRESS: FAIL");

    s.at(224);
    py::object exit = s.attr(s.g("sys"), "exit");
    const py::object status = s.num(py::truth(s.eq(s.g("FAIL"), 0)) ? 0 : 1);
    PyObject* args[] = {status.get()};
    PyObject* returned = PyObject_Vectorcall(exit.get(), args, 1, nullptr);
    Py_XDECREF(returned);
    return returned != nullptr;
}

}  // namespace harness
