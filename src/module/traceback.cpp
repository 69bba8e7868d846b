#include "module/traceback.hpp"

#include <frameobject.h>

namespace module {

void add_traceback(const char* function, int line, PyObject* globals) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    // The entry's line comes from the code object: an empty code object maps its only
    // instruction to its first line.
    PyCodeObject* code = PyCode_NewEmpty(source_file, function, line);
    PyFrameObject* frame =
        code != nullptr ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    if (frame == nullptr) {
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
        Py_XDECREF(code);
        return;
    }
    PyErr_SetRaisedException(Py_NewRef(exc));
    if (PyTraceBack_Here(frame) < 0) {
        // Out of memory for the entry: keep the original exception rather than the new one.
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
    } else {
        Py_DECREF(exc);
    }
    Py_DECREF(frame);
    Py_DECREF(code);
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
