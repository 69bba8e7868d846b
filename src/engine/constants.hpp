// The constants of a run: texts, identifiers, integers, slices and tuples of keyword
// names, each made once per run when a statement first uses it.
//
// Equal constants are one object: texts and identifiers are interned, so that equal
// literals written in different units give the same object, and equal tuples of names are
// merged. Lookups are the hot path of every statement, so they go by the literal's
// address (or the number) through a small open-addressing table. The table holds only
// pointers to the objects, which live on the interpreter's heap and never move; a lookup
// hands out the object itself, never a reference into the table, which may grow.
#pragma once

#include "py/object.hpp"

#include <cstdint>
#include <vector>

namespace engine {

class constants {
  public:
    constants() = default;
    constants(const constants&) = delete;
    constants& operator=(const constants&) = delete;
    ~constants() { clear(); }

    // Each gives a borrowed reference, valid until `clear`; throws `py::error`.
    PyObject* text(const char* utf8);  // a text
    PyObject* name(const char* utf8);  // an identifier
    PyObject* number(long value);      // an integer
    PyObject* slice_to(long stop);     // slice(None, stop)
    // The tuple of `count` keyword names at `keywords`.
    PyObject* names(const char* const* keywords, std::size_t count);

    // Drops every constant; the run is over.
    void clear() noexcept;

  private:
    enum class kind : std::uint8_t { none, text, name, number, slice, names };
    struct slot {
        std::uintptr_t key = 0;
        kind what = kind::none;
        PyObject* value = nullptr;  // strong
    };

    // The constant of `what` for `key`, or null when none was made yet.
    [[nodiscard]] PyObject* find(kind what, std::uintptr_t key) const noexcept;
    // Keeps the new reference `value` for `key`; throws `py::error` when it is null.
    PyObject* keep(kind what, std::uintptr_t key, PyObject* value);
    [[nodiscard]] std::size_t start(kind what, std::uintptr_t key) const noexcept;

    std::vector<slot> slots_;
    std::size_t count_ = 0;
    PyObject* merged_ = nullptr;  // strong: a dict of the tuples made, each its own value
};

}  // namespace engine
