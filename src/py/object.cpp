/*
 * Forwards Python's generic operations to the C API and turns exceptions caught at a boundary into
 * pending Python ones. Results pass through `steal`, `check_status` or a sign test, so a failed
 * call throws `error`. `guarded` later hands that to `set_pending_from_current_exception`.
 */
#include "py/object.hpp"
#include "py/error_path.hpp"

#include <new>

namespace py {

void set_pending_from_current_exception(PyObject* fallback_type,
                                        const char* fallback_message) noexcept {
    try {
        // Rethrows the exception being handled so the clauses below can sort it by type; with none
        // active, this would terminate the process.
        throw;
    } catch (const error&) {
        // An exception already pending is the real cause, so the fallback must not replace it.
        if (!PyErr_Occurred()) {
            ERROR_PATH(PyErr_SetString)(
                fallback_type != nullptr ? fallback_type : ERROR_PATH_OBJECT(PyExc_SystemError),
                fallback_message);
        }
    } catch (const std::bad_alloc&) {
        ERROR_PATH(PyErr_NoMemory)();
    } catch (...) {
        ERROR_PATH(PyErr_SetString)(ERROR_PATH_OBJECT(PyExc_SystemError),
                                    "unexpected C++ exception in native code");
    }
}

bool truth(const object& value) {
    return check_status(PyObject_IsTrue(value.get())) != 0;
}

Py_ssize_t length(const object& value) {
    // Not passed through `check_status`, whose int would narrow a 64-bit length: 4294967296 would
    // become 0.
    Py_ssize_t n = PyObject_Length(value.get());
    if (n < 0) {
        throw error{};
    }
    return n;
}

object attr(const object& target, const object& name) {
    return steal(PyObject_GetAttr(target.get(), name.get()));
}

object item(const object& target, const object& key) {
    return steal(PyObject_GetItem(target.get(), key.get()));
}

object compare(const object& a, const object& b, int op) {
    return steal(PyObject_RichCompare(a.get(), b.get(), op));
}

bool contains(const object& container, const object& element) {
    return check_status(PySequence_Contains(container.get(), element.get())) != 0;
}

object str(const object& value) {
    return steal(PyObject_Str(value.get()));
}

object repr(const object& value) {
    return steal(PyObject_Repr(value.get()));
}

object format(const object& value) {
    // A text is its own text form; everything else goes through __format__ with an
    // empty format, as a replacement field such as f"{value}" does.
    if (PyUnicode_CheckExact(value.get())) {
        // The copy adds a reference. Subclasses of str fail the exact check, since they may
        // override `__format__`.
        return value;
    }
    return steal(PyObject_Format(value.get(), nullptr));
}

object concat(const object& a, const object& b) {
    return steal(PyUnicode_Concat(a.get(), b.get()));
}

object add(const object& a, const object& b) {
    return steal(PyNumber_Add(a.get(), b.get()));
}

}  // namespace py
