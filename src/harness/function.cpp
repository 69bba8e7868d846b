/*
 * Implements a Python callable whose behaviour is a C++ body described by a function_spec.
 * make_function_type creates the type and make_function fills an instance of it. A call enters
 * function_vectorcall, which has bind_arguments lay out the arguments in parameter order and then
 * runs the spec's body on them. Binding errors are worded like the interpreter's own, with a
 * suggestion for a misspelt keyword, and are reported at the function's definition line. The
 * argument arrays hold four entries, which bounds the parameters of a spec.
 */
#include "harness/function.hpp"

#include "module/traceback.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace harness {
namespace {

// Counts up to the first null name or to four, so a spec that uses all four entries needs no
// terminator.
int parameter_count(const function_spec& spec) {
    int n = 0;
    while (n < 4 && spec.parameters[n] != nullptr) {
        ++n;
    }
    return n;
}

// ---------------------------------------------------------------------------------------
// Keyword suggestions, the interpreter's "Did you mean ...?" for an unknown keyword: the
// closest parameter name by a Levenshtein distance in which a case change costs half a
// move, within a third of the characters involved.

constexpr std::size_t max_string_size = 40;
// Two rather than one, so that half a move is still a whole number.
constexpr std::size_t move_cost = 2;
constexpr std::size_t case_cost = 1;

// ASCII upper and lower case letters share their low five bits, so a difference there rules out a
// mere case change at once. 'A' (65) and 'a' (97) both give 1 and end at case_cost; '!' (33) also
// gives 1, but folding leaves it different from 'a', so it costs a full move.
std::size_t substitution_cost(char a, char b) {
    if ((a & 31) != (b & 31)) {
        return move_cost;
    }
    if (a == b) {
        return 0;
    }
    if ('A' <= a && a <= 'Z') {
        a = static_cast<char>(a + ('a' - 'A'));
    }
    if ('A' <= b && b <= 'Z') {
        b = static_cast<char>(b + ('a' - 'A'));
    }
    return a == b ? case_cost : move_cost;
}

// Returns the distance when it is within max_cost, otherwise some value above max_cost. It
// compares bytes, so a non-ASCII character counts as several. For "detial" and "detail" the common
// ends are trimmed to "ia" and "ai", whose distance is 4.
std::size_t levenshtein(std::string_view a, std::string_view b, std::size_t max_cost) {
    while (!a.empty() && !b.empty() && a.front() == b.front()) {
        a.remove_prefix(1);
        b.remove_prefix(1);
    }
    while (!a.empty() && !b.empty() && a.back() == b.back()) {
        a.remove_suffix(1);
        b.remove_suffix(1);
    }
    if (a.empty() || b.empty()) {
        return (a.size() + b.size()) * move_cost;
    }
    // Besides limiting the work, this keeps the row index below within its fixed buffer.
    if (a.size() > max_string_size || b.size() > max_string_size) {
        return max_cost + 1;
    }
    // The cost is symmetric, so the shorter string can be the one the row spans.
    if (b.size() < a.size()) {
        std::swap(a, b);
    }
    // Each surplus character needs at least one insertion or deletion, so the length difference
    // alone can settle it.
    if ((b.size() - a.size()) * move_cost > max_cost) {
        return max_cost + 1;
    }
    // One row of the distance table is enough: row[i] starts as the cost of deleting the first i +
    // 1 characters of `a`, and each pass over `b` overwrites it in place.
    std::size_t row[max_string_size];
    for (std::size_t i = 0; i < a.size(); ++i) {
        row[i] = (i + 1) * move_cost;
    }
    std::size_t result = 0;
    for (std::size_t bi = 0; bi < b.size(); ++bi) {
        std::size_t distance = result = bi * move_cost;
        std::size_t minimum = SIZE_MAX;
        for (std::size_t ai = 0; ai < a.size(); ++ai) {
            // At this point `distance` is the diagonal cell, `result` the left one and row[ai]
            // still the one above. The old row[ai] must be saved before it is overwritten, as it
            // is the diagonal of the next column.
            std::size_t substitute = distance + substitution_cost(b[bi], a[ai]);
            distance = row[ai];
            std::size_t insert_delete = (result < distance ? result : distance) + move_cost;
            result = insert_delete < substitute ? insert_delete : substitute;
            row[ai] = result;
            if (result < minimum) {
                minimum = result;
            }
        }
        // Costs never shrink from one row to the next, so once a whole row is above the limit the
        // final result is too.
        if (minimum > max_cost) {
            return max_cost + 1;
        }
    }
    return result;
}

// Returns the suggested parameter name, or null when none is close enough.
const char* suggest(const function_spec& spec, int nparams, PyObject* keyword) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
    // A keyword with a lone surrogate has no UTF-8 form. That error is dropped so that the caller
    // can raise its own TypeError, without a suggestion.
    if (utf8 == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    std::string_view name(utf8, static_cast<std::size_t>(size));
    const char* best = nullptr;
    std::size_t best_distance = SIZE_MAX;
    for (int i = 0; i < nparams; ++i) {
        std::string_view candidate(spec.parameters[i]);
        if (candidate == name) {
            continue;
        }
        // With "nam" for "name" the limit is (3 + 4 + 3) * 2 / 6 = 3, and the one insertion costs
        // 2, so the name is suggested.
        std::size_t max_distance = (name.size() + candidate.size() + 3) * move_cost / 6;
        // A later candidate must be strictly closer, so a tie keeps the earlier parameter. The
        // subtraction cannot wrap: equal names are skipped above, and different ones are at least
        // 1 apart.
        if (best_distance - 1 < max_distance) {
            max_distance = best_distance - 1;
        }
        std::size_t distance = levenshtein(name, candidate, max_distance);
        if (distance > max_distance) {
            continue;
        }
        if (best == nullptr || distance < best_distance) {
            best = spec.parameters[i];
            best_distance = distance;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------------
// Argument errors, worded as the interpreter words them for functions written in Python.

void too_many_positional(const function_object& f, int nparams, Py_ssize_t given) {
    // With three parameters, one default and four arguments the message says "takes from 2 to 3
    // positional arguments but 4 were given".
    Py_ssize_t defaults = PyTuple_GET_SIZE(f.defaults);
    PyObject* sig = defaults != 0
                        ? PyUnicode_FromFormat("from %zd to %d", nparams - defaults, nparams)
                        : PyUnicode_FromFormat("%d", nparams);
    // The failed formatting has left its own exception pending, and the caller returns -1 either
    // way.
    if (sig == nullptr) {
        return;
    }
    bool plural = defaults != 0 || nparams != 1;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
                 f.qualname, sig, plural ? "s" : "", given, given == 1 ? "was" : "were");
    Py_DECREF(sig);
}

// Expects at least one of the first `required` entries to be null; the last branch below therefore
// means exactly four names. With two missing it reads "missing 2 required positional arguments:
// 'name' and 'cond'".
void missing_positional(const function_object& f, int required, PyObject* const* bound) {
    const function_spec& spec = *f.spec;
    const char* names[4] = {};
    int count = 0;
    for (int i = 0; i < required; ++i) {
        if (bound[i] == nullptr) {
            names[count++] = spec.parameters[i];
        }
    }
    PyObject* list = nullptr;
    if (count == 1) {
        list = PyUnicode_FromFormat("'%s'", names[0]);
    } else if (count == 2) {
        list = PyUnicode_FromFormat("'%s' and '%s'", names[0], names[1]);
    } else if (count == 3) {
        list = PyUnicode_FromFormat("'%s', '%s', and '%s'", names[0], names[1], names[2]);
    } else {
        list = PyUnicode_FromFormat("'%s', '%s', '%s', and '%s'", names[0], names[1], names[2],
                                    names[3]);
    }
    if (list == nullptr) {
        return;
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %i required positional argument%s: %U", f.qualname,
                 count, count == 1 ? "" : "s", list);
    Py_DECREF(list);
}

// ---------------------------------------------------------------------------------------
// The type.

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    auto& self = *reinterpret_cast<function_object*>(callable);
    // Must start as nulls, since bind_arguments takes null to mean not yet given. The entries are
    // borrowed from the caller's arguments or from the defaults tuple, so nothing is released
    // here.
    PyObject* bound[4] = {};
    if (bind_arguments(self, args, nargsf, kwnames, bound) < 0) {
        report_error(self, self.spec->def_line);
        return nullptr;
    }
    try {
        return self.spec->body(self, bound).release();
    } catch (...) {
        // No C++ exception may pass into the interpreter's C code, so it becomes the pending
        // Python exception and null is returned.
        module::set_pending_from_current_exception();
        return nullptr;
    }
}

int function_traverse(PyObject* op, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<function_object*>(op);
    // An instance of a heap type owns a reference to its type, so the type has to be visited as
    // well. The two names are left out because strings cannot be part of a cycle.
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->defaults);
    Py_VISIT(self->globals);
    Py_VISIT(self->builtins);
    Py_VISIT(self->state);
    Py_VISIT(self->module);
    Py_VISIT(self->doc);
    Py_VISIT(self->site);
    Py_VISIT(self->dict);
    return 0;
}

// Runs from the garbage collector and again from function_dealloc; Py_CLEAR nulls each field, so
// the second pass finds nothing to release.
int function_clear(PyObject* op) {
    auto* self = reinterpret_cast<function_object*>(op);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->module);
    Py_CLEAR(self->defaults);
    Py_CLEAR(self->doc);
    Py_CLEAR(self->globals);
    Py_CLEAR(self->builtins);
    Py_CLEAR(self->state);
    Py_CLEAR(self->site);
    Py_CLEAR(self->dict);
    return 0;
}

