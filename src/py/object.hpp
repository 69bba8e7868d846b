// A small C++ layer over the CPython C API.
//
// `py::object` owns one strong reference. Every function here that calls into the
// interpreter either returns an owned result or throws `py::error`, which means "a Python
// exception is pending". The module's entry points catch it at their boundary (`guarded`,
// `set_pending_from_current_exception`) and hand the pending exception back to the
// interpreter, so no C++ exception ever leaves the module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <utility>

namespace py {

// Thrown when a call into the interpreter failed and left its exception pending.
struct error {};

// Throws `error` for the C API's failure results.
inline PyObject* check(PyObject* result) {
    if (result == nullptr) {
        throw error{};
    }
    return result;
}
inline int check_status(int status) {
    if (status < 0) {
        throw error{};
    }
    return status;
}

// Makes sure that an exception is pending after a failure caught at a boundary: a
// `std::bad_alloc` becomes `MemoryError`, any other C++ exception `SystemError`, and an
// `error` with nothing pending `fallback_type` (SystemError when null) with
// `fallback_message`. Called only from inside a catch block.
void set_pending_from_current_exception(
    PyObject* fallback_type = nullptr,
    const char* fallback_message = "native code failed without an exception") noexcept;

// Runs `body` at a boundary: its result (an owned object) released to the caller, or null
// with an exception pending.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body().release();
    } catch (...) {
        set_pending_from_current_exception();
        return nullptr;
    }
}

// Holds `mutex`, one of the interpreter's own locks, for its lifetime. Waiting for it
// detaches the thread from the interpreter (as a blocking call releases the GIL), so a
// thread that waits never stops another one that needs the interpreter.
class mutex_lock {
  public:
    explicit mutex_lock(PyMutex& mutex) noexcept : mutex_(mutex) { PyMutex_Lock(&mutex_); }
    ~mutex_lock() { PyMutex_Unlock(&mutex_); }
    mutex_lock(const mutex_lock&) = delete;
    mutex_lock& operator=(const mutex_lock&) = delete;

  private:
    PyMutex& mutex_;
};

// The interpreter's critical section on `op` for its lifetime (Py_BEGIN_CRITICAL_SECTION
// to Py_END_CRITICAL_SECTION, ended on every way out, a thrown `error` too). Without the
// GIL it locks the object's own mutex, and the interpreter suspends it while the thread
// blocks; under the GIL it does nothing, as the GIL already serialises the code.
class critical_section {
  public:
#ifdef Py_GIL_DISABLED
    explicit critical_section(PyObject* op) noexcept { PyCriticalSection_Begin(&section_, op); }
    ~critical_section() { PyCriticalSection_End(&section_); }
#else
    explicit critical_section(PyObject*) noexcept {}
#endif
    critical_section(const critical_section&) = delete;
    critical_section& operator=(const critical_section&) = delete;

#ifdef Py_GIL_DISABLED
  private:
    PyCriticalSection section_;
#endif
};

// Keeps the pending exception aside for its lifetime and puts it back at the end, so that
// cleanup code may call into the interpreter (and fail, its own errors dropped) without
// losing it. Nothing pending is kept as nothing.
class error_scope {
  public:
    error_scope() noexcept : saved_(PyErr_GetRaisedException()) {}
    ~error_scope() {
        PyErr_Clear();
        PyErr_SetRaisedException(saved_);
    }
    error_scope(const error_scope&) = delete;
    error_scope& operator=(const error_scope&) = delete;
    // The exception kept (borrowed), null when none was pending.
    [[nodiscard]] PyObject* exception() const noexcept { return saved_; }

  private:
    PyObject* saved_;
};

class object {
  public:
    object() noexcept = default;
    object(const object& other) noexcept : ptr_(Py_XNewRef(other.ptr_)) {}
    object(object&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ~object() { Py_XDECREF(ptr_); }

    object& operator=(object other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }

    // Takes over a new reference; a null one means a pending exception.
    static object steal(PyObject* ptr) { return object(check(ptr)); }
    // Adds a reference of its own to a borrowed one.
    static object borrow(PyObject* ptr) noexcept { return object(Py_XNewRef(ptr)); }

    [[nodiscard]] PyObject* get() const noexcept { return ptr_; }
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

  private:
    explicit object(PyObject* ptr) noexcept : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

inline object steal(PyObject* ptr) {
    return object::steal(ptr);
}
inline object borrow(PyObject* ptr) noexcept {
    return object::borrow(ptr);
}

// The interpreter's singletons and small values.
inline object none() noexcept {
    return borrow(Py_None);
}
inline object boolean(bool value) noexcept {
    return borrow(value ? Py_True : Py_False);
}
inline object integer(long value) {
    return steal(PyLong_FromLong(value));
}
inline object text(const char* utf8) {
    return steal(PyUnicode_FromString(utf8));
}

// Generic operations, each the interpreter's own.
bool truth(const object& value);                                // bool(value)
Py_ssize_t length(const object& value);                         // len(value)
object attr(const object& target, const object& name);          // target.name
object item(const object& target, const object& key);           // target[key]
object compare(const object& a, const object& b, int op);       // a <op> b
bool contains(const object& container, const object& element);  // element in container
object str(const object& value);                                // str(value)
object repr(const object& value);                               // repr(value)
object format(const object& value);                             // format(value, "")
object concat(const object& a, const object& b);                // a + b for texts
object add(const object& a, const object& b);                   // a + b

// The raw pointer of an argument given as an owned object or as a borrowed pointer.
inline PyObject* raw(const object& value) noexcept {
    return value.get();
}
inline PyObject* raw(PyObject* value) noexcept {
    return value;
}

// A tuple of N keyword names (borrowed): the names of the last N arguments of a call.
template <std::size_t N>
struct keywords {
    PyObject* tuple;
};

// callable(*args): as many positional arguments as are written, counted at compile time.
template <class... Args>
object call(const object& callable, const Args&... args) {
    // One slot before the arguments lets the callee use it for a bound method's self.
    PyObject* stack[sizeof...(Args) + 1] = {nullptr, raw(args)...};
    return steal(PyObject_Vectorcall(callable.get(), stack + 1,
                                     sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(*positional, **dict(zip(names, rest))): the last N arguments are passed by the
// N keyword names; both counts are known at compile time.
template <std::size_t N, class... Args>
object call(const object& callable, keywords<N> names, const Args&... args) {
    static_assert(N <= sizeof...(Args), "more keyword names than arguments");
    PyObject* stack[sizeof...(Args) + 1] = {nullptr, raw(args)...};
    return steal(PyObject_Vectorcall(callable.get(), stack + 1,
                                     (sizeof...(Args) - N) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     names.tuple));
}

// target.method(*args) and target.method(*positional, **keywords), looked up and called in
// one step as the interpreter does for a method call.
template <class... Args>
object call_method(const object& target, PyObject* method, const Args&... args) {
    PyObject* stack[sizeof...(Args) + 2] = {nullptr, target.get(), raw(args)...};
    return steal(PyObject_VectorcallMethod(
        method, stack + 1, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <std::size_t N, class... Args>
object call_method(const object& target, PyObject* method, keywords<N> names, const Args&... args) {
    static_assert(N <= sizeof...(Args), "more keyword names than arguments");
    PyObject* stack[sizeof...(Args) + 2] = {nullptr, target.get(), raw(args)...};
    return steal(PyObject_VectorcallMethod(
        method, stack + 1, (sizeof...(Args) + 1 - N) | PY_VECTORCALL_ARGUMENTS_OFFSET,
        names.tuple));
}

}  // namespace py
