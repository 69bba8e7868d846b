/*
 * Adds traceback entries for source lines without running any Python code on those lines. A site
 * pairs a frame, whose code object maps instruction n to line n, with an optional spare entry.
 * `add_traceback` lets the interpreter put an entry for that frame on the pending exception, then
 * moves the entry to the wanted instruction, from which the line is computed. The pending
 * exception is set aside and put back around steps that could disturb it.
 */
#include "module/traceback.hpp"

#include <frameobject.h>

#include <cstring>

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
    const Py_ssize_t unit_size = PyBytes_GET_SIZE(unit.get());
    const Py_ssize_t units_per_copy = unit_size / 2;
    // Rounds up so that the last line is covered too: with 3 units per copy, 256 lines need 86
    // copies, which make 258 units.
    const Py_ssize_t copies = (max_source_line + units_per_copy - 1) / units_per_copy;
    const Py_ssize_t units = copies * units_per_copy;
    py::object code = py::steal(PyBytes_FromStringAndSize(nullptr, copies * unit_size));
    char* out = PyBytes_AS_STRING(code.get());
    for (Py_ssize_t i = 0; i < copies; ++i) {
        std::memcpy(out + i * unit_size, PyBytes_AS_STRING(unit.get()), unit_size);
    }
    py::object lines = py::steal(PyBytes_FromStringAndSize(nullptr, 2 * units));
    out = PyBytes_AS_STRING(lines.get());
    for (Py_ssize_t i = 0; i < units; ++i) {
        out[2 * i] = location_entry_head;
        out[2 * i + 1] = static_cast<char>(i == 0 ? 0 : 2);
    }
    py::object replace = py::steal(PyObject_GetAttrString(empty.get(), "replace"));
    static constexpr const char* keywords[] = {"co_code", "co_linetable"};
    py::object names = py::steal(Py_BuildValue("(ss)", keywords[0], keywords[1]));
    return py::call_kw(replace, {code.get(), lines.get()}, names);
}

// A traceback entry of `frame` with nothing after it, made by raising and clearing.
py::object make_spare_entry(PyObject* frame) {
    // Replaces whatever exception is pending, so call this with none. PyTraceBack_Here needs one
    // to attach its entry to.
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

py::object make_traceback_site(const char* function, PyObject* globals, bool spare_entry) {
    py::object code = make_code(function);
    py::object frame = py::steal(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals, nullptr)));
    py::object spare = spare_entry ? make_spare_entry(frame.get()) : py::none();
    py::object site = py::steal(PyList_New(site_size));
    // The list takes over both references, and nothing can fail between its creation and the
    // filling of its slots.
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
    // PyTraceBack_Here works on the pending exception, so it goes back first, while `exc` keeps a
    // reference of its own for the steps below.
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
    // Pointing the entry at a line changes it in place, so it is used only while the list is its
    // sole owner. Once used, its slot holds None and fails this test.
    if (PyTraceBack_Check(spare) && Py_REFCNT(spare) == 1) {
        Py_INCREF(spare);
        PyList_SetItem(site, spare_slot, Py_NewRef(Py_None));
        auto* tb = reinterpret_cast<PyTracebackObject*>(spare);
        // Puts the existing traceback, or null if there is none, behind the spare entry, which
        // becomes the new head without an allocation.
        Py_XSETREF(tb->tb_next,
                   reinterpret_cast<PyTracebackObject*>(PyException_GetTraceback(exc)));
        point_at(spare, line);
        PyException_SetTraceback(exc, spare);
        Py_DECREF(spare);
    }
    PyErr_SetRaisedException(exc);
}

void add_traceback_lazily(PyObject*& slot, const char* function, PyObject* globals,
                          int line) noexcept {
    if (slot == nullptr) {
        // Building a site makes calls that can raise, which would overwrite the exception being
        // reported, so it is held here meanwhile.
        PyObject* exc = PyErr_GetRaisedException();
        try {
            slot = make_traceback_site(function, globals, false).release();
        } catch (...) {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(exc);
        if (slot == nullptr) {
            return;
        }
    }
    add_traceback(slot, line);
}

void set_pending_from_current_exception(PyObject* fallback_type,
                                        const char* fallback_message) noexcept {
    // Rethrows the exception being handled in order to sort it by type, so this must be called
    // from within a catch block; elsewhere the bare `throw` ends the process.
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