void function_dealloc(PyObject* op) {
    // The type is read first because `op` is gone after the free, and released last because it may
    // lose its final reference here. Untracking comes before clearing so that a collection
    // triggered by a release does not traverse a half-cleared object.
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    function_clear(op);
    PyObject_GC_Del(op);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* op) {
    auto* self = reinterpret_cast<function_object*>(op);
    return PyUnicode_FromFormat("<function %U at %p>", self->qualname, op);
}

PyObject* get_text_signature(PyObject* op, void*) {
    return PyUnicode_FromString(reinterpret_cast<function_object*>(op)->spec->text_signature);
}

// None without defaults, as for functions written in Python.
PyObject* get_defaults(PyObject* op, void*) {
    // `defaults` is a tuple even when there are none; make_function's callers must pass one, as
    // its size is read without a check.
    PyObject* defaults = reinterpret_cast<function_object*>(op)->defaults;
    return Py_NewRef(PyTuple_GET_SIZE(defaults) != 0 ? defaults : Py_None);
}

PyObject* get_none(PyObject*, void*) {
    Py_RETURN_NONE;
}

// The two offset entries are read when the type is created: they tell the interpreter where an
// instance keeps its call pointer and its attribute dictionary. An object member that is null
// raises AttributeError when read.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(function_object, vectorcall), Py_READONLY,
     nullptr},
    {"__name__", Py_T_OBJECT_EX, offsetof(function_object, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(function_object, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(function_object, module), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(function_object, dict), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(function_object, doc), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(function_object, globals), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_call forwards calls made with a tuple and dict to the vectorcall pointer, so both calling
// styles share one path.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// Python code cannot instantiate the type, which would yield an object with no spec or call
// pointer; make_function is the way to get one. Without the base-type flag it cannot be subclassed
// either.
PyType_Spec function_type_spec = {
    "scripts.invoke_markup_regress.function",
    sizeof(function_object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

}  // namespace

// Fills `bound`, which must arrive all null, with one borrowed reference per parameter and returns
// 0, or returns -1 with an exception pending. The order of the checks decides which error is seen:
// keywords first, then surplus positionals, then missing ones.
int bind_arguments(function_object& self, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                   PyObject** bound) {
    const function_spec& spec = *self.spec;
    const int nparams = parameter_count(spec);
    // The raw count can carry a flag bit of the vectorcall protocol, which this strips.
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);

    // Positional arguments fill the parameters from the left; the surplus is reported
    // only after the keywords, as the interpreter does.
    const Py_ssize_t npos = given < nparams ? given : nparams;
    for (Py_ssize_t i = 0; i < npos; ++i) {
        bound[i] = args[i];
    }
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int i = 0; i < nparams && slot < 0; ++i) {
            if (PyUnicode_CompareWithASCIIString(keyword, spec.parameters[i]) == 0) {
                slot = i;
            }
        }
        if (slot < 0) {
            const char* suggestion = suggest(spec, nparams, keyword);
            if (suggestion != nullptr) {
                PyErr_Format(PyExc_TypeError,
                             "%U() got an unexpected keyword argument '%S'. Did you mean '%s'?",
                             self.qualname, keyword, suggestion);
            } else {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             self.qualname, keyword);
            }
            return -1;
        }
        // Reached when a positional argument or an earlier keyword already filled the parameter,
        // as in check("a", name="b").
        if (bound[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         self.qualname, keyword);
            return -1;
        }
        // Keyword values follow all the positional ones, so the offset is `given`, not the clipped
        // `npos`: with four positionals for three parameters the first keyword's value is args[4].
        bound[slot] = args[given + k];
    }
    if (given > nparams) {
        too_many_positional(self, nparams, given);
        return -1;
    }
    const Py_ssize_t ndefaults = PyTuple_GET_SIZE(self.defaults);
    // Defaults belong to the last parameters. With three parameters and one default, two are
    // required and bound[2] takes defaults[0]. There must not be more defaults than parameters.
    const int required = nparams - static_cast<int>(ndefaults);
    for (int i = 0; i < required; ++i) {
        if (bound[i] == nullptr) {
            // One gap is enough to fail, but the call rescans from the start so that the message
            // names every missing parameter.
            missing_positional(self, required, bound);
            return -1;
        }
    }
    for (int i = required; i < nparams; ++i) {
        if (bound[i] == nullptr) {
            bound[i] = PyTuple_GET_ITEM(self.defaults, i - required);
        }
    }
    return 0;
}

