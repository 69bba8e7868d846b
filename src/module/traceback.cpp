#include "module/traceback.hpp"

#include <frameobject.h>

#include <string>

#include <cstdint>

namespace module {
namespace {

// One entry of the location table: one code unit, no column information, the line moved
// by `delta` (0 or 1 here, written as a signed varint).
constexpr char location_entry_head = static_cast<char>(0x80 | (13 << 3) | 0);

py::object make_code(const char* function) {
    py::object empty =
        py::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(source_file, function, 1)));
    // Repeat the empty code's few instructions until there is one for every line.
    py::object unit = py::steal(PyObject_GetAttrString(empty.get(), "co_code"));
    const std::string base(PyBytes_AS_STRING(unit.get()), PyBytes_GET_SIZE(unit.get()));
    const std::size_t units_per_copy = base.size() / 2;
    const std::size_t copies = (max_source_line + units_per_copy - 1) / units_per_copy;
    std::string code;
    std::string lines;
    for (std::size_t i = 0; i < copies; ++i) {
        code += base;
    }
    for (std::size_t i = 0; i < copies * units_per_copy; ++i) {
        lines += location_entry_head;
        lines += static_cast<char>(i == 0 ? 0 : 2);
    }
    py::object code_bytes =
        py::steal(PyBytes_FromStringAndSize(code.data(), static_cast<Py_ssize_t>(code.size())));
    py::object line_bytes =
        py::steal(PyBytes_FromStringAndSize(lines.data(), static_cast<Py_ssize_t>(lines.size())));
    py::object replace = py::steal(PyObject_GetAttrString(empty.get(), "replace"));
    py::object kwargs = py::steal(PyDict_New());
    py::check_status(PyDict_SetItemString(kwargs.get(), "co_code", code_bytes.get()));
    py::check_status(PyDict_SetItemString(kwargs.get(), "co_linetable", line_bytes.get()));
    py::object no_args = py::steal(PyTuple_New(0));
    return py::steal(PyObject_Call(replace.get(), no_args.get(), kwargs.get()));
}

// A traceback entry of `frame` with nothing after it, made by raising and clearing.
py::object make_spare_entry(PyObject* frame) {
    PyErr_SetNone(PyExc_Exception);
    if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame)) < 0) {
        throw py::error{};
    }
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* tb = PyException_GetTraceback(exc);
    Py_DECREF(exc);
    return py::steal(tb);
}

void point_at(PyObject* entry, int line) {
    auto* tb = reinterpret_cast<PyTracebackObject*>(entry);
    tb->tb_lasti = 2 * (line - 1);
    tb->tb_lineno = -1;  // computed from tb_lasti when asked for
}

enum site_slot : std::uint8_t { frame_slot, spare_slot, site_size };

}  // namespace

py::object make_traceback_site(const char* function, PyObject* globals) {
    py::object code = make_code(function);
    py::object frame = py::steal(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals, nullptr)));
    py::object spare = make_spare_entry(frame.get());
    py::object site = py::steal(PyList_New(site_size));
    PyList_SET_ITEM(site.get(), frame_slot, frame.release());
    PyList_SET_ITEM(site.get(), spare_slot, spare.release());
    return site;
}

void add_traceback(PyObject* site, int line) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) {
        return;
    }
    if (line < 1 || line > max_source_line) {
        line = 1;
    }
    auto* frame = reinterpret_cast<PyFrameObject*>(PyList_GET_ITEM(site, frame_slot));
    PyErr_SetRaisedException(Py_NewRef(exc));
    if (PyTraceBack_Here(frame) == 0) {
        PyObject* entry = PyException_GetTraceback(exc);
        point_at(entry, line);
        Py_DECREF(entry);
        Py_DECREF(exc);
        return;
    }
    // No memory for a new entry: keep the original exception and give it the spare one.
    PyErr_Clear();
    PyObject* spare = PyList_GET_ITEM(site, spare_slot);
    if (PyTraceBack_Check(spare) && Py_REFCNT(spare) == 1) {
        Py_INCREF(spare);
        PyList_SetItem(site, spare_slot, Py_NewRef(Py_None));
        auto* tb = reinterpret_cast<PyTracebackObject*>(spare);
        Py_XSETREF(tb->tb_next,
                   reinterpret_cast<PyTracebackObject*>(PyException_GetTraceback(exc)));
        point_at(spare, line);
        PyException_SetTraceback(exc, spare);
        Py_DECREF(spare);
    }
    PyErr_SetRaisedException(exc);
}

void set_pending_from_current_exception(PyObject* fallback_type,
                                        const char* fallback_message) noexcept {
    try {
        throw;
    } catch (const py::error&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(fallback_type, fallback_message);
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in native code");
    }
}

}  // namespace module
