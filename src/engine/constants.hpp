// The constants of a run: texts, identifiers, slices and tuples (of keyword names, texts or
// integers), each named where a statement uses it and resolved when the module is built.
//
// A literal names its constant by a suffix: `"..."_t` is a text, `"..."_id` an identifier
// (interned, as the interpreter interns names). Each distinct literal of a kind has one
// slot in the whole module: the slot is an inline variable of a template on the literal's
// bytes, which the linker keeps once, so equal literals written in different units are one
// slot and give one object. A slot holds its object from the first use in a run until the
// run's constants are cleared; a use is a load and a test, with no lookup. Integers need
// no slot: the ones the statements use are among the interpreter's small integers, which
// are one object each for the whole process.
//
// The slots are process-wide and belong to the one run that goes on: the module runs once
// at a time (one interpreter per process, and a module never runs twice at once).
#pragma once

#include "py/object.hpp"

#include <cstddef>

namespace engine {

// One constant of the run: its object once made, how to make it, and the constant made
// before it in this run (the run's constants form a list through their slots, so keeping
// one cannot fail).
struct constant_slot {
    PyObject* value = nullptr;               // strong; null until first used in the run
    PyObject* (*make)() noexcept = nullptr;  // a new reference, or null with an error pending
    constant_slot* made_before = nullptr;
};

// The bytes of a literal, as a template argument.
template <std::size_t N>
struct literal {
    char chars[N] = {};
    static constexpr std::size_t size = N - 1;  // without the closing null
    consteval literal(const char (&utf8)[N]) noexcept {
        for (std::size_t i = 0; i < N; ++i) {
            chars[i] = utf8[i];
        }
    }
};

// The constants named by one literal: a text and an identifier.
template <literal S>
struct text_constant {
    static PyObject* make() noexcept {
        return PyUnicode_FromStringAndSize(S.chars, static_cast<Py_ssize_t>(S.size));
    }
    static inline constant_slot slot{nullptr, &make, nullptr};
};
template <literal S>
struct name_constant {
    static PyObject* make() noexcept { return PyUnicode_InternFromString(S.chars); }
    static inline constant_slot slot{nullptr, &make, nullptr};
};

// slice(None, stop)
template <long Stop>
struct slice_constant {
    static PyObject* make() noexcept {
        PyObject* stop = PyLong_FromLong(Stop);
        PyObject* made = stop != nullptr ? PySlice_New(nullptr, stop, nullptr) : nullptr;
        Py_XDECREF(stop);
        return made;
    }
    static inline constant_slot slot{nullptr, &make, nullptr};
};

// A new tuple of `size` items, item i made by `item(i)` (a new reference, or null with an
// error pending); null when one cannot be made.
template <class Item>
PyObject* make_tuple(std::size_t size, Item&& item) noexcept {
    PyObject* made = PyTuple_New(static_cast<Py_ssize_t>(size));
    if (made == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < size; ++i) {
        PyObject* element = item(i);
        if (element == nullptr) {
            Py_DECREF(made);
            return nullptr;
        }
        PyTuple_SET_ITEM(made, static_cast<Py_ssize_t>(i), element);
    }
    return made;
}

// The tuple of the names `Names...`, each interned: keyword names of a call.
template <literal... Names>
struct names_constant {
    static PyObject* make() noexcept {
        static constexpr const char* names[] = {Names.chars...};
        return make_tuple(sizeof...(Names),
                          [](std::size_t i) { return PyUnicode_InternFromString(names[i]); });
    }
    static inline constant_slot slot{nullptr, &make, nullptr};
};

// The tuple of the texts `Texts...`.
template <literal... Texts>
struct texts_constant {
    static PyObject* make() noexcept {
        static constexpr const char* texts[] = {Texts.chars...};
        static constexpr std::size_t sizes[] = {Texts.size...};
        return make_tuple(sizeof...(Texts), [](std::size_t i) {
            return PyUnicode_FromStringAndSize(texts[i], static_cast<Py_ssize_t>(sizes[i]));
        });
    }
    static inline constant_slot slot{nullptr, &make, nullptr};
};

// The tuple of the integers `Values...`.
template <long... Values>
struct ints_constant {
    static PyObject* make() noexcept {
        static constexpr long values[] = {Values...};
        return make_tuple(sizeof...(Values),
                          [](std::size_t i) { return PyLong_FromLong(values[i]); });
    }
    static inline constant_slot slot{nullptr, &make, nullptr};
};

// A text or an identifier named at compile time: its slot.
struct text_ref {
    constant_slot* slot;
};
struct name_ref {
    constant_slot* slot;
};

// An integer constant, checked at compile time to be one of the interpreter's small
// integers.
struct small_int {
    int value;
    // Implicit: statements write a plain number.
    consteval small_int(int v) : value(v) {
        if (v < -5 || v > 256) {
            throw "not one of the interpreter's small integers";
        }
    }
};

namespace literals {

template <literal S>
consteval text_ref operator""_t() noexcept {
    return {&text_constant<S>::slot};
}
template <literal S>
consteval name_ref operator""_id() noexcept {
    return {&name_constant<S>::slot};
}

}  // namespace literals

// The constants of the run that goes on: those used so far, dropped by `clear`.
class constants {
  public:
    constants() = default;
    constants(const constants&) = delete;
    constants& operator=(const constants&) = delete;
    ~constants() { clear(); }

    // The object of `slot`, made now if this run has not used it yet: a borrowed
    // reference, valid until `clear`; throws `py::error`.
    PyObject* get(constant_slot& slot) {
        if (slot.value != nullptr) {
            return slot.value;
        }
        return make(slot);
    }
    PyObject* text(text_ref constant) { return get(*constant.slot); }
    PyObject* name(name_ref constant) { return get(*constant.slot); }

    // Drops every constant made; the run is over.
    void clear() noexcept;

  private:
    PyObject* make(constant_slot& slot);
    constant_slot* last_made_ = nullptr;
};

}  // namespace engine