// The site is kept in the function object, which visits and releases it with its other references.
void report_error(function_object& self, int line) noexcept {
    module::add_traceback_lazily(self.site, self.spec->traceback_name, self.globals, line);
}

py::object make_function_type() {
    return py::steal(PyType_FromSpec(&function_type_spec));
}

// Takes its own references to the objects passed in but stores only the address of `spec`, which
// must therefore outlive the function, as a static one does.
py::object make_function(const py::object& type, const function_spec& spec,
                         const py::object& module_name, const py::object& defaults,
                         const py::object& globals, const py::object& builtins,
                         const py::object& state) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    // Whatever can throw is made before the allocation: the new object's fields are uninitialised,
    // and an exception before they are filled would leave it unusable.
    py::object name = py::text(spec.name);
    py::object doc = spec.doc != nullptr ? py::text(spec.doc) : py::none();
    auto* self = PyObject_GC_New(function_object, tp);
    if (self == nullptr) {
        throw py::error{};
    }
    self->vectorcall = function_vectorcall;
    self->spec = &spec;
    // Both names share one string. The extra reference is taken first, because release() gives up
    // the one that `name` holds.
    self->name = Py_NewRef(name.get());
    self->qualname = name.release();
    self->module = Py_NewRef(module_name.get());
    self->defaults = Py_NewRef(defaults.get());
    self->doc = doc.release();
    self->globals = Py_NewRef(globals.get());
    self->builtins = Py_NewRef(builtins.get());
    self->state = Py_NewRef(state.get());
    self->site = nullptr;  // made when first needed
    self->dict = nullptr;
    // Tracked only once every field is set, since a collection may call function_traverse from
    // here on.
    PyObject_GC_Track(self);
    return py::steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace harness
