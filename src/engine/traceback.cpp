#include "engine/traceback.hpp"
#include "py/error_path.hpp"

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

// The one place that writes a CPython structure outside the limited API: the traceback
// object's `tb_next`, `tb_lasti` and `tb_lineno`. Its layout, and how the interpreter reads
// an entry back (the `traceback` module and sys.excepthook take the line from the code's
// positions at `tb_lasti`, and from `tb_lineno` when `tb_lasti` is negative), were verified
// on the versions listed here, each by the tests that read the line of a spare entry back
// through `traceback.extract_tb` and sys.excepthook. Any other version gets no spare entry:
// an exception raised when memory has run out may then leave without the module's entry.
#if PY_MAJOR_VERSION == 3 &&                                                        \
    (PY_MINOR_VERSION == 13 || PY_MINOR_VERSION == 14 || PY_MINOR_VERSION == 15) && \
    !defined(INVOKE_REGRESS_NO_SPARE_ENTRY)
#define ENGINE_SPARE_ENTRY 1

// Hands the spare entry of `site` to `exc` as its newest entry, pointing at `line`.
void use_spare_entry(traceback_site& site, PyObject* exc, int line) noexcept {
    auto* tb = reinterpret_cast<PyTracebackObject*>(site.spare);
    // Only an entry that nothing else holds may be changed.
    if (!PyTraceBack_Check(site.spare) || Py_REFCNT(site.spare) != 1) {
        return;
    }
    Py_XSETREF(tb->tb_next, reinterpret_cast<PyTracebackObject*>(PyException_GetTraceback(exc)));
    // The line read back is that of the instruction at `tb_lasti` in the frame's code,
    // which starts at line 1 for the spare entry; -1 names no instruction, and then
    // `tb_lineno` is read.
    tb->tb_lasti = -1;
    tb->tb_lineno = line;
    ERROR_PATH(PyException_SetTraceback)(exc, site.spare);
    Py_CLEAR(site.spare);
}
#else
#define ENGINE_SPARE_ENTRY 0
#pragma message("CPython " PY_VERSION                                       \
                ": built without the spare traceback entry (the traceback " \
                "object's layout was verified on 3.13, 3.14 and 3.15)")
#endif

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
    if constexpr (!ENGINE_SPARE_ENTRY) {
        return true;
    }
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
        ERROR_PATH(PyErr_NoMemory)();
        return false;
    }
    Py_XSETREF(site.spare, PyException_GetTraceback(exc));
    Py_DECREF(exc);
    return true;
}

void add_traceback(traceback_site& site, int line) noexcept {
    // The exception, set aside while the entry is made and pending again at the end, the
    // entry added to it or not.
    const py::error_scope pending;
    PyObject* exc = pending.exception();
    if (exc == nullptr || site.globals == nullptr) {
        return;
    }
    PyObject* frame = make_frame(site, line);
    if (frame != nullptr) {
        // The interpreter adds the entry to the pending exception, the same object.
        PyErr_SetRaisedException(Py_NewRef(exc));
        const int status = PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame));
        Py_DECREF(frame);
        if (status == 0) {
            return;
        }
    }
    // No memory for a new entry: the original exception gets the spare one.
    PyErr_Clear();
#if ENGINE_SPARE_ENTRY
    if (site.spare != nullptr) {
        use_spare_entry(site, exc, line);
    }
#endif
}

}  // namespace engine
