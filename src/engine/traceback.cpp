#include "engine/traceback.hpp"

#include <frameobject.h>

namespace engine {
namespace {

// A frame of `site`'s function whose code object starts at `line`.
PyObject* make_frame(const traceback_site& site, int line) noexcept {
    PyCodeObject* code = PyCode_NewEmpty(source_file, site.function, line);
    if (code == nullptr) {
        return nullptr;
    }
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, site.globals, nullptr);
    Py_DECREF(code);
    return reinterpret_cast<PyObject*>(frame);
}

// The one place that writes the traceback struct: hands the spare entry of `site` to
// `exc` as its newest entry, pointing at `line`. Only for the versions it was tested on.
#if PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x030F0000
#error "check the traceback object's layout (tb_next, tb_lineno) for this CPython version"
#endif
void use_spare_entry(traceback_site& site, PyObject* exc, int line) noexcept {
    auto* tb = reinterpret_cast<PyTracebackObject*>(site.spare);
    // Only an entry that nothing else holds may be changed.
    if (!PyTraceBack_Check(site.spare) || Py_REFCNT(site.spare) != 1) {
        return;
    }
    Py_XSETREF(tb->tb_next, reinterpret_cast<PyTracebackObject*>(PyException_GetTraceback(exc)));
    tb->tb_lineno = line;
    PyException_SetTraceback(exc, site.spare);
    Py_CLEAR(site.spare);
}

}  // namespace

int traceback_site::traverse(visitproc visit, void* arg) const noexcept {
    Py_VISIT(globals);
    Py_VISIT(spare);
    return 0;
}

void traceback_site::clear() noexcept {
    Py_CLEAR(globals);
    Py_CLEAR(spare);
}

bool make_spare_entry(traceback_site& site) noexcept {
    PyObject* frame = make_frame(site, 1);
    if (frame == nullptr) {
        return false;
    }
    // An entry of that frame with nothing after it, made by raising and clearing.
    PyErr_SetNone(PyExc_Exception);
    const int status = PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame));
    Py_DECREF(frame);
    PyObject* exc = PyErr_GetRaisedException();
    if (status < 0) {
        Py_DECREF(exc);
        PyErr_NoMemory();
        return false;
    }
    Py_XSETREF(site.spare, PyException_GetTraceback(exc));
    Py_DECREF(exc);
    return true;
}

void add_traceback(traceback_site& site, int line) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr || site.globals == nullptr) {
        PyErr_SetRaisedException(exc);
        return;
    }
    PyObject* frame = make_frame(site, line);
    if (frame != nullptr) {
        PyErr_SetRaisedException(Py_NewRef(exc));
        const int status = PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame));
        Py_DECREF(frame);
        if (status == 0) {
            Py_DECREF(exc);
            return;
        }
    }
    // No memory for a new entry: keep the original exception and give it the spare one.
    PyErr_Clear();
    if (site.spare != nullptr) {
        use_spare_entry(site, exc, line);
    }
    PyErr_SetRaisedException(exc);
}

}  // namespace engine
