// Native functions with the attributes of functions written in Python and their way of
// binding arguments.
//
// A function object has `__name__`, `__qualname__`, `__module__`, `__doc__`, `__globals__`,
// `__defaults__`, `__kwdefaults__` (None), `__text_signature__` and a `__dict__`. A call
// with only positional arguments, as many as the parameters take, binds them directly;
// any other call is bound by a binder: a small function written in Python with the same
// parameters (`binder_source`, compiled on the first such call and given the function's
// own defaults), so that the interpreter itself binds the keywords and words every
// argument error. The binder is an ordinary Python function that anyone can reach and
// change, so what it returns is used only when it is a tuple of one value per parameter;
// anything else is a SystemError.
#pragma once

#include "engine/traceback.hpp"
#include "py/object.hpp"

#include <memory>

namespace engine {

// A function's own state: C++ members holding strong references, visited and cleared
// through the function type.
struct function_state {
    function_state() = default;
    function_state(const function_state&) = delete;
    function_state& operator=(const function_state&) = delete;
    function_state(function_state&&) = delete;
    function_state& operator=(function_state&&) = delete;
    virtual ~function_state() = default;
    virtual int traverse(visitproc visit, void* arg) const noexcept = 0;
    virtual void clear() noexcept = 0;
};

struct function_object;

// What a function does once its arguments are bound: `args` holds one borrowed value per
// parameter, defaults filled in. `line` is the source line a failure reports; the body
// moves it along as it goes. Throws `py::error` with the exception pending.
using function_body = py::object (*)(function_object& self, PyObject* const* args,
                                     source_line& line);

inline constexpr int max_parameters = 3;

struct function_spec {
    const char* name;            // also the qualified name
    const char* traceback_name;  // the name of its traceback entries
    int parameters;              // how many parameters, at most max_parameters
    int defaults;                // how many trailing parameters have defaults
    const char* text_signature;  // e.g. "(name, cond, detail='')"
    // The same signature in Python, returning its parameters as a tuple; the defaults
    // written there are replaced by the function's own.
    const char* binder_source;
    const char* doc;
    source_line def_line;  // source line reported for argument errors
    function_body body;
};

struct function_object {
    PyObject_HEAD vectorcallfunc vectorcall;
    const function_spec* spec;
    PyObject* defaults;     // strong: tuple
    PyObject* builtins;     // strong: dict of built-ins, searched after the globals
    PyObject* binder;       // strong: the Python binder, once made
    PyObject* dict;         // strong: __dict__, for attributes set on the function
    traceback_site site;    // its traceback entries; `site.globals` are its globals
    function_state* state;  // owned; null only while it is made

    // The dict the body reads its globals from; null once the function was cleared.
    [[nodiscard]] PyObject* globals() const noexcept { return site.globals; }
    template <class State>
    State& state_as() const noexcept {
        return *static_cast<State*>(state);
    }
};

// Makes the type of these functions.
py::object make_function_type();

// Whether `value` is a function of that type whose globals are `globals`: what a run's
// namespace can be found by, weakly, once its module is gone (the functions support weak
// references, as functions written in Python do).
bool is_function_of(PyObject* value, PyObject* globals) noexcept;

// The namespace of `function` (a strong reference, which this takes over) is released when
// nothing outside the cycle it forms with its functions holds it any more: its functions
// are cleared, as the collector would clear them once the namespace is garbage, and the
// namespace with all a run left in it is freed now instead of by the collector's pass at
// exit. Anything else holding the namespace or one of its functions leaves all to the
// collector. Without the GIL another thread may take a reference while one is counted, so
// there nothing is done.
void release_namespace_of(PyObject* function) noexcept;

// Makes a function of that type with `state`.
py::object make_function(const py::object& type, const function_spec& spec,
                         const py::object& defaults, PyObject* globals, PyObject* builtins,
                         std::unique_ptr<function_state> state);

}  // namespace engine
